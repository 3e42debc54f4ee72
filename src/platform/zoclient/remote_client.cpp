/*
 * Carries the library's calls over one loopback socket: callers write frames on their own threads,
 * and a reader thread turns incoming frames into handler calls. connect sends a numbered frame and
 * sleeps until the reader files a code under that number, the link is lost or the time-out passes.
 * When the read loop ends it sets _gone, which wakes those waiting and makes the next connect open
 * a new socket. stop is final: once _stopping is set, connect gives -1. Writing, the slots and the
 * connect state each have a mutex of their own.
 */
#include "platform/zoclient/remote_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/checked_number.hpp"
#include "common/log.hpp"
#include "platform/zoclient/handler_fit.hpp"
#include "platform/zoclient/wire.hpp"

namespace zoclient::remote {

RemoteClient::RemoteClient(int port, std::int64_t session) : _port(port), _session(session) {}

RemoteClient::~RemoteClient() { stop(); }

void RemoteClient::start() {
    // The exchange lets the first call through and turns later ones into no-ops; if the link
    // cannot be opened, _fd stays -1 and connect tries again.
    if (_started.exchange(true)) return;
    open_link();
}

// A socket to the terminal, its hello and the reader thread; false when the terminal cannot be
// reached.
bool RemoteClient::open_link() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before the hello because write takes the descriptor from _fd; the reader starts after it
    // and reads the same field.
    _fd = fd;
    if (!write(Value{{"op", "hello"}, {"role", "client"}, {"session", _session}})) return false;
    _reader = std::thread([this] { read_loop(); });
    return true;
}

// After the terminal dropped the link: the old reader has reported the drop and ended, then a new
// link is opened. Called by connect on the caller's thread.
bool RemoteClient::reopen_link() {
    if (_reader.joinable()) {
        // A thread cannot join itself, so a connect made from a handler on the reader thread gives
        // -1.
        if (_reader.get_id() == std::this_thread::get_id()) return false;  // from a handler of the old link
        _reader.join();
    }
    {
        // Closing under the write lock keeps a concurrent write from using a descriptor number the
        // system may already have given to another file.
        std::lock_guard lock(_write_mutex);
        if (int old = _fd.exchange(-1); old >= 0) ::close(old);
    }
    {
        std::lock_guard lock(_connect_mutex);
        if (_stopping) return false;
        // Cleared after the join, since the old reader sets _gone as it ends and would otherwise
        // mark the new link as lost.
        _gone = false;
        _connect_codes.clear();
    }
    return open_link();
}

void RemoteClient::stop() {
    if (_stopping.exchange(true)) return;
    int fd = _fd.load();
    // Shutdown wakes a reader blocked on the socket; the descriptor itself is closed further down,
    // after the join.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (_reader.joinable()) {
        if (_reader.get_id() == std::this_thread::get_id())
            _reader.detach();  // stopped from a handler: the loop ends after it returns
        else
            _reader.join();
    }
    {
        std::lock_guard lock(_write_mutex);
        if (fd >= 0) ::close(fd);
        _fd = -1;
    }
    {
        std::lock_guard lock(_connect_mutex);
        _gone = true;
    }
    _connect_cv.notify_all();
}

bool RemoteClient::write(const Value& frame) {
    // One writer at a time, so frames from different threads do not mix on the socket.
    std::lock_guard lock(_write_mutex);
    int fd = _fd.load();
    return fd >= 0 && wire::write_frame(fd, frame);
}

int RemoteClient::connect() {
    bool reopen;
    {
        std::lock_guard lock(_connect_mutex);
        if (_stopping || !_started) return -1;
        reopen = _gone || _fd < 0;
    }
    if (reopen && !reopen_link()) return -1;
    std::int64_t id;
    {
        std::lock_guard lock(_connect_mutex);
        if (_gone || _fd < 0) return -1;
        // Each call gets its own number, so connects waiting at the same time pick up their own
        // codes.
        id = _next_connect_id++;
    }
    if (!write(Value{{"op", "connect"}, {"id", id}})) return -1;
    // The library's own time-out when one is set, else a generous bound for a local process.
    double limit = _timeout > 0 ? _timeout.load() : 10.0;
    std::unique_lock lock(_connect_mutex);
    bool answered = _connect_cv.wait_for(lock, std::chrono::duration<double>(limit),
                                         [&] { return _gone || _connect_codes.contains(id); });
    // A code that arrived just before the link was lost still counts; without one, loss and
    // time-out both give -1.
    if (!answered || !_connect_codes.contains(id)) return -1;
    int code = _connect_codes[id];
    _connect_codes.erase(id);
    return code;
}

void RemoteClient::send(Sender sender, Seq seq, const Request& request) {
    // The result of write is dropped: a request on a lost link vanishes without an error.
    write(Value{{"op", "request"},
                {"sender", std::string(sender_name(sender))},
                {"seq", seq},
                {"class", request.class_name()},
                {"fields", request.fields()}});
}

void RemoteClient::bind(Slot slot, Handler handler) {
    // Checked first, so a handler of the wrong kind throws and leaves the slot as it was.
    require_fitting_handler(slot, handler);
    std::lock_guard lock(_slots_mutex);
    _slots[static_cast<std::size_t>(slot)] = std::move(handler);
}

std::optional<Handler> RemoteClient::handler(Slot slot) {
    // Gives a copy, so the handler runs without the lock and may itself call bind.
    std::lock_guard lock(_slots_mutex);
    return _slots[static_cast<std::size_t>(slot)];
}

void RemoteClient::read_loop() {
    int fd = _fd.load();
    while (!_stopping) {
        auto frame = wire::read_frame(fd);
        if (!frame) break;
        // A frame no terminal sends ends the connection, as a lost terminal does.
        if (std::string problem =
                norvane::frame_wire::frame_problem(*frame, {"op", "slot"}, {"id", "code", "seq"});
            !problem.empty()) {
            norvane::log::channel("zoclient.remote")->warn("dropped the terminal connection: {}", problem);
            break;
        }
        // Also catches a frame with a missing field: it is skipped and the link goes on.
        try {
            dispatch(*frame);
        } catch (...) {
            // A failing handler must not end the library's delivery thread.
        }
    }
    {
        std::lock_guard lock(_connect_mutex);
        _gone = true;
    }
    _connect_cv.notify_all();
    // A requested stop is not reported as a disconnection.
    if (_stopping) return;
    if (auto h = handler(Slot::Disconnected)) {
        if (auto* f = std::get_if<EventHandler>(&*h); f && *f) {
            try {
                (*f)();
            } catch (...) {
            }
        }
    }
}

void RemoteClient::dispatch(const Value& frame) {
    const std::string op = frame.value("op", "");
    if (op == "connected") {
        {
            std::lock_guard lock(_connect_mutex);
            _connect_codes[norvane::checked_integer<std::int64_t>(frame.at("id"), "id")] =
                norvane::checked_integer<int>(frame.at("code"), "code");
        }
        _connect_cv.notify_all();
        return;
    }
    // Connect answers were handled above as they need no slot; a frame naming an unknown slot is
    // ignored.
    auto slot = wire::slot_of(frame.value("slot", ""));
    if (!slot) return;
    auto h = handler(*slot);
    if (!h) return;
    if (op == "reply") {
        if (auto* f = std::get_if<SeqReplyHandler>(&*h); f && *f)
            (*f)(norvane::checked_integer<Seq>(frame.at("seq"), "seq"), frame.at("value"));
    } else if (op == "record") {
        if (auto* f = std::get_if<RecordHandler>(&*h); f && *f) (*f)(frame.at("value"));
    } else if (op == "event") {
        if (auto* f = std::get_if<EventHandler>(&*h); f && *f) (*f)();
    }
}

std::unique_ptr<BrovikAsyncClient> make_remote_client(const std::string& user_data_dir,
                                                      std::int64_t session) {
    auto port = wire::read_port(user_data_dir);
    if (!port) return nullptr;
    return std::make_unique<RemoteClient>(*port, session);
}

}  // namespace zoclient::remote
