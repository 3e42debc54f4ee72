#include "platform/simterm/simterm_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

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
}  // namespace

struct SimTermServer::Connection {
    int fd = -1;
    std::mutex write_mutex;
    std::unique_ptr<SimClientCore> core;  // for library clients
    bool write(const Value& frame) {
        std::lock_guard lock(write_mutex);
        return wire::write_frame(fd, frame);
    }
};

SimTermServer::SimTermServer(std::shared_ptr<zoclient::sim::SimTerminal> terminal, std::string user_data_dir,
                             LogFn log)
    : _terminal(std::move(terminal)), _dir(std::move(user_data_dir)), _log(std::move(log)) {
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
    while (!_stopping) {
        int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (_stopping) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        std::lock_guard lock(_mutex);
        std::erase_if(_threads, [](Served& t) {
            if (!*t.done) return false;
            t.thread.join();
            return true;
        });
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
    {
        std::lock_guard lock(_mutex);
        std::erase(_connections, conn);
    }
    std::lock_guard lock(conn->write_mutex);
    ::close(conn->fd);
    conn->fd = -1;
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
