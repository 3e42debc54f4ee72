// BM_BarsV4: 100 codes x 10,000 one-minute bars, 7 fields, read into tables through the in-process
// simulated service, serving data made once; BM_MemcpyColumns: one copy of the same column bytes into
// existing buffers, BM_MemcpyColumnsFresh: into fresh ones (goal: BarsV4 <= 1.5x MemcpyColumns).
// BM_TicksV3: 100,000 tick records into a table with its time index; BM_BsonDecodeBare: decoding the
// same records from BSON alone (goal: TicksV3 <= 3x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <utility>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "platform/datacenter_sim/sim_marketdata.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/service_fixture.hpp"
#include "testing/terminal_folders.hpp"

namespace {
using norvane::Value;
namespace zd = brovik::zodata;

constexpr int kCodes = 100;
constexpr int kBars = 10000;
constexpr int kTicks = 100000;
const std::vector<std::string> kFields = {"open", "high", "low", "close", "volume", "amount", "settle"};

std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (int i = 0; i < kCodes; ++i) out.push_back(std::to_string(600000 + i) + ".SH");
    return out;
}

// One kit folder and one in-process service per benchmark; the shared client connects to it.
using Service = norvane::testkit::ServiceFixture;

void BM_BarsV4(benchmark::State& state) {
    Service s(Value{{"generator", {{"seed", 3}, {"base_price", 10.0}, {"count", kBars}}}});
    const auto list = codes();
    // The service's answer is made once; each call is handed its own copy of it, made (and the
    // previous result freed) outside the timing, so the figure is the client's read alone.
    Value made, next;
    const Value fixture = s.svc->fixture();
    datacenter::sim::SeriesCache series;
    s.svc->script_handler("RPCClient", "get_market_data3", [&](datacenter::CallContext&, const Value& args) {
        if (made.is_null())
            made =
                *datacenter::sim::answer_market_data(fixture, series, "RPCClient", "get_market_data3", args);
        return next.is_null() ? made : std::exchange(next, Value());
    });
    zd::FrameMap out = zd::get_market_data_ex(kFields, list, "1m", "", "", kBars);
    for (auto _ : state) {
        state.PauseTiming();
        out = zd::FrameMap();
        next = made;
        s.svc->clear_calls();
        state.ResumeTiming();
        out = zd::get_market_data_ex(kFields, list, "1m", "", "", kBars);
        if (out.size() != kCodes || out[0].second.num_rows() != kBars) state.SkipWithError("short result");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kCodes * kBars * kFields.size() * 8);
}
BENCHMARK(BM_BarsV4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyColumns(benchmark::State& state) {
    // The bare copy of the bytes into buffers that already exist (no allocation, no page faults).
    std::vector<std::vector<std::uint8_t>> source(kCodes * kFields.size(),
                                                  std::vector<std::uint8_t>(kBars * 8, 1));
    std::vector<std::vector<std::uint8_t>> copy = source;
    for (auto _ : state) {
        for (std::size_t i = 0; i < source.size(); ++i)
            std::memcpy(copy[i].data(), source[i].data(), source[i].size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kCodes * kBars * kFields.size() * 8);
}
BENCHMARK(BM_MemcpyColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyColumnsFresh(benchmark::State& state) {
    // The same copy into fresh buffers, as a read that copied would need: allocation and first touch
    // of the memory included.
    std::vector<std::vector<std::uint8_t>> source(kCodes * kFields.size(),
                                                  std::vector<std::uint8_t>(kBars * 8, 1));
    for (auto _ : state) {
        std::vector<std::unique_ptr<std::uint8_t[]>> copy;
        copy.reserve(source.size());
        for (const auto& col : source) {
            std::unique_ptr<std::uint8_t[]> c(new std::uint8_t[col.size()]);
            std::memcpy(c.get(), col.data(), col.size());
            copy.push_back(std::move(c));
        }
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * kCodes * kBars * kFields.size() * 8);
}
BENCHMARK(BM_MemcpyColumnsFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TicksV3(benchmark::State& state) {
    Service s(Value{{"generator", {{"seed", 5}, {"base_price", 10.0}, {"count", kTicks}}}});
    for (auto _ : state) {
        zd::FrameMap out = zd::get_market_data_ex({}, {"600000.SH"}, "tick", "", "", kTicks);
        if (out.size() != 1 || out[0].second.num_rows() != kTicks) state.SkipWithError("short result");
        benchmark::DoNotOptimize(out);
        s.svc->clear_calls();
    }
    state.SetItemsProcessed(state.iterations() * kTicks);
}
BENCHMARK(BM_TicksV3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BsonDecodeBare(benchmark::State& state) {
    std::vector<std::uint8_t> doc;
    {
        Service s(Value{{"generator", {{"seed", 5}, {"base_price", 10.0}, {"count", kTicks}}}});
        Value records = zd::get_market_data_ex_ori({}, {"600000.SH"}, "tick", "", "", kTicks);
        doc = Value::to_bson(Value{{"data", records}});
    }
    for (auto _ : state) {
        Value v = Value::from_bson(doc);
        if (v["data"]["600000.SH"].size() != kTicks) state.SkipWithError("short result");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * kTicks);
}
BENCHMARK(BM_BsonDecodeBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
