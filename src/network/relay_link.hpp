// The relay client: configuration, HTTP authentication, the WebSocket session with heartbeat and
// history requests, and the run loop that reconnects with growing waits. Every received frame goes
// to the signal factory.
//
// The operations are Asio coroutines and run on the event loop (one thread) of whoever awaits them;
// the connection belongs to the loop of the last successful connect. The io_context that runs them
// must outlive the client. `connected` and the connection reference may be read from any thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/time_util.hpp"
#include "common/value.hpp"
#include "network/relay_timings.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::network {

namespace asio = boost::asio;

struct RelayOptions {
    RelayTimings timings;
    // Extra trusted roots (PEM) for wss and https; the system's default roots are always trusted.
    std::string ca_file;
    // Builds the signal factory for the storage folder; the default builds SignalMill(storage_dir).
    std::function<std::shared_ptr<signal_mill::SignalMill>(const std::string& storage_dir)>
        signal_mill_factory;
    // Wall clock for frame timestamps.
    std::function<timeutil::SystemClock::time_point()> clock;
};

class RelayLink {
  public:
    // Arguments that are absent or empty count as not given. Throws RelayConfigError when the document
    // or a section on the client's key paths has the wrong kind; every other problem is logged.
    explicit RelayLink(std::string config_path = "config.yaml", std::optional<std::string> ws_url = {},
                       std::optional<std::string> auth_url = {}, std::optional<std::string> username = {},
                       std::optional<std::string> password = {}, std::optional<std::string> storage_dir = {},
                       RelayOptions options = {});
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    const Value& config() const;
    const std::optional<std::string>& ws_url() const;
    const std::string& auth_url() const;
    const Value& username() const;  // null when absent
    const Value& password() const;  // null when absent
    const std::string& storage_dir() const;
    bool connected() const;
    bool has_websocket() const;
    Value token() const;  // null when absent
    std::shared_ptr<signal_mill::SignalMill> signal_mill() const;
    // "client_" + this client's identity number.
    std::string default_client_id() const;

    // POST to auth_url; keeps the answer's token. True with a token, or when no credentials are set.
    asio::awaitable<bool> authenticate();

    asio::awaitable<bool> connect();
    asio::awaitable<void> disconnect();
    asio::awaitable<bool> send_message(std::string message_type, Value data);
    asio::awaitable<bool> send_ping();
    asio::awaitable<void> receive_messages();
    asio::awaitable<void> handle_message(signal_mill::MessageData message_data);

    // Connects, receives, sends heartbeats and reconnects until an interrupt, a failure or cancellation.
    // A cancellation after note_user_interrupt() counts as the user's interrupt and ends it normally.
    asio::awaitable<void> run();
    void note_user_interrupt();

    asio::awaitable<bool> request_history_data(std::string date, std::optional<std::string> client_id = {});
    // Callable from any thread. Hands the request to the session's loop (at once when called on it)
    // and returns without waiting for the send.
    bool request_history_data_sync(const std::string& date, std::optional<std::string> client_id = {});

    struct Impl;

  private:
    std::shared_ptr<Impl> _impl;
};

// The stand-alone program: parses the command line, builds one client and runs it on an event loop
// of its own until the user interrupts it. Returns the process's exit status.
int relay_main(int argc, char** argv);

}  // namespace norvane::network
