#pragma once
// The one place the library reaches a data service. A backend runs the data service the module
// functions drive inside this process (the terminal's own, a simulator) and may make the clients;
// the simulator registers itself when its library is loaded, a real terminal's adapter registers
// the same way. With none registered the module functions answer as a library without a data
// service of its own, and every client reaches its service over the loopback wire.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/datacenter/datacenter.hpp"

namespace datacenter {

class Backend {
  public:
    virtual ~Backend() = default;
    // The module functions of datacenter.hpp; the set_* settings arrive through setting() under
    // their function's name ("set_token", ...), with the value as given.
    virtual int rpc_init(const std::string& config_dir) = 0;
    virtual int get_local_server_port() = 0;
    virtual void setting(const std::string& function, Value value) = 0;
    virtual void log_init() = 0;
    virtual void start_init_quote() = 0;
    virtual Value get_status() = 0;
    virtual Value fetch_auth_markets() = 0;
    virtual std::vector<std::pair<std::string, Bson>> fetch_init_result(
        const std::vector<std::string>& keys) = 0;
    virtual Bson fetch_server_list_status() = 0;
    virtual std::pair<std::string, int> listen(const std::string& ip, int first_port, int last_port) = 0;
    virtual void shutdown() = 0;
    // A client of this backend's service; null leaves it to the loopback client.
    virtual std::shared_ptr<RPCClient> make_client() { return nullptr; }
};

// Registers `backend` under `name`, replacing one of that name; null removes the name. The module
// functions use the latest registered backend.
void register_backend(const std::string& name, std::shared_ptr<Backend> backend);
// The backend in use; null when none is registered.
std::shared_ptr<Backend> current_backend();

namespace detail {
// Whether rpc_init can use `config_dir` (a folder that exists as something else cannot hold the
// library's configuration).
bool usable_config_dir(const std::string& config_dir);
// The array factory, the client factory and the wire settings back to a fresh process's.
void reset_settings();
}  // namespace detail

}  // namespace datacenter
