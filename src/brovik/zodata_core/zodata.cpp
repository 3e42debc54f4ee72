#include "brovik/zodata_core/zodata.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "brovik/zodata_core/state.hpp"
#include "brovik/zodata_core/zoconn.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "common/time_util.hpp"

namespace brovik::zodata {
namespace fs = std::filesystem;
using detail::state;

namespace {

Value decode(const datacenter::Bson& doc) {
    return zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size()));
}

bool is_pair(const Value& port) {
    return port.is_array() && port.size() == 2 && port[0].is_number_integer() && port[1].is_number_integer();
}

// Takes the shared client out of the state (the caller shuts it down, outside the mutex).
ClientPtr take_client_locked(detail::State& st) {
    ClientPtr old = std::move(st.client);
    st.client.reset();
    st.data_dir_from_server = detail::kDefaultDataDir;
    return old;
}

void drop_client(const ClientPtr& expected = nullptr) {
    ClientPtr old;
    {
        auto& st = state();
        std::lock_guard lock(st.mutex);
        if (expected && st.client != expected) return;
        old = take_client_locked(st);
    }
    if (old) old->shutdown();
}

std::string absolute_text(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

void import_module() {
    zodatacenter::import_module();
    datacenter::register_create_nparray(create_array);
}

namespace {

// Waits (mutex held through `lock`) until `attempt` has ended; false when the wait's bound passed first.
bool wait_for(std::unique_lock<std::mutex>& lock, const std::shared_ptr<detail::ConnectAttempt>& attempt) {
    auto& st = state();
    return st.attempt_done.wait_for(lock, st.attempt_wait, [&] { return attempt->done; });
}

// Steps 2 to 8 of a connect: a new connected client and what it reports; nothing shared is touched. A
// client that failed goes to `dispose`: it is shut down (and its callback thread ended) only once the
// attempt is published, since that thread may be waiting for the attempt.
struct Connected {
    ClientPtr client;
    std::string server_dir;
    Value version;
};

Connected open_connection(const std::string& ip, const Value& port, int fallback,
                          std::vector<ClientPtr>& dispose) {
    if (port.is_null() && !ip.empty() && ip != "127.0.0.1" && ip != "localhost")
        throw std::runtime_error(kRemoteNeedsPortError);

    std::vector<std::string> candidates;
    if (port.is_number_integer()) {
        const std::string p = std::to_string(port.get<long long>());
        if (!ip.empty())
            candidates = {ip + ":" + p};
        else
            candidates = {std::string(zoconn::localhost) + ":" + p, "localhost:" + p};
    } else {
        candidates = zoconn::scan_available_server_addr();
        const std::string last = std::string(zoconn::localhost) + ":" + std::to_string(fallback);
        if (std::find(candidates.begin(), candidates.end(), last) == candidates.end())
            candidates.push_back(last);
    }
    int start_port = 0, end_port = 65535;
    if (is_pair(port)) {
        start_port = port[0].get<int>();
        end_port = port[1].get<int>();
        if (start_port > end_port) std::swap(start_port, end_port);
    }

    Connected out;
    out.client = zoconn::connect_any(candidates, start_port, end_port);
    if (!out.client || !out.client->is_connected()) {
        if (out.client) dispose.push_back(std::move(out.client));
        throw std::runtime_error(kNoServiceError);
    }
    try {
        out.server_dir = out.client->get_data_dir();
        if (out.server_dir.empty())
            out.server_dir = absolute_text(fs::path(out.client->get_app_dir()) / detail::kDefaultDataDir);
        else
            out.server_dir = absolute_text(out.server_dir);
    } catch (...) {
        // the service's data folder is needed by every file read: no client without it
        dispose.push_back(std::move(out.client));
        throw;
    }
    try {
        Value reply = _BSON_call_common(common_control(out.client), "getapiversion", Value::object());
        if (const Value* v = norvane::find_key(reply, "downloadversion")) out.version = *v;
    } catch (const std::exception&) {
        // an older service without the command: no download version
    }
    return out;
}

// The shared connect. Only one attempt runs at a time: a caller that finds no usable client while one
// runs waits for it (bounded) and shares its outcome when it asked for the same address, or when
// `share_any` (get_client's reconnection, which takes whatever the attempt in flight brings). `replace`
// (reconnect) drops the client found after any attempt in flight has ended and always connects anew.
ClientPtr connect_shared(const std::string& ip, const Value& port, bool remember_if_success, bool share_any,
                         bool replace) {
    auto& st = state();
    std::unique_lock lock(st.mutex);
    std::shared_ptr<detail::ConnectAttempt> mine;
    ClientPtr old;
    for (;;) {
        if (auto running = st.attempt) {
            if (!wait_for(lock, running)) throw std::runtime_error(kNoServiceError);
            if (!replace && (share_any || (running->ip == ip && running->port == port))) {
                if (running->client) return running->client;
                if (running->error) std::rethrow_exception(running->error);
            }
            continue;
        }
        ClientPtr existing = st.client;
        if (existing && !replace) {
            lock.unlock();
            const bool alive = existing->is_connected();
            lock.lock();
            if (st.attempt || st.client != existing) continue;  // changed meanwhile: look again
            if (alive) return existing;
        }
        // This caller connects; a client it replaces is shut down once the outcome is published, since
        // that client's callback thread may itself be waiting for this attempt.
        old = take_client_locked(st);
        mine = std::make_shared<detail::ConnectAttempt>();
        mine->ip = ip;
        mine->port = port;
        st.attempt = mine;
        break;
    }
    const int fallback = st.fallback_port;
    lock.unlock();

    Connected got;
    std::exception_ptr error;
    std::vector<ClientPtr> dispose;
    try {
        got = open_connection(ip, port, fallback, dispose);
    } catch (...) {
        error = std::current_exception();
    }

    lock.lock();
    if (!error) {
        if (remember_if_success) {
            st.last_ip = ip;
            st.last_port = port;
        }
        st.client = got.client;
        st.data_dir_from_server = got.server_dir;
        st.download_version = got.version;
    }
    mine->client = got.client;
    mine->error = error;
    mine->done = true;
    st.attempt.reset();
    lock.unlock();
    st.attempt_done.notify_all();

    if (old) old->shutdown();
    for (auto& c : dispose) c->shutdown();
    dispose.clear();
    if (error) std::rethrow_exception(error);
    hello();
    return got.client;
}

}  // namespace

ClientPtr connect(const std::string& ip, const Value& port, bool remember_if_success) {
    return connect_shared(ip, port, remember_if_success, false, false);
}

ClientPtr reconnect(const std::string& ip, const Value& port, bool remember_if_success) {
    return connect_shared(ip, port, remember_if_success, false, true);
}

void disconnect() { drop_client(); }

ClientPtr get_client() {
    auto& st = state();
    ClientPtr client;
    std::string ip;
    Value port;
    {
        std::lock_guard lock(st.mutex);
        client = st.client;
        ip = st.last_ip;
        port = st.last_port;
    }
    if (client && client->is_connected()) return client;
    return connect_shared(ip, port, false, true, false);
}

void hello() { hello(std::cout); }

void hello(std::ostream& out) {
    ClientPtr client;
    {
        std::lock_guard lock(state().mutex);
        if (!state().enable_hello) return;
        client = state().client;
    }
    std::string info, peer, dir;
    try {
        if (!client) throw std::runtime_error("no client");
        info = norvane::to_text(decode(client->get_server_tag()));
        peer = client->get_peer_addr();
        dir = client->get_data_dir();
    } catch (const std::exception&) {
        // what could not be read stays empty
    }
    out << "***** zodata连接成功 " << norvane::timeutil::format_local(std::chrono::system_clock::now())
        << "*****\n"
        << "服务信息: " << info << "\n"
        << "服务地址: " << peer << "\n"
        << "数据路径: " << dir << "\n"
        << "设置zodata.enable_hello = False可隐藏此消息\n\n";
    out.flush();
}

bool enable_hello() {
    std::lock_guard lock(state().mutex);
    return state().enable_hello;
}

void set_enable_hello(bool enable) {
    std::lock_guard lock(state().mutex);
    state().enable_hello = enable;
}

std::string get_data_dir() {
    get_client();
    std::lock_guard lock(state().mutex);
    return state().data_dir ? *state().data_dir : state().data_dir_from_server;
}

std::string server_data_dir() {
    get_client();
    std::lock_guard lock(state().mutex);
    return state().data_dir_from_server;
}

std::optional<std::string> data_dir() {
    std::lock_guard lock(state().mutex);
    return state().data_dir;
}

void set_data_dir(std::optional<std::string> dir) {
    std::lock_guard lock(state().mutex);
    state().data_dir = std::move(dir);
}

int debug_mode() {
    std::lock_guard lock(state().mutex);
    return state().debug_mode;
}

void set_debug_mode(int mode) {
    std::lock_guard lock(state().mutex);
    state().debug_mode = mode;
}

Value download_version() {
    std::lock_guard lock(state().mutex);
    return state().download_version;
}

std::size_t Array::size() const {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

datacenter::NdArray create_array(const std::vector<std::int64_t>& shape, const Value& dtype,
                                 datacenter::MemoryCapsule capsule, std::size_t item_size) {
    // The view must stay inside the block it was handed. A zero dimension makes an empty array,
    // which fits any block (an empty result comes with an empty block).
    bool empty = false;
    for (auto d : shape) {
        if (d < 0) throw std::invalid_argument("negative array dimension");
        empty = empty || d == 0;
    }
    if (!empty) {
        std::size_t bytes = item_size;
        for (auto d : shape) {
            const auto ud = static_cast<std::size_t>(d);
            if (bytes > capsule.size / ud) throw std::invalid_argument("array larger than its memory block");
            bytes *= ud;
        }
        if (bytes > capsule.size) throw std::invalid_argument("array larger than its memory block");
    }
    auto array = std::make_shared<Array>();
    array->shape = shape;
    array->dtype = dtype;
    array->item_size = item_size;
    array->capsule = std::move(capsule);
    return array;
}

Value _BSON_call_common(const BsonInterface& interface, const std::string& func, const Value& param) {
    datacenter::Bson doc = zoutil::encode_document(param);
    datacenter::Bson reply = interface(func, doc);
    return decode(reply);
}

BsonInterface common_control(const ClientPtr& client) {
    return [client](const std::string& name, const datacenter::Bson& doc) {
        return client->commonControl(name, doc);
    };
}

BsonInterface custom_data_control(const ClientPtr& client) {
    return [client](const std::string& name, const datacenter::Bson& doc) {
        return client->custom_data_control(name, doc);
    };
}

void run() {
    ClientPtr client = get_client();
    for (;;) {
        std::chrono::milliseconds interval;
        {
            std::lock_guard lock(state().mutex);
            interval = state().run_interval;
        }
        std::this_thread::sleep_for(interval);
        if (!client->is_connected()) throw std::runtime_error(kConnectionLostError);
    }
}

namespace testkit {
void set_fallback_port(int port) {
    std::lock_guard lock(state().mutex);
    state().fallback_port = port;
}

void set_run_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(state().mutex);
    state().run_interval = interval;
}

void reset() {
    ClientPtr old;
    {
        auto& st = state();
        std::lock_guard lock(st.mutex);
        old = take_client_locked(st);
        st.last_ip.clear();
        st.last_port = nullptr;
        st.data_dir.reset();
        st.enable_hello = true;
        st.debug_mode = 0;
        st.download_version = nullptr;
        st.meta_field_list = Value::object();
        st.run_interval = std::chrono::milliseconds(3000);
        st.status_callback = nullptr;
        st.fallback_port = 58610;
    }
    if (old) old->shutdown();
}
}  // namespace testkit

}  // namespace brovik::zodata
