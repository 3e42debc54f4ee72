// Throughput of the chat-robot road: relay frame to stored rows, against the bare cost of the same inserts,
// and the parse alone with a store that keeps nothing. Run from a release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "signal_mill/database.hpp"
#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"

namespace sm = norvane::signal_mill;
using norvane::Value;

namespace {

// Two plan headers, five stock lines: a typical morning message.
const std::string kFrame = Value::parse(R"({
  "msgtype": "markdown",
  "markdown": {
    "title": "早盘信号",
    "text": "### 建仓信号\n【Plan-A1: 首板打板】\n**600000**浦发银行>建仓信号 竞价高开\n**000001**平安银行>量比放大\n**300750**宁德时代>观察回踩\n【Plan-B-2: 二板接力】\n**601318**中国平安>封单稳定\n**002594**比亚迪>竞价弱转强"
  },
  "timestamp": "2025-03-07T09:31:05.250Z",
  "mode": "relay"
})")
                               .dump();

// Owns a uniquely named folder under the system's temporary directory and deletes it with its
// contents on destruction. Declare it before whatever opens files inside, so that those are closed
// first.
class BenchDir {
  public:
    BenchDir() {
        std::string t = (std::filesystem::temp_directory_path() / "bench_signal_XXXXXX").string();
        // mkdtemp overwrites the six X's in place, which is why it gets the string's own writable
        // buffer. The final name is copied to path after that; on failure the program aborts, as
        // no benchmark could run.
        if (!::mkdtemp(t.data())) std::abort();
        path = t;
    }
    ~BenchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Hands out ids and keeps nothing, so only the factory's own work is measured.
class NullStore : public sm::RecordStore {
  public:
    // The add methods share one counter, so ids are distinct across record kinds, and the factory
    // receives a nonzero integer id for each row it hands over.
    Value add_selection_result(const Value&, const Value&, const Value&, const Value&, const Value&,
                               const Value&) override {
        return ++_id;
    }
    Value add_dingtalk_message(const Value&, const Value&, const Value&, const Value&,
                               const Value&) override {
        return ++_id;
    }
    Value add_dingtalk_message_stock(const Value&, const Value&, const Value&, const Value&, const Value&,
                                     const Value&, const Value&) override {
        return ++_id;
    }
    Value add_dingtalk_message_plan_reminder(const Value&, const Value&, const Value&, const Value&,
                                             const Value&, const Value&) override {
        return ++_id;
    }
    Value add_tree_plan_category(const Value&, const Value&, const Value&, const Value&,
                                 const Value&) override {
        return ++_id;
    }
    Value add_tree_plan_stock(const Value&, const Value&, const Value&, const Value&, const Value&) override {
        return ++_id;
    }
    // The getters answer as an empty store would, with an empty array.
    Value get_dingtalk_messages(const Value&, const Value&) override { return Value::array(); }
    Value get_dingtalk_message_stocks(const Value&) override { return Value::array(); }
    Value get_dingtalk_message_plan_reminders() override { return Value::array(); }
    Value get_stocks_by_signal_type(const Value&, const Value&) override { return Value::array(); }
    Value get_tree_plan_categories(const Value&, const Value&) override { return Value::array(); }
    Value get_tree_plan_stocks(const Value&) override { return Value::array(); }
    Value get_tree_structure(const Value&) override { return Value::array(); }
    Value get_selection_plans() override { return Value::array(); }
    Value get_selection_plan_stocks(const Value&) override { return Value::array(); }

  private:
    // Incremented before use, so the first id is 1. It is a plain integer without a lock, so one
    // store must stay on one thread.
    std::int64_t _id = 0;
};

// Reads the labels of the status file one by one until VmRSS and returns its number, which Linux
// gives in kB. The result is 0 if the file can't be opened or has no such label.
long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        // Drops the rest of the line, up to 4096 characters, so that the next read starts at a
        // label and not at a value.
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// One store serves all iterations of a run, so its tables grow as the loop goes on, just as they
// do in BM_DirectInserts.
void BM_ProcessMessage_Store(benchmark::State& state) {
    BenchDir dir;
    sm::SignalMill mill(dir.path);
    if (!mill.db_manager()) state.SkipWithError("store did not open");
    for (auto _ : state) benchmark::DoNotOptimize(mill.process_message(kFrame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessMessage_Store);

// The rows one message stores (one message, five stocks), straight through prepared statements.
void BM_DirectInserts(benchmark::State& state) {
    BenchDir dir;
    sm::sqlite::Connection db((dir.path / "data.db").string());
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA busy_timeout=5000");
    db.exec(sm::DatabaseManager::schema_sql());
    const std::string msg_sql =
        "INSERT INTO dingtalk_messages (msgtype, title, text, timestamp, mode) VALUES (?, ?, ?, ?, ?)";
    const std::string stock_sql =
        "INSERT INTO dingtalk_message_stocks (message_id, stock_code, stock_name, date, time, strategy, "
        "strategy_code) VALUES (?, ?, ?, ?, ?, ?, ?)";
    const Value message = Value::parse(kFrame);
    // A reference into message, which must therefore outlive the loop below.
    const Value& md = message["markdown"];
    // Written out by hand from the text of kFrame: the plan name goes to strategy and the words
    // after ">" to strategy_code. If kFrame's plans or stocks change, this table must follow, or
    // the two benchmarks store different rows.
    const struct {
        const char *code, *name, *strategy, *strategy_code;
    } stocks[] = {{"600000", "浦发银行", "Plan-A1", "建仓信号 竞价高开"},
                  {"000001", "平安银行", "Plan-A1", "量比放大"},
                  {"300750", "宁德时代", "Plan-A1", "观察回踩"},
                  {"601318", "中国平安", "Plan-B-2", "封单稳定"},
                  {"002594", "比亚迪", "Plan-B-2", "竞价弱转强"}};
    for (auto _ : state) {
        // The new row's id becomes message_id in the five stock rows, so the message has to be
        // inserted first.
        std::int64_t id = db.insert(
            msg_sql, {message["msgtype"], md["title"], md["text"], message["timestamp"], message["mode"]});
        for (const auto& s : stocks)
            db.insert(stock_sql, {id, s.code, s.name, "2025-03-07", "09:31:05", s.strategy, s.strategy_code});
    }
    // Counts one item per message, not the six rows it writes, so the rate can be set beside that
    // of BM_ProcessMessage_Store.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectInserts);

void BM_ProcessMessage_Parse(benchmark::State& state) {
    // The store is passed in, so records go to NullStore and the measured time holds no database
    // work.
    sm::SignalMill mill("/unused", std::make_shared<NullStore>());
    for (auto _ : state) benchmark::DoNotOptimize(mill.process_message(kFrame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessMessage_Parse);

// One million parse-only messages; rss_growth_kb is the resident size gained after a warm-up.
void BM_ProcessMessage_ParseMemory(benchmark::State& state) {
    sm::SignalMill mill("/unused", std::make_shared<NullStore>());
    // The warm-up lets buffers and caches that are allocated on first use reach their size before
    // the starting value is read; otherwise they would look like growth.
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(mill.process_message(kFrame));
    const long before = rss_kb();
    for (auto _ : state) {
        for (int i = 0; i < 1000000; ++i) benchmark::DoNotOptimize(mill.process_message(kFrame));
    }
    // Both readings are signed, so the counter can go below zero if the process gave memory back
    // meanwhile.
    state.counters["rss_growth_kb"] = static_cast<double>(rss_kb() - before);
    state.SetItemsProcessed(state.iterations() * 1000000);
}
// Fixed at one iteration because the loop inside already runs a million messages.
BENCHMARK(BM_ProcessMessage_ParseMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
