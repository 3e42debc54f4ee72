#include "platform/zoclient/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <vector>

namespace zoclient::wire {

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_frame(int fd, const Value& frame) {
    std::vector<std::uint8_t> body = Value::to_cbor(frame);
    if (body.size() > kMaxFrame) return false;
    auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out(4 + body.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return write_all(fd, out.data(), out.size());
}

std::optional<Value> read_frame(int fd) {
    std::uint8_t head[4];
    if (!read_all(fd, head, 4)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (n > kMaxFrame) return std::nullopt;
    std::vector<std::uint8_t> body(n);
    if (n > 0 && !read_all(fd, body.data(), n)) return std::nullopt;
    Value v = Value::from_cbor(body, true, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<int> read_port(const std::string& user_data_dir) {
    std::ifstream in(user_data_dir + "/" + kPortFile);
    if (!in) return std::nullopt;
    long port = 0;
    if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

std::optional<Sender> sender_of(std::string_view name) {
    for (int i = 0; i < kSenderCount; ++i)
        if (sender_name(static_cast<Sender>(i)) == name) return static_cast<Sender>(i);
    return std::nullopt;
}

std::optional<Slot> slot_of(std::string_view name) {
    for (int i = 0; i < kSlotCount; ++i)
        if (slot_name(static_cast<Slot>(i)) == name) return static_cast<Slot>(i);
    return std::nullopt;
}

Value redacted(const Value& fields) {
    if (!fields.is_object()) return fields;
    Value out = fields;
    for (auto it = out.begin(); it != out.end(); ++it) {
        std::string key = it.key();
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key.find("pwd") != std::string::npos || key.find("password") != std::string::npos)
            it.value() = "***";
    }
    return out;
}

}  // namespace zoclient::wire
