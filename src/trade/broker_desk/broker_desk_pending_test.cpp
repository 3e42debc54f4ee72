// The desk's pending-order query over a scripted trading client.
#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

using DeskPending = DeskTest;

// Builds an order record as the trading client would return it. A null status or id leaves the
// field out altogether, which is how the tests reach the defaults.
Value order_rec(Value status, Value id, std::string code, Value total, Value traded,
                std::string sysid = "S1") {
    Value v = Value::object();
    if (!status.is_null()) v["m_nOrderStatus"] = status;
    if (!id.is_null()) v["m_nOrderID"] = id;
    v["m_strStockCode"] = code;
    v["m_dPrice"] = 10.5;
    v["m_nVolumeTotal"] = total;
    v["m_nVolumeTraded"] = traded;
    v["m_strOrderTime"] = "093001";
    // The first six characters are the code without its suffix, matching the remark the desk gives
    // its own orders.
    v["m_strOrderRemark"] = "手动买入: " + code.substr(0, 6);
    v["m_strOrderSysID"] = sysid;
    return v;
}

TEST_F(DeskPending, PendingOrdersAreTheReportedUnfilledOnes) {
    // Two of the five records have status 50. The other three are skipped: one with 55, one with
    // 56 and one with no status at all.
    script->orders = {Answer::of(Value::array(
        {order_rec(50, 1001, "600000.SH", 1000, 300), order_rec(55, 1002, "600000.SH", 1000, 500),
         order_rec(56, 1003, "000001.SZ", 100, 100), order_rec(Value(), 1004, "000001.SZ", 100, 0),
         order_rec(50, Value(), "000001.SZ", 200, 0)}))};
    auto desk = make_desk();
    LogCapture cap(log::app());
    auto found = desk->query_pending_orders();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(
        found[0].dump(),
        R"({"order_id":1001,"stock_code":"600000.SH","price":10.5,"volume":700,"traded_volume":300,"total_volume":1000,)"
        R"("order_time":"093001","order_remark":"手动买入: 600000","order_status":50,"order_sysid":"S1"})");
    // A reported order without an id is still returned, with null in its place.
    EXPECT_TRUE(found[1]["order_id"].is_null());
    EXPECT_EQ(texts_with(cap, "[查询订单] 跳过非已报状态订单").size(), 3u);
    // The record without a status is logged with the default of -1.
    EXPECT_TRUE(cap.contains("[查询订单] 跳过非已报状态订单 (status=-1)"));
    EXPECT_TRUE(cap.contains("[查询订单] API 返回结果类型: list, 长度: 5"));
    EXPECT_TRUE(cap.contains("✅ [查询订单] 成功调用 API: query_stock_orders()"));
    EXPECT_TRUE(cap.contains(
        "[查询订单] 找到已报订单: ID=1001, code=600000.SH, price=10.5, vol=300/1000, sysid='S1'"));
    EXPECT_TRUE(cap.contains("✅ 找到未成交订单: ID=1001, 600000.SH 价格=10.5 数量=700 已成交=300"));
    EXPECT_TRUE(cap.contains("✅ 查询未成交订单完成: 共2个订单"));
    EXPECT_TRUE(cap.contains("  ✅ m_nOrderID (订单ID) = 1001"));
    // order_rec never sets this field, so the dump must list it as absent.
    EXPECT_TRUE(cap.contains("  ❌ m_nVolumeRemain (剩余数量) = 不存在"));
    EXPECT_TRUE(cap.contains("  ➤ m_dPrice = 10.5 (type=float)"));
    // The desk passes only the account; the false is added by the call itself.
    EXPECT_EQ(script->calls_of("query_stock_orders")[0].dump(), R"(["A1",false])");
}

TEST_F(DeskPending, PendingOrdersCanBeFilteredByStock) {
    // Two orders share the digits 600000 on different exchanges, and one carries a suffix that the
    // filter does not remove.
    script->orders = {Answer::of(
        Value::array({order_rec(50, 1, "600000.SH", 100, 0), order_rec(50, 2, "600000.SZ", 100, 0),
                      order_rec(50, 3, "830000.BJ", 100, 0), order_rec(50, 4, "000001.SZ", 100, 0)}))};
    auto desk = make_desk();
    // Runs a fresh query for each filter; the one scripted answer serves them all.
    auto ids = [&](const std::string& filter) {
        std::vector<std::int64_t> out;
        for (const auto& r : desk->query_pending_orders(filter))
            out.push_back(r["order_id"].get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(ids("600000"), (std::vector<std::int64_t>{1, 2}));
    // Naming one exchange still finds both orders, as the suffix is removed from the filter too.
    EXPECT_EQ(ids("600000.SZ"), (std::vector<std::int64_t>{1, 2}));
    // .BJ stays on the order's code, so the bare digits do not equal it.
    EXPECT_EQ(ids("830000"), std::vector<std::int64_t>{});
    EXPECT_EQ(ids("830000.BJ"), std::vector<std::int64_t>{3});
    // An empty filter switches the comparison off.
    EXPECT_EQ(ids(""), (std::vector<std::int64_t>{1, 2, 3, 4}));
    LogCapture cap(log::app());
    ids("000001");
    // The log shows both sides after their suffixes were removed.
    EXPECT_TRUE(cap.contains("[查询订单] 股票不匹配: 600000 vs 000001"));
    EXPECT_TRUE(cap.contains("✅ 查询未成交订单完成: 共1个(000001)订单"));
}

// The first order ends up as 600000.SH and does not match. The second loses .SH in one pass and
// .SZ in the next, so it does.
TEST_F(DeskPending, TheStockFilterRemovesEachSuffixOnceFromLeftToRight) {
    // What one removal joins up stays: ".S.SHH" loses one ".SH" and keeps the one it made.
    script->orders = {Answer::of(
        Value::array({order_rec(50, 1, "600000.S.SHH", 100, 0), order_rec(50, 2, "600000.SH.SZ", 100, 0)}))};
    auto desk = make_desk();
    LogCapture cap(log::app());
    auto found = desk->query_pending_orders("600000");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["order_id"], 2);
    EXPECT_TRUE(cap.contains("[查询订单] 股票不匹配: 600000.SH vs 600000"));
}

// The blocks share one desk, each with its own answer and its own capture, so a failed query must
// not disturb the next one.
TEST_F(DeskPending, PendingOrderQueryFailuresGiveAnEmptyList) {
    auto desk = make_desk();
    {
        // The thrown error is logged as a warning of the call, then as an error that no query
        // worked.
        script->orders = {Answer::error("超时")};
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->query_pending_orders().empty());
        EXPECT_TRUE(
            cap.contains("⚠️ [查询订单] query_stock_orders() 失败: 超时", spdlog::level::warn));
        EXPECT_TRUE(cap.contains("❌ [查询订单] 所有查询API都不可用: ['query_stock_orders', 'query_orders']",
                                 spdlog::level::err));
    }
    {
        // The call itself succeeds here, but a null answer is treated as though no query were
        // available.
        script->orders = {Answer::of(Value())};
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->query_pending_orders().empty());
        EXPECT_TRUE(cap.contains("❌ [查询订单] 所有查询API都不可用: ['query_stock_orders', 'query_orders']"));
    }
    {
        script->orders = {Answer::of(Value::array())};
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->query_pending_orders().empty());
        // The full list of lines shows that an empty answer ends the query early, with no warning
        // and no closing count.
        EXPECT_EQ(cap.texts(), (std::vector<std::string>{"[查询订单] 开始调用 Plexo API 查询订单...",
                                                         "✅ [查询订单] 成功调用 API: query_stock_orders()",
                                                         "[查询订单] API 返回结果类型: list, 长度: 0",
                                                         "查询订单结果: 无订单"}));
    }
    {
        // A record that cannot be read fails the whole query; a record that cannot be dumped does not.
        script->orders = {Answer::of(Value::array({order_rec(50, 1, "600000.SH", "x", 0)}))};
        // The total of "x" cannot be subtracted from, so the only order is lost with the query
        // even though its status is the reported one.
        LogCapture cap(log::app());
        ::testing::internal::CaptureStderr();
        // Run while stderr is captured, because the handler prints the trace there as well as
        // logging it.
        EXPECT_TRUE(desk->query_pending_orders().empty());
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.any_contains("❌ 查询未成交订单异常: "));
    }
}

}  // namespace
}  // namespace norvane::trade
