// Stock-selection results, relay road and file road, written to a real SQLite store.
#include <gtest/gtest.h>

#include <fstream>

#include "common/utf8.hpp"
#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::LogCapture;
using norvane::testkit::TempDir;

// Checks what reaches the selection_results table when stock picks arrive as a relay frame through
// process_message or as a file through process_selection_results. SetUp builds a mill on a
// temporary directory, pins its clock and opens a second connection to the same database, so rows
// are read back without going through the mill. A typical test feeds in a payload, then compares
// the returned record, the stored rows and often the captured log lines. The two roads treat code
// suffixes, absent fields and incomplete records differently, so an expectation from one cannot be
// carried over to the other.
class Selection : public ::testing::Test {
  protected:
    // Declared first so that it is destroyed last: members go in reverse order, so the connection
    // and the mill are gone before the directory that holds their database.
    TempDir dir;
    std::unique_ptr<SignalMill> mill;
    std::unique_ptr<sqlite::Connection> db;

    void SetUp() override {
        mill = std::make_unique<SignalMill>(dir.path());
        // The constructor swallows a database failure and leaves the manager null, so this stops
        // the test here instead of letting it fail later with a misleading message.
        ASSERT_NE(mill->db_manager(), nullptr);
        mill->set_clock(testkit::fixed_clock());
        // Must come after the mill is built and use the same file name as its constructor;
        // otherwise this connection would look at a different database.
        db = std::make_unique<sqlite::Connection>((dir.path() / "data.db").string());
    }

    // Ordering by id makes the result comparable as a list, row by row. An empty table gives an
    // empty array, not null.
    Value stored() {
        return db->query(
            "SELECT stock_code, stock_name, date, time, strategy, strategy_code FROM selection_results ORDER "
            "BY id");
    }
    static Value row(const Value& code, const Value& name, const Value& date, const Value& time,
                     const Value& strategy, const Value& strategy_code) {
        return {{"stock_code", code}, {"stock_name", name},   {"date", date},
                {"time", time},       {"strategy", strategy}, {"strategy_code", strategy_code}};
    }
    // A null payload leaves the "data" key out altogether. The frame's own timestamp is one second
    // later than the 09:31:05 used in the payloads, so a handler that took its time from the frame
    // would show up in the stored rows.
    Value relay(const Value& payload) {
        Value frame = {{"type", "stock_selection_result"}, {"timestamp", "2025-03-04T09:31:06"}};
        if (!payload.is_null()) frame["data"] = payload;
        return mill->process_message(MessageData(frame.dump()));
    }
    // Binary mode keeps bytes such as 0xFF or a byte-order mark exactly as given. The stream is a
    // temporary, so it is flushed and closed before the path is returned.
    std::filesystem::path write_file(const std::string& content, const std::string& name = "sel.json") {
        auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Compared as dumped text, so an extra key or a different key order in the returned record
    // also fails the test.
    static std::string success_dump() {
        return Value({{"status", "success"}, {"message", "选股结果处理完成"}}).dump();
    }
};

// ---- relay road ----

TEST_F(Selection, NothingToProcessIsStillSuccess) {
    struct Case {
        Value payload;
        std::string warning;
    };
    // The first three payloads are empty (absent, empty mapping, empty text), the next two have
    // the wrong type, and the last two are wrappers whose inner "data" is empty or null. Each
    // gives one warning and still reports success.
    std::vector<Case> cases{
        {Value(), "收到空的选股结果数据"},
        {Value::object(), "收到空的选股结果数据"},
        {Value(""), "收到空的选股结果数据"},
        {Value::array({1, 2}), "选股结果数据类型错误: list"},
        {Value("stocks"), "选股结果数据类型错误: str"},
        {Value{{"data", Value::object()}, {"timestamp", "2025-03-04T09:31:05"}}, "选股结果中的data字段为空"},
        {Value{{"data", nullptr}}, "选股结果中的data字段为空"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the exact comparison below sees one case's warnings
        // and not those of earlier ones.
        LogCapture logs(SignalMill::logger());
        EXPECT_EQ(relay(c.payload).dump(), success_dump()) << c.payload.dump();
        EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{c.warning}) << c.payload.dump();
    }
    EXPECT_EQ(stored(), Value::array());
}

TEST_F(Selection, StockListTakesDateAndTimeFromTheTimestamp) {
    Value payload = {{"data", {{"stocks", {{{"code", "600000.SH"}}}}, {"other", 1}}},
                     {"timestamp", "2025-03-04T09:31:05.120"}};
    LogCapture logs(SignalMill::logger());
    EXPECT_EQ(relay(payload).dump(), success_dump());
    EXPECT_EQ(stored(), Value::array({row("600000", "", "2025-03-04", "09:31:05", "", "")}));

    auto info = logs.texts(spdlog::level::info);
    // Looks for an exact line anywhere in the capture, so other info lines and their order do not
    // matter here.
    auto has = [&](const std::string& t) { return std::find(info.begin(), info.end(), t) != info.end(); };
    EXPECT_TRUE(has("处理选股结果消息"));
    EXPECT_TRUE(has("开始处理选股结果，数据类型: dict"));
    EXPECT_TRUE(has("标准格式：选股结果中的data字段: {'stocks': [{'code': '600000.SH'}], 'other': 1}"));
    EXPECT_TRUE(has("文件路径: , 时间戳: 2025-03-04T09:31:05.120"));
    EXPECT_TRUE(has("旧格式选股结果，股票数量: 1"));
    EXPECT_TRUE(has("处理股票: {'code': '600000.SH'}"));
    EXPECT_TRUE(has("添加选股结果: 代码=600000, 名称=, 日期=2025-03-04, 时间=09:31:05, 策略=, 策略代码="));
    EXPECT_TRUE(has("添加选股结果结果: 1"));
}

TEST_F(Selection, StockListTimestampForms) {
    struct Case {
        Value timestamp;  // null: the key is absent
        const char* date;
        const char* time;
    };
    // The date is what stands before the T, and the time is what follows it, cut at the first dot.
    // So "09:31:05.5Z" loses its Z along with the fraction, while "09:31:05Z" has no dot and keeps
    // it. Text without a T gives an empty date and time and does not fall back to the clock.
    std::vector<Case> cases{
        {"2025-03-04T09:31:05.5Z", "2025-03-04", "09:31:05"},
        {"2025-03-04T09:31:05Z", "2025-03-04", "09:31:05Z"},
        {"2025-03-04T09:31:05+08:00", "2025-03-04", "09:31:05+08:00"},
        {"2025-03-04T09:31:05", "2025-03-04", "09:31:05"},
        {"20250304", "", ""},
        {"", "", ""},
        {Value(), "2025-03-07", "09:31:05"},  // the current local time
    };
    for (const auto& c : cases) {
        db->exec("DELETE FROM selection_results");
        Value payload = {{"data", {{"stocks", {{{"code", "600000"}, {"name", "浦发银行"}}}}}}};
        // Leaving the key out is a different case from sending empty text: absence takes the
        // mill's clock, 2025-03-07, and not the frame's 2025-03-04.
        if (!c.timestamp.is_null()) payload["timestamp"] = c.timestamp;
        EXPECT_EQ(relay(payload).dump(), success_dump());
        EXPECT_EQ(stored(), Value::array({row("600000", "浦发银行", c.date, c.time, "", "")}))
            << c.timestamp.dump();
    }
}

TEST_F(Selection, TimestampWithTwoTsFailsAtTheFirstStock) {
    // A timestamp with no T yields empty fields, but a second T is an error for the whole message,
    // and neither stock is stored.
    Value payload = {{"data", {{"stocks", {{{"code", "600000"}}, {{"code", "000001"}}}}}},
                     {"timestamp", "2025-03-04T09:31T05"}};
    Value result = relay(payload);
    ASSERT_EQ(result.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // check that leaves the rest of the text open.
    EXPECT_EQ(result["error"].get<std::string>().rfind("处理消息失败: ", 0), 0u) << result.dump();
    EXPECT_EQ(stored(), Value::array());
}

TEST_F(Selection, BarePlanMapWalksEveryMemberAndStoresOnlyLists) {
    Value stock = {{"ts_code", "600000.SH"}, {"name", "浦发银行"}, {"date", "2025-03-04"},
                   {"time", "09:35:00"},     {"strategy", "首板"}, {"strategy_code", "S1"}};
    // There is no "data" wrapper, so the payload itself is read as the plan map. Its file_path and
    // timestamp entries count as plans too, which is why three plans are logged although P1 is the
    // one that holds stocks.
    Value payload = {{"file_path", "/data/sel.json"}, {"timestamp", "2025-03-04T09:31:05"}, {"P1", {stock}}};
    LogCapture logs(SignalMill::logger());
    EXPECT_EQ(relay(payload).dump(), success_dump());
    EXPECT_EQ(stored(), Value::array({row("600000", "浦发银行", "2025-03-04", "09:35:00", "首板", "S1")}));

    std::vector<std::string> plan_lines;
    // Keeps just the plan-related lines, in logged order, so the comparison also proves that plans
    // are walked in payload order.
    for (const auto& t : logs.texts(spdlog::level::info))
        if (t.rfind("处理计划: ", 0) == 0 || t.rfind("计划 ", 0) == 0 || t.rfind("新格式", 0) == 0)
            plan_lines.push_back(t);
    EXPECT_EQ(plan_lines, (std::vector<std::string>{
                              "新格式：data 直接包含股票数据: " + to_text(payload),
                              "新格式选股结果，计划数量: 3",
                              "处理计划: file_path",
                              "处理计划: timestamp",
                              "处理计划: P1",
                              "计划 P1 包含股票数量: 1",
                          }));
    EXPECT_TRUE(logs.contains("文件路径: /data/sel.json, 时间戳: 2025-03-04T09:31:05", spdlog::level::info));
}

TEST_F(Selection, PlanMapSkipsIncompleteRecords) {
    Value full = {{"ts_code", "000001.SZ"}, {"name", "平安银行"}, {"date", "2025-03-04"},
                  {"time", "09:35:00"},     {"strategy", "首板"}, {"strategy_code", "S1"}};
    // Four ways to be incomplete: an empty strategy code, a ts_code of ".SH" that becomes empty
    // once cut at its dot, an absent time, and a name of 0, which counts as empty although the key
    // is present.
    Value no_code = full, empty_after_cut = full, missing_time = full, zero_name = full;
    no_code["strategy_code"] = "";
    empty_after_cut["ts_code"] = ".SH";
    missing_time.erase("time");
    zero_name["name"] = 0;
    Value payload = {{"data", {{"P1", {no_code, full, empty_after_cut}}, {"P2", {missing_time, zero_name}}}}};

    LogCapture logs(SignalMill::logger());
    EXPECT_EQ(relay(payload).dump(), success_dump());
    EXPECT_EQ(stored(), Value::array({row("000001", "平安银行", "2025-03-04", "09:35:00", "首板", "S1")}));
    std::vector<std::string> want;
    // One warning per skipped record, in walking order. The complete record between them must be
    // stored and must not warn.
    for (const Value& v : {no_code, empty_after_cut, missing_time, zero_name})
        want.push_back("股票数据不完整，跳过: " + to_text(v));
    EXPECT_EQ(logs.texts(spdlog::level::warn), want);
}

TEST_F(Selection, RelayCutsTheCodeAtItsFirstDot) {
    // Everything from the first dot on is dropped whatever the suffix, so "000001.SZ.X" becomes
    // "000001" and "430047.BJ" becomes "430047". The file road would keep ".X" and ".BJ".
    Value payload = {
        {"data", {{"stocks", {{{"code", "000001.SZ.X"}}, {{"code", "430047.BJ"}}, {{"code", "600000"}}}}}},
        {"timestamp", "2025-03-04T09:31:05"}};
    relay(payload);
    Value codes = db->query("SELECT stock_code FROM selection_results ORDER BY id");
    EXPECT_EQ(
        codes,
        Value::array({{{"stock_code", "000001"}}, {{"stock_code", "430047"}}, {{"stock_code", "600000"}}}));
}

TEST_F(Selection, RelayFailuresStoreNoStockAndReachTheDispatcher) {
    struct Case {
        const char* what;
        Value payload;
        size_t kept;
    };
    const Value ok = {{"code", "600000"}};
    // Where a valid stock stands before the bad one, still no row may remain, so a message is
    // stored whole or not at all. A list or text inside "data" is an error here, while the same
    // value as the whole payload merely draws a warning.
    std::vector<Case> cases{
        {"stock record that is not a mapping", {{"data", {{"stocks", {ok, "600001"}}}}}, 0},
        {"numeric code", {{"data", {{"stocks", {ok, {{"code", 600001}}}}}}}, 0},
        {"null code", {{"data", {{"stocks", {ok, {{"code", nullptr}}}}}}}, 0},
        {"numeric timestamp", {{"data", {{"stocks", {ok}}}}, {"timestamp", 20250304}}, 0},
        {"data that is a list", {{"data", {1, 2}}}, 0},
        {"data that is a text", {{"data", "600000"}}, 0},
        {"data that is a number", {{"data", 7}}, 0},
        {"stocks that is not a list", {{"data", {{"stocks", 5}}}}, 0},
        {"plan-map record that is not a mapping", {{"data", {{"P1", {"x"}}}}}, 0},
        {"plan-map numeric ts_code", {{"data", {{"P1", {{{"ts_code", 600000}}}}}}}, 0},
    };
    for (const auto& c : cases) {
        db->exec("DELETE FROM selection_results");
        LogCapture logs(SignalMill::logger());
        Value result = relay(c.payload);
        ASSERT_EQ(result.size(), 1u) << c.what << ": " << result.dump();
        EXPECT_EQ(result["error"].get<std::string>().rfind("处理消息失败: ", 0), 0u) << c.what;
        // The dispatcher returns the same text that it logs at error level, so the returned record
        // can be used to find the log line.
        EXPECT_TRUE(logs.contains(result["error"].get<std::string>(), spdlog::level::err)) << c.what;
        EXPECT_EQ(stored().size(), c.kept) << c.what;
    }
}

TEST_F(Selection, RelayWithoutStoreFailsAtTheFirstWriteOnly) {
    // A null store makes the first write throw. This frame also uses the second type name that the
    // dispatcher accepts for selections.
    SignalMill bare("/nonexistent-selection", nullptr);
    Value frame = {{"type", "selection_results"}, {"data", {{"data", {{"stocks", {{{"code", "600000"}}}}}}}}};
    EXPECT_EQ(bare.process_message(MessageData(frame.dump())).dump(),
              Value({{"error", "处理消息失败: 数据库管理器未初始化"}}).dump());
    // With no stock to write, the store is not asked for, so the same mill now reports success.
    frame["data"]["data"]["stocks"] = Value::array();
    EXPECT_EQ(bare.process_message(MessageData(frame.dump())).dump(), success_dump());
}

// ---- file road ----

TEST_F(Selection, FileAppliesItsDefaultsOnlyToAbsentKeys) {
    // The first record has nothing but a code and takes the defaults: today's date, 09:30:00,
    // "unknown" for both strategy fields and an empty name. The second has an empty date and a
    // null time, and both are stored as they are because their keys are present.
    Value doc = {{"计划一",
                  {{{"ts_code", "600000.SH"}},
                   {{"ts_code", "000001.SZ"},
                    {"name", "平安银行"},
                    {"date", ""},
                    {"time", nullptr},
                    {"strategy", "首板"},
                    {"strategy_code", "S1"}}}},
                 {"空计划", Value::array()},
                 {"计划三", {{{"ts_code", "300750"}, {"name", "宁德时代"}, {"date", "2025-01-02"}}}}};
    LogCapture logs(SignalMill::logger());
    Value result = mill->process_selection_results(write_file(doc.dump()));
    // The empty plan adds to processed_plans but not to total_stocks, so both counts are 3 for
    // different reasons: three plans, and 1 + 2 stocks less none.
    EXPECT_EQ(result.dump(), Value({{"status", "success"},
                                    {"message", "选股结果处理完成"},
                                    {"processed_plans", 3},
                                    {"total_stocks", 3}})
                                 .dump());
    EXPECT_TRUE(logs.lines().empty()) << "the import writes no log line on success";
    EXPECT_EQ(stored(), Value::array({
                            row("600000", "", "2025-03-07", "09:30:00", "unknown", "unknown"),
                            row("000001", "平安银行", "", nullptr, "首板", "S1"),
                            row("300750", "宁德时代", "2025-01-02", "09:30:00", "unknown", "unknown"),
                        }));
}

TEST_F(Selection, FileRemovesOnlyShenzhenAndShanghaiSuffixes) {
    // Both suffixes are removed wherever they occur, and case matters. In "600000.S.SZZ" the inner
    // ".SZ" goes and the remaining ".S" and "Z" join into a new ".SZ", which stays.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"600000.SH", "600000"},       {"000001.SZ", "000001"},
        {"430047.BJ", "430047.BJ"},    {"000001.SZ.X", "000001.X"},
        {"600000.SH.SZ", "600000"},    {".SH600000.SH", "600000"},
        {"600000.S.SZZ", "600000.SZ"},  // one pass per suffix, as a plain replace does
        {"600000.sh", "600000.sh"},    {"", ""},
    };
    Value plan = Value::array();
    for (const auto& [in, out] : cases) plan.push_back({{"ts_code", in}});
    // The empty code is counted and stored as well; the file road has no completeness check like
    // the relay road's plan map.
    EXPECT_EQ(mill->process_selection_results(write_file(Value{{"p", plan}}.dump()))["total_stocks"],
              cases.size());
    Value codes = db->query("SELECT stock_code FROM selection_results ORDER BY id");
    ASSERT_EQ(codes.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(codes[i]["stock_code"], cases[i].second) << cases[i].first;
}

TEST_F(Selection, BadFilesGiveTheErrorRecordAndStoreNoStock) {
    struct Case {
        const char* what;
        std::string content;  // written as the file; "<missing>" writes nothing
        size_t kept;
    };
    // Put before the faulty plan, so that two valid stocks have already been walked when the
    // failure comes. A kept count of 0 shows that none of them survives it.
    const std::string good_plan = R"("A": [{"ts_code": "600000.SH"}, {"ts_code": "600001.SH"}])";
    std::vector<Case> cases{
        {"missing file", "<missing>", 0},
        {"empty file", "", 0},
        {"not UTF-8", "{\"A\": [{\"ts_code\": \"60\xff\"}]}", 0},
        {"byte-order mark", "\xEF\xBB\xBF{\"A\": []}", 0},
        {"broken JSON", "{\"A\": [", 0},
        {"top-level list", "[{\"ts_code\": \"600000\"}]", 0},
        {"top-level text", "\"A\"", 0},
        {"plan that is a number", "{" + good_plan + ", \"B\": 5}", 0},
        {"plan that is null", "{" + good_plan + ", \"B\": null}", 0},
        {"plan given as text", "{" + good_plan + ", \"B\": \"abc\"}", 0},
        {"plan given as a mapping", "{" + good_plan + ", \"B\": {\"ts_code\": \"1\"}}", 0},
        {"record that is not a mapping", "{" + good_plan + ", \"B\": [{\"ts_code\": \"1\"}, 7]}", 0},
        {"numeric ts_code", "{" + good_plan + ", \"B\": [{\"ts_code\": 600002}]}", 0},
        {"null ts_code", "{" + good_plan + ", \"B\": [{\"ts_code\": null}]}", 0},
        {"nesting beyond the limit", "{\"A\": " + std::string(600, '[') + std::string(600, ']') + "}", 0},
    };
    for (const auto& c : cases) {
        db->exec("DELETE FROM selection_results");
        auto path = dir.path() / "bad.json";
        // Clears the previous case's file, so the "<missing>" case holds wherever it stands in the
        // list.
        std::filesystem::remove(path);
        if (c.content != "<missing>") write_file(c.content, "bad.json");
        LogCapture logs(SignalMill::logger());
        Value result = mill->process_selection_results(path);
        ASSERT_EQ(result.size(), 1u) << c.what << ": " << result.dump();
        ASSERT_TRUE(result.contains("error")) << c.what;
        const std::string error = result["error"].get<std::string>();
        EXPECT_FALSE(error.empty()) << c.what;
        // The log line carries a prefix that the returned text lacks, unlike the relay road, where
        // both are prefixed.
        EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{"处理选股结果失败: " + error})
            << c.what;
        EXPECT_EQ(stored().size(), c.kept) << c.what;
    }
}

TEST_F(Selection, FailureTextOfAPathThatIsNotUtf8IsMadeValid) {
    LogCapture logs(SignalMill::logger());
    // The file does not exist, so reading fails on a path containing the byte 0xFF, which is never
    // valid in UTF-8.
    Value result = mill->process_selection_results(dir.path() / "sel\xff.json");
    ASSERT_TRUE(result.contains("error"));
    // A strict dump throws on invalid UTF-8, so it proves that the error text can be sent on as
    // JSON.
    EXPECT_NO_THROW((void)result.dump(-1, ' ', false, Value::error_handler_t::strict));
    for (const auto& t : logs.texts()) EXPECT_TRUE(utf8::is_valid(t)) << t;
}

TEST_F(Selection, EmptyTextOrMappingPlansAreWalkedWithoutStocks) {
    // Empty text and an empty mapping have length zero and pass as plans without stocks. Non-empty
    // ones fail, as the bad-file cases show.
    Value result = mill->process_selection_results(write_file(R"({"A": "", "B": {}, "C": []})"));
    EXPECT_EQ(result["processed_plans"], 3);
    EXPECT_EQ(result["total_stocks"], 0);
}

TEST_F(Selection, FileWithoutStoreFailsAtTheFirstStock) {
    SignalMill bare(dir.path() / "none", nullptr);
    // The plan is empty, so no store is needed and the import succeeds. The next call has one
    // stock and fails at its write.
    EXPECT_EQ(bare.process_selection_results(write_file(R"({"A": []})"))["processed_plans"], 1);
    EXPECT_EQ(bare.process_selection_results(write_file(R"({"A": [{"ts_code": "600000"}]})")).dump(),
              Value({{"error", "数据库管理器未初始化"}}).dump());
}

TEST_F(Selection, TodayIsTakenOncePerImport) {
    int calls = 0;
    // Replaces the fixed clock from SetUp. The first reading gives 2025-03-07 and a second would
    // give 2025-03-08, so reading the date per plan or per stock would leave two distinct dates.
    mill->set_clock([&] {
        ++calls;
        return testkit::fixed_instant() +
               std::chrono::hours(24) * (calls - 1);  // a day later at every reading
    });
    mill->process_selection_results(write_file(R"({"A": [{"ts_code": "1"}], "B": [{"ts_code": "2"}]})"));
    Value dates = db->query("SELECT DISTINCT date FROM selection_results");
    EXPECT_EQ(dates, Value::array({{{"date", "2025-03-07"}}}));
}

}  // namespace
}  // namespace norvane::signal_mill
