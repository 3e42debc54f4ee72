/*
 * Turns address text into connected clients. try_create_connection does the work and throws;
 * create_connection turns those errors into null, which lets connect_any walk a candidate list
 * until one answers. The status callback sits in the shared state and is read once per connection,
 * so it has to be set before connecting.
 */
#include "brovik/zodata_core/zoconn.hpp"

#include <charconv>

#include "brovik/zodata_core/state.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"

namespace brovik::zoconn {
using zodata::detail::state;

namespace {

// The whole text must be one int: an empty text, "x1", "41x" or an overflowing number gives none.
// The range is not checked here; connect_any does that.
std::optional<int> parse_port(std::string_view text) {
    int port = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

// The base is initialized before the members, so the text is built while `message` still holds its
// value; code -7 with busy gives (-7, 'busy').
ConnectFailed::ConnectFailed(int code, std::string message)
    : std::runtime_error("(" + std::to_string(code) + ", " + norvane::repr_text(norvane::Value(message)) +
                         ")"),
      _code(code),
      _message(std::move(message)) {}

std::shared_ptr<RPCClient> try_create_connection(const std::string& addr) {
    const auto colon = addr.find(':');
    // Exactly one colon is accepted, so a bare IPv6 address is refused too.
    if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos)
        throw std::invalid_argument("invalid address: " + addr);
    std::string host = addr.substr(0, colon);
    const std::string port = addr.substr(colon + 1);
    if (port.empty()) throw std::invalid_argument("invalid port");
    if (!parse_port(port)) throw std::invalid_argument("invalid port");
    if (host.empty()) host = localhost;

    auto client = zodatacenter::try_create_client();
    try {
        client->set_config_addr(host + ":" + port);
        // Registered before connect() so that the client can report that very connect.
        // status_callback() returns a copy, so the state's mutex is free again by the time the
        // client is called.
        if (auto cb = status_callback())
            client->registerCommonControlCallback("watchbrovikstatus", std::move(cb));
        auto result = client->connect();
        if (result.code < 0) throw ConnectFailed(result.code, result.message);
    } catch (...) {
        // The caller never receives a client that failed, so it is shut down here, also when
        // connect() merely returned a negative code.
        client->shutdown();
        throw;
    }
    return client;
}

std::shared_ptr<RPCClient> create_connection(const std::string& addr) {
    try {
        return try_create_connection(addr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<std::string> get_internal_server_addr() {
    try {
        int port = zodatacenter::get_local_server_port();
        // Port 0 means that no service runs in this process.
        if (port != 0) return std::string(localhost) + ":" + std::to_string(port);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::vector<std::string> scan_available_server_addr() {
    int local_port = 0;
    try {
        local_port = zodatacenter::get_local_server_port();
    } catch (const std::exception&) {
    }
    // If the query failed, local_port is still 0 and the running instances are listed all the
    // same.
    return order_candidates(local_port, scan_all_server_instance(), program_path());
}

std::shared_ptr<RPCClient> connect_any(const std::vector<std::string>& addr_list, int start_port,
                                       int end_port) {
    for (const auto& addr : addr_list) {
        const auto colon = addr.find(':');
        if (colon == std::string::npos) continue;
        std::string_view rest(addr);
        rest.remove_prefix(colon + 1);
        auto port = parse_port(rest);
        // Both bounds are inclusive. An entry skipped here costs no connect attempt.
        if (!port || *port < start_port || *port > end_port) continue;
        if (auto client = create_connection(addr)) return client;
    }
    return nullptr;
}

void set_status_callback(datacenter::PushCallback callback) {
    std::lock_guard lock(state().mutex);
    state().status_callback = std::move(callback);
}

datacenter::PushCallback status_callback() {
    std::lock_guard lock(state().mutex);
    return state().status_callback;
}

}  // namespace brovik::zoconn
