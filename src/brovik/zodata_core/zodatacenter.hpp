// The data-service library inside this process: its one-time initialisation at first import, the
// client settings file, and a data service run in this process (settings, init, listen, shutdown).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brovik/zodata_core/init_status.hpp"
#include "brovik/zodata_core/kit_folder.hpp"
#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zodatacenter {

using datacenter::get_local_server_port;
using datacenter::register_create_nparray;
using datacenter::RPCClient;
using norvane::Value;

// The import step: rpc_init on the kit's config folder, once per process. Throws std::runtime_error
// "rpc init failed, error_code:<n>, configdir:<folder>"; a later call tries again.
void import_module();
bool imported();

// A new client with the kit's client settings loaded (not yet connected). Throws std::runtime_error
// "load config failed, file:<path>".
std::shared_ptr<RPCClient> try_create_client();

// Stored for init.
void set_token(const std::string& token = "");
void set_data_home_dir(const std::string& data_home_dir);
void set_config_dir(const std::string& config_dir);
// Passed to the library at once.
void set_kline_mirror_enabled(bool enable);
void set_kline_mirror_markets(const std::vector<std::string>& markets);
void set_allow_optmize_address(const std::vector<std::string>& allow_list = {});
void set_wholequote_market_list(const std::vector<std::string>& market_list = {});
void set_future_realtime_mode(bool enable);
void set_init_markets(const std::vector<std::string>& markets = {});
void set_index_mirror_enabled(bool enable);
void set_index_mirror_markets(const std::vector<std::string>& markets);
void set_kline_cutting_mode(const std::string& mode);
void set_quote_time_mode_v2(bool enable);
void set_thousand_source_mode(const std::string& mode);

// Starts the in-process data service and waits (bounded, see InitWait) until every authorised market
// is served; then, when asked, listens on 127.0.0.1 at the local service port. Throws ConnectionError.
void init(bool start_local_service = true);
bool init_complete();

// Serves the in-process service to other clients on `port`: an integer, or a pair [first, last] of
// which the first port that opens is taken. Only loopback unless the caller names another host.
// Before init: std::runtime_error "尚未初始化, 请优先调用init进行初始化"; no port opened: OsError.
std::pair<std::string, int> listen(const std::string& ip = "127.0.0.1", const Value& port = 58610);
void shutdown();

// The wait of init for the service: polled every `poll`, given up after `bound`; the clock and the
// sleep can be replaced so tests run in milliseconds.
struct InitWait {
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds bound{std::chrono::minutes(2)};
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
    std::function<void(std::chrono::milliseconds)> sleep;        // empty: this_thread::sleep_for
};
InitWait init_wait();
void set_init_wait(InitWait wait);

// The port init listens on (58609); tests point it at a free one.
int local_service_port();

namespace testkit {
void set_local_service_port(int port);
// Back to a fresh process: not imported, default settings, not initialised, default wait and port.
void reset();
}  // namespace testkit

}  // namespace brovik::zodatacenter
