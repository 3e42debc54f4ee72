#pragma once
// The simulated terminal served on 127.0.0.1 for library clients of other processes. It
// listens on an ephemeral port and announces it in the user-data folder; each client connection
// gets a library client of the terminal whose deliveries go back over the socket. A control
// connection sets prices, fills orders and steers the terminal.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zoclient_sim/sim_terminal.hpp"

namespace norvane::simterm {

class SimTermServer {
  public:
    using LogFn = std::function<void(const std::string&)>;

    // At most this many connections at once (library clients and control); a further one is closed
    // as soon as it is accepted.
    static constexpr std::size_t kMaxClients = 256;

    // Throws std::runtime_error when it cannot listen or write the port file. `log` gets every
    // connection's story (verbose); `alert` what goes wrong for the server as a whole or drops a client
    // for a bound (limits reached), by default `log`.
    SimTermServer(std::shared_ptr<zoclient::sim::SimTerminal> terminal, std::string user_data_dir,
                  LogFn log = {}, LogFn alert = {});
    ~SimTermServer();
    SimTermServer(const SimTermServer&) = delete;
    SimTermServer& operator=(const SimTermServer&) = delete;

    int port() const { return _port; }
    // Closes every client connection (their libraries see the terminal go away).
    void drop_clients();
    // Set by the control command "shutdown".
    bool shutdown_requested() const { return _shutdown; }
    // Stops listening, closes every connection and removes the port file.
    void stop();

  private:
    struct Connection;
    void accept_loop();
    void serve(const std::shared_ptr<Connection>& conn);
    Value control(const std::string& cmd, const Value& args);
    void log(const std::string& text) const;
    void alert(const std::string& text) const;

    std::shared_ptr<zoclient::sim::SimTerminal> _terminal;
    std::string _dir;
    LogFn _log;
    LogFn _alert;
    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _shutdown{false};
    std::thread _acceptor;
    std::mutex _mutex;
    std::vector<std::shared_ptr<Connection>> _connections;
    struct Served {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Served> _threads;  // joined as they finish, so a stream of connections leaves nothing
};

}  // namespace norvane::simterm
