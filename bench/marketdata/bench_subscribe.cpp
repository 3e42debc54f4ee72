// BM_SubscriptionPush: 1,000,000 BSON bar pushes, each through the subscription callback wrapper
// (decode, call, error guard) to a counting callback, in-process; BM_PushHandoffBare: the same pushes
// decoded and handed to a queue, the least a push costs. Both report items_per_second and the
// per-push p50_us / p99_us. Goals: rate >= 0.8x the bare rate, p99 <= 2x the bare p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "brovik/subscribe/callback_wrapper.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace {
using norvane::Value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPushes = 1000000;
constexpr std::size_t kDistinct = 1024;

// One one-minute bar of one code per push, as the library sends it.
const std::vector<datacenter::PushData>& pushes() {
    static const std::vector<datacenter::PushData> docs = [] {
        std::vector<datacenter::PushData> out;
        for (std::size_t i = 0; i < kDistinct; ++i) {
            const double p = 10.0 + static_cast<double>(i % 97) * 0.01;
            Value bar{{"time", 1704159000000 + static_cast<std::int64_t>(i) * 60000},
                      {"open", p},
                      {"high", p + 0.05},
                      {"low", p - 0.03},
                      {"close", p + 0.01},
                      {"volume", 1000 + static_cast<std::int64_t>(i)},
                      {"amount", p * 100000.0},
                      {"settle", 0.0},
                      {"openInterest", 0},
                      {"preClose", p - 0.02},
                      {"suspendFlag", 0}};
            out.emplace_back(brovik::zoutil::encode_document(Value{{"600000.SH", Value::array({bar})}}));
        }
        return out;
    }();
    return docs;
}

void report(benchmark::State& state, std::vector<double>& lat_us) {
    std::sort(lat_us.begin(), lat_us.end());
    state.counters["p50_us"] = lat_us[lat_us.size() / 2];
    state.counters["p99_us"] = lat_us[lat_us.size() * 99 / 100];
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPushes));
}

void BM_SubscriptionPush(benchmark::State& state) {
    const auto& docs = pushes();
    std::size_t count = 0;
    auto wrapped = brovik::zodata::subscribe_callback_wrapper([&count](const Value& v) {
        count += v.size();
        benchmark::DoNotOptimize(v);
    });
    std::vector<double> lat_us(kPushes);
    for (auto _ : state) {
        count = 0;
        for (std::size_t i = 0; i < kPushes; ++i) {
            const auto t0 = Clock::now();
            wrapped(docs[i % kDistinct]);
            lat_us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
        if (count != kPushes) state.SkipWithError("pushes lost");
    }
    report(state, lat_us);
}
BENCHMARK(BM_SubscriptionPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_PushHandoffBare(benchmark::State& state) {
    const auto& docs = pushes();
    std::mutex mutex;
    std::deque<Value> queue;
    std::size_t count = 0;
    std::vector<double> lat_us(kPushes);
    for (auto _ : state) {
        count = 0;
        for (std::size_t i = 0; i < kPushes; ++i) {
            const auto t0 = Clock::now();
            const auto& doc = std::get<datacenter::Bson>(docs[i % kDistinct]);
            Value v = brovik::zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size()));
            {
                std::lock_guard lock(mutex);
                queue.push_back(std::move(v));
            }
            lat_us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            // The consumer's side, outside the measured hand-off.
            std::lock_guard lock(mutex);
            count += queue.front().size();
            queue.pop_front();
        }
        if (count != kPushes) state.SkipWithError("pushes lost");
    }
    report(state, lat_us);
}
BENCHMARK(BM_PushHandoffBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
