// 1,000 codes x 250 bars, one formula with three outputs (integer, double, double), answered by the
// in-process simulated service with a canned reply.
// BM_CallFormulaBatch: the batch call; BM_Floor_Codec: encoding its request and decoding its reply
// alone (goal: CallFormulaBatch <= 1.2x). BM_GetTabularFormula: the tabular documents of the same
// batch; BM_Floor_Records: encoding the same records alone (goal: GetTabularFormula <= 1.3x
// (Floor_Codec + Floor_Records)).
#include <benchmark/benchmark.h>

#include <memory>

#include "brovik/formula/formula.hpp"
#include "brovik/formula_batch/formula_batch.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/service_fixture.hpp"
#include "testing/terminal_folders.hpp"

namespace {
using norvane::Value;
namespace zd = brovik::zodata;

// Times two formula calls and the bare encoding and decoding work beneath them, over data from one
// generator, so that the figures can be set against each other. The generated codes feed a
// synthetic result, which Service encodes once and scripts as the answer to the batch command.
// Inputs are built before the timed loops, and the two calls check their result size, so a
// truncated answer is reported as an error and not as a fast run.
constexpr int kBars = 250;
constexpr std::int64_t kFirst = 1704124800000;

std::vector<std::string> codes(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(600000 + i) + ".SH");
    return out;
}

Value batch_result(const std::vector<std::string>& list) {
    Value result = Value::array();
    for (std::size_t c = 0; c < list.size(); ++c) {
        Value times = Value::array(), a = Value::array(), b = Value::array(), d = Value::array();
        for (int i = 0; i < kBars; ++i) {
            times.push_back(kFirst + std::int64_t{i} * 86400000);
            // Values shift with bar and code: for c = 2 and i = 3, a is 1005, b is 12.03 and d is
            // 1.5. The 64-bit integer arithmetic keeps a an integer output beside the two doubles.
            a.push_back(std::int64_t{1000} + i + static_cast<std::int64_t>(c));
            b.push_back(10.0 + i * 0.01 + static_cast<double>(c));
            d.push_back(0.5 * i);
        }
        // The array d travels under the output name "c", which gives the f.a, f.b and f.c that
        // BM_GetTabularFormula asks for.
        result.push_back(
            Value{{"stock", list[c]},
                  {"formula", "f"},
                  {"result", {{"timelist", times}, {"outputs", {{"a", a}, {"b", b}, {"c", d}}}}}});
    }
    return result;
}

// One kit folder and one in-process service; the shared client connects to it.
struct Service {
    // Declaration order is initialisation order: reply is encoded from list, and the fixture's
    // setup callback reads reply through this, so fixture has to stay last. It is then also
    // destroyed first, while reply still exists.
    std::vector<std::string> list;
    std::vector<std::uint8_t> reply;
    norvane::testkit::ServiceFixture fixture;

    explicit Service(int n)
        : list(codes(n)),
          reply(brovik::zoutil::encode_document(Value{{"result", batch_result(list)}})),
          fixture(Value::object(), [this](datacenter::SimDataService& svc) {
              svc.set_record_limit(0);
              svc.script_reply("commonControl", "callformulabatch", Value::binary(reply));
          }) {}
};

void BM_CallFormulaBatch(benchmark::State& state) {
    Service s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Value r = brovik::plexotools::call_formula_batch({"f"}, s.list, "1d");
        if (r.size() != s.list.size()) state.SkipWithError("short result");
        benchmark::DoNotOptimize(r);
    }
}

void BM_Floor_Codec(benchmark::State& state) {
    Service s(static_cast<int>(state.range(0)));
    // Built outside the loop, so the timing covers encoding the request but not assembling its
    // items.
    const Value request{{"params", brovik::plexotools::formula_batch_items({"f"}, s.list, "1d")}};
    for (auto _ : state) {
        auto doc = brovik::zoutil::encode_document(request);
        benchmark::DoNotOptimize(doc);
        Value r = brovik::zoutil::decode_document(s.reply);
        benchmark::DoNotOptimize(r);
    }
}

void BM_GetTabularFormula(benchmark::State& state) {
    Service s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto docs = zd::get_tabular_formula(s.list, {"f.a", "f.b", "f.c"}, "1d");
        // One document per code and bar, plus one more: 1,000 codes give 250,001.
        if (docs.size() != s.list.size() * kBars + 1) state.SkipWithError("short result");
        benchmark::DoNotOptimize(docs);
    }
}

void BM_Floor_Records(benchmark::State& state) {
    const auto list = codes(static_cast<int>(state.range(0)));
    const Value result = batch_result(list);
    std::vector<Value> records;
    for (const auto& item : result) {
        const Value& r = item["result"];
        // Turns the column arrays into one five-key record per bar, 250,000 for 1,000 codes,
        // before timing starts.
        for (int i = 0; i < kBars; ++i)
            records.push_back(Value{{"0", item["stock"]},
                                    {"1", r["timelist"][i]},
                                    {"2", r["outputs"]["a"][i]},
                                    {"3", r["outputs"]["b"][i]},
                                    {"4", r["outputs"]["c"][i]}});
    }
    for (auto _ : state) {
        std::vector<std::vector<std::uint8_t>> docs;
        docs.reserve(records.size());
        for (const auto& rec : records) docs.push_back(brovik::zoutil::encode_document(rec));
        benchmark::DoNotOptimize(docs);
    }
}

}  // namespace

// The argument is the number of codes. Keep it equal in all four registrations, or the ratios
// compare different workloads.
BENCHMARK(BM_CallFormulaBatch)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Codec)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetTabularFormula)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Records)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
