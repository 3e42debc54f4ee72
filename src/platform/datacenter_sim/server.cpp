/*
 * Serves the simulated data service over TCP, with one accepting thread and one reading thread per
 * connection. A client must send a valid hello first; a session is then opened, and its calls are
 * answered on the reading thread, or on a thread of their own when the service says they may
 * block. Replies, pongs and pushes share the socket, so they go out under the connection's write
 * lock. The accept loop joins finished connections, and stop ends the rest.
 */
#include "platform/datacenter_sim/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/frame_wire.hpp"

namespace datacenter {

namespace fw = norvane::frame_wire;

namespace {

const std::shared_ptr<spdlog::logger>& server_channel() {
    static const std::shared_ptr<spdlog::logger> channel = norvane::log::channel("datacenter.server");
    return channel;
}

// A connection ended by what its peer sent: the service goes on serving the others.
void log_dropped(const std::string& why) { server_channel()->warn("dropped a client connection: {}", why); }

// At most this many connections at once; each costs a thread (and one per call that may block).
constexpr std::size_t kMaxClients = 256;

void set_recv_timeout(int fd, int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero means no
    // timeout, which serve relies on once the hello is through.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Shared by the server's list, the reading thread and the call threads, while the session's
// callbacks hold it weakly. Once served, its descriptor is closed by whoever joins the reading
// thread, not by that thread.
struct Conn {
    int fd = -1;
    std::mutex write_mutex;
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex calls_mutex;
    struct Call {
        std::thread thread;
        // Shared with the call's thread, so the flag can be set without touching the list entry.
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    std::list<Call> calls;  // calls that may block, run off the reading thread

    bool write(const Value& frame, std::uint32_t max_frame) {
        std::lock_guard lock(write_mutex);
        return fw::write_frame(fd, frame, max_frame);
    }
};

}  // namespace

// Held by shared_ptr because the accepting, reading and call threads each capture one, so the
// state lives until the last of them has ended.
struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<SimDataService> service;
    std::string ip;
    int port = 0;
    int listen_fd = -1;
    WireSettings settings;
    std::thread acceptor;
    std::mutex mutex;
    std::list<std::shared_ptr<Conn>> conns;
    std::atomic<bool> stopping{false};

    void accept_loop();
    void reap_locked();  // under mutex
    void serve(const std::shared_ptr<Conn>& conn);
    void answer(const std::shared_ptr<Conn>& conn, const std::shared_ptr<SimSession>& session,
                const Value& frame);
};

// A failed call comes back as a reply with the same id rather than as an exception. ConnectionLost
// is caught first because it alone adds "lost", which tells it apart from an ordinary error.
void LoopbackServer::Impl::answer(const std::shared_ptr<Conn>& conn,
                                  const std::shared_ptr<SimSession>& session, const Value& frame) {
    Value reply{{"op", "reply"}, {"id", frame.value("id", Value(0))}};  // echoed as sent
    try {
        reply["ok"] = true;
        reply["result"] = service->call(session, frame.value("iface", ""), frame.value("name", ""),
                                        frame.value("args", Value::object()));
    } catch (const ConnectionLost& e) {
        reply["ok"] = false;
        reply["lost"] = true;
        reply["error"] = e.what();
        reply.erase("result");
    } catch (const std::exception& e) {
        reply["ok"] = false;
        reply["error"] = e.what();
        reply.erase("result");
    }
    if (!conn->write(reply, settings.max_frame)) {
        // Too large for a frame, or the client is gone: a client still listening gets the reason.
        conn->write(Value{{"op", "reply"},
                          {"id", reply["id"]},
                          {"ok", false},
                          {"error", "reply larger than the frame limit"}},
                    settings.max_frame);
    }
}

// Runs one connection from hello to teardown on its own thread. Whether the call loop ends by a
// bye, a bad frame, a closed peer or stop, the same cleanup follows: close the session, shut the
// socket down, join the call threads. `done` is set last, because reap_locked takes it as leave to
// join this thread and close the descriptor.
void LoopbackServer::Impl::serve(const std::shared_ptr<Conn>& conn) {
    std::shared_ptr<SimSession> session;
    set_recv_timeout(conn->fd, settings.handshake_timeout_ms);
    // A frame that has begun must be whole within the silence a client's keep-alive allows.
    fw::FrameReader reader(
        conn->fd, settings.max_frame,
        std::chrono::milliseconds(std::max(settings.handshake_timeout_ms, 3 * settings.keepalive_ms)));
    Value hello;
    // The hello must be whole within one handshake time, however its bytes are spread.
    const auto hello_by =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.handshake_timeout_ms);
    const auto got_hello = reader.next_until(hello, hello_by);
    // Stays empty when the peer simply hung up, so that is not logged. A well-formed hello with
    // another magic or version also leaves it empty, and the connection then ends without a
    // greeting.
    std::string problem;
    if (got_hello == fw::FrameReader::Result::Frame)
        problem = fw::frame_problem(hello, {"op", "magic", "addr"}, {"version"});
    else if (got_hello == fw::FrameReader::Result::Idle)
        problem = "no hello within " + std::to_string(settings.handshake_timeout_ms) + " ms";
    else if (reader.why() != "the peer closed the connection")
        problem = reader.why();
    if (!problem.empty()) log_dropped(problem);
    if (got_hello == fw::FrameReader::Result::Frame && problem.empty() && hello.value("op", "") == "hello" &&
        hello.value("magic", "") == wire::kMagic && hello.value("version", 0) == wire::kVersion) {
        std::weak_ptr<Conn> weak = conn;
        std::uint32_t max_frame = settings.max_frame;
        auto sink = [weak, max_frame](Value frame) {
            if (auto c = weak.lock()) c->write(frame, max_frame);
        };
        auto on_close = [weak] {
            // Only shuts the socket down, which wakes the reading thread so that it can do the
            // cleanup itself.
            if (auto c = weak.lock()) ::shutdown(c->fd, SHUT_RDWR);
        };
        bool greeted;
        {
            // No push may reach the client before the answer to its hello.
            std::lock_guard hold(conn->write_mutex);
            ConnectResult refusal;
            session = service->open_session(hello.value("addr", ""), sink, on_close, refusal);
            Value greeting{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}};
            // A refused client still gets a greeting, with the refusal's code and message, before
            // the connection ends.
            greeting["code"] = session ? 0 : refusal.code;
            greeting["message"] = session ? "" : refusal.message;
            greeted = fw::write_frame(conn->fd, greeting, settings.max_frame);
        }
        if (greeted && session) {
            // Lifts the handshake's receive timeout, since a connected client may stay silent
            // between calls.
            set_recv_timeout(conn->fd, 0);
            Value got;
            fw::FrameReader::Result rc;
            while ((rc = reader.next(got)) == fw::FrameReader::Result::Frame) {
                // Checked before any field is read: a call may go on to a thread of its own.
                if (problem = fw::frame_problem(got, {"op", "iface", "name"}, {"id"}); !problem.empty())
                    break;
                if (const Value* args = norvane::find_key(got, "args"); args && !args->is_object()) {
                    problem = "a call whose \"args\" is not a mapping";
                    break;
                }
                auto frame = &got;
                std::string op = frame->value("op", "");
                if (op == "ping") {
                    conn->write(Value{{"op", "pong"}}, settings.max_frame);
                } else if (op == "call") {
                    // Run on this thread, a blocking call would stop the reading, and later pings
                    // and calls would wait until it returned.
                    if (service->may_block(frame->value("iface", ""), frame->value("name", ""))) {
                        std::lock_guard lock(conn->calls_mutex);
                        // Finished call threads are joined when the next such call arrives, so
                        // they do not pile up on a long-lived connection.
                        for (auto it = conn->calls.begin(); it != conn->calls.end();) {
                            if (*it->done) {
                                it->thread.join();
                                it = conn->calls.erase(it);
                            } else {
                                ++it;
                            }
                        }
                        auto& call = conn->calls.emplace_back();
                        // The frame is moved into the thread because `got` is reused for the next
                        // read. The captured pointers keep the server state, connection and
                        // session alive until the reply has been written.
                        call.thread = std::thread([self = shared_from_this(), conn, session,
                                                   f = std::move(*frame), done = call.done] {
                            self->answer(conn, session, f);
                            *done = true;
                        });
                    } else {
                        answer(conn, session, *frame);
                    }
                } else if (op == "bye") {
                    // Leaves `problem` empty and rc at Frame, so an orderly goodbye is not logged.
                    break;
                }
            }
            if (rc == fw::FrameReader::Result::Closed && reader.why() != "the peer closed the connection" &&
                !stopping)
                problem = reader.why();
            if (!problem.empty()) log_dropped(problem);
        }
    }
    if (session) {
        service->record("RPCClient", "shutdown", Value::object());
        service->close_session(session);
    }
    ::shutdown(conn->fd, SHUT_RDWR);
    std::list<Conn::Call> calls;
    {
        std::lock_guard lock(conn->calls_mutex);
        // Taken out under the lock and joined outside it. Only this thread adds calls, so none can
        // appear afterwards.
        calls.swap(conn->calls);
    }
    for (auto& c : calls) c.thread.join();
    conn->done = true;
}

// Finished connections are joined and closed, so a long-running service does not pile them up.
void LoopbackServer::Impl::reap_locked() {
    for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

void LoopbackServer::Impl::accept_loop() {
    bool at_limit = false, full = false;  // each logged once a spell
    while (!stopping) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupting signal or a connection aborted while queued says nothing about the
            // listener, so accepting goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (stopping || !fw::accept_limit(errno)) break;  // the listener was shut down
            // Out of descriptors or memory: the connection waits in the backlog until some are free.
            if (!std::exchange(at_limit, true))
                server_channel()->warn("cannot accept a connection: {}; trying again as connections close",
                                       std::strerror(errno));
            {
                // A finished connection's descriptor is closed only here: reaped at the limit too, or
                // none would ever come free.
                std::lock_guard lock(mutex);
                reap_locked();
            }
            std::this_thread::sleep_for(fw::kAcceptBackoff);
            continue;
        }
        if (std::exchange(at_limit, false)) server_channel()->info("accepting connections again");
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        std::lock_guard lock(mutex);
        // stop may have set the flag while this connection was being accepted; it is then closed
        // here and not served.
        if (stopping) {
            ::close(fd);
            break;
        }
        reap_locked();
        // Counted after reaping, so finished connections take up no places: with 255 left the new
        // one is accepted, with 256 it is refused.
        if (conns.size() >= kMaxClients) {
            // Each client costs threads of its own: past the bound a new one is closed at once.
            ::close(fd);
            conn->fd = -1;
            if (!std::exchange(full, true))
                server_channel()->warn("refused a connection: {} clients connected", kMaxClients);
            continue;
        }
        full = false;
        conns.push_back(conn);
        conn->thread = std::thread([self = shared_from_this(), conn] { self->serve(conn); });
    }
}

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

// Tries the ports in ascending order and keeps the first that can be bound and listened on.
// Returns null when `ip` is not IPv4 text, a socket cannot be made or no port works. Asked for
// 70000 to 65530, it swaps the ends and tries 65530 to 65535.
std::unique_ptr<LoopbackServer> LoopbackServer::open(std::shared_ptr<SimDataService> service,
                                                     const std::string& ip, int first_port, int last_port) {
    in_addr addr{};
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return nullptr;
    if (first_port > last_port) std::swap(first_port, last_port);
    for (int p = std::max(first_port, 0); p <= std::min(last_port, 65535); ++p) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        sa.sin_port = htons(static_cast<std::uint16_t>(p));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            continue;
        }
        // Reads the bound port back, because binding to port 0 lets the system choose one.
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        auto impl = std::make_shared<Impl>();
        impl->service = std::move(service);
        impl->ip = ip;
        impl->port = ntohs(sa.sin_port);
        impl->listen_fd = fd;
        impl->settings = wire_settings();
        impl->acceptor = std::thread([impl] { impl->accept_loop(); });
        return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
    }
    return nullptr;
}

LoopbackServer::~LoopbackServer() { stop(); }

const std::string& LoopbackServer::ip() const { return _impl->ip; }
int LoopbackServer::port() const { return _impl->port; }

// The first call does the work; a later one returns at once, even if the first is still waiting.
// The acceptor is joined before the connections are taken, so none can be added while they are
// being closed.
void LoopbackServer::stop() {
    auto& impl = *_impl;
    if (impl.stopping.exchange(true)) return;
    ::shutdown(impl.listen_fd, SHUT_RDWR);
    if (impl.acceptor.joinable()) impl.acceptor.join();
    ::close(impl.listen_fd);
    std::list<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(impl.mutex);
        conns.swap(impl.conns);
    }
    // All sockets are shut down before the first join, so the reading threads wind down together
    // rather than one after another.
    for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : conns) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

}  // namespace datacenter
