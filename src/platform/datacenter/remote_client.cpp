// The default client: reaches its data service over the loopback wire (see server.hpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "platform/datacenter/client_base.hpp"
#include "platform/datacenter/wire.hpp"
#include "platform/frame_wire.hpp"

namespace datacenter::detail {

namespace fw = norvane::frame_wire;

namespace {

void set_recv_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_send_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// A connected socket to host:port within `timeout_ms` for all its addresses together, or -1 with
// `why` set.
int dial(const std::string& host, const std::string& port, int timeout_ms, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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
            do {
                rc = ::poll(&p, 1, ms_left(deadline));
            } while (rc < 0 && errno == EINTR);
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

// The service sent what no service sends: the connection ends (calls fail as on a lost connection).
void log_dropped(const std::string& why) {
    static const std::shared_ptr<spdlog::logger> channel = norvane::log::channel("datacenter.client");
    channel->warn("dropped the data service connection: {}", why);
}

// The id of a reply as this client numbers its calls; none for what it never uses (2^64-1 must not
// wrap to -1).
std::optional<std::int64_t> call_id(const Value& id) {
    if (id.is_number_unsigned())
        return id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(id.get<std::uint64_t>()))
                   : std::nullopt;
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return std::nullopt;
}

void log_unknown_reply(const std::string& id) {
    static const std::shared_ptr<spdlog::logger> channel = norvane::log::channel("datacenter.client");
    channel->warn("a reply from the data service for no call in flight (id {})", id);
}

// Why a frame from the service cannot be taken; empty when it can.
std::string service_frame_problem(const Value& frame) {
    std::string problem =
        fw::frame_problem(frame, {"op", "error", "message", "name", "request_id", "type", "magic"},
                          {"id", "token", "code", "version"});
    if (!problem.empty()) return problem;
    for (const char* key : {"ok", "lost"})
        if (const Value* v = norvane::find_key(frame, key); v && !v->is_boolean())
            return std::string("a frame whose \"") + key + "\" is not true or false";
    return {};
}

struct Pending {
    RPCClient::PostErrorCallback on_error;  // a posted call: nobody waits, an error goes here
    bool done = false;
    bool ok = false;
    bool lost = false;
    Value result;
    std::string error;
};

// Replies are read by the caller that waits for one (as a plain blocking exchange would), so a
// call costs no hand-over between threads. A background thread reads only while no call is in
// flight: pushes and keep-alive.
class RemoteClient final : public ClientBase {
  public:
    RemoteClient() : _kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RemoteClient() override {
        close();
        stop_callbacks();
        if (_kick >= 0) ::close(_kick);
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
        // One deadline for the whole handshake, however the peer spreads its bytes; after it, a
        // frame that has begun must be whole within one keep-alive interval.
        const auto handshake_end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ws.handshake_timeout_ms);
        set_send_timeout(fd, ws.handshake_timeout_ms);
        Value hello{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}, {"addr", addr}};
        auto reader =
            std::make_unique<fw::FrameReader>(fd, ws.max_frame, std::chrono::milliseconds(ws.keepalive_ms));
        std::optional<Value> answer;
        if (Value got; fw::write_frame(fd, hello, ws.max_frame) &&
                       reader->next_until(got, handshake_end) == fw::FrameReader::Result::Frame)
            answer = std::move(got);
        if (answer) {
            if (std::string problem = service_frame_problem(*answer); !problem.empty()) {
                log_dropped(problem);
                answer.reset();
            }
        }
        if (!answer || answer->value("op", "") != "hello" || answer->value("magic", "") != wire::kMagic ||
            answer->value("version", 0) != wire::kVersion) {
            ::close(fd);
            return {-1, "no data service answered at " + addr};
        }
        if (int code = answer->value("code", 0); code < 0) {
            ::close(fd);
            return {code, answer->value("message", "connection refused")};
        }
        // Every read wakes at least once per keep-alive interval: silence sends a ping, and three
        // silent intervals in a row end the connection.
        set_recv_timeout(fd, ws.keepalive_ms);
        set_send_timeout(fd, 0);
        {
            std::lock_guard lock(_mutex);
            _fd = fd;
            _reader = std::move(reader);
            _max_frame = ws.max_frame;
            _keepalive_ms = ws.keepalive_ms;
            _call_timeout_ms = ws.call_timeout_ms;
            _misses = 0;
            _stop = false;
            _connected = true;
        }
        _background = std::thread([this] { background_loop(); });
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
        std::chrono::steady_clock::time_point deadline;
        int bound_ms;
        {
            std::lock_guard lock(_mutex);
            if (!_connected || _fd < 0) throw ConnectionLost("not connected to the data service");
            id = _next_id++;
            _pending[id] = pending;
            ++_in_flight;
            fd = _fd;
            max_frame = _max_frame;
            bound_ms = _call_timeout_ms;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        }
        Value frame{
            {"op", "call"}, {"id", id}, {"iface", interface}, {"name", name}, {"args", std::move(args)}};
        bool sent;
        {
            std::lock_guard lock(_write_mutex);
            sent = flush_posts(fd) && fw::write_frame(fd, frame, max_frame);
        }
        std::unique_lock lock(_mutex);
        if (!sent) {
            _pending.erase(id);
            finish_call();
            throw Error("cannot send " + name +
                        " to the data service (request too large or connection lost)");
        }
        while (!pending->done) {
            // A read wakes at least once per keep-alive interval, so the bound holds within one.
            if (std::chrono::steady_clock::now() >= deadline) {
                _pending.erase(id);
                finish_call();
                throw Error(name + ": the data service did not answer within " + std::to_string(bound_ms) +
                            " ms");
            }
            if (_reading) {
                _cv.wait_until(lock, deadline);
                continue;
            }
            _reading = true;
            lock.unlock();
            bool alive = read_one(fd);
            lock.lock();
            _reading = false;
            _cv.notify_all();
            if (!alive) {
                lock.unlock();
                lost("行情服务连接断开");
                lock.lock();
            }
        }
        finish_call();
        if (pending->ok) return std::move(pending->result);
        if (pending->lost) throw ConnectionLost(pending->error);
        throw Error(pending->error);
    }

  public:
    void postFormula(const std::string& request_id, const std::string& function, const Bson& param,
                     PostErrorCallback on_error) override {
        auto pending = std::make_shared<Pending>();
        pending->on_error = on_error ? std::move(on_error) : [](const std::string&) {};
        std::int64_t id;
        int fd;
        std::uint32_t max_frame;
        {
            std::lock_guard lock(_mutex);
            if (!_connected || _fd < 0) throw ConnectionLost("not connected to the data service");
            id = _next_id++;
            _pending[id] = pending;  // not in flight: the background thread reads its reply
            fd = _fd;
            max_frame = _max_frame;
        }
        Value frame{{"op", "call"},
                    {"id", id},
                    {"iface", "callFormula"},
                    {"name", function},
                    {"args", Value{{"request_id", request_id}, {"param", Value::binary(param)}}}};
        bool sent;
        {
            std::lock_guard lock(_write_mutex);
            if (_batch_posts) {
                sent = fw::append_frame(_posts, frame, max_frame) &&
                       (_posts.size() < kPostBatchBytes || flush_posts(fd));
            } else {
                sent = flush_posts(fd) && fw::write_frame(fd, frame, max_frame);
            }
        }
        if (!sent) {
            {
                std::lock_guard lock(_mutex);
                _pending.erase(id);
            }
            throw ConnectionLost("cannot send " + function + " to the data service");
        }
    }

    void set_post_batching(bool on) override {
        int fd;
        {
            std::lock_guard lock(_mutex);
            fd = _fd;
        }
        std::lock_guard lock(_write_mutex);
        _batch_posts = on;
        if (!on && fd >= 0) (void)flush_posts(fd);  // a lost connection shows at the next call
    }

  private:
    // With _write_mutex held: the posted reports that wait go out, ahead of what follows them.
    bool flush_posts(int fd) {
        if (_posts.empty()) return true;
        const bool sent = fw::send_all(fd, _posts.data(), _posts.size());
        _posts.clear();
        return sent;
    }
    // With _mutex held.
    void finish_call() {
        if (--_in_flight == 0) _cv.notify_all();
    }
    void kick() {
        std::uint64_t one = 1;
        (void)!::write(_kick, &one, sizeof one);
    }

    // Reads one frame (the caller holds the reading turn) and handles it; false when the
    // connection is over.
    bool read_one(int fd) {
        Value got;
        auto rc = _reader->next(got);
        if (rc == fw::FrameReader::Result::Closed) {
            if (_reader->why() != "the peer closed the connection") log_dropped(_reader->why());
            return false;
        }
        if (rc == fw::FrameReader::Result::Idle) {
            {
                std::lock_guard lock(_mutex);
                if (++_misses >= 3) return false;  // the service stopped answering
            }
            std::lock_guard lock(_write_mutex);
            return fw::write_frame(fd, Value{{"op", "ping"}}, _max_frame);
        }
        if (std::string problem = service_frame_problem(got); !problem.empty()) {
            log_dropped(problem);
            return false;
        }
        std::string op = got.value("op", "");
        PostErrorCallback posted_error;
        std::string posted_text;
        std::unique_lock lock(_mutex);
        _misses = 0;
        if (op == "reply") {
            const Value* id = norvane::find_key(got, "id");
            const std::optional<std::int64_t> key = id ? call_id(*id) : std::nullopt;
            auto it = key ? _pending.find(*key) : _pending.end();
            if (it == _pending.end()) {
                // A call that timed out, or a service that answers what was never asked.
                log_unknown_reply(id ? id->dump() : "none");
            } else if (it->second->on_error) {
                // A posted call: nobody waits, only an error is passed on.
                if (!got.value("ok", false)) {
                    posted_error = std::move(it->second->on_error);
                    posted_text = got.value("error", "data service error");
                }
                _pending.erase(it);
            } else {
                auto& pend = *it->second;
                pend.ok = got.value("ok", false);
                pend.lost = got.value("lost", false);
                if (pend.ok) {
                    if (auto r = got.find("result"); r != got.end()) pend.result = std::move(*r);
                } else {
                    pend.error = got.value("error", "data service error");
                }
                pend.done = true;
                _pending.erase(it);
                _cv.notify_all();
            }
        } else if (op != "pong") {
            deliver(std::move(got));  // only queues it for the callback thread
        }
        lock.unlock();
        if (posted_error) posted_error(posted_text);
        return true;
    }

    void background_loop() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _cv.wait(lock, [&] { return _stop || !_connected || (!_reading && _in_flight == 0); });
            if (_stop || !_connected) return;
            int fd = _fd;
            lock.unlock();
            // Polling does not take the reading turn: a caller that starts a call reads at once,
            // and this thread steps back when it sees one.
            pollfd p[2] = {{fd, POLLIN, 0}, {_kick, POLLIN, 0}};
            int rc = ::poll(p, 2, _keepalive_ms);
            if (p[1].revents & POLLIN) {
                std::uint64_t n;
                (void)!::read(_kick, &n, sizeof n);
            }
            bool data = rc > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
            lock.lock();
            if (_stop || !_connected) return;
            if (_reading || _in_flight > 0 || (rc != 0 && !data)) continue;
            _reading = true;
            lock.unlock();
            // Data, or a silent interval (counted, and answered with a ping).
            bool alive = read_one_or_tick(fd, data);
            lock.lock();
            _reading = false;
            _cv.notify_all();
            if (!alive) {
                lock.unlock();
                lost("行情服务连接断开");
                lock.lock();
            }
        }
    }

    bool read_one_or_tick(int fd, bool data) {
        if (data) return read_one(fd);
        {
            std::lock_guard lock(_mutex);
            if (++_misses >= 3) return false;
        }
        std::lock_guard lock(_write_mutex);
        return fw::write_frame(fd, Value{{"op", "ping"}}, _max_frame);
    }

    void lost(const std::string& why) {
        bool was;
        int fd;
        {
            std::lock_guard lock(_mutex);
            was = _connected.exchange(false);
            fd = _fd;
            for (auto& [id, pend] : _pending) {
                pend->done = true;
                pend->lost = true;
                pend->error = why;
            }
            _pending.clear();
        }
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // whoever reads sees the end at once
        kick();
        _cv.notify_all();
        if (was) status_changed(false);
    }

    void close() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        lost("data service connection closed");
        if (_background.joinable()) _background.join();
        std::unique_lock lock(_mutex);
        // Callers still inside a read leave it at once (the socket is shut down).
        _cv.wait(lock, [&] { return !_reading && _in_flight == 0; });
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
        _reader.reset();
    }

    std::mutex _connect_mutex;  // connect and shutdown, one at a time
    std::mutex _mutex;
    std::mutex _write_mutex;
    // Posted reports waiting for the next waiting call (under _write_mutex): a few hundred bars'
    // reports share one send.
    static constexpr std::size_t kPostBatchBytes = 64 * 1024;
    std::vector<std::uint8_t> _posts;
    bool _batch_posts = false;
    std::condition_variable _cv;  // replies, the reading turn, calls in flight
    std::atomic<bool> _connected{false};
    int _fd = -1;
    int _kick = -1;
    std::unique_ptr<fw::FrameReader> _reader;  // used only by the holder of the reading turn
    bool _reading = false;
    bool _stop = false;
    int _in_flight = 0;
    int _misses = 0;
    std::uint32_t _max_frame = fw::kMaxFrame;
    int _keepalive_ms = 2000;
    int _call_timeout_ms = 60000;
    std::int64_t _next_id = 1;
    std::map<std::int64_t, std::shared_ptr<Pending>> _pending;
    std::thread _background;
};

}  // namespace

std::shared_ptr<RPCClient> make_remote_client() { return std::make_shared<RemoteClient>(); }

}  // namespace datacenter::detail
