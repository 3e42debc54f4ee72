// History replay: every chat-robot item goes through the live intake; counts and failure records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/fake_store.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::FakeStore;
using norvane::testkit::LogCapture;
using ::testing::StartsWith;
using testkit::json;

// Feeds stored chat messages to _process_history_data and checks the answer record, the store
// calls and the log lines against each other. The fixture joins one mill to a scripted fake store
// and captures the mill's logger. Members are built in declaration order, so the store exists
// before the mill that takes it, and the constructor body then sets a fixed clock. Tests call the
// replay directly, except the last, which enters through process_message.
class HistoryTest : public ::testing::Test {
  protected:
    HistoryTest() { mill.set_clock(testkit::fixed_clock()); }
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    SignalMill mill{"/unused", store};
    LogCapture logs{SignalMill::logger()};
};

// Inside the raw string "\n" stays two characters, and the JSON parser turns it into the line
// break between the plan header and the stock line.
const char* kItem =
    R"({"msgtype": "markdown", "markdown": {"title": "t", "text": "【Plan-A1:】\n**600000**甲>x"},
                        "timestamp": "2025-03-06T09:30:00"})";

TEST_F(HistoryTest, ReplaysOnlyRobotMappingsAndCountsStored) {
    Value data = json(R"({"date": "2025-03-06", "client_id": "c-1"})");
    data["messages"] = Value::array({json(kItem), json(R"({"no": "msgtype"})"), "text"});
    Value r = mill._process_history_data(data);
    // Comparing the dump fixes the key order too. total_count is 3 because it covers every
    // element, while only the element with a msgtype is processed.
    EXPECT_EQ(r.dump(), R"({"status":"success","message":"历史数据处理完成","date":"2025-03-06",)"
                        R"("processed_count":1,"total_count":3})");
    EXPECT_EQ(store->calls("add_dingtalk_message").size(), 1u);
    EXPECT_TRUE(logs.contains("收到历史数据响应: date=2025-03-06, client_id=c-1, messages_count=3",
                              spdlog::level::info));
    EXPECT_TRUE(logs.contains("历史数据处理完成: date=2025-03-06, processed_count=1", spdlog::level::info));
}

TEST_F(HistoryTest, UnstoredItemIsNotCountedAndReplayGoesOn) {
    store->answer("add_dingtalk_message", 0, 1);
    store->answer("add_dingtalk_message", 7, 2);
    Value data = json(R"({"date": "d"})");
    data["messages"] = Value::array({json(kItem), json(kItem), json(kItem)});
    Value r = mill._process_history_data(data);
    // The item answered with 0 counts as not stored, so 2 of 3 are processed. Three recorded calls
    // below show that the replay did not stop there.
    EXPECT_EQ(r["processed_count"], 2);
    EXPECT_EQ(r["total_count"], 3);
    EXPECT_EQ(store->calls("add_dingtalk_message").size(), 3u);
}

TEST_F(HistoryTest, EmptyOrAbsentMessages) {
    for (const char* payload : {R"({"date": "2025-03-06"})", R"({"date": "2025-03-06", "messages": []})"}) {
        // Without clearing, the first payload's warning would satisfy the check for the second.
        logs.clear();
        Value r = mill._process_history_data(json(payload));
        EXPECT_EQ(r.dump(),
                  R"({"status":"success","message":"历史数据为空","date":"2025-03-06","processed_count":0})");
        EXPECT_TRUE(logs.contains("历史数据为空: date=2025-03-06", spdlog::level::warn));
    }
    Value r = mill._process_history_data(json(R"({"messages": []})"));
    EXPECT_EQ(r["date"], "");
    EXPECT_TRUE(logs.contains("收到历史数据响应: date=, client_id=, messages_count=0", spdlog::level::info));
}

TEST_F(HistoryTest, UnusableMessagesFieldIsAFailureRecord) {
    for (const char* payload :
         {"null", "[]", R"("x")", R"({"messages": null})", R"({"messages": 5})", R"({"messages": true})"}) {
        logs.clear();
        Value r = mill._process_history_data(json(payload));
        // A failure record holds only status and message, with no counts.
        ASSERT_EQ(r.size(), 2u) << payload;
        EXPECT_EQ(r["status"], "error");
        const std::string message = r["message"].get<std::string>();
        EXPECT_THAT(message, StartsWith("处理历史数据失败: ")) << payload;
        auto errors = logs.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], message);
        EXPECT_THAT(errors[1], StartsWith("错误堆栈: "));
    }
}

TEST_F(HistoryTest, TextOrMappingMessagesAreCountedButNotReplayed) {
    // A text or a mapping has a length; their elements are never robot mappings.
    Value r = mill._process_history_data(json(R"({"messages": "股票"})"));
    // The text is two code points but six UTF-8 bytes, so 2 shows that the length is not taken in
    // bytes.
    EXPECT_EQ(r["total_count"], 2);
    EXPECT_EQ(r["processed_count"], 0);
    r = mill._process_history_data(json(R"({"messages": {"msgtype": "markdown"}})"));
    // A mapping's length is its number of keys, here one.
    EXPECT_EQ(r["total_count"], 1);
    EXPECT_TRUE(store->calls().empty());
}

TEST_F(HistoryTest, ReachedThroughDispatch) {
    Value frame = json(R"({"type": "history_data", "data": {"date": "2025-03-06"}})");
    frame["data"]["messages"] = Value::array({json(kItem)});
    Value r = mill.process_message(frame.dump());
    EXPECT_EQ(r["message"], "历史数据处理完成");
    EXPECT_EQ(r["processed_count"], 1);
    // A frame without data still gets an answer record with status error; no exception reaches the
    // caller.
    EXPECT_EQ(mill.process_message(R"({"type": "history_data"})")["status"], "error");
}

}  // namespace
}  // namespace norvane::signal_mill
