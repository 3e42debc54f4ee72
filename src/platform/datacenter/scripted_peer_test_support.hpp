#pragma once
// For tests: a data service on loopback that speaks the wire (hello, ping/pong, calls) but answers a
// call only with what its script returns, so it can keep a connection alive and never answer one
// call, or answer with an id nobody asked for.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/wire.hpp"
#include "platform/frame_wire.hpp"
#include "testing/loopback_socket.hpp"

namespace datacenter::testkit {

class ScriptedPeer {
  public:
    // The reply frame for a call, or nothing to leave it unanswered.
    using Script = std::function<std::optional<Value>(const Value& call)>;

    // The reply a service gives when it answers a call.
    static Value ok_reply(const Value& call, Value result) {
        return Value{
            {"op", "reply"}, {"id", call.value("id", Value(0))}, {"ok", true}, {"result", std::move(result)}};
    }

    explicit ScriptedPeer(Script script) : _script(std::move(script)) {
        _listen_fd = norvane::testkit::listen_loopback(_port);
        _acceptor = std::thread([this] { accept_loop(); });
    }
    ~ScriptedPeer() {
        _stop = true;
        if (_listen_fd >= 0) ::shutdown(_listen_fd, SHUT_RDWR);
        _acceptor.join();
        for (auto& t : _conns) t.join();
        if (_listen_fd >= 0) ::close(_listen_fd);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return _port; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(_port); }
    // Names of the calls received so far, in order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    bool saw(const std::string& name) const {
        auto c = calls();
        return std::find(c.begin(), c.end(), name) != c.end();
    }

  private:
    void accept_loop() {
        while (!_stop) {
            pollfd p{_listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(_listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            _conns.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        timeval tv{0, 50'000};  // wakes to see a stop
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        norvane::frame_wire::FrameReader reader(fd);
        while (!_stop) {
            Value got;
            const auto rc = reader.next(got);
            if (rc == norvane::frame_wire::FrameReader::Result::Closed) break;
            if (rc == norvane::frame_wire::FrameReader::Result::Idle) continue;
            const std::string op = got.value("op", "");
            std::optional<Value> out;
            if (op == "hello") {
                out = Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}};
            } else if (op == "ping") {
                out = Value{{"op", "pong"}};
            } else if (op == "call") {
                {
                    std::lock_guard lock(_mutex);
                    _calls.push_back(got.value("name", ""));
                }
                out = _script(got);
            }
            if (out && !norvane::frame_wire::write_frame(fd, *out)) break;
        }
        ::close(fd);
    }

    Script _script;
    int _port = 0;
    int _listen_fd = -1;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
    std::thread _acceptor;
    std::vector<std::thread> _conns;  // touched by the acceptor only, then joined after it
};

}  // namespace datacenter::testkit
