// The service side of a minute back-test: the same two-week window of 1m bars (10 market days,
// 2,400 bars) read the way a handlebar reads it (get_market_data3 of "close", count 20, ending at each
// bar in turn), plus one read of the whole window (the history load), from a service that holds:
//   BM_WindowRead/window   only the window's own bars (the floor: no bar outside the window held);
//   BM_WindowRead/1month   one month of 1m bars (22 market days);
//   BM_WindowRead/6months  six months (132 market days).
// BM_WindowRatio times the 6-month and the 1-month walk in the same iterations and reports their
// ratio as the counter "ratio" (goal: <= 1.25).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "minute_bars.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace {
using norvane::Value;

constexpr int kWindowDays = 10;
const std::string kCode = "600000.SH";
using bench_strategy::bar_times;

std::shared_ptr<datacenter::SimDataService> service_holding(int days) {
    return datacenter::SimDataService::create(bench_strategy::minute_bars_fixture(kCode, days));
}

std::shared_ptr<datacenter::RPCClient> joined(datacenter::SimDataService& svc) {
    auto c = svc.make_client();
    c->init();
    c->set_config_addr("127.0.0.1:58610");
    c->connect();
    return c;
}

// One back-test's reads of the window; the number of rows read, so nothing is optimised away.
std::size_t walk(datacenter::RPCClient& client, const std::vector<std::int64_t>& window) {
    std::size_t rows = 0;
    auto md = client.get_market_data3({"close"}, {kCode}, "1m", window.front(), window.back(), -1, "none",
                                      true, "v3", true, true, 0, "");
    rows += md.data[kCode].size();
    for (auto t : window) {
        md = client.get_market_data3({"close"}, {kCode}, "1m", "", t, 20, "none", true, "v3", true, true, 0,
                                     "");
        rows += md.data[kCode].size();
    }
    return rows;
}

struct Held {
    std::shared_ptr<datacenter::SimDataService> svc;
    std::shared_ptr<datacenter::RPCClient> client;
    explicit Held(int days) : svc(service_holding(days)), client(joined(*svc)) {}
    ~Held() { client->shutdown(); }
};

const std::vector<std::int64_t>& window() {
    static const std::vector<std::int64_t> w = bar_times(kWindowDays);
    return w;
}

void BM_WindowRead(benchmark::State& state, int days) {
    Held held(days);
    walk(*held.client, window());  // the first read parses the records
    for (auto _ : state) benchmark::DoNotOptimize(walk(*held.client, window()));
    state.counters["bars_held"] = static_cast<double>(bar_times(days).size());
    state.counters["calls"] = static_cast<double>(window().size() + 1);
}
BENCHMARK_CAPTURE(BM_WindowRead, window, kWindowDays)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowRead, 1month, 22)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowRead, 6months, 132)->Unit(benchmark::kMillisecond);

void BM_WindowRatio(benchmark::State& state) {
    Held month(22), six(132);
    walk(*month.client, window());
    walk(*six.client, window());
    double t1 = 0, t6 = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(walk(*month.client, window()));
        auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(walk(*six.client, window()));
        auto c = std::chrono::steady_clock::now();
        t1 += std::chrono::duration<double>(b - a).count();
        t6 += std::chrono::duration<double>(c - b).count();
    }
    state.counters["ratio"] = t1 > 0 ? t6 / t1 : 0.0;
}
BENCHMARK(BM_WindowRatio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
