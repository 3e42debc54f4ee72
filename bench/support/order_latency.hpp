// Order latency as the desk and trading benchmarks measure it: start times of the orders in flight,
// latencies appended by the one receiving thread, their percentiles, a simulated terminal in a folder
// of its own, and the trading client's own order round trip.
#pragma once
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

namespace norvane::bench {

using Clock = std::chrono::steady_clock;

// Start times in a ring with more slots than requests in flight; latencies appended by the one
// receiving thread. Any number of iterations fits.
struct Samples {
    static constexpr std::size_t kRing = std::size_t{1} << 12;
    Samples() : start(kRing) { latency.reserve(std::size_t{1} << 22); }
    // `counted` false: the order runs but its latency is not kept (a block's first orders).
    void begin(std::int64_t i, bool counted = true) {
        start[static_cast<std::size_t>(i) & (kRing - 1)] = counted ? Clock::now() : Clock::time_point::min();
    }
    // On the receiving thread.
    void end(std::int64_t i) {
        const auto t0 = start[static_cast<std::size_t>(i) & (kRing - 1)];
        if (t0 != Clock::time_point::min())
            latency.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        done.fetch_add(1, std::memory_order_release);
    }
    std::vector<Clock::time_point> start;
    std::vector<std::int64_t> latency;
    std::atomic<std::int64_t> done{0};
};

// The latency at a percentile, in microseconds.
inline double percentile_us(const Samples& s, double p) {
    std::vector<std::int64_t> lat = s.latency;
    if (lat.empty()) return 0.0;
    auto at = lat.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(lat.size() - 1));
    std::nth_element(lat.begin(), at, lat.end());
    return static_cast<double>(*at) / 1000.0;
}

// The p50_us and p99_us counters and the order count.
inline void report(benchmark::State& state, const Samples& s, std::int64_t n) {
    state.counters["p50_us"] = percentile_us(s, 0.50);
    state.counters["p99_us"] = percentile_us(s, 0.99);
    state.SetItemsProcessed(n);
}

// Waits until fewer than `window` of the `sent` orders are in flight.
inline void wait_window(const Samples& s, std::int64_t sent, std::int64_t window) {
    while (sent - s.done.load(std::memory_order_acquire) >= window) std::this_thread::yield();
}

// Waits until every order sent has been received.
inline void wait_all(const Samples& s, std::int64_t sent) {
    while (s.done.load() < sent) std::this_thread::yield();
}

// The behavioural simulated terminal, attached to a fresh folder named after the benchmark, with one
// account that never runs out of cash; orders are not filled.
struct Terminal {
    std::filesystem::path dir;
    std::shared_ptr<zoclient::sim::SimTerminal> term;
    explicit Terminal(const std::string& name) {
        ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
        dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        term = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Behavioural);
        term->attach(dir.string());
        term->set_recording(false);
        term->set_fill_mode(zoclient::sim::FillMode::None);
        term->add_account("8800001", 2, 1e15);
    }
    ~Terminal() {
        term->detach();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
};

// Ends an order's sample when its reply arrives (the reply's seq is the order's number).
class ReplyReceiver : public brovik::zotrader::BrovikTraderCallback {
  public:
    explicit ReplyReceiver(Samples& s) : _s(s) {}
    void on_order_stock_async_response(const brovik::zotype::ZoOrderResponse& r) override { _s.end(r.seq); }

  private:
    Samples& _s;
};

// The trading client's own round trip, order_stock_async to on_order_stock_async_response, with
// `window` orders in flight.
inline void order_round_trip(benchmark::State& state, const Terminal& t, std::int64_t window) {
    Samples s;
    auto trader = brovik::zotrader::make_trader(t.dir.string(), 1, std::make_shared<ReplyReceiver>(s));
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
    wait_all(s, sent);
    report(state, s, sent);
    trader->stop();
}

}  // namespace norvane::bench
