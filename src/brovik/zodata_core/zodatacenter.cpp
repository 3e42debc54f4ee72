/*
 * Brings up the data library inside the process and checks that it is ready before a local port is
 * opened. The setters for token, data home and config folder only store their value in the shared
 * state; init copies them out under the mutex, hands them to the library, polls until it reports
 * done, then checks market rights and the per-market results. The mirror, market-list and mode
 * setters bypass that state and go straight to the library. init_complete is the gate between the
 * two halves: listen refuses to work until init has set it.
 */
#include "brovik/zodata_core/zodatacenter.hpp"

#include <thread>

#include "brovik/zodata_core/state.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodatacenter {
using zodata::detail::state;

namespace {

const std::vector<std::string> kKlineMirrorMarkets = {"SH", "SZ"};
const std::vector<std::string> kIndexMirrorMarkets = {"SH", "SZ", "SHO", "SZO", "IF",
                                                      "DF", "SF", "ZF",  "GF",  "INE"};

Value decode(const datacenter::Bson& doc) {
    return zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size()));
}

// Used while another error is being built, so a failing status fetch must not replace that error:
// its reason is put in the text instead, as "{} (reason)".
std::string status_text() {
    try {
        return server_status_text(decode(datacenter::fetch_server_list_status()));
    } catch (const std::exception& e) {
        return std::string("{} (") + e.what() + ")";
    }
}

// Writes an array in tuple form for the error text: [58601, 58609] gives "(58601, 58609)", and a
// single element keeps its trailing comma, "(58601,)".
std::string port_argument_text(const Value& port) {
    if (port.is_array()) {
        std::string out = "(";
        for (std::size_t i = 0; i < port.size(); ++i) out += (i ? ", " : "") + norvane::to_text(port[i]);
        return out + (port.size() == 1 ? ",)" : ")");
    }
    return norvane::to_text(port);
}

}  // namespace

// The mutex is not held during rpc_init, and imported is set only after it succeeds, so a failed
// import can be tried again. The first successful import also resets token, data home and config
// folder, so values stored before it are lost.
void import_module() {
    auto& st = state();
    {
        std::lock_guard lock(st.mutex);
        if (st.imported) return;
    }
    const std::string dir = default_config_dir().string();
    int result = datacenter::rpc_init(dir);
    if (result < 0)
        throw std::runtime_error("rpc init failed, error_code:" + std::to_string(result) +
                                 ", configdir:" + dir);
    std::lock_guard lock(st.mutex);
    st.imported = true;
    st.config_dir = dir;
    st.data_home_dir = "data";
    st.token.clear();
    st.init_complete = false;
}

bool imported() {
    std::lock_guard lock(state().mutex);
    return state().imported;
}

std::shared_ptr<RPCClient> try_create_client() {
    auto client = datacenter::make_client();
    client->init();
    const std::string file = client_settings_file().string();
    // The caller never receives a client whose settings failed to load, so it has to be shut down
    // here before the throw.
    if (client->load_config(file, kClientSection) < 0) {
        client->shutdown();
        throw std::runtime_error("load config failed, file:" + file);
    }
    return client;
}

void set_token(const std::string& token) {
    std::lock_guard lock(state().mutex);
    state().token = token;
}
void set_data_home_dir(const std::string& data_home_dir) {
    std::lock_guard lock(state().mutex);
    state().data_home_dir = data_home_dir;
}
// Read at the next init; an empty string makes init fall back to default_config_dir.
void set_config_dir(const std::string& config_dir) {
    std::lock_guard lock(state().mutex);
    state().config_dir = config_dir;
}

// Turning the mirror off is expressed as an empty market list, through the same library call that
// set_kline_mirror_markets uses.
void set_kline_mirror_enabled(bool enable) {
    datacenter::set_kline_mirror_enabled(enable ? kKlineMirrorMarkets : std::vector<std::string>{});
}
void set_kline_mirror_markets(const std::vector<std::string>& markets) {
    datacenter::set_kline_mirror_enabled(markets);
}
void set_allow_optmize_address(const std::vector<std::string>& allow_list) {
    datacenter::set_allow_optmize_address(allow_list);
}
void set_wholequote_market_list(const std::vector<std::string>& market_list) {
    datacenter::set_wholequote_market_list(market_list);
}
void set_future_realtime_mode(bool enable) { datacenter::set_future_realtime_mode(enable); }
void set_init_markets(const std::vector<std::string>& markets) { datacenter::set_watch_market_list(markets); }
void set_index_mirror_enabled(bool enable) {
    datacenter::set_index_mirror_enabled(enable ? kIndexMirrorMarkets : std::vector<std::string>{});
}
void set_index_mirror_markets(const std::vector<std::string>& markets) {
    datacenter::set_index_mirror_enabled(markets);
}
void set_kline_cutting_mode(const std::string& mode) { datacenter::set_kline_cutting_mode(mode); }
void set_quote_time_mode_v2(bool enable) { datacenter::set_quote_time_version(enable); }
void set_thousand_source_mode(const std::string& mode) { datacenter::set_thousand_source_mode(mode); }

void init(bool start_local_service) {
    std::string config_dir, data_home, token;
    InitWait wait;
    int port = 0;
    {
        // Everything needed is copied in this block so that the mutex is free during the long wait
        // and when listen takes it again.
        auto& st = state();
        std::lock_guard lock(st.mutex);
        config_dir = st.config_dir.empty() ? default_config_dir().string() : st.config_dir;
        data_home = st.data_home_dir;
        token = st.token;
        wait = st.init_wait;
        port = st.local_service_port;
    }
    // Clock and sleep can be replaced through InitWait; an empty function means the real one.
    auto now = wait.now ? wait.now : [] { return std::chrono::steady_clock::now(); };
    auto sleep =
        wait.sleep ? wait.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

    datacenter::set_config_dir(config_dir);
    datacenter::set_data_home_dir(data_home);
    datacenter::set_token(token);
    datacenter::log_init();
    datacenter::start_init_quote();

    // The status is read before the deadline is tested, so it is read at least once and a late
    // success still counts. With a bound of 10 s and a poll of 3 s, the reads fall at about 0, 3,
    // 6, 9 and 12 s, and the last one throws.
    const auto deadline = now() + wait.bound;
    for (;;) {
        Value status = datacenter::get_status();
        const Value* done = norvane::find_key(status, "init_done");
        if (done && norvane::is_truthy(*done)) break;
        if (now() >= deadline)
            throw ConnectionError(
                "行情连接初始化超时, " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait.bound).count()) +
                "秒内未完成初始化, 当前连接状态:" + status_text());
        sleep(wait.poll);
    }

    Value auth = datacenter::fetch_auth_markets();
    const Value* done = norvane::find_key(auth, "done");
    // false is 0 to the service's own scripts
    if (!done || (done->is_number() && *done == 0) || (done->is_boolean() && !done->get<bool>()))
        throw ConnectionError("行情连接初始化异常, 未获取到市场权限, 当前连接状态:" + status_text());

    // Market "SH" becomes the key "0_SH_L1". Without a markets array the list stays empty.
    std::vector<std::string> keys;
    if (const Value* markets = norvane::find_key(auth, "markets"); markets && markets->is_array())
        for (const auto& m : *markets) keys.push_back("0_" + norvane::to_text(m) + "_L1");
    for (const auto& [key, doc] : datacenter::fetch_init_result(keys)) {
        Value entry;
        try {
            entry = decode(doc);
        } catch (const std::exception&) {
            entry = Value::object();  // unreadable: treated as not done
        }
        // status_text is passed as a function, so the status is fetched only if the check calls
        // it.
        check_init_entry(key, entry, status_text);
    }

    {
        // Reached only when no check above threw, and set before listen, which would otherwise
        // refuse.
        std::lock_guard lock(state().mutex);
        state().init_complete = true;
    }
    if (start_local_service) listen("127.0.0.1", port);
}

bool init_complete() {
    std::lock_guard lock(state().mutex);
    return state().init_complete;
}

// A single port becomes a range of one: 58609 gives first = last = 58609. Null, text or a pair
// holding a non-integer ends in std::invalid_argument.
std::pair<std::string, int> listen(const std::string& ip, const Value& port) {
    if (!init_complete()) throw std::runtime_error("尚未初始化, 请优先调用init进行初始化");
    int first = 0, last = 0;
    if (port.is_array() && port.size() == 2 && port[0].is_number_integer() && port[1].is_number_integer()) {
        first = port[0].get<int>();
        last = port[1].get<int>();
    } else if (port.is_number_integer()) {
        first = last = port.get<int>();
    } else {
        throw std::invalid_argument("port must be an integer or a pair of integers, got " +
                                    norvane::repr_text(port));
    }
    auto result = datacenter::listen(ip, first, last);
    // A returned port of 0 is how the library's failure to bind shows up here.
    if (result.second == 0)
        throw OsError("监听端口失败: " + port_argument_text(port) + ", 请检查端口是否被占用");
    return result;
}

void shutdown() { datacenter::shutdown(); }

InitWait init_wait() {
    std::lock_guard lock(state().mutex);
    return state().init_wait;
}

void set_init_wait(InitWait wait) {
    std::lock_guard lock(state().mutex);
    state().init_wait = std::move(wait);
}

int local_service_port() {
    std::lock_guard lock(state().mutex);
    return state().local_service_port;
}

namespace testkit {
void set_local_service_port(int port) {
    std::lock_guard lock(state().mutex);
    state().local_service_port = port;
}

// Also restores the wait settings and the local port, which import_module leaves alone. The
// library itself is not called, so the next import_module runs rpc_init again.
void reset() {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    st.imported = false;
    st.config_dir.clear();
    st.data_home_dir = "data";
    st.token.clear();
    st.init_complete = false;
    st.init_wait = InitWait{};
    st.local_service_port = 58609;
}
}  // namespace testkit

}  // namespace brovik::zodatacenter
