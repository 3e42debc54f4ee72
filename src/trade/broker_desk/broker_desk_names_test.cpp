// The desk's stock names from the scripted market-data module's sources, in order.
#include "trade/broker_desk/desk_test_support.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

using DeskNameSources = DeskTest;

// Each case leaves one more source without a name, so the answer comes from the next one down,
// until the last case has none left. All cases ask for the same code, so a name remembered from an
// earlier case would fail the next.
TEST_F(DeskNameSources, StockNameSourcesAreTriedInOrder) {
    struct Case {
        std::string what;
        Value script;
        std::string name;
        std::string line;
    };
    // The detail name is trimmed in the result, but its log line keeps the spaces. In the tick
    // case an empty name, a blank one and a numeric 0 are all passed over, and " 浦发 " is returned
    // with its spaces. Of the two level-2 records the later one gives the name.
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
        // Loading a script also starts the call record afresh; the exact list of five calls below
        // depends on that.
        testkit::zodata_script(c.script);
        // A new capture per case, so a line logged by an earlier case cannot satisfy this one.
        LogCapture cap(log::app());
        EXPECT_EQ(desk->_get_stock_name("600000"), c.name) << c.what;
        EXPECT_TRUE(cap.contains(c.line)) << c.what;
    }
    // Every source is asked about the normalised code.
    Value calls = testkit::zodata_calls();
    // The record is that of the last case, where nothing answers, so it shows the whole chain. The
    // history download belongs to the tick source and comes just before get_full_tick.
    std::vector<std::string> fns;
    for (const auto& call : calls) fns.push_back(call["fn"]);
    EXPECT_THAT(fns, ElementsAre("get_instrument_detail", "download_history_data", "get_full_tick",
                                 "get_l2_quote", "get_market_data_ex"));
    // Comparing the dumped text pins each argument's type and place: this call takes the code as a
    // bare string, while get_full_tick takes it inside a list.
    EXPECT_EQ(calls[0]["args"].dump(), R"(["600000.SH",false])");
    EXPECT_EQ(calls[1]["args"].dump(), R"(["600000.SH","1d","","",null])");
    EXPECT_EQ(calls[2]["args"].dump(), R"([["600000.SH"]])");
    EXPECT_EQ(calls[3]["args"].dump(), R"([[],"600000.SH","","",-1])");
    EXPECT_EQ(calls[4]["args"].dump(), R"([[],["600000.SH"],"1d","","",-1,"none",true])");
}

// A source that throws costs only its own answer: the lookup goes on and ends with the same empty
// name and warning as when nothing was found.
TEST_F(DeskNameSources, AFailingNameSourceIsLoggedAndTheNextTried) {
    auto desk = make_desk();
    testkit::zodata_script(Value{{"get_instrument_detail", {{"raise", "未连接"}}},
                                 {"download_history_data", {{"raise", "下载数据失败：x"}}},
                                 {"get_l2_quote", {{"value", {{"600000.SH", {{"name", 5}}}}}}},
                                 {"get_market_data_ex", {{"value", Value::array({1})}}}});
    LogCapture cap(log::app());
    EXPECT_EQ(desk->_get_stock_name("600000.SH"), "");
    EXPECT_TRUE(cap.contains("[名称] InstrumentDetail失败: 未连接", spdlog::level::debug));
    // The failed download ends the tick source, so its error is logged under the tick heading.
    EXPECT_TRUE(cap.contains("[名称] Tick数据获取失败: 下载数据失败：x", spdlog::level::debug));
    // Only the start of the line is checked, as the wording of the cause is not pinned here.
    EXPECT_TRUE(cap.any_contains("[名称] L2行情获取失败: "));
    EXPECT_TRUE(cap.contains("[名称] ⚠️ 无法获取股票名称: 600000.SH (已尝试所有方法)",
                             spdlog::level::warn));
}

// Without the module no source can be tried, so the lookup stops at one error line and never
// reaches the warning that all methods were tried.
TEST(DeskNames, AMissingMarketDataModuleIsAFailedLookup) {
    testkit::use_no_kit();
    BrokerDesk desk("/tmp", "A1");
    // The capture starts after the desk is built, so lines from the constructor do not count
    // towards the single one expected.
    LogCapture cap(log::app());
    EXPECT_EQ(desk._get_stock_name("600000"), "");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_THAT(lines[0].text, ::testing::StartsWith("获取股票名称异常 600000: No module named 'zodata'"));
    // The kit flag is not touched by the market-data module.
    EXPECT_EQ(brovik_available(), false);
}

// Here the module is found but its start fails, which gives another message than a missing one.
// The variable must be set before the lookup and removed afterwards, as later tests in this
// process share the environment.
TEST(DeskNames, AMarketDataModuleWhoseSetUpFailsIsAFailedLookup) {
    testkit::use_fake_kit();
    ::setenv("FAKE_ZODATA_INIT_FAIL", "1", 1);
    BrokerDesk desk("/nonexistent-folder", "A1");
    LogCapture cap(log::app());
    EXPECT_EQ(desk._get_stock_name("000001"), "");
    EXPECT_TRUE(cap.any_contains("获取股票名称异常 000001: module zodata failed to initialise"));
    ::unsetenv("FAKE_ZODATA_INIT_FAIL");
}

}  // namespace
}  // namespace norvane::trade
