// The desk over a scripted trading client: connect procedure, orders, queries, names and cancels.
#include "trade/broker_desk/broker_desk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "common/log.hpp"
#include "testing/log_capture.hpp"
#include "trade/broker_desk/desk_test_support.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::LogCapture;
using testsupport::Answer;
using testsupport::FakeClock;
using testsupport::FakeScript;

// Returns the captured log texts that contain a fragment, in the order they were logged, so a test
// can count or compare one family of lines without pinning the rest of the log.
std::vector<std::string> texts_with(const LogCapture& cap, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& t : cap.texts())
        if (t.find(part) != std::string::npos) out.push_back(t);
    return out;
}

// The desk and the test share the clock and the script through shared pointers, so a test can
// change an answer after the desk is built and the desk's next call sees it. gtest builds a new
// fixture for each test, so scripted answers do not carry over.
class DeskTest : public ::testing::Test {
  protected:
    // Installing the fake kit also puts the process-wide kit flag back to "not tried yet", which
    // KitModulesAreLoadedWhenFirstNeeded checks. Without it, a test running after one with no kit
    // would inherit the failed state.
    void SetUp() override {
        testsupport::use_fake_kit();
        clock = std::make_shared<FakeClock>();
        script = std::make_shared<FakeScript>();
    }
    // The BrokerDesk constructor runs the connect procedure, so answers meant for connecting must
    // be in the script before this call. An empty path is replaced by the temporary folder, so a
    // test of an empty path has to construct the desk itself.
    std::unique_ptr<BrokerDesk> make_desk(std::string path = "") {
        if (path.empty()) path = folder.path().string();
        return std::make_unique<BrokerDesk>(path, "A1",
                                            DeskOptions{clock, testsupport::fake_factory(script)});
    }

    norvane::testing::TempDir folder;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeScript> script;
};

// ---------------------------------------------------------------- connect procedure

TEST_F(DeskTest, ConnectsOnTheFirstAttempt) {
    // The capture starts before the desk exists because the constructor already logs the connect
    // steps.
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_TRUE(desk->is_connected);
    EXPECT_TRUE(desk->connected());
    EXPECT_EQ(desk->error_message(), "");
    ASSERT_NE(desk->trader(), nullptr);
    ASSERT_TRUE(desk->account());
    EXPECT_EQ(desk->account()->account_id, "A1");
    EXPECT_EQ(desk->account()->account_type, 2);
    EXPECT_EQ(desk->callback()->manager(), desk.get());
    EXPECT_EQ(script->sessions, std::vector<std::int64_t>{1765843200});
    // The whole log is compared, so an added, dropped or moved line fails the test. Durations
    // print as 0.00s because nothing advances the fake clock. Step 5 has no completion line of its
    // own; the success line with the account figures takes its place.
    EXPECT_EQ(
        cap.texts(),
        (std::vector<std::string>{
            "[Plexo连接] 🔄 第 1/5 次尝试连接...",
            "[Plexo连接] 步骤1/5: 创建 BrovikTrader 实例...",
            "[Plexo连接] ✅ 步骤1完成 (0.00s)",
            "[Plexo连接] 步骤2/5: 创建 StockAccount 对象...",
            "[Plexo连接] ✅ 步骤2完成 (0.00s)",
            "[Plexo连接] 步骤3/5: 注册成交回调...",
            "[Plexo连接] ✅ 步骤3完成 (0.00s)",
            "[Plexo连接] 步骤4/5: 启动交易引擎并连接...",
            "[Plexo连接] ✅ 步骤4完成 - connect返回码: 0 (0.00s)",
            "[Plexo连接] 步骤5/5: 订阅账户并验证...",
            "[Plexo连接] 订阅账户 A1 返回: 0",
            "✅ [Plexo连接成功] 第1次尝试成功! 账户 A1 总资产: 10000.00, 可用资金: 5000.00 (耗时: 0.00s)",
        }));
    // register_callback comes before start.
    std::vector<std::string> order;
    // Reduces the recorded calls to their function names. The asset query comes last because its
    // answer supplies the two figures in the success line and decides whether the attempt counts.
    for (const auto& c : script->calls) order.push_back(c["fn"]);
    EXPECT_THAT(order, ElementsAre("construct", "register_callback", "start", "connect", "subscribe",
                                   "query_stock_asset"));
    // A wait belongs between two attempts, so success on the first one sleeps not at all.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(DeskTest, ConnectCodeFailuresRetryFiveTimesWithGrowingWaits) {
    // The last scripted answer is repeated once the list runs out, so a single -1 serves all five
    // attempts.
    script->connect_codes = {-1};
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: 网络连接失败");
    // The wait is the interval times the number of the attempt that just failed: 2×1, 2×2, 2×3,
    // 2×4. Five attempts give four waits, as nothing follows the fifth.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(texts_with(cap, "次尝试失败").size(), 5u);
    EXPECT_TRUE(cap.contains("[Plexo连接] ❌ 第3次尝试失败: Plexlet 连接失败: 网络连接失败 (耗时: 0.00s)",
                             spdlog::level::warn));
    EXPECT_EQ(texts_with(cap, "后重试...").size(), 4u);
    EXPECT_TRUE(cap.contains("[Plexo连接] ⏳ 等待 8s 后重试..."));
    // This closing line does not appear when attempts were really made;
    // NoAttemptWhenMaxRetriesIsZero shows the case that logs it.
    EXPECT_FALSE(cap.any_contains("❌❌❌"));
    // Each replaced client was stopped before its successor was built; the last one stays.
    EXPECT_EQ(script->constructed, 5);
    EXPECT_EQ(script->stopped, 4);
    // Destroying the desk stops the client left over from the fifth attempt, which brings stops
    // level with constructions.
    desk.reset();
    EXPECT_EQ(script->stopped, 5);
}

TEST_F(DeskTest, ConnectCodesHaveTheirTexts) {
    // The last two codes have no text of their own and fall back to one that quotes the number.
    // The positive 3 shows that a connect code above zero is a failure too.
    const std::vector<std::pair<int, std::string>> codes = {
        {-2, "认证失败"}, {-3, "版本不匹配"},           {-4, "会话已存在"},
        {-5, "参数错误"}, {-7, "未知错误(返回码: -7)"}, {3, "未知错误(返回码: 3)"}};
    for (const auto& [code, text] : codes) {
        // The answers are replaced before each desk is built, so all attempts of that desk meet
        // the same code and the message left at the end is the one for that code.
        script->connect_codes = {code};
        auto desk = make_desk();
        EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: " + text);
    }
}

TEST_F(DeskTest, ASubscribeFailureIsRetriedOnce) {
    // The first attempt gets 1 and fails, the second gets 0 and succeeds. The return code 1 must
    // be treated as a refusal although it is not negative.
    script->subscribe = {Answer::of(1), Answer::of(0)};
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_TRUE(desk->is_connected);
    // Success has to clear the message of the failed first attempt, or callers would read a stale
    // error from a connected desk.
    EXPECT_EQ(desk->error_message(), "");
    EXPECT_EQ(clock->sleeps(), std::vector<double>{2});
    EXPECT_TRUE(
        cap.contains("[Plexo连接] ❌ 第1次尝试失败: 订阅账户失败 (返回码: 1)，请检查账户ID 'A1' 是否正确"));
    EXPECT_TRUE(cap.contains(
        "✅ [Plexo连接成功] 第2次尝试成功! 账户 A1 总资产: 10000.00, 可用资金: 5000.00 (耗时: 0.00s)"));
}

TEST_F(DeskTest, AssetFailuresFailTheAttempt) {
    {
        // A null record means the account could not be found, so subscribing successfully is not
        // enough to be connected.
        script->asset = {Answer::of(Value())};
        auto desk = make_desk();
        EXPECT_FALSE(desk->is_connected);
        EXPECT_EQ(desk->error_message(), "无法查询账户 'A1' 的资产信息，账户ID可能无效");
        // The script's call list grows over the whole test, so this count has to be taken before
        // the next block builds another desk.
        EXPECT_EQ(script->calls_of("query_stock_asset").size(), 5u);
    }
    {
        // A query that throws is caught close to the query and wrapped in its own text, unlike the
        // subscribe error in AnErrorInsideAnAttemptIsReportedAndRetried, which ends up in the
        // general failure message.
        script->asset = {Answer::error("超时")};
        LogCapture cap(log::app());
        auto desk = make_desk();
        EXPECT_EQ(desk->error_message(), "查询账户资产信息失败: 超时，账户ID可能无效");
        EXPECT_TRUE(cap.contains("[Plexo连接] ❌ 第5次尝试失败: 查询账户资产信息失败: 超时，账户ID可能无效"));
    }
    // A figure that is no number cannot be shown with two decimals: the attempt fails.
    const std::vector<std::pair<Value, std::string>> bad_figures = {
        {Value{{"m_dCash", "1.5"}, {"m_dTotalAsset", 3.0}},
         "Unknown format code 'f' for object of type 'str'"},
        {Value{{"m_dCash", 1.0}, {"m_dTotalAsset", nullptr}},
         "unsupported format string passed to NoneType.__format__"},
        {Value{{"m_dTotalAsset", Value::array()}}, "Unknown format code 'f' for object of type 'list'"},
    };
    // The first record shows that the type counts, not the content: the text "1.5" fails although
    // it spells a number. The reason sits between a fixed prefix and suffix, and is worded as
    // Python words a failed format.
    for (const auto& [record, why] : bad_figures) {
        script->asset = {Answer::of(record)};
        auto desk = make_desk();
        EXPECT_FALSE(desk->is_connected) << record.dump();
        EXPECT_EQ(desk->error_message(), "查询账户资产信息失败: " + why + "，账户ID可能无效")
            << record.dump();
    }
    {
        // A record without the figures reads them as 0.
        script->asset = {Answer::of(Value{{"m_dMarketValue", 1.0}})};
        // A missing figure and a null figure differ: the missing one becomes 0.00 and the attempt
        // succeeds, while the null in the list above fails it.
        LogCapture cap(log::app());
        auto desk = make_desk();
        EXPECT_TRUE(desk->is_connected);
        EXPECT_TRUE(cap.any_contains("总资产: 0.00, 可用资金: 0.00"));
    }
}

TEST_F(DeskTest, ASlowClientConstructionTimesOut) {
    // The hook runs while a client is being constructed and moves the clock 31 seconds, just past
    // a limit of 30.
    script->on_construct = [this] { clock->advance(31); };
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "连接超时: 创建交易器实例耗时过长");
    EXPECT_EQ(texts_with(cap, "[Plexo连接] ❌ 第").size(), 5u);
    EXPECT_TRUE(
        cap.contains("[Plexo连接] ❌ 第5次尝试失败: 连接超时: 创建交易器实例耗时过长", spdlog::level::warn));
    // The time limit is checked after construction returns, so step 1 still logs its completion
    // with 31.00s before the attempt is failed. A slow construction is not interrupted.
    EXPECT_TRUE(cap.contains("[Plexo连接] ✅ 步骤1完成 (31.00s)"));
    // The sleeps list holds the retry waits alone; the 31 seconds passed by advancing the clock do
    // not enter it.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_TRUE(cap.contains("[Plexo连接] ❌ 已达到最大重试次数 (5次)，连接失败", spdlog::level::err));
    EXPECT_EQ(script->constructed, 5);
    // The time-out ends the attempt before start, so none of the five clients was started.
    EXPECT_EQ(script->started, 0);
    // The client that arrived too late is kept, while the account is created in step 2 and
    // therefore does not exist. Code holding a trader must not conclude that there is an account.
    EXPECT_NE(desk->trader(), nullptr);
    EXPECT_FALSE(desk->account());
}

TEST_F(DeskTest, AnErrorInsideAnAttemptIsReportedAndRetried) {
    // An exception takes another path than a non-zero return code: the message gets the general
    // initialisation prefix and the log line carries a trace.
    script->subscribe = {Answer::error("pipe closed")};
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    auto desk = make_desk();
    // The trace is also written to stderr, so it is collected here both to check it and to keep it
    // out of the test output.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "初始化 Plexlet 失败: pipe closed");
    auto lines = texts_with(cap, "💥");
    ASSERT_EQ(lines.size(), 5u);
    // The trace belongs to the same log entry, after a line break, so five failed attempts give
    // exactly five entries with this mark.
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("[Plexo连接] 💥 第1次尝试异常: pipe closed (耗时: 0.00s)\nTraceback"));
    // Exceptions are retried like other failures: five attempts, four waits.
    EXPECT_EQ(clock->sleeps().size(), 4u);
    EXPECT_THAT(err, HasSubstr("pipe closed"));  // the last attempt's trace
}

TEST_F(DeskTest, SomethingThrownThatIsNoExceptionFailsTheAttemptAsUnknown) {
    // An int is not derived from std::exception, so a handler for that type alone would let it
    // escape from the constructor.
    script->on_construct = [] { throw 7; };
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    auto desk = make_desk();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "初始化 Plexlet 失败: unknown error");
    auto lines = texts_with(cap, "💥");
    ASSERT_EQ(lines.size(), 5u);
    // With no what() to quote, both the summary and the trace body say "unknown error"; the retry
    // count is the same as for an ordinary exception.
    EXPECT_EQ(lines[0],
              "[Plexo连接] 💥 第1次尝试异常: unknown error (耗时: 0.00s)\n"
              "Traceback (most recent call last):\nunknown error");
    EXPECT_THAT(err, HasSubstr("Traceback (most recent call last):\nunknown error"));
}

// Running the connect procedure again stops the live client first: from then on the desk is not
// connected, through the retries and after a last failure of any kind, and orders are refused.
TEST_F(DeskTest, ReconnectingIsNotConnectedUntilAnAttemptSucceeds) {
    // Each case names a way to make a later attempt fail; the function is applied after the desk
    // has connected once, so the failure hits the reconnect and not the first connect.
    struct Case {
        const char* name;
        std::function<void(FakeScript&, FakeClock&)> fail;
    };
    const std::vector<Case> cases = {
        {"connect code", [](FakeScript& s, FakeClock&) { s.connect_codes = {-1}; }},
        {"construction time-out",
         [](FakeScript& s, FakeClock& c) { s.on_construct = [&c] { c.advance(31); }; }},
        {"subscription error", [](FakeScript& s, FakeClock&) { s.subscribe = {Answer::error("gone")}; }},
    };
    for (const auto& c : cases) {
        // A fresh script for each case keeps the failure set by the previous case from spoiling
        // the first connect. It has to be replaced before make_desk, which hands the current
        // script to the client factory.
        script = std::make_shared<FakeScript>();
        auto desk = make_desk();
        ASSERT_TRUE(desk->is_connected) << c.name;
        c.fail(*script, *clock);
        std::vector<bool> seen;
        std::vector<OrderResult> orders;
        // The time-out case installs its own construction hook, so that hook is kept and called
        // from the new one; overwriting it would turn the case into a success.
        auto failing = script->on_construct;
        // Construction is the moment between stopping the old client and having a new one, so the
        // desk is observed from inside it. The hook refers to locals of this loop pass, so no
        // client may be built from this script once the pass is over.
        script->on_construct = [&] {
            if (failing) failing();
            seen.push_back(desk->is_connected.load());
            orders.push_back(desk->buy("600000", 10, 100));
        };
        ::testing::internal::CaptureStderr();
        // A time limit of 30, three attempts and an interval of 0. The 31 seconds of the time-out
        // case exceed the limit, and three attempts give the three observations expected below.
        desk->_init_trader(30, 3, 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen, (std::vector<bool>{false, false, false})) << c.name;
        // The order is refused at the connection check even though price and volume are valid, so
        // nothing can reach a client that is being replaced.
        for (const auto& o : orders) EXPECT_EQ(o, (OrderResult{false, "交易客户端未连接"})) << c.name;
        EXPECT_FALSE(desk->is_connected) << c.name;
    }
}

// The retry line prints the wait as the dynamic language prints interval × attempt.
TEST_F(DeskTest, RetryWaitsArePrintedAsTheirProductPrints) {
    struct Case {
        // WaitSeconds remembers whether it was given an integer or a floating value, since the two
        // print differently: 2 gives "2s" and 2.0 gives "2.0s".
        WaitSeconds interval;
        std::vector<std::string> lines;
    };
    // Attempt 2 at interval 0.5 waits 0.5×2 and prints "1.0s", not "1s": a floating product keeps
    // its decimal even when it is whole.
    const std::vector<Case> cases = {
        {2, {"[Plexo连接] ⏳ 等待 2s 后重试...", "[Plexo连接] ⏳ 等待 4s 后重试..."}},
        {0.5, {"[Plexo连接] ⏳ 等待 0.5s 后重试...", "[Plexo连接] ⏳ 等待 1.0s 后重试..."}},
        {0.1, {"[Plexo连接] ⏳ 等待 0.1s 后重试...", "[Plexo连接] ⏳ 等待 0.2s 后重试..."}},
        {2.0, {"[Plexo连接] ⏳ 等待 2.0s 后重试...", "[Plexo连接] ⏳ 等待 4.0s 后重试..."}},
    };
    script->connect_codes = {-1};
    // The constructor runs its own failing connect first, with the default settings; the capture
    // inside the loop starts later and so sees just the explicit runs.
    auto desk = make_desk();
    for (const auto& c : cases) {
        LogCapture cap(log::app());
        // Three attempts have two waits between them, hence two lines per case.
        desk->_init_trader(30, 3, c.interval);
        EXPECT_EQ(texts_with(cap, "后重试..."), c.lines) << c.interval.value();
    }
}

TEST_F(DeskTest, NoAttemptWhenMaxRetriesIsZero) {
    script->connect_codes = {-1};
    auto desk = make_desk();
    // Keeps the client of the constructor's last attempt so the test can tell whether the next
    // call replaced it.
    auto trader = desk->trader();
    LogCapture cap(log::app());
    // With zero attempts the loop body is skipped: the existing client is neither stopped nor
    // replaced, and the closing line quotes the error still stored from the constructor's run.
    desk->_init_trader(30, 0, 2);
    EXPECT_EQ(
        cap.texts(),
        std::vector<std::string>{
            "[Plexo连接] ❌❌❌ 经过 0 次尝试后仍无法连接 Plexo，最后错误: Plexlet 连接失败: 网络连接失败"});
    EXPECT_EQ(desk->trader(), trader);
    EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: 网络连接失败");
}

TEST_F(DeskTest, AMissingFolderFailsBeforeAnyClient) {
    for (std::string path : {std::string(""), (folder.path() / "nope").string()}) {
        LogCapture cap(log::app());
        // Built directly because make_desk would turn the empty path into the temporary folder.
        auto desk =
            std::make_unique<BrokerDesk>(path, "A1", DeskOptions{clock, testsupport::fake_factory(script)});
        EXPECT_EQ(desk->error_message(), "用户数据路径不存在: " + path);
        // One line and no attempt lines: a missing path is not retried, as waiting would not make
        // it appear.
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"用户数据路径不存在: " + path});
        EXPECT_EQ(desk->trader(), nullptr);
        cap.clear();
        // Stopping a desk that has no client must neither crash nor log the closing line.
        desk->stop();
        EXPECT_TRUE(cap.lines().empty());
    }
    // An existing file counts as present.
    std::ofstream(folder / "file").put('x');
    auto desk = std::make_unique<BrokerDesk>((folder / "file").string(), "A1",
                                             DeskOptions{clock, testsupport::fake_factory(script)});
    EXPECT_TRUE(desk->is_connected);
    // The count covers the two desks in the loop as well, so a total of 1 proves that neither of
    // them built a client.
    EXPECT_EQ(script->constructed, 1);
}

TEST_F(DeskTest, StopEndsTheClientAndMarksTheDesk) {
    auto desk = make_desk();
    LogCapture cap(log::app());
    desk->stop();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"交易客户端已关闭"});
    // A second stop is passed on to the client again, which the count of 2 shows. The desk keeps
    // its pointer after stopping, so a non-null trader says nothing about being connected.
    desk->stop();
    EXPECT_EQ(script->stopped, 2);
    EXPECT_NE(desk->trader(), nullptr);
}

// Uses no fixture, because the fixture would install the fake kit. The result of the first load
// attempt is shared by the process, so the state must be set before the desk is built.
TEST(DeskKit, AMissingKitIsReportedOnceForTheWholeProcess) {
    testsupport::use_no_kit();
    auto clock = std::make_shared<FakeClock>();
    auto script = std::make_shared<FakeScript>();
    LogCapture cap(log::app());
    // The folder exists, so the failure can be put down to the missing kit and not to the path.
    BrokerDesk desk("/tmp", "A1", DeskOptions{clock, testsupport::fake_factory(script)});
    EXPECT_FALSE(desk.is_connected);
    EXPECT_EQ(desk.error_message(), "brovik 模块未安装，无法使用实盘交易功能");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "brovik 模块未安装或导入失败");
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[1].text, "brovik 模块未安装，无法使用实盘交易功能");
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(desk.trader(), nullptr);
    // The flag has three states: empty while no load was tried, true after a load that worked and
    // false after one that failed. Here it must be false and not merely empty.
    EXPECT_EQ(brovik_available(), false);
    cap.clear();
    // Later loads fail at once, even of modules that would load now.
    modules::set_search_path({norvane::testing::build_dir() / "lib" / "desk_fake_kit"});
    // The desk is not connected either, yet the message names the kit: that check comes before the
    // connection check. It is also shorter than the constructor's message and is returned without
    // logging.
    EXPECT_EQ(desk.buy("600000", 10, 100), (OrderResult{false, "brovik 模块未安装"}));
    EXPECT_EQ(desk.sell("600000", 10, 100), (OrderResult{false, "brovik 模块未安装"}));
    EXPECT_EQ(script->constructed, 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(_get_brovik_module("zotrader"), nullptr);
}

TEST_F(DeskTest, KitModulesAreLoadedWhenFirstNeeded) {
    // Empty means no load was tried yet, so merely starting the process does not touch the kit.
    EXPECT_EQ(brovik_available(), std::nullopt);
    auto desk = make_desk();
    EXPECT_EQ(brovik_available(), true);
    EXPECT_NE(modules::find_loaded("zotrader"), nullptr);
    EXPECT_NE(modules::find_loaded("zotype"), nullptr);
    // Connecting loads the trader and type modules, but the constants are needed first when an
    // order is built, so they are loaded by the first buy below.
    EXPECT_EQ(modules::find_loaded("zoconstant"), nullptr);
    desk->buy("600000", 10, 100);
    EXPECT_NE(modules::find_loaded("zoconstant"), nullptr);
}

// ---------------------------------------------------------------- orders

TEST_F(DeskTest, BuySendsALimitOrderAndRecordsItPending) {
    auto desk = make_desk();
    LogCapture cap(log::app());
    // The bare code is completed to 600000.SH before use, and the amount is price times volume:
    // 10.5 × 100 = 1050.00.
    auto [ok, msg] = desk->buy("600000", 10.5, 100);
    EXPECT_TRUE(ok);
    EXPECT_EQ(msg, "买入委托已提交\n股票: 600000.SH\n价格: 10.50\n数量: 100股\n金额: ¥1050.00");
    auto sent = script->calls_of("order_stock_async");
    ASSERT_EQ(sent.size(), 1u);
    // Pins the full argument list. The volume goes out as a floating 100.0 although the caller
    // passes an integer, the limit price follows as 10.5, and the remark holds the code without
    // its market suffix.
    EXPECT_EQ(sent[0].dump(), R"(["A1","600000.SH",23,100.0,11,10.5,"ManualTrade","手动买入: 600000"])");
    // The entry is filed under the sequence number that the asynchronous call returned, 1 here,
    // because the order's own id is not known yet.
    EXPECT_EQ(desk->callback()->pending_orders().at(1), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    EXPECT_TRUE(cap.contains("[手动买入] 600000.SH - 序列号: 1, 价格: 10.50, 数量: 100, 金额: 1050.00"));
    EXPECT_TRUE(cap.contains("📝 添加待成交订单: 1 (type=int), 600000.SH, buy"));
}

TEST_F(DeskTest, BuyChecksItsInput) {
    auto desk = make_desk();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double price;
        std::int64_t volume;
        std::string message;
    };
    // The volume is checked before the price, so price 0 with volume 150 reports the volume. 0 and
    // -100 are multiples of 100 and still refused. NaN needs its own check, since every ordered
    // comparison with it is false and a test for "price <= 0" would let it pass.
    const std::vector<Case> cases = {
        {10, 150, "买入数量必须是100的整数倍"},
        {10, 0, "买入数量必须是100的整数倍"},
        {10, -100, "买入数量必须是100的整数倍"},
        {0, 100, "买入价格无效"},
        {-1, 100, "买入价格无效"},
        {0, 150, "买入数量必须是100的整数倍"},
        {nan, 100, "买入价格无效"},
        {inf, 100, "买入价格无效"},
    };
    LogCapture cap(log::app());
    for (const auto& c : cases)
        EXPECT_EQ(desk->buy("600000", c.price, c.volume), (OrderResult{false, c.message}));
    // A refused order leaves no trace: no request, no pending entry and no log line, just the
    // returned message.
    EXPECT_TRUE(script->calls_of("order_stock_async").empty());
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(DeskTest, OrdersNeedAConnectedDesk) {
    script->connect_codes = {-1};
    auto desk = make_desk();
    // A failed connect leaves the last client in place, so the order methods must go by
    // is_connected and not by whether a client exists.
    ASSERT_NE(desk->trader(), nullptr);
    // Price and volume are invalid too, but the connection message wins because that check runs
    // first.
    EXPECT_EQ(desk->buy("600000", 0, 150), (OrderResult{false, "交易客户端未连接"}));
    EXPECT_EQ(desk->sell("600000", 0, 0), (OrderResult{false, "交易客户端未连接"}));
}

TEST_F(DeskTest, SellChecksItsInput) {
    script->positions = {
        Answer::of(Value::array({Value{{"stock_code", "600000.SH"}, {"m_nCanUseVolume", 300}},
                                 Value{{"stock_code", "000001.SZ"}, {"m_nCanUseVolume", 150}}}))};
    auto desk = make_desk();
    // The price is checked before the held volume is looked up, so a bad price costs no positions
    // query, which the next line confirms.
    EXPECT_EQ(desk->sell("600000.SH", 0, 0), (OrderResult{false, "卖出价格无效"}));
    EXPECT_TRUE(script->calls_of("query_stock_positions").empty());
    // Volume 0 means the whole available volume. That is 150 here, which the multiple-of-100 rule
    // then refuses just as if the caller had passed it.
    EXPECT_EQ(desk->sell("000001.SZ", 10, 0), (OrderResult{false, "卖出数量必须是100的整数倍"}));
    // The lookup compares the code as the caller wrote it, so "600000" does not find the position
    // 600000.SH. The message shows the caller's text, not the completed code.
    EXPECT_EQ(desk->sell("600000", 10, 0), (OrderResult{false, "无 600000 持仓可卖"}));
    EXPECT_EQ(desk->sell("600000.SH", 10, 250), (OrderResult{false, "卖出数量必须是100的整数倍"}));
    // -100 is a multiple of 100, so it passes that rule and needs a separate check with its own
    // message.
    EXPECT_EQ(desk->sell("600000.SH", 10, -100), (OrderResult{false, "卖出数量无效"}));
    EXPECT_EQ(desk->sell("600000.SH", std::numeric_limits<double>::quiet_NaN(), 100),
              (OrderResult{false, "卖出价格无效"}));
    EXPECT_TRUE(script->calls_of("order_stock_async").empty());

    // Volume 0 is replaced by the available 300, and the amount follows as 300 × 12.00 = 3600.00.
    auto [ok, msg] = desk->sell("600000.SH", 12.0, 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(msg, "卖出委托已提交\n股票: 600000.SH\n价格: 12.00\n数量: 300股\n金额: ¥3600.00");
    auto sent = script->calls_of("order_stock_async");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"(["A1","600000.SH",24,300.0,11,12.0,"ManualTrade","手动卖出: 600000"])");
    // The refused calls above recorded nothing, so the first entry is the one for this sale.
    EXPECT_EQ(desk->callback()->pending_orders().begin()->second.trade_type, "sell");
}

TEST_F(DeskTest, ASeqOfMinusOneStillCountsAsSubmitted) {
    // The returned number is not examined: a call that does not throw counts as submitted, and the
    // pending entry is filed under -1 like under any other number.
    script->order_async = {Answer::of(-1)};
    auto desk = make_desk();
    EXPECT_TRUE(desk->buy("600000", 10, 100).first);
    EXPECT_EQ(desk->callback()->pending_orders().count(-1), 1u);
}

TEST_F(DeskTest, AFailedOrderRequestIsReported) {
    script->order_async = {Answer::error("链路中断")};
    auto desk = make_desk();
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    // The result uses a short text, while the log line names the completed code: 000001 from the
    // sale below appears there as 000001.SZ.
    EXPECT_EQ(desk->buy("600000", 10, 100), (OrderResult{false, "买入失败: 链路中断"}));
    EXPECT_EQ(desk->sell("000001", 10, 100), (OrderResult{false, "卖出失败: 链路中断"}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cap.contains("[手动买入异常] 600000.SH: 链路中断", spdlog::level::err));
    EXPECT_TRUE(cap.contains("[手动卖出异常] 000001.SZ: 链路中断", spdlog::level::err));
    EXPECT_THAT(err, HasSubstr("链路中断"));
    // The pending entry is made after the request returns a number, so a request that throws
    // leaves nothing behind that would wait for a reply.
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
}

TEST_F(DeskTest, AvailableVolumeComesFromTheFirstPositionWithThatExactCode) {
    script->positions = {Answer::of(Value::array(
        {Value{{"m_nCanUseVolume", 900}}, Value{{"stock_code", "600000.SH"}, {"m_nCanUseVolume", 400.9}},
         Value{{"stock_code", "600000.SH"}, {"m_nCanUseVolume", 100}}, Value{{"stock_code", "000001.SZ"}}}))};
    auto desk = make_desk();
    // Two records have this code; the first one decides and the volumes are not added. Its 400.9
    // is cut to 400, not rounded to 401.
    EXPECT_EQ(desk->get_available_volume("600000.SH"), 400);
    // The comparison is case-sensitive and does no completion, so the lower-case suffix finds
    // nothing.
    EXPECT_EQ(desk->get_available_volume("600000.sh"), 0);
    EXPECT_EQ(desk->get_available_volume("000001.SZ"), 0);
    // A record without a code is read as having an empty one, so an empty request matches the
    // first record and returns its 900.
    EXPECT_EQ(desk->get_available_volume(""), 900);
    // A failed query gives 0, the same value as holding nothing; the log line is what tells the
    // two apart.
    script->positions = {Answer::error("断开")};
    LogCapture cap(log::app());
    EXPECT_EQ(desk->get_available_volume("600000.SH"), 0);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"查询持仓失败 600000.SH: 断开"});
}

// ---------------------------------------------------------------- positions and account

TEST_F(DeskTest, WithoutClientTheQueriesAreEmptyAndSilent) {
    // Overrides the fake kit that SetUp installed, so the constructor fails and leaves the desk
    // with neither client nor account.
    testsupport::use_no_kit();
    BrokerDesk desk(folder.path().string(), "A1", DeskOptions{clock, testsupport::fake_factory(script)});
    LogCapture cap(log::app());
    EXPECT_EQ(desk.get_available_volume("600000.SH"), 0);
    // Each query keeps its own empty shape: 0, an empty object, an empty array and null. Callers
    // can use the result without first asking whether a client exists.
    EXPECT_EQ(desk.get_positions(), Value::object());
    EXPECT_EQ(desk.get_all_positions(), Value::array());
    EXPECT_TRUE(desk.get_account_info().is_null());
    EXPECT_TRUE(cap.lines().empty());
    // The order query and the cancel differ from the queries above: they log why they did nothing.
    EXPECT_TRUE(desk.query_pending_orders().empty());
    EXPECT_FALSE(desk.cancel_order(1001));
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"查询订单失败: 交易客户端未初始化或账户未设置",
                                                     "撤单失败: 交易客户端未初始化或账户未设置"}));
}

TEST_F(DeskTest, PositionsAreKeyedByCodeWithNamesFromTheRecord) {
    // The records cover a blank name followed by a padded one, an empty code, a missing code, a
    // record with no name and a repeated code.
    script->positions = {Answer::of(Value::array({
        Value{{"stock_code", "600000.SH"},
              {"m_nVolume", 1000},
              {"m_nCanUseVolume", 800},
              {"m_dCostPrice", 10.2},
              {"m_dMarketValue", 10500.0},
              {"instrumentName", "  "},
              {"stockName", " 浦发银行 "}},
        Value{{"stock_code", ""}, {"m_nVolume", 5}},
        Value{{"m_nVolume", 6}},
        Value{{"stock_code", "000001.SZ"},
              {"m_nVolume", 100},
              {"m_dMarketValue", 1200.5},
              {"_hidden", 1},
              {"b", 2}},
        Value{{"stock_code", "600000.SH"}, {"m_nVolume", 2000}, {"name", "浦发"}},
    }))};
    auto desk = make_desk();
    LogCapture cap(log::app());
    Value p = desk->get_positions();
    // Records with an empty or missing code are dropped. The second 600000.SH replaces the whole
    // first entry but keeps its place, so the available volume is 0 and not the earlier 800.
    // Figures a record lacks become integer 0.
    EXPECT_EQ(
        p.dump(),
        R"({"600000.SH":{"total_volume":2000,"available_volume":0,"cost_price":0,"market_value":0,"stock_name":"浦发"},)"
        R"("000001.SZ":{"total_volume":100,"available_volume":0,"cost_price":0,"market_value":1200.5,"stock_name":""}})");
    // Names are looked up record by record, so the first 600000.SH logs its name although its
    // entry is overwritten later. The attribute list for the nameless record is sorted and leaves
    // out the name starting with an underscore.
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{
                  "[持仓] 从ZoPosition获取到名称 (stockName): 浦发银行",
                  "[持仓] ZoPosition 属性列表: ['b', 'm_dMarketValue', 'm_nVolume', 'stock_code']",
                  "[持仓] 从ZoPosition获取到名称 (name): 浦发",
              }));
    script->positions = {Answer::error("断开")};
    cap.clear();
    EXPECT_EQ(desk->get_positions(), Value::object());
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"查询持仓失败: 断开"});
}

TEST_F(DeskTest, AllPositionsAreSortedByMarketValueWithNames) {
    // Sets what the market-data module answers. The name is for 000001.SZ, the one position below
    // that brings none itself.
    testsupport::zodata_script(
        Value{{"get_instrument_detail", {{"value", {{"InstrumentName", "平安银行"}}}}}});
    script->positions = {Answer::of(Value::array({
        Value{{"stock_code", "600000.SH"},
              {"m_dMarketValue", 100.0},
              {"stockName", "浦发银行"},
              {"m_nVolume", 10}},
        Value{{"stock_code", "000001.SZ"}, {"m_dMarketValue", 300.0}, {"m_nCanUseVolume", 7}},
        Value{{"stock_code", "600036.SH"}, {"m_dMarketValue", 100.0}, {"stockName", "招商银行"}},
    }))};
    auto desk = make_desk();
    LogCapture cap(log::app());
    // Sorted by market value from high to low: 300 moves from second to first place. The two
    // positions with 100 stay in the order the query gave them, which the checks on items 1 and 2
    // rely on.
    Value items = desk->get_all_positions();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(
        items[0].dump(),
        R"({"stock_code":"000001.SZ","stock_name":"平安银行","available_volume":7,"total_volume":0,"cost_price":0,"market_value":300.0})");
    EXPECT_EQ(items[1]["stock_code"], "600000.SH");
    EXPECT_EQ(items[2]["stock_code"], "600036.SH");
    // A name from the record is logged at info level and one fetched from market data at debug
    // level; the market data is asked when the record has no name.
    EXPECT_TRUE(cap.contains("[名称] ✅ 使用持仓自带名称: 600000.SH -> 浦发银行", spdlog::level::info));
    EXPECT_TRUE(cap.contains("[名称] 通过API查询获取: 000001.SZ -> 平安银行", spdlog::level::debug));
    // A position no source knows keeps an empty name after the warning.
    testsupport::zodata_script(Value::object());
    cap.clear();
    items = desk->get_all_positions();
    // The name found in the first call is gone once the source stops answering, so the desk does
    // not remember names between calls.
    EXPECT_EQ(items[0]["stock_name"], "");
    EXPECT_TRUE(cap.contains("[名称] ⚠️ 无法获取名称: 000001.SZ", spdlog::level::warn));
}

TEST_F(DeskTest, AccountInfoHasTheThreeFigures) {
    auto desk = make_desk();
    EXPECT_EQ(desk->get_account_info().dump(),
              R"({"total_asset":10000.0,"available_cash":5000.0,"market_value":5000.0})");
    script->asset = {Answer::of(Value{{"m_dTotalAsset", 7.5}})};
    // Figures missing from the record are reported as integer 0, so the result has its three keys
    // whenever there is a record at all.
    EXPECT_EQ(desk->get_account_info().dump(), R"({"total_asset":7.5,"available_cash":0,"market_value":0})");
    // A null record gives null without a log line, whereas the error scripted below gives null
    // with one.
    script->asset = {Answer::of(Value())};
    LogCapture cap(log::app());
    EXPECT_TRUE(desk->get_account_info().is_null());
    EXPECT_TRUE(cap.lines().empty());
    script->asset = {Answer::error("busy")};
    EXPECT_TRUE(desk->get_account_info().is_null());
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"查询账户信息失败: busy"});
    // The lot sizer reads it through its interface.
    AccountInfoProvider& provider = *desk;
    script->asset = {Answer::of(Value{{"m_dTotalAsset", 1.0}})};
    // Calling through the base class shows that the virtual functions reach the desk's own
    // versions.
    EXPECT_EQ(provider.get_account_info()["total_asset"], 1.0);
    EXPECT_TRUE(provider.connected());
}

// ---------------------------------------------------------------- stock names

TEST_F(DeskTest, StockNameSourcesAreTriedInOrder) {
    struct Case {
        std::string what;
        Value script;
        std::string name;
        std::string line;
    };
    // Each row lets the sources before its own come up empty. Points to keep: the detail name is
    // returned trimmed but logged untrimmed; the tick name keeps its spaces; a tick field holding
    // 0 is passed over for the next field; and of several level-2 records the last one gives the
    // name.
    const std::vector<Case> cases = {
        {"instrument detail, trimmed",
         Value{{"get_instrument_detail", {{"value", {{"InstrumentName", " 浦发银行 "}}}}}}, "浦发银行",
         "[名称] ✅ InstrumentDetail获取成功: 600000 ->  浦发银行 "},
        {"tick, not trimmed",
         Value{{"get_instrument_detail", {{"value", {{"InstrumentName", ""}, {"secName", " "}}}}},
               {"get_full_tick", {{"value", {{"600000.SH", {{"instrumentName", 0}, {"name", " 浦发 "}}}}}}}},
         " 浦发 ", "[名称] Tick数据获取成功: 600000 ->  浦发  (字段: name)"},
        {"level-2 records",
         Value{
             {"get_instrument_detail", {{"raise", "no service"}}},
             {"get_l2_quote", {{"value", Value::array({{{"stockName", "旧"}}, {{"stockName", "浦发L2"}}})}}}},
         "浦发L2", "[名称] L2行情获取成功: 600000 -> 浦发L2 (字段: stockName)"},
        {"market data",
         Value{{"get_market_data_ex", {{"value", {{"600000.SH", {{"InstrumentName", "浦发MD"}}}}}}}},
         "浦发MD", "[名称] MarketData获取成功: 600000 -> 浦发MD"},
        {"nothing", Value::object(), "",
         "[名称] ⚠️ 无法获取股票名称: 600000 (已尝试所有方法)"},
    };
    auto desk = make_desk();
    for (const auto& c : cases) {
        // Replaces the scripted answers for each row and also starts a new call record, so the
        // calls read after the loop are those of the last row.
        testsupport::zodata_script(c.script);
        LogCapture cap(log::app());
        EXPECT_EQ(desk->_get_stock_name("600000"), c.name) << c.what;
        EXPECT_TRUE(cap.contains(c.line)) << c.what;
    }
    // Every source is asked about the normalised code.
    Value calls = testsupport::zodata_calls();
    std::vector<std::string> fns;
    for (const auto& call : calls) fns.push_back(call["fn"]);
    // The history download belongs to the tick lookup and comes right before it, so data is
    // fetched before the tick is read.
    EXPECT_THAT(fns, ElementsAre("get_instrument_detail", "download_history_data", "get_full_tick",
                                 "get_l2_quote", "get_market_data_ex"));
    EXPECT_EQ(calls[0]["args"].dump(), R"(["600000.SH",false])");
    EXPECT_EQ(calls[1]["args"].dump(), R"(["600000.SH","1d","","",null])");
    EXPECT_EQ(calls[2]["args"].dump(), R"([["600000.SH"]])");
    EXPECT_EQ(calls[3]["args"].dump(), R"([[],"600000.SH","","",-1])");
    EXPECT_EQ(calls[4]["args"].dump(), R"([[],["600000.SH"],"1d","","",-1,"none",true])");
}

TEST_F(DeskTest, AFailingNameSourceIsLoggedAndTheNextTried) {
    auto desk = make_desk();
    // One failure per source: the detail lookup throws, the download before the tick throws, the
    // level-2 name is a number and the market data has the wrong shape.
    testsupport::zodata_script(Value{{"get_instrument_detail", {{"raise", "未连接"}}},
                                     {"download_history_data", {{"raise", "下载数据失败：x"}}},
                                     {"get_l2_quote", {{"value", {{"600000.SH", {{"name", 5}}}}}}},
                                     {"get_market_data_ex", {{"value", Value::array({1})}}}});
    LogCapture cap(log::app());
    // A failure stays inside its source, so the lookup runs to the end and returns an empty name
    // in place of throwing.
    EXPECT_EQ(desk->_get_stock_name("600000.SH"), "");
    EXPECT_TRUE(cap.contains("[名称] InstrumentDetail失败: 未连接", spdlog::level::debug));
    // The download fails here, yet the line speaks of the tick, because both share one error
    // handler and the tick is not asked after a failed download.
    EXPECT_TRUE(cap.contains("[名称] Tick数据获取失败: 下载数据失败：x", spdlog::level::debug));
    EXPECT_TRUE(cap.any_contains("[名称] L2行情获取失败: "));
    EXPECT_TRUE(cap.contains("[名称] ⚠️ 无法获取股票名称: 600000.SH (已尝试所有方法)",
                             spdlog::level::warn));
}

TEST(DeskNames, AMissingMarketDataModuleIsAFailedLookup) {
    testsupport::use_no_kit();
    // The desk can be built with default options here, as without the kit it does not get as far
    // as making a client.
    BrokerDesk desk("/tmp", "A1");
    LogCapture cap(log::app());
    EXPECT_EQ(desk._get_stock_name("600000"), "");
    auto lines = cap.lines();
    // One line and not one per source: the module is loaded before the first source is tried, so a
    // failed import ends the whole lookup at error level.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_THAT(lines[0].text, ::testing::StartsWith("获取股票名称异常 600000: No module named 'zodata'"));
    // The kit flag is not touched by the market-data module.
    EXPECT_EQ(brovik_available(), false);
}

TEST(DeskNames, AMarketDataModuleWhoseSetUpFailsIsAFailedLookup) {
    testsupport::use_fake_kit();
    ::setenv("FAKE_ZODATA_INIT_FAIL", "1", 1);
    // The folder does not exist, so the constructor stops early and the test is left with the name
    // lookup alone. The environment variable must be removed again at the end, or later tests
    // could not load the market-data module.
    BrokerDesk desk("/nonexistent-folder", "A1");
    LogCapture cap(log::app());
    EXPECT_EQ(desk._get_stock_name("000001"), "");
    EXPECT_TRUE(cap.any_contains("获取股票名称异常 000001: module zodata failed to initialise"));
    ::unsetenv("FAKE_ZODATA_INIT_FAIL");
}

// ---------------------------------------------------------------- pending orders

Value order_rec(Value status, Value id, std::string code, Value total, Value traded,
                std::string sysid = "S1") {
    // Builds an order record as the client would return it. A null status or id leaves the field
    // out entirely, which is how the tests obtain records that lack it.
    Value v = Value::object();
    if (!status.is_null()) v["m_nOrderStatus"] = status;
    if (!id.is_null()) v["m_nOrderID"] = id;
    v["m_strStockCode"] = code;
    v["m_dPrice"] = 10.5;
    v["m_nVolumeTotal"] = total;
    v["m_nVolumeTraded"] = traded;
    v["m_strOrderTime"] = "093001";
    v["m_strOrderRemark"] = "手动买入: " + code.substr(0, 6);
    v["m_strOrderSysID"] = sysid;
    return v;
}

TEST_F(DeskTest, PendingOrdersAreTheReportedUnfilledOnes) {
    // Five orders: two with status 50, one with 55, one with 56 and one with no status. The last
    // order has no id.
    script->orders = {Answer::of(Value::array(
        {order_rec(50, 1001, "600000.SH", 1000, 300), order_rec(55, 1002, "600000.SH", 1000, 500),
         order_rec(56, 1003, "000001.SZ", 100, 100), order_rec(Value(), 1004, "000001.SZ", 100, 0),
         order_rec(50, Value(), "000001.SZ", 200, 0)}))};
    auto desk = make_desk();
    LogCapture cap(log::app());
    // Status 50 is the one kept, so order 1002 is skipped although 500 of its shares are still
    // open. The missing status is read as -1 and skipped as well, which makes three skip lines.
    auto found = desk->query_pending_orders();
    ASSERT_EQ(found.size(), 2u);
    // The reported volume is what remains, 1000 - 300 = 700, while the total and the traded part
    // are given beside it.
    EXPECT_EQ(
        found[0].dump(),
        R"({"order_id":1001,"stock_code":"600000.SH","price":10.5,"volume":700,"traded_volume":300,"total_volume":1000,)"
        R"("order_time":"093001","order_remark":"手动买入: 600000","order_status":50,"order_sysid":"S1"})");
    // An order without an id is still listed, with null in its place, so callers must check the id
    // before using it to cancel.
    EXPECT_TRUE(found[1]["order_id"].is_null());
    EXPECT_EQ(texts_with(cap, "[查询订单] 跳过非已报状态订单").size(), 3u);
    EXPECT_TRUE(cap.contains("[查询订单] 跳过非已报状态订单 (status=-1)"));
    EXPECT_TRUE(cap.contains("[查询订单] API 返回结果类型: list, 长度: 5"));
    EXPECT_TRUE(cap.contains("✅ [查询订单] 成功调用 API: query_stock_orders()"));
    EXPECT_TRUE(cap.contains(
        "[查询订单] 找到已报订单: ID=1001, code=600000.SH, price=10.5, vol=300/1000, sysid='S1'"));
    EXPECT_TRUE(cap.contains("✅ 找到未成交订单: ID=1001, 600000.SH 价格=10.5 数量=700 已成交=300"));
    EXPECT_TRUE(cap.contains("✅ 查询未成交订单完成: 共2个订单"));
    EXPECT_TRUE(cap.contains("  ✅ m_nOrderID (订单ID) = 1001"));
    // The field dump marks a field the record lacks. The remaining volume is such a field here,
    // which is why it has to be computed from total and traded.
    EXPECT_TRUE(cap.contains("  ❌ m_nVolumeRemain (剩余数量) = 不存在"));
    EXPECT_TRUE(cap.contains("  ➤ m_dPrice = 10.5 (type=float)"));
    EXPECT_EQ(script->calls_of("query_stock_orders")[0].dump(), R"(["A1",false])");
}

TEST_F(DeskTest, PendingOrdersCanBeFilteredByStock) {
    script->orders = {Answer::of(
        Value::array({order_rec(50, 1, "600000.SH", 100, 0), order_rec(50, 2, "600000.SZ", 100, 0),
                      order_rec(50, 3, "830000.BJ", 100, 0), order_rec(50, 4, "000001.SZ", 100, 0)}))};
    auto desk = make_desk();
    // Returns the ids that a filter lets through, in query order, so the checks below stay on one
    // line each.
    auto ids = [&](const std::string& filter) {
        std::vector<std::int64_t> out;
        for (const auto& r : desk->query_pending_orders(filter))
            out.push_back(r["order_id"].get<std::int64_t>());
        return out;
    };
    // The suffixes .SH and .SZ are removed from both sides before comparing, so a code matches in
    // either market. Even the filter 600000.SZ in the next check finds the order in 600000.SH.
    EXPECT_EQ(ids("600000"), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids("600000.SZ"), (std::vector<std::int64_t>{1, 2}));
    // .BJ is not removed, so a bare 830000 does not match 830000.BJ; the filter has to carry the
    // suffix, as in the check that follows.
    EXPECT_EQ(ids("830000"), std::vector<std::int64_t>{});
    EXPECT_EQ(ids("830000.BJ"), std::vector<std::int64_t>{3});
    // An empty filter means no filtering, not a search for an empty code.
    EXPECT_EQ(ids(""), (std::vector<std::int64_t>{1, 2, 3, 4}));
    LogCapture cap(log::app());
    // Called for its log lines alone; the skip line shows both codes after the suffixes were
    // removed.
    ids("000001");
    EXPECT_TRUE(cap.contains("[查询订单] 股票不匹配: 600000 vs 000001"));
    EXPECT_TRUE(cap.contains("✅ 查询未成交订单完成: 共1个(000001)订单"));
}

TEST_F(DeskTest, TheStockFilterRemovesEachSuffixOnceFromLeftToRight) {
    // What one removal joins up stays: ".S.SHH" loses one ".SH" and keeps the one it made.
    script->orders = {Answer::of(
        Value::array({order_rec(50, 1, "600000.S.SHH", 100, 0), order_rec(50, 2, "600000.SH.SZ", 100, 0)}))};
    auto desk = make_desk();
    LogCapture cap(log::app());
    // Removing ".SH" from "600000.S.SHH" joins ".S" and "H" to "600000.SH", which is not scanned
    // again and so does not match. "600000.SH.SZ" loses .SH and then .SZ, becomes "600000" and
    // matches.
    auto found = desk->query_pending_orders("600000");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["order_id"], 2);
    EXPECT_TRUE(cap.contains("[查询订单] 股票不匹配: 600000.SH vs 600000"));
}

TEST_F(DeskTest, PendingOrderQueryFailuresGiveAnEmptyList) {
    auto desk = make_desk();
    {
        // A failed call is a warning, and the error line follows once no query function has
        // delivered a result. The caller gets an empty list and no exception.
        script->orders = {Answer::error("超时")};
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->query_pending_orders().empty());
        EXPECT_TRUE(
            cap.contains("⚠️ [查询订单] query_stock_orders() 失败: 超时", spdlog::level::warn));
        EXPECT_TRUE(cap.contains("❌ [查询订单] 所有查询API都不可用: ['query_stock_orders', 'query_orders']",
                                 spdlog::level::err));
    }
    {
        // Null counts as no answer and is treated like a failed call, in contrast to the empty
        // array two blocks below.
        script->orders = {Answer::of(Value())};
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->query_pending_orders().empty());
        EXPECT_TRUE(cap.contains("❌ [查询订单] 所有查询API都不可用: ['query_stock_orders', 'query_orders']"));
    }
    {
        // An empty array is a real answer meaning there are no orders, so the log ends with a
        // plain result line and has no error.
        script->orders = {Answer::of(Value::array())};
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->query_pending_orders().empty());
        EXPECT_EQ(cap.texts(), (std::vector<std::string>{"[查询订单] 开始调用 Plexo API 查询订单...",
                                                         "✅ [查询订单] 成功调用 API: query_stock_orders()",
                                                         "[查询订单] API 返回结果类型: list, 长度: 0",
                                                         "查询订单结果: 无订单"}));
    }
    {
        // A record that cannot be read fails the whole query; a record that cannot be dumped does not.
        script->orders = {Answer::of(Value::array({order_rec(50, 1, "600000.SH", "x", 0)}))};
        LogCapture cap(log::app());
        ::testing::internal::CaptureStderr();
        // The total "x" cannot be used to compute the remaining volume, so the query gives up as a
        // whole and returns an empty list.
        EXPECT_TRUE(desk->query_pending_orders().empty());
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.any_contains("❌ 查询未成交订单异常: "));
    }
}

// ---------------------------------------------------------------- cancel

TEST_F(DeskTest, CancelTakesIntegerIdsOrTextHoldingOne) {
    auto desk = make_desk();
    {
        LogCapture cap(log::app());
        // The text is trimmed and converted, so the client receives the integer 123 and not the
        // string.
        EXPECT_TRUE(desk->cancel_order(" 123 "));
        EXPECT_TRUE(cap.contains("[撤单] 订单ID类型转换 ' 123 ' -> 123"));
        EXPECT_EQ(script->calls_of("cancel_order_stock_async").back().dump(), R"(["A1",123])");
        // The original id is logged before conversion, spaces included, together with its type.
        EXPECT_TRUE(cap.contains("[撤单] 原始 order_id:  123  (type=str)"));
        EXPECT_TRUE(cap.contains("✅ [撤单成功] 撤单请求已发送给 Plexo! 请求序号=1, 订单ID=123"));
    }
    // The rows separate two failures: text that does not read as an integer, and a value of
    // another type. 12.0 is refused although it is whole, so a floating id is not quietly
    // converted.
    const std::vector<std::pair<Value, std::string>> bad = {
        {"12a", "❌ [撤单失败] 订单ID '12a' 无法转换为整数"},
        {"", "❌ [撤单失败] 订单ID '' 无法转换为整数"},
        {12.0, "❌ [撤单失败] 订单ID类型异常: float (value=12.0, type=<class 'float'>)"},
        {Value(), "❌ [撤单失败] 订单ID类型异常: NoneType (value=None, type=<class 'NoneType'>)"},
    };
    for (const auto& [id, line] : bad) {
        LogCapture cap(log::app());
        auto before = script->calls.size();
        EXPECT_FALSE(desk->cancel_order(id));
        EXPECT_TRUE(cap.contains(line, spdlog::level::err)) << id.dump();
        // The size of the call list is unchanged, which proves that a bad id is refused before any
        // of the cancel functions is reached.
        EXPECT_EQ(script->calls.size(), before);
    }
    // The conversion follows Python's int(): it takes a sign, and underscores between digits, so
    // "1_000" is sent as 1000.
    EXPECT_TRUE(desk->cancel_order("-5"));
    EXPECT_TRUE(desk->cancel_order("1_000"));
    EXPECT_EQ(script->calls_of("cancel_order_stock_async").back().dump(), R"(["A1",1000])");
}

TEST_F(DeskTest, CancelFallsBackThroughItsThreeMethods) {
    // m1, m2 and m3 are the answers of the asynchronous, the synchronous and the contract-number
    // cancel. The verdict is the code in the final log line, and the two counts say how often the
    // second and third function were called.
    struct Case {
        std::string what;
        std::deque<Answer> m1, m2, m3;
        Value sysid;
        bool ok;
        std::string verdict;
        std::size_t m2_calls, m3_calls;
    };
    // A synchronous 0 means success and is turned into 1, since the final code counts as success
    // above 0. With a contract number the third method runs even after a success, but its 18 does
    // not replace the 17; it does replace a -1. A throwing method counts as -1, and a contract
    // number of 0 or "" counts as none.
    const std::vector<Case> cases = {
        {"method 1",
         {Answer::of(17)},
         {Answer::of(0)},
         {Answer::of(18)},
         Value(),
         true,
         "异步返回码=17",
         0,
         0},
        {"sync fallback",
         {Answer::of(-1)},
         {Answer::of(0)},
         {Answer::of(18)},
         Value(),
         true,
         "异步返回码=1",
         1,
         0},
        {"both fail",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(18)},
         Value(),
         false,
         "异步返回码=-1",
         1,
         0},
        {"method 1 raises",
         {Answer::error("x")},
         {Answer::error("y")},
         {Answer::of(18)},
         Value(),
         false,
         "异步返回码=-1",
         1,
         0},
        {"contract number too",
         {Answer::of(17)},
         {Answer::of(0)},
         {Answer::of(18)},
         "S77",
         true,
         "异步返回码=17",
         0,
         1},
        {"contract number wins",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(18)},
         "S77",
         true,
         "异步返回码=18",
         1,
         1},
        {"contract number refused",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(-1)},
         "S77",
         false,
         "异步返回码=-1",
         1,
         1},
        {"contract number raises",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::error("z")},
         "S77",
         false,
         "异步返回码=-1",
         1,
         1},
        {"sysid 0", {Answer::of(-1)}, {Answer::of(-1)}, {Answer::of(18)}, 0, false, "异步返回码=-1", 1, 0},
        {"sysid empty",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(18)},
         "",
         false,
         "异步返回码=-1",
         1,
         0},
    };
    auto desk = make_desk();
    for (const auto& c : cases) {
        script->cancel_async = c.m1;
        script->cancel_sync = c.m2;
        script->cancel_sysid_async = c.m3;
        // One desk serves all rows, so the calls are cleared to make the counts below belong to
        // this row.
        script->calls.clear();
        LogCapture cap(log::app());
        EXPECT_EQ(desk->cancel_order(1001, c.sysid), c.ok) << c.what;
        EXPECT_TRUE(cap.contains("[撤单结果] 订单1001, " + c.verdict + " (>0=成功, -1=失败)")) << c.what;
        EXPECT_EQ(script->calls_of("cancel_order_stock").size(), c.m2_calls) << c.what;
        EXPECT_EQ(script->calls_of("cancel_order_stock_sysid_async").size(), c.m3_calls) << c.what;
    }
}

TEST_F(DeskTest, CancelLogsEachMethod) {
    // Method 1 throws and method 2 succeeds, so the cancel succeeds as a whole despite the logged
    // exception.
    script->cancel_async = {Answer::error("boom")};
    script->cancel_sync = {Answer::of(0)};
    auto desk = make_desk();
    LogCapture cap(log::app());
    EXPECT_TRUE(desk->cancel_order(1001));
    EXPECT_TRUE(cap.any_contains("❌ [撤单API异常-方式1] cancel_order_stock_async抛出异常: boom"));
    EXPECT_TRUE(cap.contains("[撤单] 方式2 (同步) 返回: 0 (0=成功)"));
    EXPECT_TRUE(cap.contains("✅ [撤单] 方式2 同步撤单成功!"));
    // The request number 1 did not come from the client; it is the value that replaces the
    // synchronous 0.
    EXPECT_TRUE(cap.contains("✅ [撤单成功] 撤单请求已发送给 Plexo! 请求序号=1, 订单ID=1001"));
    EXPECT_TRUE(cap.contains("[撤单] 账户ID: A1"));
    EXPECT_TRUE(
        cap.contains("[撤单] 📋 参数详情: account_type=StockAccount, account=StockAccount(account_id='A1', "
                     "account_type=2), order_id=1001 (type=int)"));
    // Now method 1 returns -1 rather than throwing, which is logged as a warning about the
    // fallback, and method 2 throws. Neither leaves a usable code, so the cancel fails with -1.
    script->cancel_async = {Answer::of(-1)};
    script->cancel_sync = {Answer::error("timeout")};
    cap.clear();
    EXPECT_FALSE(desk->cancel_order(1001));
    EXPECT_TRUE(cap.contains("⚠️ [撤单] 方式1 失败 (返回-1)，将尝试备选方案...",
                             spdlog::level::warn));
    EXPECT_TRUE(cap.contains("⚠️ [撤单] 方式2 也异常: timeout", spdlog::level::warn));
    EXPECT_TRUE(cap.contains("❌ [撤单失败] Plexo拒绝撤单请求 (订单1001, 返回码=-1)", spdlog::level::warn));
}

TEST_F(DeskTest, CancelByContractNumberUsesTheOrdersMarket) {
    auto desk = make_desk();
    // Passes a contract number so that the third method runs, and returns its second argument, the
    // market. at(0) throws if that call was not made, so a skipped call cannot pass for market 0.
    auto market_of_cancel = [&](Value id) {
        script->calls.clear();
        desk->cancel_order(id, "S1");
        return script->calls_of("cancel_order_stock_sysid_async").at(0)[1];
    };
    // Nothing is known about order 5 and no stock code was set, so the market falls back to 0.
    EXPECT_EQ(market_of_cancel(5), 0);
    // For an order the desk does not know, the code set here decides: .SZ gives 1 and .SH gives 0.
    desk->set_last_cancel_stock_code("000001.SZ");
    EXPECT_EQ(market_of_cancel(5), 1);
    desk->set_last_cancel_stock_code("600000.SH");
    EXPECT_EQ(market_of_cancel(5), 0);
    // An order this desk placed is cancelled in its own market.
    testsupport::add_order_entry(*desk->callback(), 1001, "000002.SZ", "buy", 10, 100);
    // The code set last is in .SH and would give 0, so the 1 shows that the order's own entry goes
    // first.
    EXPECT_EQ(market_of_cancel(1001), 1);
    testsupport::add_order_entry(*desk->callback(), 1002, "830000.BJ", "buy", 10, 100);
    EXPECT_EQ(market_of_cancel(1002), 0);
    // A seq still waiting for its order reply is no order id: its order's market is not taken.
    desk->callback()->add_pending_order(7, "000002.SZ", "buy", 10, 100);
    // Taking the pending entry in .SZ would give 1. The 0 comes from the .SH code set earlier, so
    // pending sequence numbers are kept apart from order ids.
    EXPECT_EQ(market_of_cancel(7), 0);
}

TEST_F(DeskTest, CancelStillSendsAfterTheConnectionWasLost) {
    auto desk = make_desk();
    // The callback clears the desk's connected flag but leaves the client and account in place.
    desk->callback()->on_disconnected();
    EXPECT_FALSE(desk->is_connected);
    // Cancelling depends on the client and account being there and not on the flag, unlike buy and
    // sell, which refuse as soon as the flag is false.
    EXPECT_TRUE(desk->cancel_order(1001));
}

}  // namespace
}  // namespace norvane::trade
