// 100 codes x 10,000 one-minute bars x 7 fields from the in-process simulated service (which makes the
// data on each call): BM_PyGetMarketDataEx reads them through the Python module into DataFrames,
// BM_GetMarketDataEx the same read into tables in C++ (goal: ratio <= 1.3); BM_PyGetMarketDataOri and
// BM_GetMarketDataOri the "v2" arrays (goal: ratio <= 1.1). BM_PyGetMarketDataGrowth reads one code's
// 20,000 and 40,000 1m bars of one or two fields through zodata.get_market_data (per-field frames) and the
// same 40,000 through get_market_data_ex, in turn (goals: 40k / 20k <= 2.2, 40k / ex <= 3).
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/plexotools/internal/py.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/service_fixture.hpp"
#include "testing/terminal_folders.hpp"

namespace {
using norvane::Value;
namespace zd = brovik::zodata;
namespace pt = brovik::plexotools;
namespace py = pybind11;

constexpr int kCodes = 100;
constexpr int kBars = 10000;
constexpr int kLongBars = 40000;  // the service's series; the wide reads take their last kBars
const std::vector<std::string> kFields = {"open", "high", "low", "close", "volume", "amount", "settle"};

std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (int i = 0; i < kCodes; ++i) out.push_back(std::to_string(600000 + i) + ".SH");
    return out;
}

struct Service : norvane::testkit::ServiceFixture {
    Service()
        : ServiceFixture(Value{{"generator", {{"seed", 3}, {"base_price", 10.0}, {"count", kLongBars}}}},
                         [](datacenter::SimDataService&) { pt::ensure_interpreter(); }) {}
};

Service& service() {
    static Service* s = new Service();  // one for the run; the interpreter is never finalised
    // Its folders still go when the run ends (the service itself is left to the process's end).
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            for (const auto* dir : {&s->kit.path(), &s->profile.path(), &s->data.path()})
                std::filesystem::remove_all(*dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return *s;
}

// Compiles `source` once; each run executes it in the same namespace.
struct Script {
    py::object code;  // both built with the interpreter's lock held
    py::object ns;
    explicit Script(const std::string& source) {
        pt::Gil gil;
        ns = pt::script_namespace();
        py::exec(
            "import zodata\ncodes = [str(600000 + i) + '.SH' for i in range(100)]\n"
            "fields = ['open', 'high', 'low', 'close', 'volume', 'amount', 'settle']\n",
            ns.cast<py::dict>());
        code = py::module_::import("builtins").attr("compile")(source, "<bench>", "exec");
    }
    ~Script() {
        pt::Gil gil;
        code = py::object();
        ns = py::object();
    }
    void run() {
        pt::Gil gil;
        py::module_::import("builtins").attr("exec")(code, ns);
    }
};

void BM_GetMarketDataEx(benchmark::State& state) {
    auto& s = service();
    const auto list = codes();
    for (auto _ : state) {
        zd::FrameMap out = zd::get_market_data_ex(kFields, list, "1m", "", "", kBars);
        if (out.size() != kCodes || out[0].second.num_rows() != kBars) state.SkipWithError("short result");
        benchmark::DoNotOptimize(out);
        s.svc->clear_calls();
    }
}

void BM_PyGetMarketDataEx(benchmark::State& state) {
    auto& s = service();
    Script script(
        "out = zodata.get_market_data_ex(fields, codes, '1m', count=10000)\n"
        "ok = len(out) == 100 and len(out['600000.SH']) == 10000\n"
        "del out\n");
    for (auto _ : state) {
        script.run();
        s.svc->clear_calls();
    }
    pt::Gil gil;
    if (!script.ns.cast<py::dict>()["ok"].cast<bool>()) state.SkipWithError("short result");
}

void BM_GetMarketDataOri(benchmark::State& state) {
    auto& s = service();
    const auto list = codes();
    for (auto _ : state) {
        zd::V2Result out = zd::get_market_data_ori(kFields, list, "1m", "", "", kBars);
        if (out.arrays.size() != kFields.size()) state.SkipWithError("short result");
        benchmark::DoNotOptimize(out);
        s.svc->clear_calls();
    }
}

void BM_PyGetMarketDataOri(benchmark::State& state) {
    auto& s = service();
    Script script(
        "index, data = zodata.get_market_data_ori(fields, codes, '1m', count=10000)\n"
        "ok = data['close'].shape == (100, 10000)\n"
        "del index, data\n");
    for (auto _ : state) {
        script.run();
        s.svc->clear_calls();
    }
    pt::Gil gil;
    if (!script.ns.cast<py::dict>()["ok"].cast<bool>()) state.SkipWithError("short result");
}

// Seconds of one run of `script`.
double timed(Script& script) {
    const auto t0 = std::chrono::steady_clock::now();
    script.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PyGetMarketDataGrowth(benchmark::State& state) {
    auto& s = service();
    const std::string fields = state.range(0) == 1 ? "['close']" : "['close', 'open']";
    auto read = [&](const char* fn, int bars) {
        return std::make_unique<Script>(std::string("out = zodata.") + fn + "(" + fields +
                                        ", ['600000.SH'], '1m', count=" + std::to_string(bars) +
                                        ")\nok = len(out) > 0\ndel out\n");
    };
    auto half = read("get_market_data", kLongBars / 2), whole = read("get_market_data", kLongBars),
         ex = read("get_market_data_ex", kLongBars);
    double t_half = 0, t_whole = 0, t_ex = 0;
    for (auto _ : state) {
        t_half += timed(*half);
        t_whole += timed(*whole);
        t_ex += timed(*ex);
        s.svc->clear_calls();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_20k"] = t_half / n * 1e3;
    state.counters["ms_40k"] = t_whole / n * 1e3;
    state.counters["ms_ex_40k"] = t_ex / n * 1e3;
    state.counters["ratio_40k_20k"] = t_half > 0 ? t_whole / t_half : 0.0;
    state.counters["ratio_40k_ex"] = t_ex > 0 ? t_whole / t_ex : 0.0;
}

BENCHMARK(BM_GetMarketDataEx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PyGetMarketDataEx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMarketDataOri)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PyGetMarketDataOri)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PyGetMarketDataGrowth)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
