// Name resolution that a caller can stop waiting for. getaddrinfo cannot be interrupted, so each
// lookup runs on a thread of its own that nobody joins: a caller bounded by a deadline, or one that
// is told to stop, walks away from a lookup that hangs and never blocks on it.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvane {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

// Stream-socket addresses of host:port; throws std::runtime_error with the resolver's reason.
using LookupFunction =
    std::function<std::vector<SocketAddress>(const std::string& host, const std::string& port)>;

class HostLookup {
  public:
    // Starts the lookup. `on_done` (optional) runs on the lookup's thread when it ends, unless the
    // HostLookup was destroyed first; it must not block.
    HostLookup(std::string host, std::string port, std::function<void()> on_done = {});
    // Abandons a lookup still running: returns at once, and `on_done` is never called afterwards.
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    bool done() const;
    // True when the lookup ended before `deadline`.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // The addresses of a finished lookup, or its failure rethrown. Only after done().
    std::vector<SocketAddress> result() const;

  private:
    struct State;
    std::shared_ptr<State> _state;
};

// getaddrinfo for stream sockets.
std::vector<SocketAddress> system_lookup(const std::string& host, const std::string& port);

namespace testkit {
// Replaces the resolver of every later HostLookup (an empty function restores getaddrinfo).
void set_lookup_function(LookupFunction fn);
}  // namespace testkit

}  // namespace norvane
