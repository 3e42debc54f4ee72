// The one process-wide state of the market-data side, behind one mutex. Internal to the core library.
// No call into a client or the library is made while the mutex is held: a client's callback thread
// may be waiting for it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brovik/zodata_core/zodatacenter.hpp"
#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zodata::detail {

inline constexpr const char* kDefaultDataDir = "../userdata_mini/datadir";

// One connect in flight: whoever finds no usable client while it runs waits for it and shares its
// result, instead of making a client of its own.
struct ConnectAttempt {
    std::string ip;
    norvane::Value port;
    bool done = false;
    std::shared_ptr<datacenter::RPCClient> client;  // on success
    std::exception_ptr error;                       // on failure
};

struct State {
    std::mutex mutex;
    std::condition_variable attempt_done;  // with `mutex`
    std::shared_ptr<ConnectAttempt> attempt;
    std::chrono::milliseconds attempt_wait{30000};  // how long others wait for the attempt in flight

    // zodata
    std::shared_ptr<datacenter::RPCClient> client;
    std::string last_ip;
    norvane::Value last_port;  // null until a remembered connect
    std::string data_dir_from_server = kDefaultDataDir;
    std::optional<std::string> data_dir;
    bool enable_hello = true;
    int debug_mode = 0;
    norvane::Value download_version;
    norvane::Value meta_field_list = norvane::Value::object();
    std::chrono::milliseconds run_interval{3000};

    // zoconn
    datacenter::PushCallback status_callback;
    int fallback_port = 58610;

    // zodatacenter
    bool imported = false;
    std::string config_dir;  // empty: the kit's config folder
    std::string data_home_dir = "data";
    std::string token;
    bool init_complete = false;
    zodatacenter::InitWait init_wait;
    int local_service_port = 58609;
};

State& state();

}  // namespace brovik::zodata::detail
