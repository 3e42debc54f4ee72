// Helpers shared by the relay client's tests: drive a coroutine on a loop with a bound, temporary
// folders, fast timings, and counts read straight from a data.db file.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/host_lookup.hpp"
#include "network/relay_link.hpp"
#include "testing/files.hpp"
#include "testing/relay_server.hpp"

namespace norvane::network::testkit {

using namespace std::chrono_literals;

// Runs the loop until `aw` is done (other tasks keep running alongside); throws after `limit`,
// a guard against a hang, never a timing the test depends on.
template <class T>
T drive(asio::io_context& ctx, asio::awaitable<T> aw, std::chrono::milliseconds limit = 20000ms) {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
    } else {
        asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) result = std::move(v);
            done = true;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(10ms);
    }
    if (!done) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs the loop until `pred` holds; false after `limit`.
template <class Pred>
bool pump_until(asio::io_context& ctx, Pred pred, std::chrono::milliseconds limit = 20000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(5ms);
    }
    return true;
}

// While alive, every name lookup hangs until this is destroyed (or 10 s pass, which marks `gave_up`:
// nobody walked away from the lookup in time).
class HangingLookup {
  public:
    HangingLookup() : _gate(std::make_shared<Gate>()) {
        norvane::testkit::set_lookup_function([gate = _gate](const std::string&, const std::string&) {
            ++gate->started;
            if (gate->released.wait_for(10s) == std::future_status::timeout) gate->gave_up = true;
            return std::vector<SocketAddress>{};
        });
    }
    ~HangingLookup() {
        _gate->release.set_value();
        norvane::testkit::set_lookup_function({});
    }
    HangingLookup(const HangingLookup&) = delete;
    HangingLookup& operator=(const HangingLookup&) = delete;
    int started() const { return _gate->started; }
    bool gave_up() const { return _gate->gave_up; }

  private:
    struct Gate {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> started{0};
        std::atomic<bool> gave_up{false};
    };
    std::shared_ptr<Gate> _gate;
};

// A loopback port nothing listens on (closed again when the acceptor goes).
inline std::uint16_t closed_port() {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Waits scaled down a thousandfold, short transport limits, the test CA trusted.
inline RelayOptions fast_options() {
    RelayOptions o;
    o.timings.wait_scale = 0.001;
    o.timings.handshake_timeout = 8s;
    o.timings.idle_timeout = 10s;
    o.timings.auth_timeout = 8s;
    o.ca_file = norvane::testkit::TestPki::instance().ca_file;
    return o;
}

// Number of rows of `table` in the store file.
inline long long count_rows(const std::string& db_path, const std::string& table) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    std::string sql = "SELECT COUNT(*) FROM " + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// A chat-robot message with one plan and two stock lines.
inline std::string chat_robot_frame(const std::string& title = "竞价选股", int index = 0) {
    Value msg = Value::object();
    msg["msgtype"] = "markdown";
    msg["markdown"]["title"] = title;
    msg["markdown"]["text"] = "【Plan-A1: 首板】\n**600000** 示例甲 > 建仓信号 竞价 " +
                              std::to_string(index) + "\n**000001** 示例乙 > 观察";
    msg["timestamp"] = "2025-03-07T09:31:05";
    msg["mode"] = "relay";
    return msg.dump();
}

inline std::string selection_frame() {
    Value stock = Value::object();
    stock["ts_code"] = "600519.SH";
    stock["name"] = "示例丙";
    stock["date"] = "2025-03-07";
    stock["time"] = "09:35:00";
    stock["strategy"] = "首板";
    stock["strategy_code"] = "S1";
    Value msg = Value::object();
    msg["type"] = "stock_selection_result";
    msg["data"]["data"]["Plan-B2"] = Value::array({stock});
    msg["timestamp"] = "2025-03-07T09:35:01";
    return msg.dump();
}

}  // namespace norvane::network::testkit
