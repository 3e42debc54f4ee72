// How a relay client finds its settings: the configuration document, the built-in default,
// the resolution of each setting from arguments and document, and the storage folder choice.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/value.hpp"

namespace norvane::network {

// The client WebSocket endpoint of the relay service (the installation setting).
const std::string& default_relay_ws_url();

// A configuration document or section on the relay client's key paths that has the wrong kind.
class RelayConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A new default tree: communication.websocket.client.url and communication.websocket.server.{host,port}.
Value default_relay_config();

struct RelaySettings {
    std::optional<std::string> ws_url;  // absent when the document holds null there
    std::string auth_url;
    Value username;  // null when absent; otherwise the value as found (a YAML number stays a number)
    Value password;
};

// Arguments that are absent or empty count as not given. Throws RelayConfigError.
RelaySettings resolve_settings(const Value& config, const std::optional<std::string>& ws_url,
                               const std::optional<std::string>& auth_url,
                               const std::optional<std::string>& username,
                               const std::optional<std::string>& password);

// What the storage folder choice depends on, gathered once so the choice itself can be tested anywhere.
struct StorageEnv {
    bool packaged = false;
    std::filesystem::path executable_dir;
    bool windows = false;
    std::optional<std::string> appdata;
    std::string home;
};
StorageEnv current_storage_env();

struct StorageChoice {
    std::string folder;
    std::string log_line;
};
StorageChoice choose_storage_dir(const std::optional<std::string>& storage_dir, const StorageEnv& env);

}  // namespace norvane::network
