// The WebSocket and HTTP clients under the relay client (Beast stays inside relay_transport.cpp).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "network/relay_timings.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::network::transport {

namespace asio = boost::asio;

struct Settings {
    RelayTimings timings;
    std::string ca_file;
};

// Why opening a connection failed; the message never holds the address (it may carry a token).
class ConnectError : public std::runtime_error {
  public:
    enum class Kind { closed, invalid_uri, other };
    ConnectError(Kind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
    Kind kind() const noexcept { return _kind; }

  private:
    Kind _kind;
};

// One open WebSocket connection. Used only on the loop of its executor: one read may be pending
// while writes go out; writes (and the close) take turns, one in flight at a time.
class WsConnection {
  public:
    virtual ~WsConnection() = default;
    virtual asio::any_io_executor executor() = 0;
    // Throws boost::system::system_error.
    virtual asio::awaitable<void> write_text(std::string text) = 0;
    // The next message, text or binary. Throws boost::system::system_error once the connection is gone.
    virtual asio::awaitable<signal_mill::MessageData> read() = 0;
    // Closing handshake; returns at once when the connection is closed already.
    virtual asio::awaitable<void> close() = 0;
    virtual bool is_open() const = 0;
};

// Opens ws:// or wss:// (peer certificate and host name verified, SNI set). Throws ConnectError,
// or boost::system::system_error with operation_aborted when cancelled.
asio::awaitable<std::shared_ptr<WsConnection>> open_websocket(std::string url, Settings settings);

struct HttpAnswer {
    unsigned status = 0;
    std::string body;        // at most timings.auth_body_max bytes
    bool truncated = false;  // the body was cut at the cap (never for status 200, which fails instead)
};

// One POST with a JSON body to http:// or https:// (verified), bounded by timings.auth_timeout (name
// lookup included).
// Throws std::runtime_error / boost::system::system_error with a description free of the address.
asio::awaitable<HttpAnswer> post_json(std::string url, std::string body, Settings settings);

bool is_cancellation(const boost::system::error_code& ec) noexcept;

}  // namespace norvane::network::transport
