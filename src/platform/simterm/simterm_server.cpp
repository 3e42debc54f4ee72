#include "platform/simterm/simterm_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "common/checked_number.hpp"
#include "platform/zoclient/wire.hpp"

namespace norvane::simterm {

using zoclient::Slot;
using zoclient::sim::FillMode;
using zoclient::sim::SimClientCore;
namespace wire = zoclient::wire;

namespace {
constexpr std::chrono::milliseconds kHelloWithin{3000};
constexpr std::chrono::milliseconds kFrameWithin{3000};
// A client's requests waiting for the terminal: one that sends without pause is held back here
// (its socket fills and its sends wait), so a burst holds no more than these and their replies.
constexpr std::size_t kMaxBacklog = 64;
// What a client may leave unsent before it is dropped: one that does not read cannot make the
// terminal keep everything the others do. A single frame larger than this may still go on its own.
constexpr std::size_t kMaxUnsent = std::size_t{16} << 20;
// A client's own replies unsent past this hold back the reading of its requests. Small, since what a
// burst grows stays with the allocator after it ends: at 4 MiB an unpaced day kept twice the memory
// of a paced one.
constexpr std::size_t kPaceUnsent = std::size_t{256} << 10;
// A client whose unsent bytes stay over kPaceUnsent this long without a byte taken is dropped.
constexpr std::chrono::milliseconds kStallWithin{5000};
// The writer sends in pieces of this size.
constexpr std::size_t kPiece = 256 * 1024;
// A buffer grown past this for a burst is given back once the burst is sent.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;
// How long a closing connection's unsent frames may take before they are given up.
constexpr std::chrono::milliseconds kFlushWithin{1000};
}  // namespace

// Frames go straight to the socket while it takes them; what it does not take at once waits in the
// outbox, for a writer thread made the first time one is needed, so that no delivery ever blocks on
// a client that does not read.
struct SimTermServer::Connection {
    using Clock = std::chrono::steady_clock;
    int fd = -1;
    std::mutex out_mutex;
    std::condition_variable out_cv;
    std::vector<std::uint8_t> outbox;  // not yet taken by the writer
    std::size_t in_flight = 0;         // taken by the writer and not yet sent
    Clock::time_point progress;        // when the writer last got bytes out
    bool closing = false;              // no more frames: the writer sends what waits and ends
    bool writer_done = false;
    std::atomic<bool> dropped{false};  // for not reading, or the peer is gone
    std::thread writer;
    std::unique_ptr<SimClientCore> core;  // for library clients
    std::function<void(const std::string&)> alert;

    std::size_t unsent_locked() const { return outbox.size() + in_flight; }

    // Queues a frame; false when the client is gone or was dropped.
    bool write(const Value& frame) {
        std::unique_lock lock(out_mutex);
        if (dropped || closing) return false;
        const bool idle = unsent_locked() == 0;
        if (!norvane::frame_wire::append_frame(outbox, frame, wire::kMaxFrame)) return false;
        if (idle) {
            // Nothing waits: straight out, as much as the socket takes now.
            std::size_t sent = 0;
            while (sent < outbox.size()) {
                const ssize_t n =
                    ::send(fd, outbox.data() + sent, outbox.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EINTR)
                    continue;
                else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                else
                    return gone_locked();
            }
            outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(sent));
            if (outbox.empty()) {
                if (outbox.capacity() > kKeptBuffer) outbox = {};
                return true;
            }
            progress = Clock::now();
        } else if (unsent_locked() > kMaxUnsent) {
            // One frame alone may pass the bound; a client this far behind does not read.
            drop_locked(lock);
            return false;
        }
        if (!writer.joinable()) writer = std::thread([this] { write_loop(); });
        out_cv.notify_all();
        return true;
    }

    bool gone_locked() {
        outbox = {};
        dropped = true;
        out_cv.notify_all();
        return false;
    }

    void drop_locked(std::unique_lock<std::mutex>& lock) {
        const std::size_t unsent = unsent_locked();
        gone_locked();
        lock.unlock();
        ::shutdown(fd, SHUT_RDWR);
        if (alert) alert("dropped a client that does not read: " + std::to_string(unsent) + " bytes unsent");
    }

    // On the connection's reading thread, before it takes the next request: waits while this client's
    // own replies pile up unsent, so a client that sends faster than it reads is held back; one whose
    // unsent bytes stay over the bound without a byte taken for kStallWithin is dropped. False once
    // dropped or closing.
    bool wait_for_reader(const std::atomic<bool>& stopping) {
        std::unique_lock lock(out_mutex);
        while (!dropped && !closing && !stopping && unsent_locked() > kPaceUnsent) {
            if (Clock::now() - progress > kStallWithin) {
                drop_locked(lock);
                return false;
            }
            out_cv.wait_for(lock, std::chrono::milliseconds(200));
        }
        return !dropped && !closing;
    }

    void write_loop() {
        std::vector<std::uint8_t> batch;
        std::unique_lock lock(out_mutex);
        for (;;) {
            out_cv.wait(lock, [&] { return closing || dropped || !outbox.empty(); });
            if (dropped || outbox.empty()) break;
            batch.swap(outbox);
            in_flight = batch.size();
            lock.unlock();
            // In pieces, so the progress seen between them tells a slow reader from one that reads not.
            std::size_t sent = 0;
            bool ok = true;
            while (ok && sent < batch.size()) {
                const std::size_t piece = std::min<std::size_t>(batch.size() - sent, kPiece);
                ok = norvane::frame_wire::send_all(fd, batch.data() + sent, piece);
                sent += piece;
                lock.lock();
                in_flight = batch.size() - sent;
                progress = Clock::now();
                out_cv.notify_all();
                lock.unlock();
            }
            batch.clear();
            if (batch.capacity() > kKeptBuffer) batch = {};
            lock.lock();
            in_flight = 0;
            if (!ok) gone_locked();
        }
        writer_done = true;
        out_cv.notify_all();
    }

    // Ends the writer once what waits is sent, or the bound for it has passed.
    void close_writes() {
        std::unique_lock lock(out_mutex);
        closing = true;
        out_cv.notify_all();
        if (!writer.joinable()) return;
        if (!out_cv.wait_for(lock, kFlushWithin, [&] { return writer_done; })) {
            dropped = true;
            out_cv.notify_all();
            ::shutdown(fd, SHUT_RDWR);
        }
        lock.unlock();
        writer.join();
    }
};

SimTermServer::SimTermServer(std::shared_ptr<zoclient::sim::SimTerminal> terminal, std::string user_data_dir,
                             LogFn log, LogFn alert)
    : _terminal(std::move(terminal)),
      _dir(std::move(user_data_dir)),
      _log(std::move(log)),
      _alert(alert ? std::move(alert) : _log) {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) throw std::runtime_error("cannot open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;  // ephemeral
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listen_fd, 16) != 0 ||
        ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(_listen_fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    _port = ntohs(addr.sin_port);
    // Written whole under another name first, so a reader never sees half a number.
    std::string file = _dir + "/" + wire::kPortFile;
    std::string tmp = file + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << _port << "\n";
        if (!out) {
            ::close(_listen_fd);
            throw std::runtime_error("cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        ::close(_listen_fd);
        throw std::runtime_error("cannot write " + file);
    }
    _acceptor = std::thread([this] { accept_loop(); });
}

SimTermServer::~SimTermServer() { stop(); }

void SimTermServer::log(const std::string& text) const {
    if (_log) _log(text);
}

void SimTermServer::alert(const std::string& text) const {
    if (_alert) _alert(text);
}

void SimTermServer::stop() {
    if (_stopping.exchange(true)) return;
    ::shutdown(_listen_fd, SHUT_RDWR);
    if (_acceptor.joinable()) _acceptor.join();
    ::close(_listen_fd);
    drop_clients();
    std::vector<Served> threads;
    {
        std::lock_guard lock(_mutex);
        threads.swap(_threads);
    }
    for (auto& t : threads) t.thread.join();
    // Only our own announcement is removed.
    if (wire::read_port(_dir) == _port) std::remove((_dir + "/" + wire::kPortFile).c_str());
}

void SimTermServer::drop_clients() {
    std::lock_guard lock(_mutex);
    for (auto& c : _connections) ::shutdown(c->fd, SHUT_RDWR);
}

void SimTermServer::accept_loop() {
    bool at_limit = false, full = false;  // each logged once a spell
    while (!_stopping) {
        int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (_stopping) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (!norvane::frame_wire::accept_limit(errno)) return;
            // Out of descriptors or memory: the connection waits in the backlog until some are free.
            if (!std::exchange(at_limit, true))
                alert(std::string("cannot accept a connection: ") + std::strerror(errno) +
                      "; trying again as connections close");
            std::this_thread::sleep_for(norvane::frame_wire::kAcceptBackoff);
            continue;
        }
        if (std::exchange(at_limit, false)) alert("accepting connections again");
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(_mutex);
        std::erase_if(_threads, [](Served& t) {
            if (!*t.done) return false;
            t.thread.join();
            return true;
        });
        if (_connections.size() >= kMaxClients) {
            // Each client costs threads of its own: past the bound a new one is closed at once.
            ::close(fd);
            if (!std::exchange(full, true))
                alert("refused a connection: " + std::to_string(kMaxClients) + " clients connected");
            continue;
        }
        full = false;
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->alert = [this](const std::string& text) { alert(text); };
        _connections.push_back(conn);
        auto done = std::make_shared<std::atomic<bool>>(false);
        _threads.push_back({std::thread([this, conn, done] {
                                serve(conn);
                                *done = true;
                            }),
                            done});
    }
}

void SimTermServer::serve(const std::shared_ptr<Connection>& conn) {
    bool control_role = false;
    namespace fw = norvane::frame_wire;
    // A peer that says nothing, or begins a frame and stalls, is not held on to: the hello comes at
    // once from every library client, and an idle client afterwards sends nothing at all.
    fw::FrameReader reader(conn->fd, wire::kMaxFrame, kFrameWithin);
    const auto hello_by = fw::FrameReader::Clock::now() + kHelloWithin;
    bool greeted = false;
    std::string problem;
    for (Value got;;) {
        const auto rc = greeted ? reader.next(got) : reader.next_until(got, hello_by);
        if (rc == fw::FrameReader::Result::Idle) {
            problem = "no hello within " + std::to_string(kHelloWithin.count()) + " ms";
            break;
        }
        if (rc == fw::FrameReader::Result::Closed) {
            if (reader.why() != "the peer closed the connection" && !_stopping) problem = reader.why();
            break;
        }
        problem = fw::frame_problem(got, {"op", "role", "sender", "class", "cmd"}, {"id", "session", "seq"});
        for (const char* key : {"fields", "args"})
            if (const Value* v = norvane::find_key(got, key); problem.empty() && v && !v->is_object())
                problem = std::string("a frame whose \"") + key + "\" is not a mapping";
        if (!problem.empty()) break;
        auto frame = &got;
        std::string op = frame->value("op", "");
        greeted = greeted || op == "hello";
        try {
            if (op == "hello") {
                if (frame->value("role", "") == "control") {
                    control_role = true;
                    log("control connected");
                    continue;
                }
                if (conn->core) continue;
                auto session = frame->value("session", std::int64_t{0});
                conn->core = std::make_unique<SimClientCore>(_terminal, session);
                std::weak_ptr<Connection> weak = conn;
                for (int i = 0; i < zoclient::kSlotCount; ++i) {
                    auto slot = static_cast<Slot>(i);
                    std::string name(zoclient::slot_name(slot));
                    switch (zoclient::slot_kind(slot)) {
                        case zoclient::SlotKind::SeqReply:
                            conn->core->bind(
                                slot,
                                zoclient::SeqReplyHandler([weak, name](zoclient::Seq seq, const Value& v) {
                                    if (auto c = weak.lock())
                                        c->write(Value{
                                            {"op", "reply"}, {"slot", name}, {"seq", seq}, {"value", v}});
                                }));
                            break;
                        case zoclient::SlotKind::Record:
                            conn->core->bind(
                                slot, zoclient::RecordHandler([weak, name](const Value& v) {
                                    if (auto c = weak.lock())
                                        c->write(Value{{"op", "record"}, {"slot", name}, {"value", v}});
                                }));
                            break;
                        case zoclient::SlotKind::Event:
                            conn->core->bind(slot, zoclient::EventHandler([weak, name] {
                                                 if (auto c = weak.lock())
                                                     c->write(Value{{"op", "event"}, {"slot", name}});
                                             }));
                            break;
                    }
                }
                conn->core->start();
                log("client connected, session " + std::to_string(session));
            } else if (op == "connect" && conn->core) {
                conn->write(
                    Value{{"op", "connected"}, {"id", frame->at("id")}, {"code", conn->core->connect()}});
            } else if (op == "request" && conn->core) {
                std::string sender_text = frame->value("sender", "");
                auto sender = wire::sender_of(sender_text);
                if (!sender) {
                    log("unknown sender " + sender_text);
                    continue;
                }
                zoclient::Request req(frame->value("class", ""));
                const Value& fields = frame->at("fields");
                req.set_fields(fields);
                const auto seq = frame->value("seq", zoclient::Seq{0});
                // Built only when logging, and never fails on a text that is not UTF-8.
                if (_log)
                    log(sender_text + " seq " + std::to_string(seq) + " " +
                        norvane::json_text(wire::redacted(fields)));
                // Held back while the terminal works through what this client sent before, and while
                // its replies wait for it to read them.
                while (!conn->core->link()->wait_for_room(kMaxBacklog, std::chrono::milliseconds(200)))
                    if (_stopping || conn->dropped) break;
                if (!conn->wait_for_reader(_stopping)) continue;
                conn->core->send(*sender, seq, req);
            } else if (op == "ctl" && control_role) {
                Value answer{{"op", "ctl_result"}, {"id", frame->value("id", 0)}};
                try {
                    answer["value"] = control(frame->value("cmd", ""), frame->value("args", Value::object()));
                    answer["ok"] = true;
                } catch (const std::exception& e) {
                    answer["ok"] = false;
                    answer["error"] = e.what();
                }
                conn->write(answer);
            }
        } catch (const std::exception& e) {
            log(std::string("bad frame: ") + e.what());
        }
    }
    if (!problem.empty()) log("dropped a connection: " + problem);
    if (conn->core) {
        conn->core->stop();
        log("client gone");
    }
    conn->close_writes();
    {
        std::lock_guard lock(_mutex);
        std::erase(_connections, conn);
    }
    ::close(conn->fd);
}

Value SimTermServer::control(const std::string& cmd, const Value& a) {
    auto& t = *_terminal;
    // Numbers are checked as any peer's: a cast of one its type cannot hold is undefined.
    auto integer = [&a](const char* key) { return norvane::checked_integer<std::int64_t>(a.at(key), key); };
    auto small = [&a](const char* key, int fallback) {
        const Value* v = norvane::find_key(a, key);
        return v ? norvane::checked_integer<int>(*v, key) : fallback;
    };
    auto number = [&a](const char* key, double fallback) {
        const Value* v = norvane::find_key(a, key);
        return v ? norvane::checked_finite(*v, key) : fallback;
    };
    if (cmd == "add_account") {
        t.add_account(a.at("account_id"), small("account_type", 2), number("cash", 0.0));
    } else if (cmd == "set_position") {
        const std::int64_t volume = integer("volume");
        const Value* can_use = norvane::find_key(a, "can_use_volume");
        t.set_position(a.at("account_id"), a.at("stock_code"), volume,
                       can_use ? norvane::checked_integer<std::int64_t>(*can_use, "can_use_volume") : volume,
                       number("cost_price", 0.0));
    } else if (cmd == "set_last_price") {
        t.set_last_price(a.at("stock_code"), norvane::checked_finite(a.at("price"), "price"));
    } else if (cmd == "set_fill_mode") {
        std::string mode = a.at("mode");
        FillMode m = mode == "full" ? FillMode::Full : mode == "partial" ? FillMode::Partial : FillMode::None;
        if (mode != "full" && mode != "partial" && mode != "none")
            throw std::invalid_argument("fill mode: " + mode);
        t.set_fill_mode(m, number("ratio", 0.5));
    } else if (cmd == "fill") {
        return t.fill(integer("order_id"), integer("volume"));
    } else if (cmd == "push_account_status") {
        t.push_account_status(a.at("account_id"), norvane::checked_integer<int>(a.at("status"), "status"));
    } else if (cmd == "set_reject_reason") {
        const Value& r = a.value("reason", Value());
        t.set_reject_reason(r.is_string() ? std::optional<std::string>(r.get<std::string>()) : std::nullopt);
    } else if (cmd == "set_error_before_reply") {
        t.set_error_before_reply(a.at("on"));
    } else if (cmd == "set_connect_code") {
        t.set_connect_code(norvane::checked_integer<int>(a.at("code"), "code"));
    } else if (cmd == "orders") {
        return t.order_records(a.at("account_id"));
    } else if (cmd == "positions") {
        return t.position_records(a.at("account_id"));
    } else if (cmd == "asset") {
        return t.asset_record(a.at("account_id"));
    } else if (cmd == "disconnect") {
        t.disconnect();
    } else if (cmd == "drop_clients") {
        drop_clients();
    } else if (cmd == "shutdown") {
        _shutdown = true;
    } else {
        throw std::invalid_argument("unknown command " + cmd);
    }
    return nullptr;
}

}  // namespace norvane::simterm
