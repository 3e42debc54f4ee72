// Opening connections to the terminals' data services: one address, or the first of a candidate list
// that answers; the candidates found on this machine.
#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brovik/zodata_core/discovery.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zoconn {

using datacenter::RPCClient;

// The client's connect was refused; what() is the "(code, 'message')" pair.
class ConnectFailed : public std::runtime_error {
  public:
    ConnectFailed(int code, std::string message);
    int code() const { return _code; }
    const std::string& message() const { return _message; }

  private:
    int _code;
    std::string _message;
};

// "ip:port"; an empty host means 127.0.0.1. Throws std::invalid_argument ("invalid port", "invalid
// address"), the client settings error, or ConnectFailed.
std::shared_ptr<RPCClient> try_create_connection(const std::string& addr);
// The same, none on any failure.
std::shared_ptr<RPCClient> create_connection(const std::string& addr);

// "127.0.0.1:<port>" of a data service inside this process, or none.
std::optional<std::string> get_internal_server_addr();
// In-process service, then the running instances (the program's own terminal first), no duplicates.
std::vector<std::string> scan_available_server_addr();
// The first address with a port in [start_port, end_port] that connects; none when none does.
std::shared_ptr<RPCClient> connect_any(const std::vector<std::string>& addr_list, int start_port,
                                       int end_port);

// The connection-status callback every new connection registers ("watchbrovikstatus"); empty: none.
void set_status_callback(datacenter::PushCallback callback);
datacenter::PushCallback status_callback();

}  // namespace brovik::zoconn
