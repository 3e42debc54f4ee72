/*
 * Carries values over a socket as frames, each a four-byte big-endian length followed by that many
 * bytes of CBOR. append_frame and write_frame build and send them, and read_frame blocks for one
 * whole frame without keeping state. FrameReader instead holds a buffer between calls, so it can
 * return on a deadline and resume a half-received frame later. The size limit counts the body
 * without its length prefix, and a body of exactly that size passes.
 */
#include "platform/frame_wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace norvane::frame_wire {

namespace {

// The first step when a body buffer grows, and the least free space FrameReader offers to a
// receive.
constexpr std::size_t kChunk = 64 * 1024;
// A buffer grown past this for one large frame is given back once that frame is read.
constexpr std::size_t kKept = 1 << 20;

// Loops because send may take only part of the data. After false, some bytes may already be on the
// wire, so the stream no longer stands at a frame boundary.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process
        // by default, instead of returning an error.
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
        // Zero means the peer closed. The result is false whether or not part of the data had
        // arrived.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool append_frame(std::vector<std::uint8_t>& out, const Value& frame, std::uint32_t max_frame) {
    const std::size_t at = out.size();
    // Leaves room for the length, which is known only after encoding. Existing content of the
    // buffer stays in front, so several frames can be gathered for one send.
    out.resize(at + 4);
    Value::to_cbor(frame, out);
    std::size_t body = out.size() - at - 4;
    if (body > max_frame) {
        // Drops only this frame and leaves those gathered earlier intact.
        out.resize(at);
        return false;
    }
    auto n = static_cast<std::uint32_t>(body);
    // Most significant byte first: a body of 300 bytes is written as 00 00 01 2C.
    out[at] = static_cast<std::uint8_t>(n >> 24);
    out[at + 1] = static_cast<std::uint8_t>(n >> 16);
    out[at + 2] = static_cast<std::uint8_t>(n >> 8);
    out[at + 3] = static_cast<std::uint8_t>(n);
    return true;
}

bool write_frame(int fd, const Value& frame, std::uint32_t max_frame) {
    std::vector<std::uint8_t> out;
    // An oversized frame stops here before anything is sent, so the connection stays usable.
    return append_frame(out, frame, max_frame) && write_all(fd, out.data(), out.size());
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) { return write_all(fd, data, size); }

// True for errors that mean descriptors or memory have run out, as opposed to a fault of the
// listening socket itself.
bool accept_limit(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::optional<Value> read_frame(int fd, std::uint32_t max_frame) {
    std::uint8_t head[4];
    if (!read_all(fd, head, 4)) return std::nullopt;
    // Widened before shifting, since a byte would otherwise be promoted to int and the shift by 24
    // could reach its sign bit.
    std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (n > max_frame) return std::nullopt;
    // Grown as the body comes: a peer that declares 64 MiB and sends nothing holds one chunk.
    std::vector<std::uint8_t> body;
    while (body.size() < n) {
        const std::size_t have = body.size();
        // For a body of 200000 bytes the buffer grows to 65536, 131072 and then 200000, each step
        // filled before the next.
        body.resize(std::min<std::size_t>(n, std::max<std::size_t>(have * 2, kChunk)));
        if (!read_all(fd, body.data() + have, body.size() - have)) return std::nullopt;
    }
    Value v = decode_cbor(body.data(), body.data() + body.size());
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Returns the first problem found, or an empty text. Absent keys pass, so required ones need their
// own check, and a float such as 1.0 is not taken as an integer.
std::string frame_problem(const Value& frame, std::initializer_list<const char*> texts,
                          std::initializer_list<const char*> integers) {
    if (!frame.is_object()) return "a frame that is not a mapping (" + type_name(frame) + ")";
    for (const char* key : texts)
        if (const Value* v = find_key(frame, key); v && !v->is_string())
            return std::string("a frame whose \"") + key + "\" is not a text";
    for (const char* key : integers)
        if (const Value* v = find_key(frame, key); v && !v->is_number_integer())
            return std::string("a frame whose \"") + key + "\" is not an integer";
    return {};
}

// Each round first tries to take a frame from the unread bytes between _start and _end, and only
// then waits and receives. Frames already buffered are therefore delivered even when the deadline
// has passed.
FrameReader::Result FrameReader::next_until(Value& frame, std::optional<Clock::time_point> deadline) {
    for (;;) {
        std::size_t have = _end - _start;
        std::size_t need = 4;
        if (have >= 4) {
            const std::uint8_t* p = _buf.data() + _start;
            std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                              (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
            if (n > _max)
                return closed("a frame of " + std::to_string(n) + " bytes, over the limit of " +
                              std::to_string(_max));
            // The prefix counts too: a body of 10 bytes needs 14 in the buffer.
            need = 4 + std::size_t{n};
            if (have >= need) {
                // Decoded before the buffer is reset or freed below, because p points into it.
                frame = decode_cbor(p + 4, p + need);
                _start += need;
                if (_start == _end) {
                    _start = _end = 0;
                    if (_buf.size() > kKept) std::vector<std::uint8_t>().swap(_buf);
                }
                _partial_since.reset();
                if (_end > _start) _partial_since = Clock::now();  // the next frame has begun
                if (frame.is_discarded())
                    return closed(
                        "a frame that is not a whole CBOR document (malformed, nested deeper than " +
                        std::to_string(kMaxJsonDepth) + " or with trailing bytes)");
                return Result::Frame;
            }
        }
        // Room for the rest of this frame (and more), keeping only the unread bytes.
        if (_start > 0 && _buf.size() - _start < std::max(need, kChunk)) {
            // The ranges may overlap, which std::copy allows here because the destination begins
            // before the source.
            std::copy(_buf.begin() + static_cast<std::ptrdiff_t>(_start),
                      _buf.begin() + static_cast<std::ptrdiff_t>(_end), _buf.begin());
            _end -= _start;
            _start = 0;
        }
        // Grown by what has arrived (doubling), not by what the length claims.
        if (_buf.size() - _end < kChunk)
            _buf.resize(std::max(_end + kChunk, std::min(need, std::max(_buf.size() * 2, kChunk))));

        // The nearer of the caller's deadline and the unfinished frame's bound limits the wait.
        std::optional<Clock::time_point> limit = deadline;
        bool frame_limit = false;
        // A bound of zero turns the frame limit off.
        if (_partial_since && _bound > std::chrono::milliseconds::zero()) {
            const auto frame_end = *_partial_since + _bound;
            // On a tie the frame's bound wins, so the call ends as closed rather than idle.
            if (!limit || frame_end <= *limit) {
                limit = frame_end;
                frame_limit = true;
            }
        }
        if (limit) {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as already expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
            int ready = 0;
            if (left > 0) {
                pollfd pfd{_fd, POLLIN, 0};
                // The cap keeps the wait within the int that poll takes.
                ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
                // Starting over recomputes the time left, so interruptions do not lengthen the
                // wait.
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) return closed(std::string("poll failed: ") + std::strerror(errno));
            }
            if (ready == 0) {
                if (frame_limit)
                    return closed("a frame not whole within " + std::to_string(_bound.count()) + " ms");
                // Bytes of an unfinished frame stay buffered, and the next call continues from
                // them.
                return Result::Idle;
            }
        }
        ssize_t got = ::recv(_fd, _buf.data() + _end, _buf.size() - _end, 0);
        if (got > 0) {
            // Only the first bytes of a frame start its clock; later ones do not restart it, so a
            // slow trickle cannot extend the bound.
            if (_end == _start) _partial_since = Clock::now();
            _end += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // On a non-blocking socket this only means that nothing has arrived yet.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::Idle;
        if (got == 0) return closed("the peer closed the connection");
        return closed(std::string("receive failed: ") + std::strerror(errno));
    }
}

}  // namespace norvane::frame_wire
