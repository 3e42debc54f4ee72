// Messages against the SQLite store: each message is kept whole or not at all, and the log says which.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::LogCapture;
using testkit::json;

// The one list behind both all_rows() and the clean-up in the last test; a table left out of it
// could keep part of a message unnoticed.
const char* const kTables[] = {
    "dingtalk_messages", "dingtalk_message_stocks", "dingtalk_message_plan_reminders",
    "selection_results", "tree_plan_categories",    "tree_plan_stocks"};

class WholeMessages : public ::testing::Test {
  protected:
    WholeMessages() { mill.set_clock(testkit::fixed_clock()); }

    // Runs `sql` on a connection of its own, as another reader or writer of the file would.
    long long scalar(const std::string& sql) const {
        sqlite3* db = nullptr;
        // Stays -1 when the open, the prepare or the step fails, so a broken statement is never
        // taken for a count of 0.
        long long n = -1;
        if (sqlite3_open((dir.path() / "data.db").c_str(), &db) == SQLITE_OK) {
            // The mill may hold a lock on the same file; wait up to five seconds for it instead of
            // failing at once with SQLITE_BUSY.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                // One step is enough: COUNT(*) gives its single row, while CREATE, DROP and DELETE
                // run to the end and report SQLITE_DONE, returned as 0.
                const int rc = sqlite3_step(st);
                if (rc == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
                if (rc == SQLITE_DONE) n = 0;
            }
            // Finalize before close, since sqlite3_close refuses a connection that still has a
            // statement; a null statement is a harmless no-op.
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }
    long long rows(const std::string& table) const { return scalar("SELECT COUNT(*) FROM " + table); }
    long long all_rows() const {
        long long n = 0;
        for (const char* t : kTables) n += rows(t);
        return n;
    }
    // A write of `table` fails for the stock `code`, as a full disk would fail it halfway.
    void fail_writes_of(const std::string& table, const std::string& code) const {
        // The trigger is part of the database file, so it also fires for the mill's own
        // connection. RAISE(ABORT) undoes only the failing INSERT; rows written earlier in the
        // same transaction remain until the store rolls them back, which is what the test is
        // after.
        ASSERT_EQ(scalar("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                         " WHEN NEW.stock_code = '" + code + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
                  0);
    }

    // Declared before `mill`, which is built from its path and is destroyed first.
    testkit::TempDir dir;
    SignalMill mill{dir.path()};
};

// One plan with two stocks; the second, 000001, is the one the failing triggers refuse, so 600000
// can get through before the fault.
const char* kTwoStocks = "【Plan-A1: 首板】\n**600000**示例甲>竞价\n**000001**示例乙>观察";

Value chat_message(const Value& title, const Value& text) {
    Value m = Value::object();
    m["msgtype"] = "markdown";
    m["markdown"]["title"] = title;
    m["markdown"]["text"] = text;
    m["timestamp"] = "2025-03-07T09:31:05";
    m["mode"] = "relay";
    return m;
}

TEST_F(WholeMessages, RefusedMessageIsNotStoredAndTheLogSaysSo) {
    struct Case {
        std::string frame;
        std::string reason;
    };
    // 1e400 is beyond the range of a double, yet must be refused as a float title and not as
    // broken JSON. The last frame wraps the message in a custom envelope, so the inner message has
    // to be checked as well.
    const Case cases[] = {
        {R"({"msgtype": "markdown", "markdown": {"title": 1e400, "text": "【Plan-A1: 首板】\n**600000**示例甲>竞价"}})",
         "title must be str, not float"},
        {R"({"msgtype": "markdown", "markdown": {"title": null, "text": "**600000**示例甲>竞价"}})",
         "title must be str, not NoneType"},
        {R"({"type": "custom", "data": {"data": [{"msgtype": "markdown", "markdown": {"title": "t", "text": ["x"]}}]}})",
         "text must be str, not list"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the exact comparison below sees one warning and none
        // from the frame before.
        LogCapture logs(SignalMill::logger());
        mill.process_message(c.frame);
        EXPECT_EQ(all_rows(), 0) << c.frame;
        EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{"钉钉消息未存储: " + c.reason})
            << c.frame;
    }
}

TEST_F(WholeMessages, StoredMessageIsStoredWhole) {
    LogCapture logs(SignalMill::logger());
    mill.process_message(chat_message("早盘", kTwoStocks).dump());
    EXPECT_EQ(rows("dingtalk_messages"), 1);
    EXPECT_EQ(rows("dingtalk_message_stocks"), 2);
    EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
}

// A message far larger than any the relay sends is still one message: kept with its stock, or refused.
TEST_F(WholeMessages, HugeTextIsStoredWithItsStock) {
    // 15 << 20 is 15,728,640 bytes of filler, put on a line of its own so that it does not run
    // into the second stock's line.
    const std::string text = std::string(kTwoStocks) + "\n" + std::string(15 << 20, 'x');
    LogCapture logs(SignalMill::logger());
    mill.process_message(chat_message("早盘", text).dump());
    EXPECT_EQ(rows("dingtalk_messages"), 1);
    EXPECT_EQ(rows("dingtalk_message_stocks"), 2);
    EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
}

TEST_F(WholeMessages, WriteFailingHalfwayUndoesTheWholeMessage) {
    struct Case {
        const char* what;
        const char* table;
        std::function<Value(SignalMill&)> send;
    };
    // The codes carry an exchange suffix here, but the trigger compares with plain "000001": the
    // case fails as intended only if the suffix is gone by the time the row is written.
    const Value selection = json(R"({"type": "stock_selection_result", "data": {"data": {"Plan-B2": [
        {"ts_code": "600519.SH", "name": "示例丙", "date": "2025-03-07", "time": "09:35:00", "strategy": "首板", "strategy_code": "S1"},
        {"ts_code": "000001.SZ", "name": "示例乙", "date": "2025-03-07", "time": "09:35:00", "strategy": "首板", "strategy_code": "S1"}]}}})");
    const Value tree = chat_message(
        "树", "<font size=\"24\">### **【Plan-A1】**</font>\n**600000**示例甲>竞价\n**000001**示例乙>观察");
    const Value reminder = chat_message("PlanReminder 午盘", kTwoStocks);
    // Each case names the table that takes one row per stock, so the fault strikes inside the list
    // and not at its start. The lambdas hold references to the messages above, which outlive them.
    const Case cases[] = {
        {"chat-robot", "dingtalk_message_stocks",
         [&](SignalMill& m) { return m.process_dingtalk_message(chat_message("早盘", kTwoStocks)); }},
        {"reminder", "dingtalk_message_plan_reminders",
         [&](SignalMill& m) { return m.process_dingtalk_message(reminder); }},
        {"selection", "selection_results",
         [&](SignalMill& m) { return m.process_message(selection.dump()); }},
        {"tree", "tree_plan_stocks", [&](SignalMill& m) { return m.process_tree_message(tree, "早盘"); }},
    };
    for (const auto& c : cases) {
        fail_writes_of(c.table, "000001");
        // The fault must come back in the returned value, with the trigger's text in it, and not
        // as an exception.
        Value failed = c.send(mill);
        EXPECT_NE(failed.dump().find("disk full"), std::string::npos) << c.what << ": " << failed.dump();
        EXPECT_EQ(all_rows(), 0) << c.what;

        // The store goes on: once the fault is gone the same message is kept, all of it.
        ASSERT_EQ(scalar(std::string("DROP TRIGGER fail_") + c.table), 0);
        // The same mill is used again, so a transaction left open by the failure would show up
        // here.
        Value stored = c.send(mill);
        EXPECT_EQ(stored["status"], "success") << c.what << ": " << stored.dump();
        EXPECT_EQ(rows(c.table), 2) << c.what;
        // Empties what the successful send stored, such as one message and two stocks for
        // chat-robot; otherwise the next case's check for 0 rows would fail.
        for (const char* t : kTables) ASSERT_EQ(scalar(std::string("DELETE FROM ") + t), 0);
    }
}

}  // namespace
}  // namespace norvane::signal_mill
