// Chat-robot message intake and file import against the call-recording store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/fake_store.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::FakeStore;
using norvane::testkit::LogCapture;
using testkit::json;

// Drives the intake and file import against a store that records its calls, with the clock pinned
// so that default dates and times have exact expected values. Tests send a message or a file, then
// compare the answer, the recorded calls and sometimes the captured log. Store answers and
// failures are scripted per operation to reach the error paths. A separate test at the end builds
// its own mill under another time zone.
class IntakeTest : public ::testing::Test {
  protected:
    IntakeTest() { mill.set_clock(testkit::fixed_clock()); }

    // Binary mode keeps the bytes exactly as given, which the byte-order-mark and invalid UTF-8
    // cases need. The temporary stream closes at the end of its statement, so the file is complete
    // when the path is returned.
    std::filesystem::path write_file(const std::string& name, const std::string& content) {
        auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Members are built in declaration order, and mill needs both dir and store, so it has to stay
    // last.
    testkit::TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    SignalMill mill{dir.path(), store};
};

// The raw string leaves \n for the JSON parser to turn into line breaks. The text has one plan
// heading and two stock lines, and the extra key must not show up in the answer or the stored
// call.
const char* kMessage = R"({
  "msgtype": "markdown",
  "markdown": {"title": "早盘", "text": "建仓信号\n【Plan-A1: 首板】\n**600000**示例甲>竞价\n**000001**示例乙>观察"},
  "timestamp": "2025-03-06T09:31:05.250Z",
  "mode": "relay",
  "extra": 1
})";

TEST_F(IntakeTest, StoresMessageAndStocksAndAnswersInKeyOrder) {
    Value r = mill.process_dingtalk_message(json(kMessage));
    // Comparing dumps checks the key order as well as the values, which comparing the objects
    // alone need not do.
    EXPECT_EQ(r.dump(), json(R"({"status": "success", "message_id": 1, "stocks_count": 2,
        "original_message": {"title": "早盘",
            "text": "建仓信号\n【Plan-A1: 首板】\n**600000**示例甲>竞价\n**000001**示例乙>观察",
            "timestamp": "2025-03-06T09:31:05.250Z", "mode": "relay"},
        "parsed_stocks": [
          {"code": "600000", "name": "示例甲", "signal_type": "buy", "strategy": "Plan-A1",
           "strategy_code": "竞价", "monitor_content": "竞价", "time": "09:31:05"},
          {"code": "000001", "name": "示例乙", "signal_type": "buy", "strategy": "Plan-A1",
           "strategy_code": "观察", "monitor_content": "观察", "time": "09:31:05"}]})")
                            .dump());

    // Pins the order: init, then the message whose id the stocks need, then one call per stock
    // line.
    EXPECT_EQ(store->ops(),
              (std::vector<std::string>{"_init_database", "add_dingtalk_message",
                                        "add_dingtalk_message_stock", "add_dingtalk_message_stock"}));
    // Index 0 is the init call, so the message is at 1 and the first stock at 2.
    auto calls = store->calls();
    EXPECT_EQ(calls[1].args.dump(), json(R"({"msgtype": "markdown", "title": "早盘",
        "text": "建仓信号\n【Plan-A1: 首板】\n**600000**示例甲>竞价\n**000001**示例乙>观察",
        "timestamp": "2025-03-06T09:31:05.250Z", "mode": "relay"})")
                                        .dump());
    EXPECT_EQ(calls[2].args.dump(), json(R"({"message_id": 1, "stock_code": "600000", "stock_name": "示例甲",
        "date": "2025-03-06", "time": "09:31:05", "strategy": "Plan-A1", "strategy_code": "竞价"})")
                                        .dump());
}

// The title alone switches the target table: the text is the same as in the ordinary case, yet no
// stock row may be written.
TEST_F(IntakeTest, ReminderMessagesStoreOnlyPlanReminders) {
    LogCapture logs(SignalMill::logger());
    Value msg = json(kMessage);
    msg["markdown"]["title"] = "PlanReminder 午间";
    Value r = mill.process_dingtalk_message(msg);
    ASSERT_EQ(r["status"], "success");
    EXPECT_TRUE(store->calls("add_dingtalk_message_stock").empty());
    auto reminders = store->calls("add_dingtalk_message_plan_reminder");
    ASSERT_EQ(reminders.size(), 2u);
    EXPECT_EQ(reminders[1].args.dump(),
              json(R"({"message_id": 1, "stock_code": "000001", "stock_name": "示例乙",
        "date": "2025-03-06", "time": "09:31:05", "monitor_content": "观察"})")
                  .dump());
    EXPECT_TRUE(logs.contains("检测到PlanReminder消息，title=PlanReminder 午间", spdlog::level::info));
    // For a reminder the text after ">" is only in monitor_content and strategy_code is empty,
    // while an ordinary message carries it in both.
    EXPECT_TRUE(
        logs.contains("准备添加PlanReminder股票: {'code': '600000', 'name': '示例甲', 'signal_type': 'buy', "
                      "'strategy': 'Plan-A1', 'strategy_code': '', 'monitor_content': '竞价', "
                      "'time': '09:31:05'}",
                      spdlog::level::info));
}

TEST_F(IntakeTest, DefaultsApplyToAbsentKeysOnly) {
    // No timestamp: the current local date-time, today's date, and its time for every record.
    Value r =
        mill.process_dingtalk_message(json(R"({"markdown": {"text": "【Plan-A1:】\n**600000**甲>x"}})"));
    ASSERT_EQ(r["status"], "success");
    // The absent title becomes empty and the absent mode "unknown", while the timestamp comes from
    // the pinned clock with microseconds and no zone suffix.
    EXPECT_EQ(store->calls("add_dingtalk_message")[0].args.dump(),
              json(R"({"msgtype": "markdown", "title": "", "text": "【Plan-A1:】\n**600000**甲>x",
                       "timestamp": "2025-03-07T09:31:05.250000", "mode": "unknown"})")
                  .dump());
    EXPECT_EQ(r["original_message"]["timestamp"], "2025-03-07T09:31:05.250000");
    // The default msgtype reaches the store but is not part of the echoed message.
    EXPECT_FALSE(r["original_message"].contains("msgtype"));
    auto stock = store->calls("add_dingtalk_message_stock")[0].args;
    EXPECT_EQ(stock["date"], "2025-03-07");
    EXPECT_EQ(stock["time"], "09:31:05");
}

// The key is present, so no clock value replaces it in the message row. The stock rows still need
// a date and time: the date is today's, and the time 10:30:00 goes with the halfboard mode.
TEST_F(IntakeTest, EmptyOrNullTimestampUsesTodayAndModeTime) {
    for (Value ts : {Value(""), Value()}) {
        // Drops the calls of the previous round, so index 0 below belongs to this timestamp.
        store->clear();
        Value msg = json(R"({"markdown": {"text": "【Plan-A1:】\n**600000**甲>x"}, "mode": "halfboard"})");
        msg["timestamp"] = ts;
        Value r = mill.process_dingtalk_message(msg);
        ASSERT_EQ(r["status"], "success") << ts.dump();
        EXPECT_EQ(store->calls("add_dingtalk_message")[0].args["timestamp"], ts);  // stored as given
        auto stock = store->calls("add_dingtalk_message_stock")[0].args;
        EXPECT_EQ(stock["date"], "2025-03-07");
        EXPECT_EQ(stock["time"], "10:30:00");
    }
}

// With a space in place of the T, neither part of the timestamp is used: the date is the clock's
// 2025-03-07, and the time is 09:25:00 for the auction mode, not 10:00:00.
TEST_F(IntakeTest, TimestampWithoutTGivesTodaysDate) {
    Value msg =
        json(R"({"markdown": {"text": "【Plan-A1:】\n**600000**甲>x"}, "timestamp": "2025-01-02 10:00:00",
                         "mode": "auction"})");
    ASSERT_EQ(mill.process_dingtalk_message(msg)["status"], "success");
    auto stock = store->calls("add_dingtalk_message_stock")[0].args;
    EXPECT_EQ(stock["date"], "2025-03-07");
    EXPECT_EQ(stock["time"], "09:25:00");
}

// The top-level text object is not read, only the text inside markdown, so the code in it yields
// no stock. A message without stocks is still a success.
TEST_F(IntakeTest, MessageWithoutMarkdownIsStoredEmpty) {
    Value r =
        mill.process_dingtalk_message(json(R"({"msgtype": "text", "text": {"content": "**600000**"}})"));
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["stocks_count"], 0);
    EXPECT_EQ(r["parsed_stocks"], Value::array());
    EXPECT_EQ(store->calls("add_dingtalk_message")[0].args["msgtype"], "text");
}

// Each of these ids is falsy, so the intake stops before parsing and no stock call follows.
TEST_F(IntakeTest, FalseMessageIdStopsWithStorageFailure) {
    for (Value id : {Value(), Value(0), Value("")}) {
        store->clear();
        store->answer("add_dingtalk_message", id);
        LogCapture logs(SignalMill::logger());
        Value r = mill.process_dingtalk_message(json(kMessage));
        EXPECT_EQ(r.dump(), R"({"error":"存储消息失败"})") << id.dump();
        EXPECT_TRUE(store->calls("add_dingtalk_message_stock").empty());
        // The failure is returned and not thrown, so the intake's catch block logs nothing.
        EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
    }
}

TEST_F(IntakeTest, FailuresBecomeErrorRecordsAndKeepEarlierRows) {
    struct Case {
        Value message;
        bool stored;  // whether add_dingtalk_message ran before the failure
    };
    // The first five fail while the fields or the date are read, before the store is asked to add
    // anything. The last three pass that stage, since a null or list is accepted as a field value
    // there, and fail on the title or text after the message call.
    const Case cases[] = {
        {json("[1, 2]"), false},
        {json(R"("text")"), false},
        {json(R"({"markdown": "not a mapping"})"), false},
        {json(R"({"markdown": null})"), false},
        {json(R"({"markdown": {"title": "t"}, "timestamp": 20250307})"), false},
        {json(R"({"markdown": {"title": null, "text": "【Plan-A1:】\n**600000**甲>x"}})"), true},
        {json(R"({"markdown": {"title": "t", "text": null}})"), true},
        {json(R"({"markdown": {"title": "t", "text": ["x"]}})"), true},
    };
    for (const auto& c : cases) {
        store->clear();
        LogCapture logs(SignalMill::logger());
        Value r = mill.process_dingtalk_message(c.message);
        ASSERT_EQ(r.size(), 1u) << c.message.dump();
        ASSERT_TRUE(r.contains("error")) << c.message.dump();
        const std::string reason = r["error"].get<std::string>();
        EXPECT_FALSE(reason.empty());
        // Exactly one error line is expected, holding the same reason as the returned record.
        EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{"处理钉钉消息失败: " + reason});
        EXPECT_EQ(store->calls("add_dingtalk_message").size(), c.stored ? 1u : 0u) << c.message.dump();
        EXPECT_TRUE(store->calls("add_dingtalk_message_stock").empty());
    }
}

TEST_F(IntakeTest, StoreFailureMidwayKeepsEarlierStocks) {
    // The last argument picks the second call as the failing one.
    store->fail("add_dingtalk_message_stock", "disk I/O error", 2);
    Value r = mill.process_dingtalk_message(json(kMessage));
    EXPECT_EQ(r.dump(), R"({"error":"disk I/O error"})");
    // The recorder lists the failed call too, hence two entries for one accepted stock.
    EXPECT_EQ(store->calls("add_dingtalk_message_stock").size(), 2u);  // the first stays, the second raised
}

// Init runs ahead of the message call, so its error becomes the answer and the message never
// reaches the store.
TEST_F(IntakeTest, InitFailureFailsBeforeAnythingIsStored) {
    store->fail("_init_database", "schema locked");
    EXPECT_EQ(mill.process_dingtalk_message(json(kMessage)).dump(), R"({"error":"schema locked"})");
    EXPECT_TRUE(store->calls("add_dingtalk_message").empty());
}

// A store built with false reports no init operation, and the intake goes straight to adding the
// message.
TEST_F(IntakeTest, StoreWithoutInitIsNotAskedToInit) {
    auto bare = std::make_shared<FakeStore>(false);
    SignalMill m(dir.path(), bare);
    ASSERT_EQ(m.process_dingtalk_message(json(kMessage))["status"], "success");
    EXPECT_EQ(bare->ops().front(), "add_dingtalk_message");
}

// The init step tolerates a null store; the message must then end in an error record, not in an
// exception or a crash.
TEST_F(IntakeTest, NoStoreGivesFailureRecord) {
    SignalMill m(dir.path(), nullptr);
    Value r = m.process_dingtalk_message(json(kMessage));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r.contains("error"));
}

TEST_F(IntakeTest, FileImportCountsStoredMessages) {
    // Three entries, but the middle one is no object and fails before the store, so the third
    // entry makes the second add call. That call is answered with 0, which leaves one success out
    // of three.
    auto path = write_file("msgs.json", std::string("[") + kMessage + R"(, "just text", )" + kMessage + "]");
    store->answer("add_dingtalk_message", 0, 2);  // the second stored message fails to store
    EXPECT_EQ(mill.process_dingtalk_messages_from_file(path).dump(),
              R"({"status":"success","total_messages":3,"processed_messages":1})");

    auto empty = write_file("empty.json", "[]");
    EXPECT_EQ(mill.process_dingtalk_messages_from_file(empty).dump(),
              R"({"status":"success","total_messages":0,"processed_messages":0})");
}

// Each message fails on its own, yet the file was read and walked, so the import reports success
// with a count of zero.
TEST_F(IntakeTest, FileImportWithoutStoreCountsNothing) {
    SignalMill m(dir.path(), nullptr);
    auto path = write_file("msgs.json", std::string("[") + kMessage + "]");
    EXPECT_EQ(m.process_dingtalk_messages_from_file(path).dump(),
              R"({"status":"success","total_messages":1,"processed_messages":0})");
}

TEST_F(IntakeTest, BadFilesGiveFailureRecords) {
    // Three files fail as text: a byte order mark, cut-off JSON and a byte that is invalid UTF-8.
    // The other three parse but do not hold a list.
    const std::pair<std::string, std::string> files[] = {
        {"bom.json", "\xEF\xBB\xBF[]"}, {"broken.json", "[{"}, {"latin1.json", "[\"\xE9\"]"},
        {"number.json", "42"},          {"null.json", "null"}, {"object.json", "{\"a\": 1}"},
    };
    for (const auto& [name, content] : files) {
        auto path = write_file(name, content);
        LogCapture logs(SignalMill::logger());
        Value r = mill.process_dingtalk_messages_from_file(path);
        ASSERT_EQ(r.size(), 1u) << name;
        ASSERT_TRUE(r.contains("error")) << name;
        EXPECT_EQ(logs.texts(spdlog::level::err),
                  std::vector<std::string>{"从文件处理钉钉消息失败: " + r["error"].get<std::string>()});
    }
    Value missing = mill.process_dingtalk_messages_from_file(dir.path() / "missing.json");
    ASSERT_TRUE(missing.contains("error"));
    EXPECT_THAT(missing["error"].get<std::string>(), ::testing::HasSubstr("missing.json"));
    // Not even init was called, because reading and the list check come before the first message.
    EXPECT_TRUE(store->calls().empty());
}

}  // namespace
}  // namespace norvane::signal_mill

namespace norvane::signal_mill {
namespace {

// The default timestamp, date and time follow the machine's zone: here UTC instead of the pinned Shanghai.
TEST(IntakeUtcTest, DefaultsFollowTheLocalZone) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto store = std::make_shared<norvane::testkit::FakeStore>();
    SignalMill mill("/unused", store);
    // The same instant as in the fixture: 09:31:05.25 in Shanghai is 01:31:05.25 in UTC, eight
    // hours earlier.
    mill.set_clock(testkit::fixed_clock());
    Value r = mill.process_dingtalk_message(
        testkit::json(R"({"markdown": {"text": "【Plan-A1:】\n**600000**甲>x"}})"));
    ASSERT_EQ(r["status"], "success");
    EXPECT_EQ(r["original_message"]["timestamp"], "2025-03-07T01:31:05.250000");
    auto stock = store->calls("add_dingtalk_message_stock").at(0).args;
    // The date is the same in both zones at this instant, so it is the time that shows which zone
    // was used.
    EXPECT_EQ(stock["date"], "2025-03-07");
    EXPECT_EQ(stock["time"], "01:31:05");
}

}  // namespace
}  // namespace norvane::signal_mill
