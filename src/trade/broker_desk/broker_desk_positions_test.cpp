// The desk's positions and account figures over a scripted trading client.
#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

using DeskPositions = DeskTest;

// Two kinds of answer without a client: the account and position queries return empty values
// silently, while listing and cancelling orders each log an error.
TEST_F(DeskPositions, WithoutClientTheQueriesAreEmptyAndSilent) {
    testkit::use_no_kit();
    BrokerDesk desk(folder.path().string(), "A1", DeskOptions{clock, testkit::fake_factory(script)});
    // Created after the desk, so that messages from its construction do not count.
    LogCapture cap(log::app());
    EXPECT_EQ(desk.get_available_volume("600000.SH"), 0);
    EXPECT_EQ(desk.get_positions(), Value::object());
    EXPECT_EQ(desk.get_all_positions(), Value::array());
    EXPECT_TRUE(desk.get_account_info().is_null());
    // Has to come before the next two calls, which do log.
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(desk.query_pending_orders().empty());
    EXPECT_FALSE(desk.cancel_order(1001));
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"查询订单失败: 交易客户端未初始化或账户未设置",
                                                     "撤单失败: 交易客户端未初始化或账户未设置"}));
}

// The records cover a blank name followed by a usable one, an empty code, a missing code, a record
// without a name, and a code that occurs twice.
TEST_F(DeskPositions, PositionsAreKeyedByCodeWithNamesFromTheRecord) {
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
    // Comparing the dump also fixes the order of the keys. 600000.SH keeps its first place
    // although its last record replaced the entry, and its available volume is 0, not the 800 of
    // the first record.
    EXPECT_EQ(
        p.dump(),
        R"({"600000.SH":{"total_volume":2000,"available_volume":0,"cost_price":0,"market_value":0,"stock_name":"浦发"},)"
        R"("000001.SZ":{"total_volume":100,"available_volume":0,"cost_price":0,"market_value":1200.5,"stock_name":""}})");
    // The two records without a code add no line, and `_hidden` is absent from the listed keys.
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{
                  "[持仓] 从ZoPosition获取到名称 (stockName): 浦发银行",
                  "[持仓] ZoPosition 属性列表: ['b', 'm_dMarketValue', 'm_nVolume', 'stock_code']",
                  "[持仓] 从ZoPosition获取到名称 (name): 浦发",
              }));
    // The same desk now meets a failing query: the earlier positions are not served again, and the
    // result is an empty object with one error line.
    script->positions = {Answer::error("断开")};
    cap.clear();
    EXPECT_EQ(desk->get_positions(), Value::object());
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"查询持仓失败: 断开"});
}

TEST_F(DeskPositions, AllPositionsAreSortedByMarketValueWithNames) {
    // Only 000001.SZ comes without a name in its record, so it is the one position that takes this
    // scripted name.
    testkit::zodata_script(Value{{"get_instrument_detail", {{"value", {{"InstrumentName", "平安银行"}}}}}});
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
    Value items = desk->get_all_positions();
    // 300.0 comes first; the two positions at 100.0 stay in record order, 600000.SH before
    // 600036.SH, which an unstable sort would not guarantee.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(
        items[0].dump(),
        R"({"stock_code":"000001.SZ","stock_name":"平安银行","available_volume":7,"total_volume":0,"cost_price":0,"market_value":300.0})");
    EXPECT_EQ(items[1]["stock_code"], "600000.SH");
    EXPECT_EQ(items[2]["stock_code"], "600036.SH");
    EXPECT_TRUE(cap.contains("[名称] ✅ 使用持仓自带名称: 600000.SH -> 浦发银行", spdlog::level::info));
    EXPECT_TRUE(cap.contains("[名称] 通过API查询获取: 000001.SZ -> 平安银行", spdlog::level::debug));
    // A position no source knows keeps an empty name after the warning.
    testkit::zodata_script(Value::object());
    cap.clear();
    // The single scripted positions answer serves this second query as well; only the market-data
    // script has changed.
    items = desk->get_all_positions();
    EXPECT_EQ(items[0]["stock_name"], "");
    EXPECT_TRUE(cap.contains("[名称] ⚠️ 无法获取名称: 000001.SZ", spdlog::level::warn));
}

// Goes through a full reply, a partial one, a null one and a failing one on the same desk.
TEST_F(DeskPositions, AccountInfoHasTheThreeFigures) {
    auto desk = make_desk();
    EXPECT_EQ(desk->get_account_info().dump(),
              R"({"total_asset":10000.0,"available_cash":5000.0,"market_value":5000.0})");
    script->asset = {Answer::of(Value{{"m_dTotalAsset", 7.5}})};
    // The missing figures appear as the integer 0, not 0.0, because the default is inserted as it
    // stands.
    EXPECT_EQ(desk->get_account_info().dump(), R"({"total_asset":7.5,"available_cash":0,"market_value":0})");
    script->asset = {Answer::of(Value())};
    LogCapture cap(log::app());
    // A null reply and a failed query both give null; the log is what tells them apart, as the
    // first leaves no line.
    EXPECT_TRUE(desk->get_account_info().is_null());
    EXPECT_TRUE(cap.lines().empty());
    script->asset = {Answer::error("busy")};
    EXPECT_TRUE(desk->get_account_info().is_null());
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"查询账户信息失败: busy"});
    // The lot sizer reads it through its interface.
    AccountInfoProvider& provider = *desk;
    // The call through the base reference must reach the same query as the calls on the desk
    // itself.
    script->asset = {Answer::of(Value{{"m_dTotalAsset", 1.0}})};
    EXPECT_EQ(provider.get_account_info()["total_asset"], 1.0);
    EXPECT_TRUE(provider.connected());
}

}  // namespace
}  // namespace norvane::trade
