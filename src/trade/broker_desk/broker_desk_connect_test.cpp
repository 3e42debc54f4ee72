// The desk's connect procedure over a scripted trading client: steps, retries, failures, the kit.
#include <fstream>
#include <utility>

#include "trade/broker_desk/desk_test_support.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

using DeskConnect = DeskTest;

// The log must match line for line, so an added, missing or reordered message fails the test. The
// fake clock stands still during the attempt, which makes each elapsed time 0.00s.
TEST_F(DeskConnect, ConnectsOnTheFirstAttempt) {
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
    // The session number is the fake clock's wall time in whole seconds.
    EXPECT_EQ(script->sessions, std::vector<std::int64_t>{1765843200});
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
    for (const auto& c : script->calls) order.push_back(c["fn"]);
    // The full call sequence of a successful connect, starting with the construction of the
    // client.
    EXPECT_THAT(order, ElementsAre("construct", "register_callback", "start", "connect", "subscribe",
                                   "query_stock_asset"));
    EXPECT_TRUE(clock->sleeps().empty());
}

// The single scripted -1 answers every connect call. Five attempts leave four gaps, and the waits
// are 2 times 1, 2, 3 and 4.
TEST_F(DeskConnect, ConnectCodeFailuresRetryFiveTimesWithGrowingWaits) {
    script->connect_codes = {-1};
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: 网络连接失败");
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(texts_with(cap, "次尝试失败").size(), 5u);
    EXPECT_TRUE(cap.contains("[Plexo连接] ❌ 第3次尝试失败: Plexlet 连接失败: 网络连接失败 (耗时: 0.00s)",
                             spdlog::level::warn));
    EXPECT_EQ(texts_with(cap, "后重试...").size(), 4u);
    EXPECT_TRUE(cap.contains("[Plexo连接] ⏳ 等待 8s 后重试..."));
    // The line with the three crosses belongs to a run without attempts. After a failed last
    // attempt the procedure returns before it.
    EXPECT_FALSE(cap.any_contains("❌❌❌"));
    // Each replaced client was stopped before its successor was built; the last one stays.
    EXPECT_EQ(script->constructed, 5);
    EXPECT_EQ(script->stopped, 4);
    desk.reset();
    // Destroying the desk stops the one client that was left, which takes the count from 4 to 5.
    EXPECT_EQ(script->stopped, 5);
}

TEST_F(DeskConnect, ConnectCodesHaveTheirTexts) {
    // The last two pairs have no text of their own: -7 and the positive 3 both go to the default,
    // which prints the number.
    const std::vector<std::pair<int, std::string>> codes = {
        {-2, "认证失败"}, {-3, "版本不匹配"},           {-4, "会话已存在"},
        {-5, "参数错误"}, {-7, "未知错误(返回码: -7)"}, {3, "未知错误(返回码: 3)"}};
    for (const auto& [code, text] : codes) {
        script->connect_codes = {code};
        auto desk = make_desk();
        EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: " + text);
    }
}

TEST_F(DeskConnect, ASubscribeFailureIsRetriedOnce) {
    // The first attempt takes the 1 and fails, the second takes the 0. One wait of 2 seconds lies
    // between them, and the success clears the error message of the first.
    script->subscribe = {Answer::of(1), Answer::of(0)};
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_TRUE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "");
    EXPECT_EQ(clock->sleeps(), std::vector<double>{2});
    EXPECT_TRUE(
        cap.contains("[Plexo连接] ❌ 第1次尝试失败: 订阅账户失败 (返回码: 1)，请检查账户ID 'A1' 是否正确"));
    EXPECT_TRUE(cap.contains(
        "✅ [Plexo连接成功] 第2次尝试成功! 账户 A1 总资产: 10000.00, 可用资金: 5000.00 (耗时: 0.00s)"));
}

// Covers a null record, a throwing query, figures that are no numbers, and a record without the
// figures. The first three fail, the last connects.
TEST_F(DeskConnect, AssetFailuresFailTheAttempt) {
    {
        script->asset = {Answer::of(Value())};
        auto desk = make_desk();
        EXPECT_FALSE(desk->is_connected);
        EXPECT_EQ(desk->error_message(), "无法查询账户 'A1' 的资产信息，账户ID可能无效");
        // A null record is retried like other failures, so the query runs once in each of the five
        // attempts.
        EXPECT_EQ(script->calls_of("query_stock_asset").size(), 5u);
    }
    {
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
    // The desk is built anew for each record, as the connect procedure runs inside the
    // constructor.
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
        LogCapture cap(log::app());
        auto desk = make_desk();
        EXPECT_TRUE(desk->is_connected);
        EXPECT_TRUE(cap.any_contains("总资产: 0.00, 可用资金: 0.00"));
    }
}

TEST_F(DeskConnect, ASlowClientConstructionTimesOut) {
    // Each construction moves the fake clock by 31 seconds, past the limit, without the test
    // really waiting.
    script->on_construct = [this] { clock->advance(31); };
    LogCapture cap(log::app());
    auto desk = make_desk();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "连接超时: 创建交易器实例耗时过长");
    EXPECT_EQ(texts_with(cap, "[Plexo连接] ❌ 第").size(), 5u);
    EXPECT_TRUE(
        cap.contains("[Plexo连接] ❌ 第5次尝试失败: 连接超时: 创建交易器实例耗时过长", spdlog::level::warn));
    // Step 1 still reports that it is done, because the time is checked after create_trader
    // returns.
    EXPECT_TRUE(cap.contains("[Plexo连接] ✅ 步骤1完成 (31.00s)"));
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_TRUE(cap.contains("[Plexo连接] ❌ 已达到最大重试次数 (5次)，连接失败", spdlog::level::err));
    EXPECT_EQ(script->constructed, 5);
    // The time-out ends the attempt before steps 2 to 4. That is why no client was started and no
    // account is set, while the last client built is still held by the desk.
    EXPECT_EQ(script->started, 0);
    EXPECT_NE(desk->trader(), nullptr);
    EXPECT_FALSE(desk->account());
}

TEST_F(DeskConnect, AnErrorInsideAnAttemptIsReportedAndRetried) {
    // The throw comes from subscribe and not from the asset query, so it counts as an error inside
    // the attempt and gets a trace, not a plain failure line.
    script->subscribe = {Answer::error("pipe closed")};
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    auto desk = make_desk();
    // Capturing has to surround make_desk(), since the trace goes to stderr while the constructor
    // is still running.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "初始化 Plexlet 失败: pipe closed");
    auto lines = texts_with(cap, "💥");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("[Plexo连接] 💥 第1次尝试异常: pipe closed (耗时: 0.00s)\nTraceback"));
    EXPECT_EQ(clock->sleeps().size(), 4u);
    EXPECT_THAT(err, HasSubstr("pipe closed"));  // the last attempt's trace
}

TEST_F(DeskConnect, SomethingThrownThatIsNoExceptionFailsTheAttemptAsUnknown) {
    // An int is no std::exception, so there is no what() to quote. The text becomes "unknown
    // error", in the message as well as in the trace.
    script->on_construct = [] { throw 7; };
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    auto desk = make_desk();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "初始化 Plexlet 失败: unknown error");
    auto lines = texts_with(cap, "💥");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "[Plexo连接] 💥 第1次尝试异常: unknown error (耗时: 0.00s)\n"
              "Traceback (most recent call last):\nunknown error");
    EXPECT_THAT(err, HasSubstr("Traceback (most recent call last):\nunknown error"));
}

// Running the connect procedure again stops the live client first: from then on the desk is not
// connected, through the retries and after a last failure of any kind, and orders are refused.
TEST_F(DeskConnect, ReconnectingIsNotConnectedUntilAnAttemptSucceeds) {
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
        // A new script for each case, so that the failure set up by one case does not keep the
        // next desk from connecting at first.
        script = std::make_shared<FakeScript>();
        auto desk = make_desk();
        ASSERT_TRUE(desk->is_connected) << c.name;
        // The failure is put in after the desk has connected, so it hits the reconnect below and
        // not the first connect.
        c.fail(*script, *clock);
        std::vector<bool> seen;
        std::vector<OrderResult> orders;
        // The case's own hook is kept and called from the new one. The time-out case depends on it
        // to advance the clock.
        auto failing = script->on_construct;
        script->on_construct = [&] {
            if (failing) failing();
            // The hook runs while the replacement is being built, after the old client was
            // retired. This is the moment at which the flag must already be false.
            seen.push_back(desk->is_connected.load());
            orders.push_back(desk->buy("600000", 10, 100));
        };
        ::testing::internal::CaptureStderr();
        // Three attempts with an interval of 0, hence three entries in seen and three refused
        // orders.
        desk->_init_trader(30, 3, 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(seen, (std::vector<bool>{false, false, false})) << c.name;
        for (const auto& o : orders) EXPECT_EQ(o, (OrderResult{false, "交易客户端未连接"})) << c.name;
        EXPECT_FALSE(desk->is_connected) << c.name;
    }
}

// The retry line prints the wait as the dynamic language prints interval × attempt.
TEST_F(DeskConnect, RetryWaitsArePrintedAsTheirProductPrints) {
    struct Case {
        WaitSeconds interval;
        std::vector<std::string> lines;
    };
    // Three attempts give two waits per case. A whole 2 stays whole and doubles to 4, while 2.0
    // doubles to 4.0 and 0.5 to 1.0.
    const std::vector<Case> cases = {
        {2, {"[Plexo连接] ⏳ 等待 2s 后重试...", "[Plexo连接] ⏳ 等待 4s 后重试..."}},
        {0.5, {"[Plexo连接] ⏳ 等待 0.5s 后重试...", "[Plexo连接] ⏳ 等待 1.0s 后重试..."}},
        {0.1, {"[Plexo连接] ⏳ 等待 0.1s 后重试...", "[Plexo连接] ⏳ 等待 0.2s 后重试..."}},
        {2.0, {"[Plexo连接] ⏳ 等待 2.0s 后重试...", "[Plexo连接] ⏳ 等待 4.0s 后重试..."}},
    };
    script->connect_codes = {-1};
    // This first connect fails as well. The capture is opened later, inside the loop, so it holds
    // the lines of one run at a time.
    auto desk = make_desk();
    for (const auto& c : cases) {
        LogCapture cap(log::app());
        desk->_init_trader(30, 3, c.interval);
        EXPECT_EQ(texts_with(cap, "后重试..."), c.lines) << c.interval.value();
    }
}

// With no attempt made, nothing is retired and the desk keeps the client it had. The closing line
// quotes the error from the connect in the constructor.
TEST_F(DeskConnect, NoAttemptWhenMaxRetriesIsZero) {
    script->connect_codes = {-1};
    auto desk = make_desk();
    auto trader = desk->trader();
    LogCapture cap(log::app());
    desk->_init_trader(30, 0, 2);
    EXPECT_EQ(
        cap.texts(),
        std::vector<std::string>{
            "[Plexo连接] ❌❌❌ 经过 0 次尝试后仍无法连接 Plexo，最后错误: Plexlet 连接失败: 网络连接失败"});
    EXPECT_EQ(desk->trader(), trader);
    EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: 网络连接失败");
}

TEST_F(DeskConnect, AMissingFolderFailsBeforeAnyClient) {
    // Neither path gets as far as the retry loop: one error line, no client and no waiting. The
    // empty path is refused without asking the file system.
    for (std::string path : {std::string(""), (folder.path() / "nope").string()}) {
        LogCapture cap(log::app());
        auto desk =
            std::make_unique<BrokerDesk>(path, "A1", DeskOptions{clock, testkit::fake_factory(script)});
        EXPECT_EQ(desk->error_message(), "用户数据路径不存在: " + path);
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"用户数据路径不存在: " + path});
        EXPECT_EQ(desk->trader(), nullptr);
        cap.clear();
        desk->stop();
        // Without a client, stop() has nothing to close and logs nothing.
        EXPECT_TRUE(cap.lines().empty());
    }
    // An existing file counts as present.
    std::ofstream(folder / "file").put('x');
    auto desk = std::make_unique<BrokerDesk>((folder / "file").string(), "A1",
                                             DeskOptions{clock, testkit::fake_factory(script)});
    EXPECT_TRUE(desk->is_connected);
    // The script is shared with the desks above, so a count of 1 also shows that the missing
    // folders built no client.
    EXPECT_EQ(script->constructed, 1);
}

TEST_F(DeskConnect, StopEndsTheClientAndMarksTheDesk) {
    auto desk = make_desk();
    LogCapture cap(log::app());
    desk->stop();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"交易客户端已关闭"});
    // A second stop() reaches the client again, hence the count of 2. The desk keeps its pointer
    // to the client after stopping.
    desk->stop();
    EXPECT_EQ(script->stopped, 2);
    EXPECT_NE(desk->trader(), nullptr);
}

TEST(DeskKit, AMissingKitIsReportedOnceForTheWholeProcess) {
    testkit::use_no_kit();
    auto clock = std::make_shared<FakeClock>();
    auto script = std::make_shared<FakeScript>();
    LogCapture cap(log::app());
    BrokerDesk desk("/tmp", "A1", DeskOptions{clock, testkit::fake_factory(script)});
    EXPECT_FALSE(desk.is_connected);
    EXPECT_EQ(desk.error_message(), "brovik 模块未安装，无法使用实盘交易功能");
    auto lines = cap.lines();
    // Two lines from two places: the loader's warning that the import failed, then the desk's
    // error that it cannot trade.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "brovik 模块未安装或导入失败");
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[1].text, "brovik 模块未安装，无法使用实盘交易功能");
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(desk.trader(), nullptr);
    EXPECT_EQ(brovik_available(), false);
    cap.clear();
    // Later loads fail at once, even of modules that would load now.
    modules::set_search_path({norvane::testkit::build_dir() / "lib" / "desk_fake_kit"});
    // The desk is not connected either, but the answer names the kit: orders check for the modules
    // before they check the connection.
    EXPECT_EQ(desk.buy("600000", 10, 100), (OrderResult{false, "brovik 模块未安装"}));
    EXPECT_EQ(desk.sell("600000", 10, 100), (OrderResult{false, "brovik 模块未安装"}));
    EXPECT_EQ(script->constructed, 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(_get_brovik_module("zotrader"), nullptr);
}

TEST_F(DeskConnect, KitModulesAreLoadedWhenFirstNeeded) {
    // No value means that no load has been tried yet. After the first try it holds true or false.
    EXPECT_EQ(brovik_available(), std::nullopt);
    auto desk = make_desk();
    EXPECT_EQ(brovik_available(), true);
    EXPECT_NE(modules::find_loaded("zotrader"), nullptr);
    EXPECT_NE(modules::find_loaded("zotype"), nullptr);
    // Connecting needs the other two modules alone. zoconstant is loaded by the first order, as
    // the buy below shows.
    EXPECT_EQ(modules::find_loaded("zoconstant"), nullptr);
    desk->buy("600000", 10, 100);
    EXPECT_NE(modules::find_loaded("zoconstant"), nullptr);
}

}  // namespace
}  // namespace norvane::trade
