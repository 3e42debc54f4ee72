// Relay frame dispatch: parse failures, kinds in table order, small handlers, the general failure path.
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
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::json;

// Members are initialised in declaration order, so store has to stand before mill, which is built
// from it. Tests script and inspect the store through the same shared pointer that the mill holds.
class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() { mill.set_clock(testkit::fixed_clock()); }
    Value run(const std::string& frame) { return mill.process_message(frame); }

    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    SignalMill mill{"/unused", store};
    LogCapture logs{SignalMill::logger()};
};

// Holds the members of a JSON object without its braces, so that a test can add further members on
// either side. The raw string keeps \n as a JSON escape, which becomes a line feed when the frame
// is parsed. The text then gives one stock under plan A1.
const char* kRobot =
    R"("msgtype": "markdown", "markdown": {"title": "t", "text": "【Plan-A1:】\n**600000**甲>x"})";

// The rows with both a type and a msgtype, or with data of an odd shape, fix which check comes
// first: a known type such as "pong" wins over msgtype, and a type is matched exactly, so "PONG",
// "pong2" and the number 7 are unhandled.
TEST_F(DispatchTest, AnswersByKind) {
    struct Case {
        std::string frame;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"type": "pong"})", R"({"status":"success","message":"心跳响应处理完成"})"},
        {R"({"type": "pong", "msgtype": "markdown"})",
         R"({"status":"success","message":"心跳响应处理完成"})"},
        {R"({"type": "monitoring_update", "data": {"file_path": "/x/y.csv"}})",
         R"({"status":"success","message":"监控数据处理完成"})"},
        {R"({"type": "monitoring_update", "data": {}})",
         R"({"status":"success","message":"监控数据处理完成"})"},
        {R"({"type": "error", "data": "token expired"})",
         R"({"status":"error","message":"收到错误消息: token expired"})"},
        {R"({"type": "error"})", R"({"status":"error","message":"收到错误消息: None"})"},
        {R"({"type": "custom", "data": {"data": []}})",
         R"({"status":"success","message":"自定义消息处理完成"})"},
        {R"({"type": "custom", "data": {"data": "x"}})",
         R"({"status":"success","message":"自定义消息处理完成"})"},
        {R"({"type": "custom"})", R"({"status":"success","message":"自定义消息处理完成"})"},
        {R"({"type": "PONG"})", R"({"error":"未处理的消息类型"})"},
        {R"({"type": 7})", R"({"error":"未处理的消息类型"})"},
        {R"({"type": "pong2", "data": 1})", R"({"error":"未处理的消息类型"})"},
        {R"({"hello": "world"})", R"({"error":"未处理的消息类型"})"},
        {"[1, 2]", R"({"error":"消息格式错误"})"},
        {"42", R"({"error":"消息格式错误"})"},
        {R"("text")", R"({"error":"消息格式错误"})"},
        {"null", R"({"error":"消息格式错误"})"},
    };
    // Comparing the dumped text also pins the order of the keys, with status before message.
    for (const auto& c : cases) EXPECT_EQ(run(c.frame).dump(), c.answer) << c.frame;
    // None of the frames above, the empty custom batches included, may reach the store.
    EXPECT_TRUE(store->calls().empty());
}

// The bytes spell "{}", which would be valid JSON, so the refusal rests on the frame's type and
// not on its content.
TEST_F(DispatchTest, BinaryFrameIsRefusedUnparsed) {
    Value r = mill.process_message(Bytes{'{', '}'});
    EXPECT_EQ(r.dump(), R"({"error":"消息数据类型错误"})");
    EXPECT_TRUE(logs.contains("消息数据类型错误: bytes", spdlog::level::err));
    EXPECT_TRUE(logs.contains("开始处理消息，数据类型: bytes", spdlog::level::info));
}

TEST_F(DispatchTest, LogsEnvelope) {
    run(R"({"type": "pong", "data": {"n": 1}, "timestamp": "2025-03-07T09:00:00"})");
    auto info = logs.texts(spdlog::level::info);
    // ElementsAre fixes both the number and the order of the info lines. The raw frame is logged
    // as received with double quotes, the parsed data in single quotes; the heartbeat line is at
    // debug level and so is not among these four.
    EXPECT_THAT(info,
                ::testing::ElementsAre(
                    "开始处理消息，数据类型: str",
                    R"(消息数据: {"type": "pong", "data": {"n": 1}, "timestamp": "2025-03-07T09:00:00"})",
                    "收到消息类型: pong, 时间戳: 2025-03-07T09:00:00", "消息数据: {'n': 1}"));
    EXPECT_TRUE(logs.contains("收到心跳响应: {'n': 1}", spdlog::level::debug));
}

// A missing type and a missing timestamp are both logged as None, while the data is still shown in
// full at debug level.
TEST_F(DispatchTest, UnhandledKindIsLoggedAtDebug) {
    run(R"({"data": [1]})");
    EXPECT_TRUE(logs.contains("收到消息类型: None, 时间戳: None", spdlog::level::info));
    EXPECT_TRUE(logs.contains("收到未处理的消息类型: None", spdlog::level::debug));
    EXPECT_TRUE(logs.contains("消息内容: [1]", spdlog::level::debug));
}

TEST_F(DispatchTest, ErrorKindIsLoggedAtError) {
    run(R"({"type": "error", "data": {"code": 401}})");
    EXPECT_TRUE(logs.contains("收到错误消息: {'code': 401}", spdlog::level::err));
}

// The frame is valid JSON, so it passes the parser and fails the object check. The log shows the
// parsed value with single quotes, not the raw frame.
TEST_F(DispatchTest, NotAnObjectIsLogged) {
    run("[1, \"a\"]");
    EXPECT_TRUE(logs.contains("消息格式错误: [1, 'a']", spdlog::level::err));
}

TEST_F(DispatchTest, BrokenJsonShowsFirst200CharactersAndDots) {
    // The frame is 500 characters long and breaks right after the brace. The excerpt keeps 200 of
    // them: the brace and 199 of the 499 letters.
    const std::string long_frame = "{" + std::string(499, 'x');
    Value r = run(long_frame);
    ASSERT_TRUE(r.contains("error"));
    const std::string err = r["error"].get<std::string>();
    EXPECT_THAT(err, StartsWith("消息解析失败: "));
    auto errors = logs.texts(spdlog::level::err);
    // Two error entries are expected in this order: the text that is also returned to the caller,
    // then the excerpt of the frame.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], err);
    EXPECT_EQ(errors[1], "原始消息: {" + std::string(199, 'x') + "...");

    logs.clear();
    // This frame has nine characters, far below 200, and the dots follow all the same; they do not
    // tell whether anything was cut.
    run("{\"a\": 1,,");
    EXPECT_EQ(logs.texts(spdlog::level::err).at(1), "原始消息: {\"a\": 1,,...");

    // Characters, not bytes.
    logs.clear();
    // The replace swaps all 300 letters for 300 three-byte characters, giving a frame of 901
    // bytes. A cut after 200 bytes would leave 199 after the brace and split a character, since
    // 199 is not a multiple of 3.
    run("{" + std::string(300, 'x').replace(0, 300, [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "股";
        return s;
    }()));
    std::string expect = "原始消息: {";
    for (int i = 0; i < 199; ++i) expect += "股";
    EXPECT_EQ(logs.texts(spdlog::level::err).at(1), expect + "...");
}

TEST_F(DispatchTest, RefusedJsonInputsAreParseFailures) {
    const std::string inputs[] = {
        "\xEF\xBB\xBF{\"type\": \"pong\"}",             // BOM
        "{\"type\": \"p\xC3\x28ong\"}",                 // invalid UTF-8
        std::string(600, '[') + std::string(600, ']'),  // nesting too deep
        "",
        "{\"type\": \"pong\"} trailing",
        "\xEF\xBA\xBF{\"type\": \"pon",  // the parser's description quotes a partial character
    };
    for (const auto& in : inputs) {
        Value r = run(in);
        // A parse failure answers with the single key "error" and no status.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_THAT(r["error"].get<std::string>(), StartsWith("消息解析失败: ")) << in.substr(0, 30);
        // With its default settings dump() throws on invalid UTF-8, so this fails if a broken byte
        // from the frame reaches the answer through the parser's description.
        EXPECT_NO_THROW((void)r.dump()) << "result records hold valid UTF-8 only";
    }
}

// What the relay's own JSON writer may send: non-finite numbers are values, not broken frames.
TEST_F(DispatchTest, NonFiniteNumbersAreValidInput) {
    // The literals 1e400 and -1e400 are beyond the range of a double and are read as infinities,
    // hence "-inf" in the answer of the error row.
    struct Case {
        const char* frame;
        const char* answer;
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"type": "pong", "data": {"latency": NaN}, "timestamp": Infinity})",
              R"({"status":"success","message":"心跳响应处理完成"})"},
             {R"({"type": "monitoring_update", "data": {"file_path": -Infinity, "size": 1e400}})",
              R"({"status":"success","message":"监控数据处理完成"})"},
             {R"({"type": "error", "data": {"code": NaN, "limit": -1e400}})",
              R"({"status":"error","message":"收到错误消息: {'code': nan, 'limit': -inf}"})"},
             {R"({"type": "unknown", "data": [NaN]})", R"({"error":"未处理的消息类型"})"},
         }) {
        EXPECT_EQ(run(c.frame).dump(), c.answer) << c.frame;
    }
    // The captured log covers all rows of the loop, so one look suffices here: the file_path row
    // must have been logged and no row may have taken the general failure path.
    EXPECT_TRUE(logs.contains("收到监控更新: -inf"));
    EXPECT_FALSE(logs.any_contains("处理消息失败"));

    // The extra members follow those of kRobot, so the frame is a bare robot message whose mode is
    // not a number. It must still be stored, with the NaN handed to the store as the mode.
    Value r = run(std::string("{") + kRobot + R"(, "mode": NaN, "score": 1e400})");
    EXPECT_EQ(r["message"], "新格式消息处理完成");
    auto calls = store->calls("add_dingtalk_message");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(to_text(calls[0].args["mode"]), "nan");

    // Really malformed frames still fail as parse failures.
    for (const char* bad : {R"({"type": "pong", "data": nan})", R"({"type": "pong", "data": NaNa})",
                            R"({"type": "pong", "data": -NaN})", R"({NaN: 1})"})
        EXPECT_THAT(run(bad)["error"].get<std::string>(), StartsWith("消息解析失败: ")) << bad;
}

// The frame itself is well formed, but data is a list where the handler needs a mapping. The
// exception is caught by the dispatcher, which answers with its text and then logs the stack
// entry, starting with the exception's type.
TEST_F(DispatchTest, HandlerFailureTakesGeneralFailurePath) {
    Value r = run(R"({"type": "monitoring_update", "data": [1]})");
    ASSERT_EQ(r.size(), 1u);
    const std::string err = r["error"].get<std::string>();
    EXPECT_THAT(err, StartsWith("处理消息失败: "));
    auto errors = logs.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], err);
    EXPECT_THAT(errors[1], StartsWith("错误堆栈: std::invalid_argument: "));

    // Missing data fails in the same way, whereas an empty object as data is answered with success
    // in AnswersByKind.
    EXPECT_THAT(run(R"({"type": "monitoring_update"})")["error"].get<std::string>(),
                StartsWith("处理消息失败: "));
}

TEST_F(DispatchTest, BareRobotMessageIsStoredAndAnswered) {
    Value r = run(std::string("{") + kRobot + "}");
    EXPECT_EQ(r.dump(), R"({"status":"success","message":"新格式消息处理完成"})");
    EXPECT_EQ(store->calls("add_dingtalk_message").size(), 1u);
    EXPECT_EQ(store->calls("add_dingtalk_message_stock").size(), 1u);
    // An unknown type with msgtype is a bare message too.
    EXPECT_EQ(run(std::string("{\"type\": \"robot\", ") + kRobot + "}")["message"], "新格式消息处理完成");
}

TEST_F(DispatchTest, UnstoredRobotMessageIsStillAnsweredButWarned) {
    // An id of 0 from the store counts as not stored. The sender still gets the success answer, so
    // the warning in the log is what shows the loss.
    store->answer("add_dingtalk_message", 0);
    Value r = run(std::string("{") + kRobot + "}");
    EXPECT_EQ(r.dump(), R"({"status":"success","message":"新格式消息处理完成"})");
    EXPECT_TRUE(logs.contains("钉钉消息未存储: 存储消息失败", spdlog::level::warn));

    logs.clear();
    // The message must get a valid id again, or processing would stop before the stock call that
    // is now set to fail.
    store->answer("add_dingtalk_message", 1);
    store->fail("add_dingtalk_message_stock", "database is locked");
    // The same robot message now travels inside a custom batch, which shows that the batch also
    // answers success and logs the store's own error text.
    r = run(std::string(R"({"type": "custom", "data": {"data": [{)") + kRobot + "}]}}");
    EXPECT_EQ(r["message"], "自定义消息处理完成");
    EXPECT_TRUE(logs.contains("钉钉消息未存储: database is locked", spdlog::level::warn));
}

// The envelope has a msgtype of its own, but the known type "custom" decides. Of the five batch
// items, the mapping without msgtype, the string and the number are passed over, which leaves two
// messages to store.
TEST_F(DispatchTest, CustomBatchHandsOnOnlyRobotMappings) {
    Value r = run(std::string(R"({"type": "custom", "msgtype": "x", "data": {"data": [{)") + kRobot +
                  R"(}, {"no": "msgtype"}, "text", 5, {)" + kRobot + "}]}}");
    EXPECT_EQ(r.dump(), R"({"status":"success","message":"自定义消息处理完成"})");
    EXPECT_EQ(store->calls("add_dingtalk_message").size(), 2u);
}

TEST_F(DispatchTest, SelectionKindsAreLoggedAroundTheirHandler) {
    for (const char* kind : {"stock_selection_result", "selection_results"}) {
        // Without this the log entries of the first kind would satisfy the checks for the second.
        logs.clear();
        Value r = run(std::string(R"({"type": ")") + kind + R"(", "data": null})");
        EXPECT_EQ(r.dump(), R"({"status":"success","message":"选股结果处理完成"})") << kind;
        EXPECT_TRUE(logs.contains("处理选股结果消息", spdlog::level::info));
        EXPECT_TRUE(
            logs.contains("处理选股结果消息完成: {'status': 'success', 'message': '选股结果处理完成'}",
                          spdlog::level::info));
    }
    // The handler catches nothing: its failure is the dispatcher's failure record.
    Value r = run(R"({"type": "selection_results", "data": {"timestamp": "2025-03-04T09:31T05",
                      "data": {"stocks": [{"code": "600000"}]}}})");
    EXPECT_THAT(r["error"].get<std::string>(), StartsWith("处理消息失败: "));
    // The failure has to come before the store is asked to add a result, so no partial row is left
    // behind.
    EXPECT_TRUE(store->calls("add_selection_result").empty());
}

TEST_F(DispatchTest, LargeAndDeepFramesAreHandled) {
    std::string text = "【Plan-A1:】";
    // Adds 5000 stock lines with consecutive six-digit codes, 600000 to 604999, all under one
    // header and so in one block.
    for (int i = 0; i < 5000; ++i) text += "\n**" + std::to_string(600000 + i) + "**股票>监控";
    Value frame = json(R"({"msgtype": "markdown", "timestamp": "2025-03-07T09:30:00"})");
    // The text is set on the parsed value and not pasted into the frame, so that dump() escapes
    // its line feeds.
    frame["markdown"] = {{"title", "t"}, {"text", text}};
    EXPECT_EQ(run(frame.dump())["message"], "新格式消息处理完成");
    auto stocks = store->calls("add_dingtalk_message_stock");
    ASSERT_EQ(stocks.size(), 5000u);
    EXPECT_EQ(stocks.back().args["stock_code"], "604999");

    // Nesting just inside the parser's bound goes through the logs and handlers like any payload.
    std::string deep = R"({"type": "pong", "data": )" + std::string(500, '[') + std::string(500, ']') + "}";
    // 500 nested lists inside the outer object are accepted, while the 600 in
    // RefusedJsonInputsAreParseFailures are refused; the parser's bound lies between the two.
    EXPECT_EQ(run(deep)["message"], "心跳响应处理完成");
}

// An empty list of messages is a success and not an error. The date is echoed from the request and
// the count is 0.
TEST_F(DispatchTest, HistoryKindReturnsReplayResult) {
    Value r = run(R"({"type": "history_data", "data": {"date": "2025-03-06", "messages": []}})");
    EXPECT_EQ(r.dump(),
              R"({"status":"success","message":"历史数据为空","date":"2025-03-06","processed_count":0})");
}

TEST_F(DispatchTest, NoStoreAnswersEveryRobotMessageButStoresNothing) {
    // A second mill is built because the fixture's has a store. The fixture's log capture still
    // sees its entries, since it listens on the logger that SignalMill::logger() returns without
    // an instance.
    SignalMill bare("/unused", nullptr);
    // The missing store does not change what the sender is told; the two log entries below are the
    // trace it leaves.
    EXPECT_EQ(bare.process_message(std::string("{") + kRobot + "}")["message"], "新格式消息处理完成");
    EXPECT_TRUE(logs.contains("处理钉钉消息失败: 数据库管理器未初始化", spdlog::level::err));
    EXPECT_TRUE(logs.contains("钉钉消息未存储: 数据库管理器未初始化", spdlog::level::warn));
    // The record that the intake answers holds the failure's text alone.
    EXPECT_EQ(bare.process_dingtalk_message(json(R"({"msgtype": "markdown"})")).dump(),
              R"({"error":"数据库管理器未初始化"})");
}

}  // namespace
}  // namespace norvane::signal_mill
