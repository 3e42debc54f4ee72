// The simulated data service as the library's backend: the module functions drive a SimDataService
// in this process and listen serves it on loopback. Registered when this library is loaded.
#include <mutex>

#include "platform/datacenter/backend.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter {

namespace {

// Starts from an explicit array so that an empty list stays an array.
Value texts(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// One mutex guards all the fields, but calls into the service run outside it on a shared pointer
// from `svc()`, which keeps the service alive even if another thread installs a new one meanwhile.
class SimBackend final : public Backend {
  public:
    // The service (made with an empty fixture at first use when none was installed).
    std::shared_ptr<SimDataService> svc() {
        std::lock_guard lock(_mutex);
        return service_locked();
    }

    // Replaces only the service: open servers and the started flag stay as they are. After a null,
    // the next use creates a fresh service.
    void install(std::shared_ptr<SimDataService> service) {
        std::lock_guard lock(_mutex);
        _service = std::move(service);
    }

    // A set value overrides the directory check in `rpc_init`; nullopt brings the check back.
    void set_rpc_init_result(std::optional<int> result) {
        std::lock_guard lock(_mutex);
        _rpc_init_result = result;
    }

    // Everything is taken out under the lock but torn down after it, because stopping a server
    // joins its threads. The servers go before the clients are dropped, and the next use starts
    // with a new service.
    void reset() {
        std::vector<std::unique_ptr<LoopbackServer>> servers;
        std::shared_ptr<SimDataService> s;
        {
            std::lock_guard lock(_mutex);
            servers.swap(_servers);
            s = std::move(_service);
            _rpc_init_result.reset();
            _started = false;
        }
        detail::reset_settings();
        servers.clear();
        if (s) s->drop_clients();
    }

    int rpc_init(const std::string& config_dir) override {
        int result = 0;
        {
            std::lock_guard lock(_mutex);
            if (_rpc_init_result)
                result = *_rpc_init_result;
            else if (!detail::usable_config_dir(config_dir))
                result = -1;
        }
        // Recorded whatever the result. It has to follow the locked block, since `svc()` takes the
        // same non-recursive mutex.
        svc()->record("datacenter", "rpc_init", Value{{"config_dir", config_dir}});
        return result;
    }

    int get_local_server_port() override {
        std::lock_guard lock(_mutex);
        // With several servers the one opened first is reported; 0 means none is open.
        return _servers.empty() ? 0 : _servers.front()->port();
    }

    void setting(const std::string& function, Value value) override {
        // The token is a credential: the record says whether one was set, never its text.
        if (function == "set_token")
            value = value.is_string() && value.get<std::string>().empty() ? "" : "***";
        // The backend only records the setting here; it applies nothing itself.
        svc()->record("datacenter", function, Value{{"value", std::move(value)}});
    }

    void log_init() override { svc()->record("datacenter", "log_init", Value::object()); }

    void start_init_quote() override {
        auto s = svc();
        // Runs before the flag is set, so a call that throws leaves the backend not started.
        s->call(nullptr, "datacenter", "start_init_quote", Value::object());
        std::lock_guard lock(_mutex);
        _started = true;
    }

    Value get_status() override {
        // Before the start the request is only recorded and answered with a fixed reply; the
        // service's `call` is not reached.
        if (!started()) {
            svc()->record("datacenter", "get_status", Value::object());
            return Value{{"init_done", false}};
        }
        return svc()->call(nullptr, "datacenter", "get_status", Value::object());
    }

    Value fetch_auth_markets() override {
        // Gated like `get_status`: until the start, the answer is zero done and no markets.
        if (!started()) {
            svc()->record("datacenter", "fetch_auth_markets", Value::object());
            return Value{{"done", 0}, {"markets", Value::array()}};
        }
        return svc()->call(nullptr, "datacenter", "fetch_auth_markets", Value::object());
    }

    std::vector<std::pair<std::string, Bson>> fetch_init_result(
        const std::vector<std::string>& keys) override {
        Value r = svc()->call(nullptr, "datacenter", "fetch_init_result", Value{{"keys", texts(keys)}});
        std::vector<std::pair<std::string, Bson>> out;
        // Results follow the order of `keys`. A key that is absent from the reply, or whose value
        // is neither binary nor an object, is left out, so the result can be shorter than the
        // request.
        for (const auto& key : keys) {
            const Value* v = norvane::find_key(r, key);
            if (!v) continue;
            // Binary values pass through byte for byte; objects are encoded.
            if (v->is_binary())
                out.emplace_back(key, Bson(v->get_binary().begin(), v->get_binary().end()));
            else if (v->is_object())
                out.emplace_back(key, to_bson(*v));
        }
        return out;
    }

    Bson fetch_server_list_status() override {
        Value r = svc()->call(nullptr, "datacenter", "fetch_server_list_status", Value::object());
        if (r.is_binary()) return Bson(r.get_binary().begin(), r.get_binary().end());
        // A reply of another type is replaced by an empty document.
        return to_bson(r.is_object() ? r : Value::object());
    }

    // The service is asked first and may settle the result; only otherwise is a real port opened.
    // Port 0 in the returned pair means that nothing listens.
    std::pair<std::string, int> listen(const std::string& ip, int first_port, int last_port) override {
        auto s = svc();
        Value r;
        try {
            r = s->call(nullptr, "datacenter", "listen",
                        Value{{"ip", ip}, {"first_port", first_port}, {"last_port", last_port}});
        } catch (const Error&) {
            return {ip, 0};
        }
        // Taken even before the start, and without opening a socket.
        if (r.is_object() && r.contains("port")) return {r.value("ip", ip), r.value("port", 0)};  // scripted
        if (!started()) return {ip, 0};
        auto server = LoopbackServer::open(s, ip, first_port, last_port);
        if (!server) return {ip, 0};
        // Read before the move below, which leaves `server` null.
        int port = server->port();
        std::lock_guard lock(_mutex);
        // Keeping the pointer keeps the port open, as destroying a server stops it.
        _servers.push_back(std::move(server));
        return {ip, port};
    }

    // Unlike `reset`, this is recorded and keeps both the service and a forced `rpc_init` result,
    // so a later start uses the same service.
    void shutdown() override {
        std::vector<std::unique_ptr<LoopbackServer>> servers;
        std::shared_ptr<SimDataService> s;
        {
            std::lock_guard lock(_mutex);
            servers.swap(_servers);
            _started = false;
            // `svc()` would lock the mutex a second time and deadlock.
            s = service_locked();
        }
        s->record("datacenter", "shutdown", Value::object());
        servers.clear();  // stops them, outside the lock
        s->drop_clients();
    }

  private:
    // The caller must hold `_mutex`; otherwise two threads could each create a service.
    std::shared_ptr<SimDataService> service_locked() {
        if (!_service) _service = SimDataService::create();
        return _service;
    }
    bool started() {
        std::lock_guard lock(_mutex);
        return _started;
    }

    std::mutex _mutex;
    std::optional<int> _rpc_init_result;
    std::shared_ptr<SimDataService> _service;
    // Set by `start_init_quote`, cleared by `shutdown` and `reset`.
    bool _started = false;
    std::vector<std::unique_ptr<LoopbackServer>> _servers;
};

// Lives until exit, as the library's own state does: clients may still reach it.
const std::shared_ptr<SimBackend>& shared_sim_backend() {
    // The pointer is never deleted, so no destructor runs at exit. Creating it on first call also
    // makes it ready for the registration below, whatever the order of static initialisation.
    static const auto* b = new std::shared_ptr<SimBackend>(std::make_shared<SimBackend>());
    return *b;
}
SimBackend& sim_backend() { return *shared_sim_backend(); }

// The initialiser exists for its side effect. It registers the very object that the test hooks
// drive, so both see the same state.
[[maybe_unused]] const bool kRegistered = [] {
    register_backend("sim", shared_sim_backend());
    return true;
}();

}  // namespace

// ---- test hooks ----

namespace sim {

void install_service(std::shared_ptr<SimDataService> service) { sim_backend().install(std::move(service)); }
// Never null: creates and keeps an empty service when none is installed.
std::shared_ptr<SimDataService> service() { return sim_backend().svc(); }
void set_rpc_init_result(std::optional<int> result) { sim_backend().set_rpc_init_result(result); }
void reset_library() { sim_backend().reset(); }

}  // namespace sim

}  // namespace datacenter
