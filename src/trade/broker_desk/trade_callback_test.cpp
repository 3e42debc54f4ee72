// The callback handler on its own (no desk): status texts, its tables, cancel replies, pushes that only log.
#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

// Each row checks all three fields that status_info returns for a code. Codes 48 to 57 and 255 are
// entries of the table itself, while 60 and -1 have none and must get the shared fallback. The two
// unknown cases differ only in their description: 状态未知 for 255, 未知状态 for the fallback.
TEST(StatusMap, HoldsTheTerminalCodesAndAFallback) {
    struct Row {
        int code;
        const char* name;
        // Three-valued: true and false are settled outcomes, and nullopt marks a code that is
        // neither yet, as with 49, 50 and 51.
        std::optional<bool> ok;
        const char* desc;
    };
    const std::vector<Row> rows = {
        {48, "未报", false, "等待提交"},
        {49, "待报", std::nullopt, "等待报送"},
        {50, "已报", std::nullopt, "委托已报送"},
        {51, "已报待撤", std::nullopt, "已报送等待撤单"},
        {52, "部成待撤", true, "部分成交等待撤单"},
        {53, "部撤", false, "部分撤单"},
        {54, "已撤", false, "订单已撤销"},
        {55, "部成", true, "部分成交"},
        {56, "已成", true, "全部成交"},
        {57, "废单", false, "委托失败"},
        {255, "未知", false, "状态未知"},
        {60, "未知", false, "未知状态"},
        {-1, "未知", false, "未知状态"},
    };
    // Ten codes from 48 to 57 plus 255 make 11. The size check catches an added entry that no row
    // covers.
    EXPECT_EQ(TradeCallback::STATUS_MAP.size(), 11u);
    for (const auto& r : rows) {
        const auto& s = TradeCallback::status_info(r.code);
        EXPECT_EQ(s.status_name, r.name) << r.code;
        EXPECT_EQ(s.is_success, r.ok) << r.code;
        EXPECT_EQ(s.description, r.desc) << r.code;
    }
    // The text "56" isn't converted to the number 56, so it lands on the fallback and not on 全部成交.
    EXPECT_EQ(TradeCallback::status_info("56").description, "未知状态");
    EXPECT_EQ(TradeCallback::ZO_ORDER_SUCCEEDED, 56);
    EXPECT_EQ(TradeCallback::ORDER_STATUS_UNKNOWN, -1);
    EXPECT_EQ(TradeCallback::ORDER_STATUS_REJECTED, 5);
}

TEST(TradeCallbackState, PendingOrdersAreAddedOnceAndNeverForAnUnsetId) {
    LogCapture cap(log::app());
    TradeCallback cb;
    EXPECT_EQ(cb.manager(), nullptr);
    cb.add_pending_order(7, "600000.SH", "buy", 10.5, 100);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"📝 添加待成交订单: 7 (type=int), 600000.SH, buy"});
    cap.clear();
    // An id that is already pending keeps its first entry, and 0 and null count as unset ids. All
    // three calls must leave both the table and the log untouched, which the comparison with the
    // first order's data confirms.
    cb.add_pending_order(7, "000001.SZ", "sell", 9.0, 200);
    cb.add_pending_order(0, "000001.SZ", "sell", 9.0, 200);
    cb.add_pending_order(Value(), "000001.SZ", "sell", 9.0, 200);
    EXPECT_TRUE(cap.lines().empty());
    auto pending = cb.pending_orders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.at(7), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    cb.remove_pending_order(7);
    // Removing an id that was never added is a silent no-op.
    cb.remove_pending_order(8);
    EXPECT_TRUE(cb.pending_orders().empty());
    EXPECT_TRUE(cap.lines().empty());
}

// A listener is accepted once, and a null pointer or a listener built around a null function is
// refused. Only a call that changes the list writes a log line, so four adds give one line with a
// total of 1.
TEST(TradeCallbackState, OrderStatusListenersAreKeptOnce) {
    LogCapture cap(log::app());
    TradeCallback cb;
    Recorder r;
    cb.add_order_status_listener(r.listener);
    cb.add_order_status_listener(r.listener);
    cb.add_order_status_listener(nullptr);
    cb.add_order_status_listener(make_order_status_listener("empty", nullptr));
    EXPECT_EQ(cb.order_status_listener_count(), 1u);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"✅ 已添加订单状态监听器 (总数: 1)"});
    cap.clear();
    Recorder other;
    // This listener was never registered, so its removal neither logs nor disturbs the one that
    // was.
    cb.remove_order_status_listener(other.listener);
    EXPECT_TRUE(cap.lines().empty());
    cb.remove_order_status_listener(r.listener);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"已移除订单状态监听器 (剩余: 0)"});
}

// Without a manager, a partial fill still takes the order off the pending table, although only 300
// of its 1000 shares are reported as filled, and no line about cancelling the rest appears. Trade
// and disconnect pushes then leave nothing but log lines.
TEST(CallbackWithoutDesk, PartialFillRetiresWithoutCancelAndTradesOnlyLog) {
    TradeCallback cb;
    add_order_entry(cb, 1001, "600000.SH", "buy", 10.5, 1000);
    // The capture starts after the entry is added, so what the setup logs can't mix with the lines
    // under test.
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(55, 1001, 300, 1000));
    EXPECT_TRUE(cb.pending_orders().empty());
    EXPECT_FALSE(cap.any_contains("撤单剩余"));
    cap.clear();
    // The push carries offset_flag 48, which the handler must print as 买入.
    cb.on_stock_trade(Value{
        {"stock_code", "600000.SH"}, {"offset_flag", 48}, {"traded_price", 10.5}, {"traded_volume", 300}});
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                               "成交回调: 买入 600000.SH 价格: 10.5 数量: 300",
                               "⚠️ 无监听器或manager不存在: manager=None, has_attr=N/A"}));
    cap.clear();
    cb.on_disconnected();
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"交易连接断开"});
}

// Three replies cover a success, a failure without a result code and a failure without details.
// Each has its own capture in its own scope, so no block sees the lines of another.
TEST(CancelReply, LogsTheOutcome) {
    TradeCallback cb;
    {
        LogCapture cap(log::app());
        cb.on_cancel_order_stock_async_response(
            brovik::zotype::ZoCancelOrderResponse("A1", 0, 1001, "S9", 4, ""));
        EXPECT_TRUE(cap.contains("📢 [异步撤单回调] 收到撤单结果"));
        EXPECT_TRUE(
            cap.contains("[撤单回调] 📋 提取结果: 订单ID=1001, 合同号=S9, cancel_result=0, 错误信息='无'"));
        EXPECT_TRUE(cap.contains("✅✅✅ [撤单回调] 撤单成功! 订单1001 撤单合同号=S9 (cancel_result=0)"));
        auto texts = cap.texts();
        // The report is framed by two rules of 60 signs, and the attribute dump is its third line.
        // A line logged before the dump would shift that index.
        EXPECT_EQ(texts.front(), std::string(60, '='));
        EXPECT_EQ(texts.back(), std::string(60, '='));
        EXPECT_THAT(texts[2], HasSubstr("[撤单回调] 对象所有属性: {'account_type': 2"));
    }
    {
        // No cancel_result counts as failed; the fall-back field names are read too.
        LogCapture cap(log::app());
        cb.on_cancel_order_stock_async_response(Value{{"m_nOrderID", 77}, {"m_strErrorMsg", "已成交"}});
        EXPECT_TRUE(
            cap.contains("[撤单回调] 📋 提取结果: 订单ID=77, 合同号=, cancel_result=-1, 错误信息='已成交'"));
        EXPECT_TRUE(cap.contains("❌ [撤单回调] 撤单请求失败! 订单77 cancel_result=-1 错误信息=已成交",
                                 spdlog::level::warn));
        EXPECT_FALSE(cap.any_contains("撤单回调诊断"));
    }
    {
        LogCapture cap(log::app());
        // An explicit -1 takes the same failure path as a missing result. With no order id the
        // text shows None, and the empty error is replaced by a placeholder.
        cb.on_cancel_order_stock_async_response(Value{{"cancel_result", -1}});
        EXPECT_TRUE(
            cap.contains("❌ [撤单回调] 撤单请求失败! 订单None cancel_result=-1 错误信息=(无详细错误信息)"));
    }
}

TEST(OtherPushes, OnlyLog) {
    TradeCallback cb;
    LogCapture cap(log::app());
    cb.on_order_error(Value{{"order_remark", "手动买入: 600000"}, {"error_msg", "资金不足"}});
    cb.on_cancel_error(Value{{"order_id", 1}});
    cb.on_account_status(brovik::zotype::ZoAccountStatus("A1", 2, 0));
    // Both fields are missing here, so only the prefix and the separating blank remain, which
    // gives the two trailing spaces expected below.
    cb.on_order_error(Value::object());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "委托报错: 手动买入: 600000 资金不足");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[1].text, "⚠️ [on_cancel_error] 收到撤单失败回调 (可能是误报)");
    EXPECT_EQ(lines[1].level, spdlog::level::debug);
    EXPECT_EQ(lines[2].text, "账户状态更新回调");
    EXPECT_EQ(lines[3].text, "委托报错:  ");
}

}  // namespace
}  // namespace norvane::trade
