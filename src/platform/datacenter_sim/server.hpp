#pragma once
// A SimDataService served on a TCP port: the loopback wire of the stand-in library (frames of
// common/frame_wire; a hello with magic and version, calls with request ids, replies, pushes,
// ping/pong). Used by the library's listen and by norvane-simdata.

#include <memory>
#include <string>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/wire.hpp"

namespace datacenter {

class SimDataService;

class LoopbackServer {
  public:
    // Listens on the first port of [first_port, last_port] that `ip` can open; null when none.
    static std::unique_ptr<LoopbackServer> open(std::shared_ptr<SimDataService> service,
                                                const std::string& ip, int first_port, int last_port);
    ~LoopbackServer();  // stop()
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    const std::string& ip() const;
    int port() const;
    // Closes the listener and every connection; joins all threads.
    void stop();

    struct Impl;

  private:
    explicit LoopbackServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> _impl;
};

}  // namespace datacenter
