// BM_OrderRoundTrip: asynchronous orders through BrovikTrader to the behavioural terminal, their
// replies back on the push worker (latency from order_stock_async to
// on_order_stock_async_response). BM_BareHandoff: the same two thread hand-offs (library delivery
// thread, then push worker) with empty work, the floor of this design. Both keep the same number
// of requests in flight (the argument).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "common/serial_worker.hpp"
#include "platform/zoclient/sim_terminal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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
        return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(p * (lat.size() - 1))] / 1000.0;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.SetItemsProcessed(n);
}

void wait_window(const Samples& s, std::int64_t sent, std::int64_t window) {
    while (sent - s.done.load(std::memory_order_acquire) >= window) std::this_thread::yield();
}

class Receiver : public brovik::zotrader::BrovikTraderCallback {
  public:
    explicit Receiver(Samples& s) : _s(s) {}
    void on_order_stock_async_response(const brovik::zotype::ZoOrderResponse& r) override { _s.end(r.seq); }

  private:
    Samples& _s;
};

void BM_OrderRoundTrip(benchmark::State& state) {
    ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
    const std::int64_t window = state.range(0);
    auto dir =
        std::filesystem::temp_directory_path() / ("norvane-bench-trading-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto term = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Behavioural);
    term->attach(dir.string());
    term->set_recording(false);
    term->set_fill_mode(zoclient::sim::FillMode::None);
    term->add_account("8800001", 2, 1e15);
    Samples s;
    auto trader = brovik::zotrader::make_trader(dir.string(), 1, std::make_shared<Receiver>(s));
    trader->start();
    trader->connect();
    brovik::zotype::StockAccount acct("8800001");
    std::int64_t sent = 0;
    for (auto _ : state) {
        wait_window(s, sent, window);
        ++sent;
        s.begin(sent);  // the seq this order will get
        trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    }
    while (s.done.load() < sent) std::this_thread::yield();
    report(state, s, sent);
    trader->stop();
    term->detach();
    std::filesystem::remove_all(dir);
}

void BM_BareHandoff(benchmark::State& state) {
    const std::int64_t window = state.range(0);
    Samples s;
    // The same workers as the client's: they watch briefly for the next task before they sleep.
    norvane::SerialWorker delivery("bench-delivery", {}, std::chrono::microseconds(20));
    norvane::SerialWorker push("bench-push", {}, std::chrono::microseconds(20));
    std::int64_t sent = 0;
    for (auto _ : state) {
        wait_window(s, sent, window);
        const std::int64_t i = ++sent;
        s.begin(i);
        delivery.post([&s, &push, i] { push.post([&s, i] { s.end(i); }); });
    }
    while (s.done.load() < sent) std::this_thread::yield();
    report(state, s, sent);
    delivery.stop();
    push.stop();
}

}  // namespace

BENCHMARK(BM_OrderRoundTrip)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareHandoff)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
