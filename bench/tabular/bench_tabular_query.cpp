// BM_TabularQuery: one code of 50 and a time range (half the file) through get_tabular_fe_data, over a
// 2-million-row LZ4 feather table file made at start; BM_FeatherRead_Lz4: the bare read of the same file
// (goal: TabularQuery <= 1.5x).
#include <benchmark/benchmark.h>

#include <memory>

#include "brovik/metatable/get_arrow.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "columnar/ipc.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_tabular.hpp"
#include "testing/service_fixture.hpp"
#include "testing/terminal_folders.hpp"

namespace {
using norvane::Value;
using norvane::columnar::Column;
using norvane::columnar::DataType;
namespace zd = brovik::zodata;
namespace mt = brovik::metatable;

// 2,000,000 rows over 50 codes make 40,000 time steps, each with one row per code.
constexpr std::size_t kRows = 2000000;
constexpr std::size_t kCodes = 50;
constexpr std::int64_t kStart = 1704124800000;  // 2024-01-02 00:00 at UTC+8
constexpr std::int64_t kStep = 60000;           // one row per code and minute-ish

// The table name is the one Setup writes the file under and the query asks for. The price, amount
// and qty fields carry the names of the file's columns, while time and code are stored there as
// _time and _stock.
Value descriptions() {
    return Value::parse(R"([{"I": 9001, "modelName": "bench_table", "tableNameCn": "测试表",
        "fields": {"G": {"modelName": "time", "type": "long"}, "S": {"modelName": "code", "type": "string"},
                   "0": {"modelName": "price", "type": "double"}, "1": {"modelName": "amount", "type": "double"},
                   "2": {"modelName": "qty", "type": "long"}}}])");
}

std::string code_of(std::size_t i) { return std::to_string(110000 + i) + ".SH"; }

// The file, the service that describes its table and the shared client; made once for the run.
struct Setup {
    // In a POSIX TZ string the sign is reversed, so CST-8 means eight hours ahead of UTC, the zone
    // in which kStart is midnight. tzset makes the C library pick the change up. The service is
    // declared before file because the constructor writes into the service's data folder.
    norvane::testkit::ServiceFixture service{Value{{"tables", descriptions()}},
                                             [](datacenter::SimDataService&) {
                                                 ::setenv("TZ", "CST-8", 1);
                                                 ::tzset();
                                             }};
    std::string file;

    Setup() {
        std::vector<std::int64_t> time(kRows), qty(kRows);
        std::vector<double> price(kRows), amount(kRows);
        std::vector<std::string> stock(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            // Integer division gives 50 consecutive rows the same time: rows 0 to 49 get kStart
            // and row 50 gets kStart + 60000. The file is therefore sorted by time, with the codes
            // interleaved inside each step.
            time[i] = kStart + static_cast<std::int64_t>(i / kCodes) * kStep;
            stock[i] = code_of(i % kCodes);
            // 997 shares no factor with 50, so the prices of a single code still run through all
            // the values from 100.00 to 109.96.
            price[i] = 100.0 + static_cast<double>(i % 997) * 0.01;
            amount[i] = static_cast<double>(i) * 1.5;
            qty[i] = static_cast<std::int64_t>(i % 1000);
        }
        norvane::columnar::Frame f;
        f.set_column("_time", Column::of<std::int64_t>(DataType::Int64, std::move(time)));
        f.set_column("_stock", Column::texts(stock));
        f.set_column("price", Column::of<double>(DataType::Float64, std::move(price)));
        f.set_column("amount", Column::of<double>(DataType::Float64, std::move(amount)));
        f.set_column("qty", Column::of<std::int64_t>(DataType::Int64, std::move(qty)));
        norvane::columnar::WriteOptions o;
        o.compression = norvane::columnar::Compression::Lz4Frame;
        // Makes 20 batches, each holding 2,000 time steps of all 50 codes, so a time range can
        // rule out whole batches but a code cannot.
        o.batch_rows = 100000;
        file = datacenter::sim::write_tabular_feather(service.data.path().string(), "bench_table", f, o);
        // Comes after the write, when the table's file is in place, and inside the setup, so its
        // cost stays out of the timed loops.
        mt::loaded_maps(true);
    }
};

// The first benchmark to call this pays for building the file, before its loop starts; the other
// reuses it.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_FeatherRead_Lz4(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto f = norvane::columnar::read_file(s.file);
        if (f.num_rows() != kRows) state.SkipWithError("short read");
        benchmark::DoNotOptimize(f);
    }
    // Both benchmarks count the file's 2,000,000 rows per iteration, not the rows returned, so
    // their item rates compare directly.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FeatherRead_Lz4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TabularQuery(benchmark::State& state) {
    setup();
    // The middle half of the file's time span, for one code.
    const std::size_t minutes = kRows / kCodes;
    // With 40,000 steps the range runs from step 10,000 to step 30,000, which is 2024-01-08 22:40
    // to 2024-01-22 20:00 at UTC+8.
    const std::int64_t from = kStart + static_cast<std::int64_t>(minutes / 4) * kStep;
    const std::int64_t to = kStart + static_cast<std::int64_t>(3 * minutes / 4) * kStep;
    auto text = [](std::int64_t ms) { return zd::timetag_to_datetime(static_cast<double>(ms)).value(); };
    const std::string start = text(from), end = text(to);
    std::size_t rows = 0;
    for (auto _ : state) {
        auto f = mt::get_tabular_fe_data({code_of(17)}, {"bench_table"}, "", start, end);
        rows = f.num_rows();
        // Half of 40,000 steps is 20,000 rows for one code; a range that includes both ends gives
        // 20,001, so either way of treating the end passes.
        if (rows < minutes / 2) state.SkipWithError("short result");
        benchmark::DoNotOptimize(f);
    }
    // Holds the count of the last iteration, as rows is overwritten on each pass.
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_TabularQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
