// BM_DeskBuyToListener: BrokerDesk::buy -> order reply (pending entry moved from seq to order id) ->
// order push -> order-status listener, on the in-process simulated terminal; latency from the buy
// call to the listener. BM_OrderToOrderPush, its floor: the trading client subscribed to the account,
// from order_stock_async to the order push of that order (the same reply and push, no desk).
// BM_OrderRoundTrip: the trading client's own round trip, order_stock_async to
// on_order_stock_async_response. All in the same run, one order in flight. BM_DeskOverFloor: the desk
// and its floor in turn, in blocks, over one terminal: the ratio of the two from the same minutes.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"
#include "support/order_latency.hpp"
#include "trade/broker_desk/broker_desk.hpp"

namespace {

namespace fs = std::filesystem;
using norvane::bench::percentile_us;
using norvane::bench::report;
using norvane::bench::Samples;
using norvane::bench::Terminal;

// With one order in flight: waits for the previous order's end, then starts the next one's sample and
// tells the receiving side its number.
void start_next(Samples& s, std::int64_t& sent, std::atomic<std::int64_t>& current, bool counted = true) {
    while (s.done.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    ++sent;
    s.begin(sent, counted);
    current.store(sent, std::memory_order_release);
}

// The desk's log lines are made as in production but written nowhere (by a sink without a lock, as
// it has nothing to guard), so the figure is the desk's work and not the console's.
void quiet_logger() {
    auto lg = norvane::log::app();
    lg->sinks().clear();
    lg->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_st>());
    lg->set_level(spdlog::level::info);
}

void BM_DeskBuyToListener(benchmark::State& state) {
    quiet_logger();
    norvane::modules::set_search_path({fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib"});
    Terminal t("norvane-bench-desk-buy");
    norvane::trade::BrokerDesk desk(t.dir.string(), "8800001");
    if (!desk.is_connected) {
        state.SkipWithError(desk.error_message().c_str());
        return;
    }
    Samples s;
    std::atomic<std::int64_t> current{0};
    desk.callback()->add_order_status_listener(norvane::trade::make_order_status_listener(
        "bench", [&](const norvane::Value&) { s.end(current.load(std::memory_order_acquire)); }));
    std::int64_t sent = 0;
    for (auto _ : state) {
        start_next(s, sent, current);
        auto result = desk.buy("600000", 10.0, 100);
        benchmark::DoNotOptimize(result);
    }
    norvane::bench::wait_all(s, sent);
    report(state, s, sent);
    desk.stop();
}

// The first order push after the order was sent: with one order in flight, that order's push.
class PushReceiver : public brovik::zotrader::BrovikTraderCallback {
  public:
    PushReceiver(Samples& s, const std::atomic<std::int64_t>& current, std::atomic<pid_t>* thread = nullptr)
        : _s(s), _current(current), _thread(thread) {}
    void on_stock_order(const norvane::Value&) override {
        if (_thread && _thread->load(std::memory_order_relaxed) == 0) _thread->store(gettid());
        const std::int64_t i = _current.load(std::memory_order_acquire);
        if (i > _s.done.load(std::memory_order_relaxed)) _s.end(i);
    }

  private:
    Samples& _s;
    const std::atomic<std::int64_t>& _current;
    std::atomic<pid_t>* _thread;
};

// A trading client on the terminal, started, connected and subscribed to the account; null when the
// subscription fails.
std::unique_ptr<brovik::zotrader::BrovikTrader> subscribed_trader(
    const Terminal& t, std::shared_ptr<brovik::zotrader::BrovikTraderCallback> callback,
    const brovik::zotype::StockAccount& acct) {
    auto trader = brovik::zotrader::make_trader(t.dir.string(), 1, std::move(callback));
    trader->start();
    trader->connect();
    if (trader->subscribe(acct) != 0) return nullptr;
    return trader;
}

// The floor places the order the desk places, its strategy name and remark included: what the
// terminal does with them is not the desk's cost.
const std::string kStrategy = "ManualTrade";
const std::string kRemark = "手动买入: 600000";

void BM_OrderToOrderPush(benchmark::State& state) {
    Terminal t("norvane-bench-desk-push");
    Samples s;
    std::atomic<std::int64_t> current{0};
    brovik::zotype::StockAccount acct("8800001");
    auto trader = subscribed_trader(t, std::make_shared<PushReceiver>(s, current), acct);
    if (!trader) {
        state.SkipWithError("subscribe failed");
        return;
    }
    std::int64_t sent = 0;
    for (auto _ : state) {
        start_next(s, sent, current);
        trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0, kStrategy, kRemark);
    }
    norvane::bench::wait_all(s, sent);
    report(state, s, sent);
    trader->stop();
}

void BM_OrderRoundTrip(benchmark::State& state) {
    const Terminal t("norvane-bench-desk-trip");
    norvane::bench::order_round_trip(state, t, 1);
}

// The process's threads.
std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    for (const auto& e : fs::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(e.path().filename()));
    return ids;
}

// Puts a thread on one CPU, or the calling thread when `tid` is 0.
void pin(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

// The first three CPUs the process may use; empty with fewer.
std::vector<int> three_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE && out.size() < 3; ++c)
        if (CPU_ISSET(c, &allowed)) out.push_back(c);
    if (out.size() < 3) out.clear();
    return out;
}

// The desk and its floor in turn, in blocks of orders, in one process over one terminal (the desk on
// one account, the floor's client on another). Run apart, the two figures come from different minutes,
// and this machine's cost of handing a cache line to another CPU changes from one minute to the next by
// more than the desk adds; blocks a few milliseconds long see the same machine. Where each thread runs
// matters as much (a line passed between two CPUs costs 130 to 600 ns here, by the pair), so both sides
// get the same places: the caller on one CPU, each side's push worker (found by the thread its listener
// runs on) on a second, every other thread made for the run (the terminal's delivery threads among them)
// on a third. The first orders of a block, whose threads slept through the other side's block, are not
// counted.
void BM_DeskOverFloor(benchmark::State& state) {
    constexpr int kBlock = 1000, kWarm = 50;
    const std::vector<int> cpus = three_cpus();
    cpu_set_t caller_cpus;
    CPU_ZERO(&caller_cpus);
    sched_getaffinity(0, sizeof caller_cpus, &caller_cpus);
    const std::set<pid_t> before = thread_ids();
    quiet_logger();
    norvane::modules::set_search_path({fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib"});
    Terminal t("norvane-bench-desk-both");
    t.term->add_account("8800002", 2, 1e15);
    norvane::trade::BrokerDesk desk(t.dir.string(), "8800001");
    if (!desk.is_connected) {
        state.SkipWithError(desk.error_message().c_str());
        return;
    }
    Samples on_desk, on_floor;
    std::atomic<std::int64_t> desk_current{0}, floor_current{0};
    std::atomic<pid_t> desk_push{0}, floor_push{0};
    desk.callback()->add_order_status_listener(
        norvane::trade::make_order_status_listener("bench", [&](const norvane::Value&) {
            if (desk_push.load(std::memory_order_relaxed) == 0) desk_push.store(gettid());
            on_desk.end(desk_current.load(std::memory_order_acquire));
        }));
    brovik::zotype::StockAccount acct("8800002");
    auto trader =
        subscribed_trader(t, std::make_shared<PushReceiver>(on_floor, floor_current, &floor_push), acct);
    if (!trader) {
        state.SkipWithError("subscribe failed");
        return;
    }
    std::int64_t desk_sent = 0, floor_sent = 0;
    auto desk_order = [&](bool counted) {
        start_next(on_desk, desk_sent, desk_current, counted);
        auto result = desk.buy("600000", 10.0, 100);
        benchmark::DoNotOptimize(result);
    };
    auto floor_order = [&](bool counted) {
        start_next(on_floor, floor_sent, floor_current, counted);
        trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0, kStrategy, kRemark);
    };
    // One order each shows the push workers; then every thread made since the start goes to its place.
    desk_order(false);
    floor_order(false);
    while (on_desk.done.load() < desk_sent || on_floor.done.load() < floor_sent) std::this_thread::yield();
    if (!cpus.empty()) {
        const pid_t self = gettid();
        pin(0, cpus[0]);
        for (pid_t tid : thread_ids()) {
            if (before.count(tid) || tid == self) continue;
            pin(tid, tid == desk_push.load() || tid == floor_push.load() ? cpus[1] : cpus[2]);
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) desk_order(i >= kWarm);
        while (on_desk.done.load(std::memory_order_acquire) < desk_sent) std::this_thread::yield();
        for (int i = 0; i < kBlock; ++i) floor_order(i >= kWarm);
        while (on_floor.done.load(std::memory_order_acquire) < floor_sent) std::this_thread::yield();
    }
    const double desk_p50 = percentile_us(on_desk, 0.50), desk_p99 = percentile_us(on_desk, 0.99);
    const double floor_p50 = percentile_us(on_floor, 0.50), floor_p99 = percentile_us(on_floor, 0.99);
    state.counters["desk_p50_us"] = desk_p50;
    state.counters["desk_p99_us"] = desk_p99;
    state.counters["floor_p50_us"] = floor_p50;
    state.counters["floor_p99_us"] = floor_p99;
    state.counters["p50_ratio"] = floor_p50 > 0 ? desk_p50 / floor_p50 : 0.0;
    state.counters["p99_ratio"] = floor_p99 > 0 ? desk_p99 / floor_p99 : 0.0;
    state.SetItemsProcessed(desk_sent + floor_sent);
    trader->stop();
    desk.stop();
    sched_setaffinity(0, sizeof caller_cpus, &caller_cpus);  // for the benchmarks after this one
}

}  // namespace

BENCHMARK(BM_DeskBuyToListener)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OrderToOrderPush)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OrderRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DeskOverFloor)->UseRealTime()->Iterations(40);
BENCHMARK_MAIN();
