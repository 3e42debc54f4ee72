// Reading the data service's initialisation results: the server status text and the per-market checks
// whose failures `init` reports.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>

#include "common/value.hpp"

namespace brovik::zodatacenter {

// Raised when the data service cannot serve the markets (init) or a wait for it ends.
class ConnectionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raised when a listen fails.
class OsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "ip:port" of an entry's loginparam ("" parts when missing).
std::string login_address(const norvane::Value& entry);

// {'ip:port': 'text', ...} over the decoded server list: boerror when errorcode is non-zero, else
// resultdesc, with ", " and reason when resultcode is non-zero. The list may be a mapping of entries or
// an array of them.
std::string server_status_text(const norvane::Value& server_list);

// Throws ConnectionError for an init result entry that is not done or that failed; returns otherwise.
// `status_text` is only built when needed.
void check_init_entry(const std::string& key, const norvane::Value& entry,
                      const std::function<std::string()>& status_text);

}  // namespace brovik::zodatacenter
