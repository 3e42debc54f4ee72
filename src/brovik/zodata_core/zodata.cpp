#include "brovik/zodata_core/zodata.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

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

ClientPtr connect(const std::string& ip, const Value& port, bool remember_if_success) {
    auto& st = state();
    ClientPtr existing;
    int fallback = 0;
    {
        std::lock_guard lock(st.mutex);
        existing = st.client;
        fallback = st.fallback_port;
    }
    if (existing) {
        if (existing->is_connected()) return existing;
        drop_client(existing);
    }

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

    ClientPtr client = zoconn::connect_any(candidates, start_port, end_port);
    if (!client || !client->is_connected()) {
        if (client) client->shutdown();
        throw std::runtime_error(kNoServiceError);
    }

    if (remember_if_success) {
        std::lock_guard lock(st.mutex);
        st.last_ip = ip;
        st.last_port = port;
    }

    std::string server_dir;
    Value version;
    try {
        server_dir = client->get_data_dir();
        if (server_dir.empty())
            server_dir = absolute_text(fs::path(client->get_app_dir()) / detail::kDefaultDataDir);
        else
            server_dir = absolute_text(server_dir);
    } catch (const std::exception&) {
        server_dir = absolute_text(detail::kDefaultDataDir);
    }
    try {
        Value reply = _BSON_call_common(common_control(client), "getapiversion", Value::object());
        if (const Value* v = norvane::find_key(reply, "downloadversion")) version = *v;
    } catch (const std::exception&) {
        // an older service without the command: no download version
    }

    ClientPtr replaced;
    ClientPtr winner;
    {
        std::lock_guard lock(st.mutex);
        // Threads that found no usable client may connect at the same time: the first connected
        // one stays shared, so calls already running on it are not cut off by a later arrival.
        if (st.client && st.client != client && st.client->is_connected()) {
            winner = st.client;
        } else {
            replaced = std::move(st.client);
            st.client = client;
            st.data_dir_from_server = server_dir;
            st.download_version = version;
        }
    }
    if (winner) {
        client->shutdown();
        return winner;
    }
    if (replaced) replaced->shutdown();
    hello();
    return client;
}

ClientPtr reconnect(const std::string& ip, const Value& port, bool remember_if_success) {
    drop_client();
    return connect(ip, port, remember_if_success);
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
    return connect(ip, port, false);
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

namespace testing {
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
}  // namespace testing

}  // namespace brovik::zodata
