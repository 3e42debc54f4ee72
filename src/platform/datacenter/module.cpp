// The library's module functions: the process-wide settings behind one mutex, and the data service
// of this process reached through the registered backend.
#include <filesystem>
#include <mutex>

#include "platform/datacenter/backend.hpp"
#include "platform/datacenter/bson_documents.hpp"
#include "platform/datacenter/client_base.hpp"

namespace datacenter {

namespace detail {
// Sends the module's free functions to the backend that was registered last, or to a do-nothing
// fallback when there is none. Backend, factories and wire settings are copied out under the lock
// and used after it is released, so a slow or re-entrant backend call never holds the mutex.
// Setters keep nothing here, so a backend should be registered before they are called. Client
// creation has its own order: the installed factory, then the backend, then the loopback client.
std::shared_ptr<RPCClient> make_remote_client();
}

namespace {

// The mutex guards every other field; code outside the lock works on copies.
struct Library {
    std::mutex mutex;
    ArrayFactory array_factory;
    ClientFactory client_factory;
    WireSettings wire;
    // The last entry is the current one, and names are unique because registering drops an earlier
    // entry of the same name.
    std::vector<std::pair<std::string, std::shared_ptr<Backend>>> backends;  // in registration order
};

// Never deleted, so destructors that run during static teardown can still lock the mutex.
Library& lib() {
    static Library* l = new Library();  // lives until exit: clients may still ask for settings
    return *l;
}

// A library without a data service of its own: settings are kept by nobody, the initialisation
// cannot start and nothing listens.
class NoService final : public Backend {
  public:
    int rpc_init(const std::string& config_dir) override {
        return detail::usable_config_dir(config_dir) ? 0 : -1;
    }
    int get_local_server_port() override { return 0; }
    void setting(const std::string&, Value) override {}
    void log_init() override {}
    void start_init_quote() override {
        throw Error("no data service runs in this process (no backend registered)");
    }
    Value get_status() override { return Value{{"init_done", false}}; }
    Value fetch_auth_markets() override { return Value{{"done", 0}, {"markets", Value::array()}}; }
    std::vector<std::pair<std::string, Bson>> fetch_init_result(const std::vector<std::string>&) override {
        return {};
    }
    Bson fetch_server_list_status() override { return to_bson(Value::object()); }
    std::pair<std::string, int> listen(const std::string& ip, int, int) override { return {ip, 0}; }
    void shutdown() override {}
};

// Never null. The returned shared_ptr keeps the backend alive through the call even if another
// thread replaces it meanwhile.
std::shared_ptr<Backend> backend() {
    if (auto b = current_backend()) return b;
    static const auto none = std::make_shared<NoService>();
    return none;
}

Value texts(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// With no backend registered the value is dropped, and it is not replayed to one that registers
// later.
void setting(const std::string& name, Value value) { backend()->setting(name, std::move(value)); }

}  // namespace

// Registering a known name again moves it to the end and makes it current: after a, b, a the order
// is b, a. A null pointer only removes the name, so b is current again.
void register_backend(const std::string& name, std::shared_ptr<Backend> b) {
    auto& l = lib();
    // Declared before the guard, so it is destroyed after the unlock; a backend destructor that
    // calls back into this module would otherwise deadlock on the non-recursive mutex.
    std::shared_ptr<Backend> replaced;  // freed outside the lock
    std::lock_guard lock(l.mutex);
    for (auto it = l.backends.begin(); it != l.backends.end(); ++it)
        if (it->first == name) {
            replaced = std::move(it->second);
            l.backends.erase(it);
            break;
        }
    if (b) l.backends.emplace_back(name, std::move(b));
}

std::shared_ptr<Backend> current_backend() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.backends.empty() ? nullptr : l.backends.back().second;
}

namespace detail {

ArrayFactory array_factory() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.array_factory;
}

// Accepts an empty path, a directory, or a path that does not exist yet; an existing regular file
// is refused.
bool usable_config_dir(const std::string& config_dir) {
    std::error_code ec;
    // With the error_code overload, a missing path comes back as a status instead of an exception.
    auto st = std::filesystem::status(config_dir, ec);
    return config_dir.empty() || !std::filesystem::exists(st) || std::filesystem::is_directory(st);
}

// Registered backends stay in place; only the factories and wire settings go back to their
// defaults.
void reset_settings() {
    auto& l = lib();
    ArrayFactory arrays;
    ClientFactory clients;
    std::lock_guard lock(l.mutex);
    arrays.swap(l.array_factory);
    clients.swap(l.client_factory);
    l.wire = WireSettings{};
}

}  // namespace detail

int rpc_init(const std::string& config_dir) { return backend()->rpc_init(config_dir); }
int get_local_server_port() { return backend()->get_local_server_port(); }

void register_create_nparray(ArrayFactory factory) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.array_factory = std::move(factory);
}

void set_config_dir(const std::string& dir) { setting("set_config_dir", dir); }
void set_data_home_dir(const std::string& dir) { setting("set_data_home_dir", dir); }
void set_token(const std::string& token) { setting("set_token", token); }
void set_kline_mirror_enabled(const std::vector<std::string>& markets) {
    setting("set_kline_mirror_enabled", texts(markets));
}
void set_index_mirror_enabled(const std::vector<std::string>& markets) {
    setting("set_index_mirror_enabled", texts(markets));
}
void set_wholequote_market_list(const std::vector<std::string>& markets) {
    setting("set_wholequote_market_list", texts(markets));
}
void set_watch_market_list(const std::vector<std::string>& markets) {
    setting("set_watch_market_list", texts(markets));
}
void set_allow_optmize_address(const std::vector<std::string>& addrs) {
    setting("set_allow_optmize_address", texts(addrs));
}
void set_future_realtime_mode(bool enable) { setting("set_future_realtime_mode", enable); }
void set_quote_time_version(bool v2) { setting("set_quote_time_version", v2); }
void set_kline_cutting_mode(const std::string& mode) { setting("set_kline_cutting_mode", mode); }
void set_thousand_source_mode(const std::string& mode) { setting("set_thousand_source_mode", mode); }

void log_init() { backend()->log_init(); }
void start_init_quote() { backend()->start_init_quote(); }
Value get_status() { return backend()->get_status(); }
Value fetch_auth_markets() { return backend()->fetch_auth_markets(); }
std::vector<std::pair<std::string, Bson>> fetch_init_result(const std::vector<std::string>& keys) {
    return backend()->fetch_init_result(keys);
}
Bson fetch_server_list_status() { return backend()->fetch_server_list_status(); }
std::pair<std::string, int> listen(const std::string& ip, int first_port, int last_port) {
    return backend()->listen(ip, first_port, last_port);
}
// Reaches only the current backend; earlier registrations are not told, and the entry stays in the
// list.
void shutdown() { backend()->shutdown(); }

// ---- clients ----

std::shared_ptr<RPCClient> make_client() {
    ClientFactory f;
    {
        auto& l = lib();
        std::lock_guard lock(l.mutex);
        // Copied so the factory runs unlocked and may itself call wire_settings() or
        // set_client_factory().
        f = l.client_factory;
    }
    // An installed factory has the last word: even a null result is returned as it is.
    if (f) return f();
    // A backend may return null to decline, which leads to the loopback client.
    if (auto b = current_backend())
        if (auto client = b->make_client()) return client;
    return detail::make_remote_client();
}

// An empty factory restores the default choice in make_client().
void set_client_factory(ClientFactory factory) {
    auto& l = lib();
    ClientFactory old;  // freed outside the lock
    std::lock_guard lock(l.mutex);
    // After the swap the member is empty, so the assignment below destroys no old factory under
    // the lock.
    old.swap(l.client_factory);
    l.client_factory = std::move(factory);
}

WireSettings wire_settings() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.wire;
}

// RemoteClient takes its copy in connect(), so a change applies from its next connection, not to
// an open one.
void set_wire_settings(const WireSettings& settings) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.wire = settings;
}

}  // namespace datacenter
