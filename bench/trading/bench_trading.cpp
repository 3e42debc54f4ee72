// BM_OrderRoundTrip: asynchronous orders through BrovikTrader to the behavioural terminal, their
// replies back on the push worker (latency from order_stock_async to
// on_order_stock_async_response). BM_BareHandoff: the same two thread hand-offs (library delivery
// thread, then push worker) with empty work, the floor of this design. Both keep the same number
// of requests in flight (the argument).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "common/serial_worker.hpp"
#include "support/order_latency.hpp"

namespace {

using norvane::bench::Samples;

void BM_OrderRoundTrip(benchmark::State& state) {
    const norvane::bench::Terminal t("norvane-bench-trading");
    norvane::bench::order_round_trip(state, t, state.range(0));
}

void BM_BareHandoff(benchmark::State& state) {
    const std::int64_t window = state.range(0);
    Samples s;
    // The same workers as the client's: they watch briefly for the next task before they sleep.
    norvane::SerialWorker delivery("bench-delivery", {}, std::chrono::microseconds(20));
    norvane::SerialWorker push("bench-push", {}, std::chrono::microseconds(20));
    std::int64_t sent = 0;
    for (auto _ : state) {
        norvane::bench::wait_window(s, sent, window);
        const std::int64_t i = ++sent;
        s.begin(i);
        delivery.post([&s, &push, i] { push.post([&s, i] { s.end(i); }); });
    }
    norvane::bench::wait_all(s, sent);
    norvane::bench::report(state, s, sent);
    delivery.stop();
    push.stop();
}

}  // namespace

BENCHMARK(BM_OrderRoundTrip)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareHandoff)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
