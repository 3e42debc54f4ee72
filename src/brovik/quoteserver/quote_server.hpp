// The terminal data service's market-data servers: one QuoteServer per address, the service's server
// configuration and status, status pushes, and the choice of the fastest reachable server per data key
// from the terminal's server file. Every call runs on the caller's thread over the shared client of
// zodata (get_client) and raises the service's and the connection's errors.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;

// The mask that stands for the password in every text form.
inline constexpr const char* kPasswordMask = "******";
// load and delay of a server that is unknown or unreachable.
inline constexpr double kUnknownLoad = 1000000.0;

class QuoteServer {
  public:
    // `info`: ip, port (required), username, pwd, keys, load, delay, accessible. Throws
    // std::invalid_argument "invalid address, ip:<ip>, port:<port>" when ip or port is missing or empty.
    explicit QuoteServer(Value info);

    const Value& info() const { return _info; }
    Value& info() { return _info; }
    std::string ip() const;
    std::int64_t port() const;
    // The information's text form with the password masked.
    std::string text() const;

    // "quoteserverconnect" with operation "login": the decoded reply.
    Value connect() const;
    void disconnect() const;
    // The service takes the data of these keys from this server from now on.
    void set_key(const std::vector<std::string>& key_list = {}) const;
    // {load, delay, accessible} of this server.
    Value test_load() const;
    // The keys the server can serve; [] when the reply has none.
    Value get_available_quote_key() const;
    // The server group of this address.
    std::vector<QuoteServer> get_server_list() const;

  private:
    Value address_param() const;
    Value _info;
};

// The service's server configuration.
std::vector<QuoteServer> get_quote_server_config();
// Data key -> the server that serves it, in the service's order.
std::vector<std::pair<std::string, QuoteServer>> get_quote_server_status();
// Data key -> "ip:port" (a missing part is empty).
Value show_quote_server_status();

// Status changes {"address": "ip:port", "status": "connected" | "disconnected"} arrive on the data
// service library's thread, decoded; an error in the callback is printed and goes no further. An
// empty callback unregisters.
using QuoteStatusCallback = std::function<void(const Value& status)>;
void watch_quote_server_status(QuoteStatusCallback callback);

// Reads <root>/userdata_mini/users/zoquoterconfig.xml and tells, for each key of `key_list` ("0_SH_L1"),
// the reachable server with the least delay to serve it. A missing file ends quietly; a malformed
// document, an incomplete server element or an incomplete load test raises std::runtime_error.
void fetch_quote_server_from_config(const std::string& root_path, const std::vector<std::string>& key_list);

}  // namespace brovik::zodata
