// The library's module functions: one process-wide state behind one mutex, and the data service
// that runs inside this process (a SimDataService, served on loopback by listen).
#include <filesystem>
#include <mutex>

#include "platform/datacenter/client_base.hpp"
#include "platform/datacenter/server.hpp"
#include "platform/datacenter/sim_service.hpp"

namespace datacenter {

namespace detail {
std::shared_ptr<RPCClient> make_remote_client();
}

namespace {

struct Library {
    std::mutex mutex;
    bool initialised = false;
    std::optional<int> rpc_init_result;
    ArrayFactory array_factory;
    ClientFactory client_factory;
    WireSettings wire;
    std::shared_ptr<SimDataService> service;
    bool started = false;
    std::vector<std::unique_ptr<LoopbackServer>> servers;
};

Library& lib() {
    static Library* l = new Library();  // lives until exit: clients may still ask for settings
    return *l;
}

std::shared_ptr<SimDataService> service_locked(Library& l) {
    if (!l.service) l.service = SimDataService::create();
    return l.service;
}

std::shared_ptr<SimDataService> svc() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return service_locked(l);
}

bool started() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.started;
}

Value texts(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

void setting(const std::string& name, Value value) {
    svc()->record("datacenter", name, Value{{"value", std::move(value)}});
}

}  // namespace

namespace detail {
ArrayFactory array_factory() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.array_factory;
}
}  // namespace detail

int rpc_init(const std::string& config_dir) {
    auto& l = lib();
    int result = 0;
    {
        std::lock_guard lock(l.mutex);
        if (l.rpc_init_result) {
            result = *l.rpc_init_result;
        } else {
            std::error_code ec;
            auto st = std::filesystem::status(config_dir, ec);
            // A folder that exists as something else cannot hold the library's configuration.
            if (!config_dir.empty() && std::filesystem::exists(st) && !std::filesystem::is_directory(st))
                result = -1;
        }
        if (result >= 0) l.initialised = true;
    }
    svc()->record("datacenter", "rpc_init", Value{{"config_dir", config_dir}});
    return result;
}

int get_local_server_port() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.servers.empty() ? 0 : l.servers.front()->port();
}

void register_create_nparray(ArrayFactory factory) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.array_factory = std::move(factory);
}

void set_config_dir(const std::string& dir) { setting("set_config_dir", dir); }
void set_data_home_dir(const std::string& dir) { setting("set_data_home_dir", dir); }
void set_token(const std::string& token) {
    // The token is a credential: the record says whether one was set, never its text.
    setting("set_token", token.empty() ? "" : "***");
}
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

void log_init() { svc()->record("datacenter", "log_init", Value::object()); }

void start_init_quote() {
    auto s = svc();
    s->call(nullptr, "datacenter", "start_init_quote", Value::object());
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.started = true;
}

Value get_status() {
    if (!started()) {
        svc()->record("datacenter", "get_status", Value::object());
        return Value{{"init_done", false}};
    }
    return svc()->call(nullptr, "datacenter", "get_status", Value::object());
}

Value fetch_auth_markets() {
    if (!started()) {
        svc()->record("datacenter", "fetch_auth_markets", Value::object());
        return Value{{"done", 0}, {"markets", Value::array()}};
    }
    return svc()->call(nullptr, "datacenter", "fetch_auth_markets", Value::object());
}

std::vector<std::pair<std::string, Bson>> fetch_init_result(const std::vector<std::string>& keys) {
    Value r = svc()->call(nullptr, "datacenter", "fetch_init_result", Value{{"keys", texts(keys)}});
    std::vector<std::pair<std::string, Bson>> out;
    for (const auto& key : keys) {
        const Value* v = norvane::find_key(r, key);
        if (!v) continue;
        if (v->is_binary())
            out.emplace_back(key, Bson(v->get_binary().begin(), v->get_binary().end()));
        else if (v->is_object())
            out.emplace_back(key, to_bson(*v));
    }
    return out;
}

Bson fetch_server_list_status() {
    Value r = svc()->call(nullptr, "datacenter", "fetch_server_list_status", Value::object());
    if (r.is_binary()) return Bson(r.get_binary().begin(), r.get_binary().end());
    return to_bson(r.is_object() ? r : Value::object());
}

std::pair<std::string, int> listen(const std::string& ip, int first_port, int last_port) {
    auto s = svc();
    Value r;
    try {
        r = s->call(nullptr, "datacenter", "listen",
                    Value{{"ip", ip}, {"first_port", first_port}, {"last_port", last_port}});
    } catch (const Error&) {
        return {ip, 0};
    }
    if (r.is_object() && r.contains("port")) return {r.value("ip", ip), r.value("port", 0)};  // scripted
    if (!started()) return {ip, 0};
    auto server = LoopbackServer::open(s, ip, first_port, last_port);
    if (!server) return {ip, 0};
    int port = server->port();
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.servers.push_back(std::move(server));
    return {ip, port};
}

void shutdown() {
    auto& l = lib();
    std::vector<std::unique_ptr<LoopbackServer>> servers;
    std::shared_ptr<SimDataService> s;
    {
        std::lock_guard lock(l.mutex);
        servers.swap(l.servers);
        l.started = false;
        s = service_locked(l);
    }
    s->record("datacenter", "shutdown", Value::object());
    servers.clear();  // stops them, outside the lock
    s->drop_clients();
}

// ---- clients ----

std::shared_ptr<RPCClient> make_client() {
    ClientFactory f;
    {
        auto& l = lib();
        std::lock_guard lock(l.mutex);
        f = l.client_factory;
    }
    return f ? f() : detail::make_remote_client();
}

void set_client_factory(ClientFactory factory) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.client_factory = std::move(factory);
}

WireSettings wire_settings() {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    return l.wire;
}

void set_wire_settings(const WireSettings& settings) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.wire = settings;
}

// ---- test hooks ----

namespace sim {

void install_service(std::shared_ptr<SimDataService> service) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.service = std::move(service);
}

std::shared_ptr<SimDataService> service() { return svc(); }

void set_rpc_init_result(std::optional<int> result) {
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    l.rpc_init_result = result;
}

void reset_library() {
    auto& l = lib();
    std::vector<std::unique_ptr<LoopbackServer>> servers;
    std::shared_ptr<SimDataService> s;
    {
        std::lock_guard lock(l.mutex);
        servers.swap(l.servers);
        s = std::move(l.service);
        l.initialised = false;
        l.rpc_init_result.reset();
        l.array_factory = nullptr;
        l.client_factory = nullptr;
        l.wire = WireSettings{};
        l.started = false;
    }
    servers.clear();
    if (s) s->drop_clients();
}

}  // namespace sim

}  // namespace datacenter
