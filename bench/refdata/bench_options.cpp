// Historical option lists: the per-day selection over a year of option-contract snapshots (244
// trading days, 200,000 rows) against one plain pass over the same columns.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brovik/calendar/calendar.hpp"

namespace {

using norvane::columnar::Column;
using norvane::columnar::DataType;
using norvane::columnar::Frame;

constexpr int kDays = 244;
constexpr int kRows = 200000;
constexpr std::int64_t kDayMs = 86400000;

struct Fixture {
    Frame table;
    std::vector<std::int64_t> days;
};

// One snapshot per trading day (weekdays from 2 January 2024, local midnight), each listing the
// contracts live that day; a few rows per day are listed later or lack a direction.
const Fixture& fixture() {
    static const Fixture fx = [] {
        Fixture f;
        const auto first =
            static_cast<std::int64_t>(brovik::zodata::datetime_to_timetag("20240102", "%Y%m%d"));
        for (std::int64_t t = first; static_cast<int>(f.days.size()) < kDays; t += kDayMs) {
            const auto text = *brovik::zodata::timetag_to_datetime(static_cast<double>(t), "%a");
            if (text != "Sat" && text != "Sun") f.days.push_back(t);
        }
        const int per_day = kRows / kDays;
        std::vector<std::int64_t> time, listed, expires;
        std::vector<std::string> undl_market, undl, code, market, dir;
        for (int d = 0; d < kDays; ++d) {
            const std::int64_t day = std::stoll(*brovik::zodata::timetag_to_datetime(
                static_cast<double>(f.days[static_cast<std::size_t>(d)]), "%Y%m%d"));
            for (int i = 0; i < per_day + (d < kRows % kDays ? 1 : 0); ++i) {
                time.push_back(f.days[static_cast<std::size_t>(d)]);
                undl_market.push_back("SH");
                undl.push_back(i % 2 ? "510050" : "510300");
                code.push_back(std::to_string(10006000 + i));
                market.push_back("SHO");
                listed.push_back(i % 50 == 0 ? day + 1 : day - 30);
                expires.push_back(day + 60);
                dir.push_back(i % 97 == 0 ? "" : (i % 2 ? "认购" : "认沽"));
            }
        }
        f.table.set_column("time", Column::of(DataType::Int64, time));
        f.table.set_column("标的市场", Column::texts(undl_market));
        f.table.set_column("标的编码", Column::texts(undl));
        f.table.set_column("期权编码", Column::texts(code));
        f.table.set_column("期权市场", Column::texts(market));
        f.table.set_column("上市日", Column::of(DataType::Int64, listed));
        f.table.set_column("到期日", Column::of(DataType::Int64, expires));
        f.table.set_column("方向", Column::texts(dir));
        return f;
    }();
    return fx;
}

void BM_HisOptionBatch(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto out = brovik::zodata::_select_option_days(f.table, f.days);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.table.num_rows()));
}
BENCHMARK(BM_HisOptionBatch)->Unit(benchmark::kMillisecond);

// The floor: one pass over every cell of the same table (numbers summed, texts measured), which is
// what any per-day split of it must at least touch.
void BM_TableScan(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const auto& e : f.table.entries()) {
            const Column& c = e.column;
            if (c.type() == DataType::Int64) {
                for (const std::int64_t v : c.values<std::int64_t>()) sum += v;
            } else {
                for (std::size_t r = 0; r < c.size(); ++r)
                    sum += static_cast<std::int64_t>(c.bytes_at(r).size());
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.table.num_rows()));
}
BENCHMARK(BM_TableScan)->Unit(benchmark::kMillisecond);

// Only the four columns the selection tests, without building any table: the search and filter alone.
void BM_TableScanKeys(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        const auto time = f.table.column("time").values<std::int64_t>();
        const auto listed = f.table.column("上市日").values<std::int64_t>();
        const auto expires = f.table.column("到期日").values<std::int64_t>();
        const Column& dir = f.table.column("方向");
        std::int64_t live = 0, last = -1;
        for (std::size_t r = 0; r < f.table.num_rows(); ++r) {
            last = time[r] > last ? time[r] : last;
            live += listed[r] <= expires[r] && !dir.bytes_at(r).empty();
        }
        benchmark::DoNotOptimize(live);
        benchmark::DoNotOptimize(last);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.table.num_rows()));
}
BENCHMARK(BM_TableScanKeys)->Unit(benchmark::kMillisecond);

}  // namespace
