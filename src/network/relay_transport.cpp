/*
 * Opens WebSocket connections and sends single JSON POSTs over TCP or TLS, as coroutines on the
 * caller's executor. Both entry points parse the URL first, then resolve the host, connect and,
 * for the secure scheme, verify the peer during the TLS handshake. A WebSocket opening goes on
 * through the upgrade and returns a connection that owns its stream; the POST keeps its stream
 * local and returns just the answer. The connection and its write gate hold no lock, so they must
 * be used on one loop.
 */
#include "network/relay_transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>

#include "common/host_lookup.hpp"

namespace norvane::network::transport {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;
using boost::system::system_error;

std::chrono::steady_clock::duration to_steady(RelayTimings::Seconds s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

// Lets coroutines on one loop take turns on a stream that allows one write at a time.
class WriteGate {
  public:
    explicit WriteGate(asio::any_io_executor ex) : _ex(std::move(ex)) {}

    class Turn {
      public:
        explicit Turn(WriteGate* gate) : _gate(gate) {}
        Turn(Turn&& other) noexcept : _gate(std::exchange(other._gate, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        // Releasing in the destructor also covers a write that throws or is cancelled; otherwise
        // the gate would stay busy for good.
        ~Turn() {
            if (_gate) _gate->release();
        }

      private:
        WriteGate* _gate;
    };

    // Takes a free gate at once, otherwise queues and sleeps on a timer that never expires by
    // itself. Both release() and a cancellation of the coroutine end that sleep; granted tells the
    // two apart.
    asio::awaitable<Turn> acquire() {
        if (!_busy) {
            _busy = true;
            co_return Turn(this);
        }
        auto waiter = std::make_shared<Waiter>(_ex);
        _waiters.push_back(waiter);
        co_await waiter->timer.async_wait(asio::as_tuple(use_awaitable));
        // A granted waiter was already taken off the queue by release(). A cancelled one must
        // remove itself, or a later release would hand the turn to a coroutine that has left and
        // block those behind it.
        if (!waiter->granted) {
            // Cancelled while waiting for the turn.
            std::erase(_waiters, waiter);
            throw system_error(asio::error::operation_aborted);
        }
        co_return Turn(this);
    }

  private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex)
            : timer(ex, std::chrono::steady_clock::time_point::max()) {}
        asio::steady_timer timer;
        bool granted = false;
    };

    // Hands over in arrival order. With A writing and B and C queued, A's release grants B while
    // _busy stays true, so a newcomer D queues behind C instead of slipping in before B resumes.
    void release() {
        if (_waiters.empty()) {
            _busy = false;
            return;
        }
        auto next = _waiters.front();
        _waiters.pop_front();
        next->granted = true;  // the turn passes on; _busy stays set
        next->timer.cancel();
    }

    asio::any_io_executor _ex;
    bool _busy = false;
    std::deque<std::shared_ptr<Waiter>> _waiters;
};

template <class Ws>
class WsConnectionT final : public WsConnection {
  public:
    template <class... Args>
    explicit WsConnectionT(std::shared_ptr<ssl::context> ssl_ctx, Args&&... args)
        : _ssl_ctx(std::move(ssl_ctx)), _ws(std::forward<Args>(args)...), _gate(_ws.get_executor()) {}

    Ws& ws() { return _ws; }

    asio::any_io_executor executor() override { return _ws.get_executor(); }

    // The text is taken by value so that it stays in the coroutine frame while the asynchronous
    // write reads from it; the turn is held until the write has finished.
    asio::awaitable<void> write_text(std::string text) override {
        auto turn = co_await _gate.acquire();
        _ws.text(true);
        co_await _ws.async_write(asio::buffer(text), use_awaitable);
    }

    // Takes no turn at the gate, since a read waiting for the peer would otherwise block writes.
    // got_text() describes the message just completed, so it is asked before another read starts.
    asio::awaitable<signal_mill::MessageData> read() override {
        beast::flat_buffer buffer;
        co_await _ws.async_read(buffer, use_awaitable);
        auto data = buffer.data();
        const auto* p = static_cast<const char*>(data.data());
        if (_ws.got_text()) co_return signal_mill::MessageData(std::string(p, data.size()));
        co_return signal_mill::MessageData(signal_mill::Bytes(p, p + data.size()));
    }

    asio::awaitable<void> close() override {
        if (!_ws.is_open()) co_return;
        auto turn = co_await _gate.acquire();
        // Checked again because the connection may have closed while this coroutine waited for its
        // turn.
        if (!_ws.is_open()) co_return;
        co_await _ws.async_close(websocket::close_code::normal, use_awaitable);
    }

    bool is_open() const override { return _ws.is_open(); }

  private:
    std::shared_ptr<ssl::context> _ssl_ctx;  // outlives the stream that uses it
    Ws _ws;
    WriteGate _gate;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets, for resolving and verification
    std::string port;  // decimal
    std::string host_header;
    std::string target;  // path and query
};

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::shared_ptr<ssl::context> make_tls_context(const Settings& settings) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    if (!settings.ca_file.empty()) ctx->load_verify_file(settings.ca_file);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// SNI for names (never for IP literals) and verification of the name or address against the certificate.
template <class SslStream>
void prepare_tls(SslStream& stream, const std::string& host) {
    // Must run before the handshake: the name goes out in the first TLS message, and the
    // certificate is checked while the handshake runs.
    if (!is_ip_literal(host)) {
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
            throw system_error(
                error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    stream.set_verify_callback(ssl::host_name_verification(host));
}

// Returns nullopt and fills why when the URL cannot be used. The plain and secure names must be
// lower case, as the URL's scheme is lowered before comparing. A bracketed IPv6 host loses its
// brackets in host but keeps them in host_header. Path /a with query b=1 gives the target /a?b=1;
// a wss URL with neither port nor path gets 443 and /.
std::optional<Endpoint> parse_endpoint(const std::string& url, const char* plain, const char* secure,
                                       std::string& why) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        why = "地址格式无效: " + parsed.error().message();
        return std::nullopt;
    }
    boost::urls::url_view u = *parsed;
    std::string scheme(u.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Endpoint ep;
    if (scheme == plain) {
        ep.tls = false;
    } else if (scheme == secure) {
        ep.tls = true;
    } else {
        why = "不支持的地址协议: " + scheme;
        return std::nullopt;
    }
    if (!u.has_authority() || u.host().empty()) {
        why = "地址中没有主机名";
        return std::nullopt;
    }
    ep.host = u.host_address();
    ep.port = u.has_port() ? std::string(u.port()) : std::string(ep.tls ? "443" : "80");
    ep.host_header = std::string(u.encoded_host_and_port());
    ep.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

// The lookup runs off the loop (see HostLookup): a deadline or a cancellation of the coroutine ends the
// wait at once, whatever the resolver does.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                                    std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    // One timer serves as deadline and wake-up call. If it expires first, the wait ends without
    // error and timed_out is thrown; if the lookup finishes, its callback cancels the timer and
    // done() is true; if the coroutine is cancelled, the wait is aborted with done() still false.
    asio::steady_timer timer(ex, deadline);
    auto alive = std::make_shared<bool>(true);
    // Untracked, so that a lookup still running never keeps the loop's run() from returning.
    auto untracked = asio::prefer(ex, asio::execution::outstanding_work.untracked);
    std::vector<SocketAddress> found;
    {
        // The callback posts instead of cancelling the timer itself, so that timer and flag are
        // touched on the loop. A lookup that finishes very early is not missed either: the posted
        // step runs after the coroutine has suspended in the wait.
        HostLookup lookup(host, port, [untracked, alive, &timer] {
            asio::post(untracked, [alive, &timer] {
                if (*alive) timer.cancel();
            });
        });
        // The posted step may still be queued when this block is left, and the timer goes soon
        // after. Clearing the flag on any exit, exceptions included, keeps that step from touching
        // a dead timer.
        struct Leave {
            std::shared_ptr<bool> alive;
            ~Leave() { *alive = false; }
        } leave{alive};
        auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
        if (!lookup.done()) {
            if (!ec) throw system_error(asio::error::timed_out);
            throw system_error(asio::error::operation_aborted);
        }
        found = lookup.result();
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : found) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), &a.storage, a.size);
        ep.resize(a.size);
        endpoints.push_back(ep);
    }
    co_return endpoints;
}

bool closed_while_opening(const error_code& ec) {
    return ec == websocket::error::closed || ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset;
}

template <class Conn>
asio::awaitable<void> finish_websocket(Conn& conn, const Endpoint& ep, const Settings& settings) {
    auto& ws = conn.ws();
    // The websocket stream keeps its own timers from here on, and the opening deadline left on the
    // TCP stream would later cut a healthy connection. The upgrade gets a fresh handshake_timeout,
    // so with the default 10 s an opening can last nearly 20 s in all.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout opt{to_steady(settings.timings.handshake_timeout),
                                        to_steady(settings.timings.idle_timeout), true};
    ws.set_option(opt);
    ws.read_message_max(settings.timings.read_message_max);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, ep.host_header, ep.target, asio::as_tuple(use_awaitable));
    if (!ec) co_return;
    if (is_cancellation(ec)) throw system_error(ec);
    if (ec == websocket::error::upgrade_declined)
        throw ConnectError(ConnectError::Kind::other,
                           "服务器拒绝WebSocket连接: HTTP " + std::to_string(res.result_int()));
    if (closed_while_opening(ec)) throw ConnectError(ConnectError::Kind::closed, ec.message());
    throw ConnectError(ConnectError::Kind::other, ec.message());
}

asio::awaitable<std::shared_ptr<WsConnection>> open_impl(const Endpoint& ep, const Settings& settings) {
    auto ex = co_await asio::this_coro::executor;
    // Name lookup, TCP connect and TLS share one deadline.
    const auto deadline = std::chrono::steady_clock::now() + to_steady(settings.timings.handshake_timeout);
    auto results = co_await resolve(ep.host, ep.port, deadline);
    if (ep.tls) {
        auto ctx = make_tls_context(settings);
        auto conn = std::make_shared<WsConnectionT<TlsWs>>(ctx, ex, *ctx);
        auto& tls = conn->ws().next_layer();
        // The deadline is absolute: with the default 10 s, a lookup of 4 s leaves 6 s for
        // connecting and TLS together.
        beast::get_lowest_layer(tls).expires_at(deadline);
        co_await beast::get_lowest_layer(tls).async_connect(results, use_awaitable);
        prepare_tls(tls, ep.host);
        co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
        co_await finish_websocket(*conn, ep, settings);
        co_return conn;
    }
    auto conn = std::make_shared<WsConnectionT<PlainWs>>(nullptr, ex);
    beast::get_lowest_layer(conn->ws()).expires_at(deadline);
    co_await beast::get_lowest_layer(conn->ws()).async_connect(results, use_awaitable);
    co_await finish_websocket(*conn, ep, settings);
    co_return conn;
}

template <class Stream>
asio::awaitable<HttpAnswer> exchange(Stream& stream, const Endpoint& ep, std::string body,
                                     const Settings& settings) {
    http::request<http::string_body> req{http::verb::post, ep.target, 11};
    req.set(http::field::host, ep.host_header);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    co_await http::async_write(stream, req, use_awaitable);
    beast::flat_buffer buffer;
    // The body goes into a buffer of the cap's size: an error answer above it is cut there (and the rest
    // never read), a 200 answer above it fails.
    http::response_parser<http::buffer_body> parser;
    // Without this the parser would apply a limit of its own and fail; the loop below enforces the
    // cap.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    HttpAnswer answer;
    answer.status = parser.get().result_int();
    const std::size_t cap = settings.timings.auth_body_max;
    std::string received(cap, '\0');
    std::size_t got = 0;
    // Each pass offers the unused rest of the buffer, and the size left over tells how much
    // arrived. With a cap of 10 and got at 6, 4 bytes are offered; if 1 is left, got becomes 9.
    while (!parser.is_done() && got < cap) {
        parser.get().body().data = received.data() + got;
        parser.get().body().size = cap - got;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        // need_buffer reports that the space offered is used up, not a failure; the loop condition
        // decides whether to go on.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw system_error(ec);
        got = cap - parser.get().body().size;
    }
    received.resize(got);
    answer.truncated = !parser.is_done();
    if (answer.truncated && answer.status == 200) throw std::runtime_error("认证响应超过大小上限");
    answer.body = std::move(received);
    co_return answer;
}

}  // namespace

// An expired deadline arrives under other codes, timed_out from resolve() and Beast's own timeout
// from the streams, so it is not taken for a cancellation.
bool is_cancellation(const error_code& ec) noexcept { return ec == asio::error::operation_aborted; }

asio::awaitable<std::shared_ptr<WsConnection>> open_websocket(std::string url, Settings settings) {
    std::string why;
    auto ep = parse_endpoint(url, "ws", "wss", why);
    if (!ep) throw ConnectError(ConnectError::Kind::invalid_uri, why);
    try {
        co_return co_await open_impl(*ep, settings);
    } catch (const system_error& e) {
        // ConnectError is no system_error, so one thrown inside passes this handler with its kind
        // intact.
        if (is_cancellation(e.code())) throw;
        throw ConnectError(ConnectError::Kind::other, e.code().message());
    }
}

asio::awaitable<HttpAnswer> post_json(std::string url, std::string body, Settings settings) {
    std::string why;
    auto ep = parse_endpoint(url, "http", "https", why);
    if (!ep) throw std::runtime_error(why);
    auto ex = co_await asio::this_coro::executor;
    // The whole exchange, name lookup included, has one deadline.
    const auto deadline = std::chrono::steady_clock::now() + to_steady(settings.timings.auth_timeout);
    auto results = co_await resolve(ep->host, ep->port, deadline);
    if (ep->tls) {
        auto ctx = make_tls_context(settings);
        ssl::stream<beast::tcp_stream> stream(ex, *ctx);
        beast::get_lowest_layer(stream).expires_at(deadline);
        co_await beast::get_lowest_layer(stream).async_connect(results, use_awaitable);
        prepare_tls(stream, ep->host);
        co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
        auto answer = co_await exchange(stream, *ep, std::move(body), settings);
        error_code ignored;
        // Closes TCP directly, without a TLS closing exchange that could wait on the peer; the
        // answer is already in hand, so an error here changes nothing.
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return answer;
    }
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    co_await stream.async_connect(results, use_awaitable);
    auto answer = co_await exchange(stream, *ep, std::move(body), settings);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return answer;
}

}  // namespace norvane::network::transport
