// A loopback relay service for tests: POST /api/auth with scripted answers and a WebSocket endpoint
// that records every upgrade target and frame and plays a script per connection. Plain or TLS,
// on 127.0.0.1 with an ephemeral port (or a given one, to come back after a stop). It runs on a
// thread of its own and stops by itself when its lifetime is over.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_pki.hpp"

namespace norvane::testkit {

struct AuthReply {
    unsigned status = 200;
    std::string body = R"({"token": "test-token"})";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool no_answer = false;  // read the request, then say nothing until the client gives up

    static AuthReply json(unsigned status, std::string body);
    static AuthReply text(unsigned status, std::string body, std::string content_type = "text/html");
    static AuthReply silent();
};

struct HttpRecord {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
};

// One step of what the server does on a WebSocket connection, in order.
struct WsStep {
    enum class Kind { text, binary, pause, close, drop, silent, wait_frames, many };
    Kind kind = Kind::text;
    std::string payload;
    std::chrono::milliseconds delay{0};
    std::size_t count = 0;
    std::function<std::string(std::size_t)> make;

    static WsStep text(std::string payload);
    static WsStep binary(std::string payload);
    static WsStep pause(std::chrono::milliseconds delay);
    static WsStep close();  // normal closing handshake
    static WsStep drop();   // TCP closed without a closing handshake
    // Only as the first step: never read or write (no pong either), so the client sees silence.
    static WsStep silent();
    // Waits until this connection has received `count` frames in all.
    static WsStep wait_frames(std::size_t count);
    // `count` text frames make(0) … make(count - 1), each sent once the previous one was taken.
    static WsStep many(std::size_t count, std::function<std::string(std::size_t)> make);
};
using WsScript = std::vector<WsStep>;

struct WsFrame {
    std::size_t connection = 0;  // index of the accepted connection, from 0
    bool text = true;
    std::string payload;
};

struct RelayServerOptions {
    bool tls = false;
    enum class Cert { good, wrong_name, untrusted } cert = Cert::good;
    std::uint16_t port = 0;  // 0: ephemeral
    std::chrono::milliseconds lifetime{60000};
};

class RelayServer {
  public:
    enum class Refusal { http_403, drop };

    explicit RelayServer(RelayServerOptions options = {});
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const;
    std::string ws_url(const std::string& path = "/client") const;  // ws:// or wss://127.0.0.1:port
    std::string auth_url() const;                                   // http(s)://127.0.0.1:port/api/auth
    static const TestPki& pki() { return TestPki::instance(); }

    // Answers for the next authentication requests, in order; once used up, the default AuthReply.
    void add_auth_reply(AuthReply reply);
    // Connection i plays scripts[i]; later connections play `then`. Set before clients connect.
    void set_ws_scripts(std::vector<WsScript> scripts, WsScript then = {});
    // The first n upgrade attempts are refused (attempts count from 0, refused ones included).
    void refuse_first(std::size_t n, Refusal how = Refusal::http_403);
    // Every upgrade attempt from the n-th on is refused.
    void refuse_from(std::size_t n, Refusal how = Refusal::http_403);
    // Sends a text frame on every open connection.
    void push_text(const std::string& payload);

    std::vector<HttpRecord> auth_requests() const;
    std::vector<std::string> ws_targets() const;  // every upgrade attempt, refused ones included
    std::vector<WsFrame> frames() const;
    std::vector<WsFrame> frames_of(std::size_t connection) const;
    std::size_t connections() const;  // accepted WebSocket connections
    std::size_t ended_connections() const;

    // Bounded waits; false when the time ran out.
    bool wait_frames(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const;
    bool wait_connections(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const;
    bool wait_ended(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const;
    bool wait_auth_requests(std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const;
    bool wait_ws_attempts(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const;

    // Closes every socket at once (no closing handshake) and ends the server thread.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> _state;
};

}  // namespace norvane::testkit
