// BM_DeskBuyToListener: BrokerDesk::buy -> order reply (pending entry moved from seq to order id) ->
// order push -> order-status listener, on the in-process simulated terminal; latency from the buy
// call to the listener. BM_OrderToOrderPush, its floor: the trading client subscribed to the account,
// from order_stock_async to the order push of that order (the same reply and push, no desk).
// BM_OrderRoundTrip: the trading client's own round trip, order_stock_async to
// on_order_stock_async_response. All in the same run, one order in flight.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "platform/zoclient/sim_terminal.hpp"
#include "trade/broker_desk/broker_desk.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Start times in a ring with more slots than requests in flight; latencies appended by the one
// receiving thread. Any number of iterations fits.
struct Samples {
    static constexpr std::size_t kRing = std::size_t{1} << 12;
    Samples() : start(kRing) { latency.reserve(std::size_t{1} << 22); }
    void begin(std::int64_t i) { start[static_cast<std::size_t>(i) & (kRing - 1)] = Clock::now(); }
    // On the receiving thread.
    void end(std::int64_t i) {
        const auto t0 = start[static_cast<std::size_t>(i) & (kRing - 1)];
        latency.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        done.fetch_add(1, std::memory_order_release);
    }
    std::vector<Clock::time_point> start;
    std::vector<std::int64_t> latency;
    std::atomic<std::int64_t> done{0};
};

void report(benchmark::State& state, Samples& s, std::int64_t n) {
    std::vector<std::int64_t> lat = s.latency;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
        return lat.empty() ? 0.0
                           : static_cast<double>(
                                 lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))]) /
                                 1000.0;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.SetItemsProcessed(n);
}

struct Terminal {
    fs::path dir;
    std::shared_ptr<zoclient::sim::SimTerminal> term;
    explicit Terminal(const std::string& tag) {
        ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
        dir = fs::temp_directory_path() / ("norvane-bench-desk-" + tag + "-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        term = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Behavioural);
        term->attach(dir.string());
        term->set_recording(false);
        term->set_fill_mode(zoclient::sim::FillMode::None);
        term->add_account("8800001", 2, 1e15);
    }
    ~Terminal() {
        term->detach();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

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
    Terminal t("buy");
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
        while (s.done.load(std::memory_order_acquire) < sent) std::this_thread::yield();
        ++sent;
        s.begin(sent);
        current.store(sent, std::memory_order_release);
        auto result = desk.buy("600000", 10.0, 100);
        benchmark::DoNotOptimize(result);
    }
    while (s.done.load() < sent) std::this_thread::yield();
    report(state, s, sent);
    desk.stop();
}

class Receiver : public brovik::zotrader::BrovikTraderCallback {
  public:
    explicit Receiver(Samples& s) : _s(s) {}
    void on_order_stock_async_response(const brovik::zotype::ZoOrderResponse& r) override { _s.end(r.seq); }

  private:
    Samples& _s;
};

// The first order push after the order was sent: with one order in flight, that order's push.
class PushReceiver : public brovik::zotrader::BrovikTraderCallback {
  public:
    PushReceiver(Samples& s, const std::atomic<std::int64_t>& current) : _s(s), _current(current) {}
    void on_stock_order(const norvane::Value&) override {
        const std::int64_t i = _current.load(std::memory_order_acquire);
        if (i > _s.done.load(std::memory_order_relaxed)) _s.end(i);
    }

  private:
    Samples& _s;
    const std::atomic<std::int64_t>& _current;
};

void BM_OrderToOrderPush(benchmark::State& state) {
    Terminal t("push");
    Samples s;
    std::atomic<std::int64_t> current{0};
    auto trader =
        brovik::zotrader::make_trader(t.dir.string(), 1, std::make_shared<PushReceiver>(s, current));
    trader->start();
    trader->connect();
    brovik::zotype::StockAccount acct("8800001");
    if (trader->subscribe(acct) != 0) {
        state.SkipWithError("subscribe failed");
        return;
    }
    std::int64_t sent = 0;
    for (auto _ : state) {
        while (s.done.load(std::memory_order_acquire) < sent) std::this_thread::yield();
        ++sent;
        s.begin(sent);
        current.store(sent, std::memory_order_release);
        trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    }
    while (s.done.load() < sent) std::this_thread::yield();
    report(state, s, sent);
    trader->stop();
}

void BM_OrderRoundTrip(benchmark::State& state) {
    Terminal t("trip");
    Samples s;
    auto trader = brovik::zotrader::make_trader(t.dir.string(), 1, std::make_shared<Receiver>(s));
    trader->start();
    trader->connect();
    brovik::zotype::StockAccount acct("8800001");
    std::int64_t sent = 0;
    for (auto _ : state) {
        while (s.done.load(std::memory_order_acquire) < sent) std::this_thread::yield();
        ++sent;
        s.begin(sent);  // the seq this order will get
        trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    }
    while (s.done.load() < sent) std::this_thread::yield();
    report(state, s, sent);
    trader->stop();
}

}  // namespace

BENCHMARK(BM_DeskBuyToListener)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OrderToOrderPush)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OrderRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
