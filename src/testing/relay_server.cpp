/*
 * Runs a scripted HTTP and WebSocket endpoint as coroutines on one io_context thread, while the
 * test thread queues replies and scripts and reads back what was recorded. An accepted socket
 * goes, after any TLS handshake, through serve(), which answers an HTTP request, refuses the
 * upgrade or completes it. An upgraded stream gets a Session, whose reader records frames while
 * its writer plays steps. Logs, counters and scripts in State are guarded by its mutex and
 * announced through its condition variable; the session list belongs to the loop and is reached by
 * posting to it.
 */
#include "testing/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace norvane::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

AuthReply AuthReply::json(unsigned status, std::string body) {
    AuthReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}
AuthReply AuthReply::text(unsigned status, std::string body, std::string content_type) {
    AuthReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}
// Status and body keep their defaults but are not sent: answer_auth() returns before writing when
// no_answer is set.
AuthReply AuthReply::silent() {
    AuthReply r;
    r.no_answer = true;
    return r;
}

WsStep WsStep::text(std::string payload) {
    WsStep s;
    s.kind = Kind::text;
    s.payload = std::move(payload);
    return s;
}
WsStep WsStep::binary(std::string payload) {
    WsStep s;
    s.kind = Kind::binary;
    s.payload = std::move(payload);
    return s;
}
WsStep WsStep::pause(std::chrono::milliseconds delay) {
    WsStep s;
    s.kind = Kind::pause;
    s.delay = delay;
    return s;
}
WsStep WsStep::close() {
    WsStep s;
    s.kind = Kind::close;
    return s;
}
WsStep WsStep::drop() {
    WsStep s;
    s.kind = Kind::drop;
    return s;
}
WsStep WsStep::silent() {
    WsStep s;
    s.kind = Kind::silent;
    return s;
}
// `count` is a running total for the connection, not a number of further frames: after
// wait_frames(2), wait_frames(3) waits for one more.
WsStep WsStep::wait_frames(std::size_t count) {
    WsStep s;
    s.kind = Kind::wait_frames;
    s.count = count;
    return s;
}
WsStep WsStep::many(std::size_t count, std::function<std::string(std::size_t)> make) {
    WsStep s;
    s.kind = Kind::many;
    s.count = count;
    s.make = std::move(make);
    return s;
}

namespace {

// Hides the stream type, so that plain and TLS sessions fit in one list and push_text() can reach
// both.
class SessionBase {
  public:
    virtual ~SessionBase() = default;
    virtual void push(WsStep step) = 0;  // on the server loop
};

}  // namespace

// Held by shared_ptr because the accept loop and the sessions refer to it as well as the server
// object. The context sits behind a pointer so that stop() can destroy it while the recorded logs
// stay readable.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    RelayServerOptions options;
    std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>();
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> lifetime;
    std::thread thread;
    std::uint16_t port = 0;

    // Shared with the test thread.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<AuthReply> auth_replies;
    std::vector<HttpRecord> auth_log;
    std::vector<WsScript> scripts;
    WsScript then_script;
    std::size_t refuse_n = 0;
    // The largest size_t, a number no attempt reaches, so this bound refuses nothing until
    // refuse_from() lowers it.
    std::size_t refuse_from_n = static_cast<std::size_t>(-1);
    Refusal refusal = Refusal::http_403;
    std::vector<std::string> targets;
    std::vector<WsFrame> frames;
    std::size_t accepted = 0;
    std::size_t ended = 0;
    bool stopped = false;

    // Server loop only.
    std::vector<std::weak_ptr<SessionBase>> sessions;

    // Evaluates `pred` with `mu` held, at once and after each wake-up, and returns its last value
    // when the time runs out. `pred` must read the fields directly: calling a public getter from
    // it would lock the non-recursive mutex twice.
    template <class Pred>
    bool wait(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    void changed() { cv.notify_all(); }

    asio::awaitable<void> accept_loop();
    // True when the connection was accepted as a WebSocket.
    template <class Stream>
    asio::awaitable<bool> serve(websocket::stream<Stream>& ws);
    template <class Stream>
    asio::awaitable<void> answer_auth(Stream& stream, const http::request<http::string_body>& req);
};

namespace {

// Plays one script on one upgraded connection. Reader and writer are two coroutines on the same
// single-threaded loop, so `_steps`, `_received` and `_done` need no lock; only what goes into
// State does. `_notify` serves as a wake-up signal for the writer, not as a clock.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(std::shared_ptr<RelayServer::State> state, std::unique_ptr<websocket::stream<Stream>> ws,
            std::size_t index, WsScript script)
        : _state(std::move(state)),
          _ws(std::move(ws)),
          _index(index),
          _steps(script.begin(), script.end()),
          _notify(_ws->get_executor(), std::chrono::steady_clock::time_point::max()) {}

    // Pushed steps queue behind the rest of the script: with [pause, text A] still running, a
    // pushed B goes out after A. The cancel wakes a writer that is idling on an empty queue.
    void push(WsStep step) override {
        _steps.push_back(std::move(step));
        _notify.cancel();
    }

    asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        // Silence has to be decided before the reader starts, because a pending read would already
        // answer pings. An empty script is not silent.
        bool silent = !_steps.empty() && _steps.front().kind == WsStep::Kind::silent;
        if (silent) {
            // Hold the socket and do nothing: no reads (so no pongs), no writes, until the server stops.
            for (;;) co_await idle();
        }
        // The reader runs beside the writer, so frames are recorded even while the writer sits in
        // a pause or a long send.
        asio::co_spawn(_ws->get_executor(), reader(self), asio::detached);
        co_await writer();
    }

  private:
    // `self` keeps the session alive while the reader runs.
    asio::awaitable<void> reader(std::shared_ptr<Session> self) {
        (void)self;
        // Besides collecting frames, the pending read is what lets Beast handle ping and close
        // frames. A fresh buffer per round keeps each recorded payload to one message. A close, a
        // dropped socket or a protocol error all end the loop through `ec`.
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await _ws->async_read(buffer, as_tuple(use_awaitable));
            if (ec) break;
            WsFrame frame;
            frame.connection = _index;
            frame.text = _ws->got_text();
            frame.payload = beast::buffers_to_string(buffer.data());
            {
                std::lock_guard lock(_state->mu);
                _state->frames.push_back(std::move(frame));
            }
            // Raised before the cancel below, so that a writer woken inside a wait_frames step
            // sees the new total.
            ++_received;
            _state->changed();
            _notify.cancel();
        }
        // Set before the timer is cancelled, so the woken writer leaves its loop instead of idling
        // again. `ended` is counted here alone, so a connection with a silent script, which has no
        // reader, does not add to it.
        _done = true;
        {
            std::lock_guard lock(_state->mu);
            ++_state->ended;
        }
        _state->changed();
        _notify.cancel();
    }

    // Sleeps until someone cancels `_notify`; the far expiry means time alone does not wake it.
    // Callers test their condition right before calling, and nothing else runs on the loop between
    // that test and the wait, so a wake-up is not lost. They must test again afterwards, since a
    // cancel does not say what changed.
    asio::awaitable<void> idle() {
        _notify.expires_at(std::chrono::steady_clock::time_point::max());
        co_await _notify.async_wait(as_tuple(use_awaitable));
    }

    // `payload` is taken by reference and must live until the write completes; the writer's
    // coroutine frame keeps the step or temporary alive that long. False means that the write
    // failed and the writer should end.
    asio::awaitable<bool> send(bool text, const std::string& payload) {
        _ws->text(text);
        auto [ec, n] = co_await _ws->async_write(asio::buffer(payload), as_tuple(use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> writer() {
        // An exhausted script does not close the connection: the writer idles, ready for pushed
        // steps, until the reader sets `_done`.
        while (!_done) {
            if (_steps.empty()) {
                co_await idle();
                continue;
            }
            WsStep step = std::move(_steps.front());
            _steps.pop_front();
            switch (step.kind) {
                case WsStep::Kind::text:
                case WsStep::Kind::binary:
                    if (!co_await send(step.kind == WsStep::Kind::text, step.payload)) co_return;
                    break;
                case WsStep::Kind::many:
                    // Each payload is made just before its send, so a large count does not hold
                    // all frames in memory, and a client that stops reading eventually holds up
                    // the loop here.
                    for (std::size_t i = 0; i < step.count; ++i)
                        if (!co_await send(true, step.make(i))) co_return;
                    break;
                case WsStep::Kind::pause: {
                    asio::steady_timer t(_ws->get_executor(), step.delay);
                    co_await t.async_wait(as_tuple(use_awaitable));
                    break;
                }
                // Testing `_done` as well ends the wait when the client leaves before sending
                // enough frames.
                case WsStep::Kind::wait_frames:
                    while (!_done && _received < step.count) co_await idle();
                    break;
                case WsStep::Kind::close: {
                    co_await _ws->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
                    co_return;
                }
                // Works on the TCP socket below WebSocket and TLS, so neither layer gets to send
                // its closing message. The reader's pending read then fails, and that counts the
                // connection as ended.
                case WsStep::Kind::drop: {
                    beast::error_code ignored;
                    beast::get_lowest_layer(*_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    beast::get_lowest_layer(*_ws).socket().close(ignored);
                    co_return;
                }
                // Past the first position a silent step has no effect; the writer goes on to the
                // next one.
                case WsStep::Kind::silent:
                    break;
            }
        }
    }

    std::shared_ptr<RelayServer::State> _state;
    std::unique_ptr<websocket::stream<Stream>> _ws;
    std::size_t _index;
    std::deque<WsStep> _steps;
    asio::steady_timer _notify;
    std::size_t _received = 0;
    bool _done = false;
};

template <class Stream>
asio::awaitable<void> write_response(Stream& stream, http::status status, const std::string& content_type,
                                     std::string body) {
    // 11 is Beast's notation for HTTP/1.1. prepare_payload() must follow the body assignment,
    // because it derives Content-Length from the body.
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, content_type);
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, as_tuple(use_awaitable));
}

// Closes the TCP socket beneath any TLS layer. A peer that has already gone makes these calls
// report errors, which are ignored.
template <class Stream>
void close_socket(Stream& stream) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
}

}  // namespace

template <class Stream>
asio::awaitable<void> RelayServer::State::answer_auth(Stream& stream,
                                                      const http::request<http::string_body>& req) {
    // Stays at the AuthReply defaults, status 200 with the test token, when no scripted reply is
    // queued.
    AuthReply reply;
    {
        std::lock_guard lock(mu);
        auth_log.push_back({std::string(req.method_string()), std::string(req.target()),
                            std::string(req[http::field::content_type]), req.body()});
        if (!auth_replies.empty()) {
            reply = std::move(auth_replies.front());
            auth_replies.pop_front();
        }
    }
    // Waiters are woken before the answer goes out, so wait_auth_requests() can return while the
    // client is still waiting for its reply.
    changed();
    if (reply.no_answer) {
        // Wait until the client gives up (or the server stops).
        char byte;
        co_await beast::get_lowest_layer(stream).socket().async_read_some(asio::buffer(&byte, 1),
                                                                          as_tuple(use_awaitable));
        co_return;
    }
    // The delay suspends only this connection's coroutine; other connections carry on.
    if (reply.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
        co_await t.async_wait(as_tuple(use_awaitable));
    }
    co_await write_response(stream, static_cast<http::status>(reply.status), reply.content_type, reply.body);
}

// Reads one request and settles what the connection becomes. The request is read by hand from the
// layer under the WebSocket, because the same port also takes plain HTTP. On false the caller just
// lets go of the stream.
template <class Stream>
asio::awaitable<bool> RelayServer::State::serve(websocket::stream<Stream>& ws) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 1 << 20 is 1,048,576 bytes; a larger body makes the read fail, and the connection ends
    // without a response.
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return false;
    auto req = parser.release();
    if (!websocket::is_upgrade(req)) {
        // The target must match exactly: a GET, or a POST to "/api/auth?x=1", gets the 404.
        // Upgrades, in contrast, are taken on any path.
        if (req.target() == "/api/auth" && req.method() == http::verb::post) {
            co_await answer_auth(ws.next_layer(), req);
        } else {
            co_await write_response(ws.next_layer(), http::status::not_found, "text/plain", "not found");
        }
        close_socket(ws.next_layer());
        co_return false;
    }
    bool refuse = false;
    Refusal how = Refusal::http_403;
    {
        std::lock_guard lock(mu);
        // Before the append, targets.size() is this attempt's number from 0. With refuse_n = 2 and
        // refuse_from_n = 5, attempts 0 and 1 are refused, 2 to 4 pass, and 5 onwards are refused.
        // Test and append share one lock, so the number and the log stay in step.
        refuse = targets.size() < refuse_n || targets.size() >= refuse_from_n;
        how = refusal;
        targets.emplace_back(req.target());
    }
    changed();
    if (refuse) {
        if (how == Refusal::http_403)
            co_await write_response(ws.next_layer(), http::status::forbidden, "text/plain", "refused");
        close_socket(ws.next_layer());
        co_return false;
    }
    // The upgrade request has already been taken off the socket, so it is handed over; without it
    // the stream would wait for a second one.
    auto [aec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
    co_return !aec;
}

asio::awaitable<void> RelayServer::State::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
        // An accept error ends the loop for good; connections already running are not affected.
        if (ec) co_return;
        auto ex = socket.get_executor();
        asio::co_spawn(
            ex,
            [self, sock = std::move(socket)]() mutable -> asio::awaitable<void> {
                // Each connection: optional TLS handshake, one HTTP request, then auth answer or WebSocket.
                auto run = [&](auto ws) -> asio::awaitable<void> {
                    if (!co_await self->serve(*ws)) co_return;
                    std::size_t index = 0;
                    WsScript script;
                    {
                        std::lock_guard lock(self->mu);
                        // Numbers accepted connections only, unlike the attempt count: after
                        // refuse_first(1), attempt 1 becomes connection 0 and plays scripts[0].
                        index = self->accepted++;
                        script = index < self->scripts.size() ? self->scripts[index] : self->then_script;
                    }
                    self->changed();
                    using S = typename std::remove_reference_t<decltype(*ws)>::next_layer_type;
                    auto session =
                        std::make_shared<Session<S>>(self, std::move(ws), index, std::move(script));
                    // No suspension lies between raising `accepted` and this line, so a
                    // push_text() posted after wait_connections() returns finds the session
                    // listed.
                    self->sessions.push_back(session);
                    co_await session->run();
                };
                if (self->tls) {
                    auto ws = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(
                        std::move(sock), *self->tls);
                    auto& lowest = beast::get_lowest_layer(*ws);
                    // A client that connects but does not finish the handshake is dropped after 5
                    // seconds. The deadline is lifted afterwards, as it would otherwise cut off
                    // later reads and writes.
                    lowest.expires_after(std::chrono::seconds(5));
                    auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                                           as_tuple(use_awaitable));
                    lowest.expires_never();
                    if (hec) co_return;
                    co_await run(std::move(ws));
                } else {
                    co_await run(std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(sock)));
                }
            },
            asio::detached);
    }
}

// Listens before the thread starts, so the port is known and clients can connect as soon as the
// constructor returns. A certificate that does not load or a port that cannot be bound throws.
RelayServer::RelayServer(RelayServerOptions options) : _state(std::make_shared<State>()) {
    State& s = *_state;
    s.options = options;
    if (options.tls) {
        const TestPki& pki = TestPki::instance();
        const CertFiles& files = options.cert == RelayServerOptions::Cert::good         ? pki.good
                                 : options.cert == RelayServerOptions::Cert::wrong_name ? pki.wrong_name
                                                                                        : pki.untrusted;
        s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        s.tls->use_certificate_chain_file(files.cert);
        s.tls->use_private_key_file(files.key, ssl::context::pem);
    }
    s.acceptor = std::make_unique<tcp::acceptor>(*s.ctx);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    s.acceptor->open(ep.protocol());
    // Must precede bind(); it lets a new server take a fixed port again while old connections on
    // it linger in TIME_WAIT.
    s.acceptor->set_option(tcp::acceptor::reuse_address(true));
    s.acceptor->bind(ep);
    s.acceptor->listen();
    // Asked back from the socket, because with port 0 the system picks the number at bind().
    s.port = s.acceptor->local_endpoint().port();
    s.lifetime = std::make_unique<asio::steady_timer>(*s.ctx, options.lifetime);
    // A cancelled timer reports an error and must not stop the loop. Expiry only makes run()
    // return; joining and freeing are left to stop().
    s.lifetime->async_wait([ctx = s.ctx.get()](const beast::error_code& ec) {
        if (!ec) ctx->stop();
    });
    // Spawned before run() starts, since a context without pending work would return at once.
    asio::co_spawn(*s.ctx, s.accept_loop(), asio::detached);
    s.thread = std::thread([ctx = s.ctx.get()] { ctx->run(); });
}

RelayServer::~RelayServer() { stop(); }

// Repeated calls do nothing, so the destructor may follow an explicit stop(). It joins the server
// thread and therefore must not be called from it.
void RelayServer::stop() {
    State& s = *_state;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped) return;
        s.stopped = true;
    }
    s.ctx->stop();
    if (s.thread.joinable()) s.thread.join();
    // Destroying the loop destroys every pending session, which closes its socket.
    s.sessions.clear();
    s.lifetime.reset();
    s.acceptor.reset();
    // Timer and acceptor go first because they refer to the context. Destroying the context frees
    // the suspended coroutines and with them their shared_ptrs to State, which would otherwise
    // keep State alive in a cycle.
    s.ctx.reset();
    s.changed();
}

std::uint16_t RelayServer::port() const { return _state->port; }

std::string RelayServer::ws_url(const std::string& path) const {
    return std::string(_state->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(_state->port) +
           path;
}

std::string RelayServer::auth_url() const {
    return std::string(_state->options.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(_state->port) + "/api/auth";
}

void RelayServer::add_auth_reply(AuthReply reply) {
    std::lock_guard lock(_state->mu);
    _state->auth_replies.push_back(std::move(reply));
}

// A script is copied when its connection is accepted, so a later call leaves running sessions as
// they are. With two scripts, connection 2 is the first to play `then`; an empty `then` keeps it
// open and recording.
void RelayServer::set_ws_scripts(std::vector<WsScript> scripts, WsScript then) {
    std::lock_guard lock(_state->mu);
    _state->scripts = std::move(scripts);
    _state->then_script = std::move(then);
}

// The two refusal bounds apply together but share one `refusal`, so the later call sets the manner
// for both.
void RelayServer::refuse_first(std::size_t n, Refusal how) {
    std::lock_guard lock(_state->mu);
    _state->refuse_n = n;
    _state->refusal = how;
}

void RelayServer::refuse_from(std::size_t n, Refusal how) {
    std::lock_guard lock(_state->mu);
    _state->refuse_from_n = n;
    _state->refusal = how;
}

void RelayServer::push_text(const std::string& payload) {
    {
        std::lock_guard lock(_state->mu);
        // After stop() the context pointer is null, so there is nothing to post to.
        if (_state->stopped) return;
    }
    // Posted because sessions and their queues are touched on the loop only. The weak pointers
    // skip sessions that have finished.
    asio::post(*_state->ctx, [state = _state, payload] {
        for (auto& weak : state->sessions)
            if (auto session = weak.lock()) session->push(WsStep::text(payload));
    });
}

std::vector<HttpRecord> RelayServer::auth_requests() const {
    std::lock_guard lock(_state->mu);
    return _state->auth_log;
}
std::vector<std::string> RelayServer::ws_targets() const {
    std::lock_guard lock(_state->mu);
    return _state->targets;
}
std::vector<WsFrame> RelayServer::frames() const {
    std::lock_guard lock(_state->mu);
    return _state->frames;
}
std::vector<WsFrame> RelayServer::frames_of(std::size_t connection) const {
    std::lock_guard lock(_state->mu);
    std::vector<WsFrame> out;
    for (const auto& f : _state->frames)
        if (f.connection == connection) out.push_back(f);
    return out;
}
std::size_t RelayServer::connections() const {
    std::lock_guard lock(_state->mu);
    return _state->accepted;
}
std::size_t RelayServer::ended_connections() const {
    std::lock_guard lock(_state->mu);
    return _state->ended;
}

bool RelayServer::wait_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    return _state->wait(timeout, [&] { return _state->frames.size() >= n; });
}
bool RelayServer::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    return _state->wait(timeout, [&] { return _state->accepted >= n; });
}
// Returns as soon as the count is reached; it says nothing about which connections ended.
bool RelayServer::wait_ended(std::size_t n, std::chrono::milliseconds timeout) const {
    return _state->wait(timeout, [&] { return _state->ended >= n; });
}
bool RelayServer::wait_auth_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return _state->wait(timeout, [&] { return _state->auth_log.size() >= n; });
}
bool RelayServer::wait_ws_attempts(std::size_t n, std::chrono::milliseconds timeout) const {
    return _state->wait(timeout, [&] { return _state->targets.size() >= n; });
}

}  // namespace norvane::testkit
