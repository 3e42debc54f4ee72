// The default client: reaches its data service over the loopback wire (see server.hpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/frame_wire.hpp"
#include "platform/datacenter/client_base.hpp"
#include "platform/datacenter/server.hpp"

namespace datacenter::detail {

namespace fw = norvane::frame_wire;

namespace {

void set_recv_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connected socket to host:port within `timeout_ms`, or -1 with `why` set.
int dial(const std::string& host, const std::string& port, int timeout_ms, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        why = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    why = "cannot connect";
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, timeout_ms);
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                rc = 0;
            } else {
                why = rc == 0 ? "connect timed out"
                              : std::string("cannot connect: ") + std::strerror(err ? err : errno);
                rc = -1;
            }
        } else if (rc != 0) {
            why = std::string("cannot connect: ") + std::strerror(errno);
        }
        if (rc != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

struct Pending {
    bool done = false;
    bool ok = false;
    bool lost = false;
    Value result;
    std::string error;
};

class RemoteClient final : public ClientBase {
  public:
    ~RemoteClient() override {
        close();
        stop_callbacks();
    }

    ConnectResult connect() override {
        std::lock_guard connecting(_connect_mutex);
        if (_connected) return {0, ""};
        close();
        std::string addr = config_addr();
        auto colon = addr.find(':');
        if (colon == std::string::npos || colon + 1 >= addr.size()) return {-1, "invalid address: " + addr};
        std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
        if (host.empty()) host = "127.0.0.1";
        WireSettings ws = wire_settings();
        std::string why;
        int fd = dial(host, port, ws.connect_timeout_ms, why);
        if (fd < 0) return {-1, why + " (" + addr + ")"};
        set_recv_timeout(fd, ws.handshake_timeout_ms);
        Value hello{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}, {"addr", addr}};
        std::optional<Value> answer;
        if (fw::write_frame(fd, hello, ws.max_frame)) answer = fw::read_frame(fd, ws.max_frame);
        if (!answer || answer->value("op", "") != "hello" || answer->value("magic", "") != wire::kMagic ||
            answer->value("version", 0) != wire::kVersion) {
            ::close(fd);
            return {-1, "no data service answered at " + addr};
        }
        if (int code = answer->value("code", 0); code < 0) {
            ::close(fd);
            return {code, answer->value("message", "connection refused")};
        }
        // A stalled frame ends the connection instead of blocking the reader for ever.
        set_recv_timeout(fd, 3 * ws.keepalive_ms);
        {
            std::lock_guard lock(_mutex);
            _fd = fd;
            _max_frame = ws.max_frame;
            _keepalive_ms = ws.keepalive_ms;
        }
        _connected = true;
        _reader = std::thread([this, fd] { read_loop(fd); });
        status_changed(true);
        return {0, ""};
    }

    bool is_connected() override { return _connected; }

    void shutdown() override {
        std::lock_guard connecting(_connect_mutex);
        close();
    }

  protected:
    Value invoke(const std::string& interface, const std::string& name, Value args) override {
        auto pending = std::make_shared<Pending>();
        std::int64_t id;
        int fd;
        std::uint32_t max_frame;
        {
            std::lock_guard lock(_mutex);
            if (!_connected || _fd < 0) throw ConnectionLost("not connected to the data service");
            id = _next_id++;
            _pending[id] = pending;
            fd = _fd;
            max_frame = _max_frame;
        }
        Value frame{
            {"op", "call"}, {"id", id}, {"iface", interface}, {"name", name}, {"args", std::move(args)}};
        bool sent;
        {
            std::lock_guard lock(_write_mutex);
            sent = fw::write_frame(fd, frame, max_frame);
        }
        if (!sent) {
            std::lock_guard lock(_mutex);
            _pending.erase(id);
            throw Error("cannot send " + name +
                        " to the data service (request too large or connection lost)");
        }
        std::unique_lock lock(_mutex);
        _answered.wait(lock, [&] { return pending->done; });
        if (pending->ok) return std::move(pending->result);
        if (pending->lost) throw ConnectionLost(pending->error);
        throw Error(pending->error);
    }

  private:
    void read_loop(int fd) {
        int misses = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int rc = ::poll(&p, 1, _keepalive_ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) {
                if (++misses >= 3) break;  // the service stopped answering
                std::lock_guard lock(_write_mutex);
                if (!fw::write_frame(fd, Value{{"op", "ping"}}, _max_frame)) break;
                continue;
            }
            if (rc < 0) break;
            auto frame = fw::read_frame(fd, _max_frame);
            if (!frame) break;
            misses = 0;
            std::string op = frame->value("op", "");
            if (op == "reply") {
                std::lock_guard lock(_mutex);
                auto it = _pending.find(frame->value("id", std::int64_t{0}));
                if (it == _pending.end()) continue;
                auto& pend = *it->second;
                pend.ok = frame->value("ok", false);
                pend.lost = frame->value("lost", false);
                if (pend.ok) {
                    if (auto r = frame->find("result"); r != frame->end()) pend.result = std::move(*r);
                } else {
                    pend.error = frame->value("error", "data service error");
                }
                pend.done = true;
                _pending.erase(it);
                _answered.notify_all();
            } else if (op != "pong") {
                deliver(std::move(*frame));
            }
        }
        lost("data service connection lost");
    }

    void lost(const std::string& why) {
        bool was;
        {
            std::lock_guard lock(_mutex);
            was = _connected.exchange(false);
            for (auto& [id, pend] : _pending) {
                pend->done = true;
                pend->lost = true;
                pend->error = why;
            }
            _pending.clear();
        }
        _answered.notify_all();
        if (was) status_changed(false);
    }

    void close() {
        int fd;
        {
            std::lock_guard lock(_mutex);
            fd = _fd;
        }
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (_reader.joinable()) _reader.join();
        lost("data service connection closed");
        std::lock_guard lock(_mutex);
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

    std::mutex _connect_mutex;  // connect and shutdown, one at a time
    std::mutex _mutex;
    std::mutex _write_mutex;
    std::condition_variable _answered;
    std::atomic<bool> _connected{false};
    int _fd = -1;
    std::uint32_t _max_frame = fw::kMaxFrame;
    int _keepalive_ms = 2000;
    std::int64_t _next_id = 1;
    std::map<std::int64_t, std::shared_ptr<Pending>> _pending;
    std::thread _reader;
};

}  // namespace

std::shared_ptr<RPCClient> make_remote_client() { return std::make_shared<RemoteClient>(); }

}  // namespace datacenter::detail
