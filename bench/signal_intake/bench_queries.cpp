// Selection-file import against the bare inserts of the same rows, and the newest-messages query over a
// large store. Run from a release build; the suite's main is in bench_signal_intake.cpp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "signal_mill/database.hpp"
#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"
#include "testing/files.hpp"

namespace sm = norvane::signal_mill;
using norvane::Value;

namespace {

// Both import benchmarks take their row count from these two: 10 * 1000 = 10,000 rows per
// iteration. The import check and the items-processed totals use the same product.
constexpr int kPlans = 10;
constexpr int kStocksPerPlan = 1000;
constexpr int kStoredMessages = 100000;

using norvane::testkit::TempDir;

// Odd numbers get .SH and even ones .SZ: 0 gives 600000.SZ and 1 gives 600001.SH. With i below
// 10,000 the digits stay between 600000 and 609999, so the code is six digits long and distinct
// for each i.
std::string code_of(int i) {
    std::string digits = std::to_string(600000 + i);
    return digits + (i % 2 ? ".SH" : ".SZ");
}

// Ten plans of a thousand fully described stocks: 10,000 rows.
Value selection_document() {
    Value doc = Value::object();
    for (int p = 0; p < kPlans; ++p) {
        Value plan = Value::array();
        for (int s = 0; s < kStocksPerPlan; ++s) {
            // Numbers the stocks across plans so that no code repeats: plan 3, stock 7 is 3007,
            // which becomes 603007.SH.
            int i = p * kStocksPerPlan + s;
            plan.push_back({{"ts_code", code_of(i)},
                            {"name", "示例股票"},
                            {"date", "2025-03-07"},
                            {"time", "09:30:00"},
                            {"strategy", "策略" + std::to_string(p)},
                            {"strategy_code", "S" + std::to_string(p)}});
        }
        doc["计划" + std::to_string(p)] = std::move(plan);
    }
    return doc;
}

void open_like_the_store(sm::sqlite::Connection& db) {
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA busy_timeout=5000");
    db.exec(sm::DatabaseManager::schema_sql());
}

void BM_SelectionFile(benchmark::State& state) {
    TempDir dir;
    const auto file = dir.path() / "selection.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the import opens the file.
    std::ofstream(file) << selection_document().dump();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new folder per iteration lets each import start with an empty store, so rows from
        // earlier rounds don't slow later ones.
        const auto folder = dir.path() / ("store" + std::to_string(round++));
        auto mill = std::make_unique<sm::SignalMill>(folder);
        if (!mill->db_manager()) state.SkipWithError("store did not open");
        state.ResumeTiming();

        Value result = mill->process_selection_results(file);
        // A result without total_stocks reads as 0 and so counts as a failed import, just like one
        // with fewer than 10,000 rows.
        if (result.value("total_stocks", 0) != kPlans * kStocksPerPlan) state.SkipWithError("import failed");

        state.PauseTiming();
        // The mill goes first so that its store is let go before the folder is deleted; both steps
        // stay off the clock.
        mill.reset();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPlans * kStocksPerPlan);
}
BENCHMARK(BM_SelectionFile)->Unit(benchmark::kMillisecond);

// The same 10,000 rows straight through one prepared statement with the store's pragmas.
void BM_SelectionFile_DirectInserts(benchmark::State& state) {
    TempDir dir;
    struct Row {
        Value code, name, date, time, strategy, strategy_code;
    };
    std::vector<Row> rows;
    for (int p = 0; p < kPlans; ++p)
        for (int s = 0; s < kStocksPerPlan; ++s) {
            std::string code = code_of(p * kStocksPerPlan + s);
            // The first six characters drop the market suffix, so "600001.SH" is stored as
            // "600001". The fields are made into Values here, ahead of the timed loop.
            rows.push_back({code.substr(0, 6), "示例股票", "2025-03-07", "09:30:00",
                            "策略" + std::to_string(p), "S" + std::to_string(p)});
        }
    const std::string sql =
        "INSERT INTO selection_results (stock_code, stock_name, date, time, strategy, strategy_code) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = dir.path() / ("direct" + std::to_string(round++) + ".db");
        auto db = std::make_unique<sm::sqlite::Connection>(path.string());
        open_like_the_store(*db);
        state.ResumeTiming();

        // No BEGIN is issued around this loop, unlike the fill in MessageStore, which is a single
        // transaction.
        for (const Row& r : rows)
            db->insert(sql, {r.code, r.name, r.date, r.time, r.strategy, r.strategy_code});

        state.PauseTiming();
        db.reset();
        std::filesystem::remove(path);
        // SQLite keeps these two companion files beside a database in WAL mode and usually deletes
        // them on the last close; remove() just returns false when a file is already gone.
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPlans * kStocksPerPlan);
}
BENCHMARK(BM_SelectionFile_DirectInserts)->Unit(benchmark::kMillisecond);

// A store of 100,000 chat-robot messages of realistic size, three modes in turn.
class MessageStore {
  public:
    // Fills data.db through a plain connection, then opens a SignalMill on the same folder to
    // query it.
    MessageStore() {
        sm::sqlite::Connection db((dir.path() / "data.db").string());
        open_like_the_store(db);
        const std::string text =
            "### 建仓信号\n【Plan-A1: 首板打板】\n**600000**浦发银行>建仓信号 "
            "竞价高开\n**000001**平安银行>量比放大\n"
            "**300750**宁德时代>观察回踩\n【Plan-B-2: "
            "二板接力】\n**601318**中国平安>封单稳定\n**002594**比亚迪>竞价弱转强";
        const char* modes[] = {"relay", "auction", "halfboard"};
        // One transaction for the whole fill; otherwise SQLite would commit 100,000 times and
        // set-up would take far longer. It is committed before the mill opens, so the mill's
        // connection can see the rows.
        db.exec("BEGIN");
        for (int i = 0; i < kStoredMessages; ++i)
            db.insert(
                "INSERT INTO dingtalk_messages (msgtype, title, text, timestamp, mode) VALUES (?, ?, ?, ?, "
                "?)",
                {"markdown", "早盘信号 " + std::to_string(i), text, "2025-03-07T09:31:05.250Z",
                 modes[i % 3]});
        db.exec("COMMIT");
        mill = std::make_unique<sm::SignalMill>(dir.path());
    }
    // Declared before mill, so it is destroyed after it: the store closes before its folder goes
    // away. Keep this order.
    TempDir dir;
    std::unique_ptr<sm::SignalMill> mill;
};

void BM_QueryMessages(benchmark::State& state) {
    // The library calls this function several times, and a static local is filled on the first
    // call alone, ahead of the timed loop.
    static MessageStore store;  // built once for every repetition
    for (auto _ : state) {
        Value rows = store.mill->get_dingtalk_messages(100);
        if (rows.size() != 100) state.SkipWithError("short result");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryMessages)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_QueryMessages_Mode(benchmark::State& state) {
    static MessageStore store;  // built once for every repetition
    for (auto _ : state) {
        // Rows with i % 3 == 1 have this mode, 33,333 in all. The newest hundred lie between i =
        // 99700 and i = 99997, so the filter has to pass over about two rows for each one it
        // returns.
        Value rows = store.mill->get_dingtalk_messages(100, "auction");
        if (rows.size() != 100) state.SkipWithError("short result");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryMessages_Mode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
