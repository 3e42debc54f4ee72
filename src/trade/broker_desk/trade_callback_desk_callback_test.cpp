// The callback handler with a desk over a scripted client: automatic cancels, trade listeners, disconnects.
#include <chrono>
#include <utility>

#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

// Drives the callback handler of a connected BrokerDesk, with FakeScript answering and recording
// the client calls and FakeClock supplying the time. Tests call the handler's methods directly, as
// the client would, then look at the pending entries, recorded requests, listener calls and log
// lines. On a running desk the lookup after a failed cancel is background work, so it has to be
// drained before its log lines are read. `cb` belongs to the first connection; after
// `_init_trader` the current handler must be fetched again from the desk.
class DeskCallbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before the desk is built, because the constructor already connects:
        // `is_connected` is checked below with no call in between.
        testkit::use_fake_kit();
        clock = std::make_shared<FakeClock>();
        script = std::make_shared<FakeScript>();
        folder = std::filesystem::temp_directory_path().string();
        desk = std::make_unique<BrokerDesk>(folder, "A1", DeskOptions{clock, testkit::fake_factory(script)});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with `cb`
        // still null.
        ASSERT_TRUE(desk->is_connected);
        cb = desk->callback();
    }
    // The desk goes first, while the fixture still holds the clock and script it was given. `cb`
    // shares ownership of the handler, so the handler can outlive the desk here.
    void TearDown() override { desk.reset(); }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeScript> script;
    std::string folder;
    std::unique_ptr<BrokerDesk> desk;
    std::shared_ptr<TradeCallback> cb;
};

// With 300 of 1000 traded, 700 are left to cancel. Even when the one asynchronous request is
// answered with -1, the handler neither repeats it nor turns to another way of cancelling; the
// entry is still retired and the cancel time still recorded.
TEST_F(DeskCallbackTest, PartialFillCancelsTheRestOnceWithAsynchronousRequestsOnly) {
    script->cancel_async = {Answer::of(-1)};
    add_order_entry(*cb, 1001, "600000.SH", "buy", 10.5, 1000);
    LogCapture cap(log::app());
    cb->on_stock_order(order_push(55, 1001, 300, 1000));
    EXPECT_TRUE(cap.contains("撤单剩余: 1001, 剩余: 700"));
    EXPECT_EQ(script->calls_of("cancel_order_stock_async").size(), 1u);
    // The synchronous fall-back would wait behind this very handler.
    EXPECT_TRUE(script->calls_of("cancel_order_stock").empty());
    EXPECT_FALSE(cap.any_contains("尝试备选方案2"));
    EXPECT_TRUE(cb->pending_orders().empty());
    EXPECT_EQ(cb->last_cancel_time().at(1001), clock->wall_seconds());
}

// The entry's key 1001 is a seq, while the push carries order id 1001, which is another order.
// Matching on the bare number would retire an entry whose own reply is still to come.
TEST_F(DeskCallbackTest, PartialFillOfAnOrderIdEqualToAWaitingSeqSendsNoCancel) {
    cb->add_pending_order(1001, "600000.SH", "buy", 10.5, 1000);  // seq 1001, no reply yet
    cb->on_stock_order(order_push(55, 1001, 300, 1000));
    EXPECT_TRUE(script->calls_of("cancel_order_stock_async").empty());
    EXPECT_EQ(cb->pending_orders().count(1001), 1u);
}

// Orders that are not (or no longer) in the table: one placed past the desk, and one whose entry was
// removed before its reply came. Their partial fills are pushed like any other.
TEST_F(DeskCallbackTest, APartialFillOfAnOrderTheDeskDoesNotHoldSendsNoCancel) {
    cb->add_pending_order(7, "600000.SH", "buy", 10.5, 1000);
    cb->remove_pending_order(7);
    LogCapture cap(log::app());
    for (const auto& [seq, order_id] : {std::pair{7, 1001}, std::pair{8, 1002}}) {
        // Seq 7 was removed and seq 8 never stored, so neither reply has an entry to move, and no
        // placement is open that would make the handler keep the reply. Order ids 1001 and 1002
        // are therefore still unknown when their pushes arrive.
        cb->on_order_stock_async_response(Value{{"order_remark", "r"}, {"order_id", order_id}, {"seq", seq}});
        cb->on_stock_order(order_push(55, order_id, 300, 1000));
    }
    EXPECT_FALSE(cap.any_contains("订单部分成交"));
    EXPECT_FALSE(cap.any_contains("撤单剩余"));
    EXPECT_FALSE(cap.any_contains("✅ 更新 pending_orders key"));
    EXPECT_TRUE(script->calls_of("cancel_order_stock_async").empty());
    EXPECT_TRUE(cb->pending_orders().empty());
    EXPECT_TRUE(cb->last_cancel_time().empty());
}

TEST_F(DeskCallbackTest, PartialFillWithoutTotalVolumeSendsNoCancel) {
    add_order_entry(*cb, 1001, "600000.SH", "buy", 10.5, 1000);
    Value push{
        {"stock_code", "600000.SH"}, {"order_id", 1001}, {"m_nOrderStatus", 55}, {"traded_volume", 300}};
    // Without `total_volume` there is no remainder to work out, so no cancel is sent, yet status
    // 55 still retires the entry.
    cb->on_stock_order(push);
    EXPECT_TRUE(script->calls_of("cancel_order_stock_async").empty());
    EXPECT_TRUE(cb->pending_orders().empty());
}

TEST_F(DeskCallbackTest, AutomaticCancelsOfOneOrderAreAtLeastPointThreeSecondsApart) {
    clock->advance(-clock->wall_seconds());  // wall time 0, so the 0.3 s boundary is exact
    // Each partial fill retires the entry, so it is added again before every push; otherwise the
    // later pushes would send nothing simply because the order is not held. The result is the
    // running total of requests, not the number sent by this push.
    auto partial = [&] {
        add_order_entry(*cb, 1001, "600000.SH", "buy", 10.5, 1000);
        cb->on_stock_order(order_push(55, 1001, 300, 1000));
        EXPECT_TRUE(cb->pending_orders().empty());
        return script->calls_of("cancel_order_stock_async").size();
    };
    EXPECT_EQ(partial(), 1u);
    clock->advance(0.25);
    EXPECT_EQ(partial(), 1u);  // 0.25 s after the last one: none
    // A suppressed cancel must not move the stamp. If it did, the next push would be only 0.05 s
    // after it and would be suppressed too, instead of 0.3 s after the cancel that was really
    // sent.
    EXPECT_EQ(cb->last_cancel_time().at(1001), 0.0);
    clock->advance(0.05);
    EXPECT_EQ(partial(), 2u);  // 0.3 s: sent
    EXPECT_DOUBLE_EQ(cb->last_cancel_time().at(1001), 0.3);
}

TEST_F(DeskCallbackTest, TradeListenersRegisteredTwiceAreCalledTwice) {
    std::vector<std::string> seen;
    auto listener = make_trade_listener("on_trade", [&](const std::string& code, const std::string& dir,
                                                        const Value& price, const Value& vol) {
        seen.push_back(code + "|" + dir + "|" + to_text(price) + "|" + to_text(vol));
    });
    // Registered between the two copies of `listener`, so the second copy is reached only if the
    // exception is contained to listener #2.
    auto broken = make_trade_listener("broken", [](const std::string&, const std::string&, const Value&,
                                                   const Value&) { throw std::runtime_error("ui gone"); });
    desk->add_trade_callback_listener(listener);
    desk->add_trade_callback_listener(broken);
    desk->add_trade_callback_listener(listener);
    // A null listener is not registered: the log line below counts 3 listeners, not 4.
    desk->add_trade_callback_listener(nullptr);
    LogCapture cap(log::app());
    // Flag 48 is reported as 买入, 49 as 卖出 and anything else, here 50, as 未知. Three pushes to two
    // registrations of `listener` give the six texts below.
    for (int flag : {48, 49, 50})
        cb->on_stock_trade(Value{{"stock_code", "600000.SH"},
                                 {"offset_flag", flag},
                                 {"traded_price", 10.5},
                                 {"traded_volume", 100}});
    EXPECT_THAT(seen,
                ElementsAre("600000.SH|买入|10.5|100", "600000.SH|买入|10.5|100", "600000.SH|卖出|10.5|100",
                            "600000.SH|卖出|10.5|100", "600000.SH|未知|10.5|100", "600000.SH|未知|10.5|100"));
    EXPECT_TRUE(cap.contains("🔔 通知 3 个成交回调监听器..."));
    EXPECT_TRUE(cap.contains("  调用监听器 #1: on_trade", spdlog::level::debug));
    EXPECT_TRUE(cap.contains("❌ 成交回调监听器 #2 执行异常: ui gone", spdlog::level::err));
    // Removal takes away one registration, not both, so the next push reaches `listener` once.
    // That push has no price or volume and is still delivered.
    desk->remove_trade_callback_listener(listener);
    seen.clear();
    cb->on_stock_trade(Value{{"stock_code", "1"}, {"offset_flag", 48}});
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DeskCallbackTest, ATradeListenerThrowingSomethingElseIsLoggedAsUnknown) {
    // An int is not a std::exception and has no message, so the handler needs a catch-all and logs
    // a fixed text in its place.
    auto odd = make_trade_listener(
        "odd", [](const std::string&, const std::string&, const Value&, const Value&) { throw 7; });
    desk->add_trade_callback_listener(odd);
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    cb->on_stock_trade(Value{{"stock_code", "600000.SH"}, {"offset_flag", 48}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cap.contains("❌ 成交回调监听器 #1 执行异常: unknown error", spdlog::level::err));
    EXPECT_THAT(err, HasSubstr("Traceback (most recent call last):\nunknown error"));
}

TEST_F(DeskCallbackTest, ATradeListenerWithoutANameIsLoggedWithItsTextForm) {
    auto unnamed =
        make_trade_listener("", [](const std::string&, const std::string&, const Value&, const Value&) {});
    LogCapture cap(log::app());
    desk->add_trade_callback_listener(unnamed);
    cb->on_stock_trade(Value{{"stock_code", "600000.SH"}, {"offset_flag", 48}});
    // The text form contains an address that changes from run to run. Its shape is checked on its
    // own, then the same string is used to build the expected log lines.
    const std::string form = listener_text(*unnamed);
    EXPECT_THAT(form, ::testing::MatchesRegex("<function at 0x[0-9a-f]+>"));
    EXPECT_TRUE(cap.contains("已注册成交回调监听器: " + form, spdlog::level::debug));
    EXPECT_TRUE(cap.contains("  调用监听器 #1: " + form, spdlog::level::debug));
}

TEST_F(DeskCallbackTest, DisconnectMarksTheDeskAndCallsItsOwner) {
    int called = 0;
    desk->set_on_disconnected_callback([&] { ++called; });
    cb->on_disconnected();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(called, 1);
    // Set back to true so that the next check proves the second disconnect cleared the flag,
    // rather than seeing what the first one left. The flag must be cleared even though the owner's
    // callback throws.
    desk->is_connected = true;
    desk->set_on_disconnected_callback([] { throw std::runtime_error("window closed"); });
    LogCapture cap(log::app());
    cb->on_disconnected();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(cap.contains("调用连接断开回调失败: window closed", spdlog::level::err));
    desk->set_on_disconnected_callback([] { throw 7; });
    cb->on_disconnected();
    EXPECT_TRUE(cap.contains("调用连接断开回调失败: unknown error", spdlog::level::err));
}

TEST_F(DeskCallbackTest, AFailedCancelIsLookedUpAmongTheOpenOrders) {
    Value open = Value::array({Value{{"m_nOrderStatus", 50},
                                     {"m_nOrderID", 1001},
                                     {"m_strStockCode", "600000.SH"},
                                     {"m_dPrice", 10.5},
                                     {"m_nVolumeTotal", 1000},
                                     {"m_nVolumeTraded", 300}}});
    // The order query returns one open order, 1001, with 300 of 1000 traded, which gives the
    // logged remainder of 700. Order 5, used further down, is not in the list and takes the other
    // branch.
    script->orders = {Answer::of(open)};
    LogCapture cap(log::app());
    cb->on_cancel_order_stock_async_response(Value{{"order_id", 1001}, {"cancel_result", -1}});
    // The lookup runs apart from the handler call, so its log lines are certain to be there only
    // after the drain.
    desk->drain_background();
    EXPECT_TRUE(cap.any_contains("[撤单回调诊断] 该订单当前仍在未成交列表中: {'order_id': 1001"));
    EXPECT_TRUE(cap.contains("[撤单回调诊断] 剩余数量=700 (如果为0可能导致撤单失败)", spdlog::level::warn));
    cap.clear();
    cb->on_cancel_order_stock_async_response(Value{{"order_id", 5}, {"cancel_result", -1}});
    desk->drain_background();
    EXPECT_TRUE(
        cap.contains("[撤单回调诊断] 未在未成交列表中找到该订单 (可能已成交/已撤销)", spdlog::level::warn));
}

TEST_F(DeskCallbackTest, AfterStopAFailedCancelIsNoLongerLookedUp) {
    desk->stop();
    LogCapture cap(log::app());
    cb->on_cancel_order_stock_async_response(Value{{"order_id", 5}, {"cancel_result", -1}});
    // No drain is needed here: on a stopped desk the refusal is logged before the handler returns,
    // and no order query reaches the client.
    EXPECT_TRUE(cap.contains("[撤单回调诊断] 查询失败: 交易管理器已停止", spdlog::level::debug));
    EXPECT_TRUE(script->calls_of("query_stock_orders").empty());
}

TEST_F(DeskCallbackTest, AFailedCancelAfterStopAndReconnectIsLookedUpAgain) {
    desk->stop();
    desk->_init_trader(30, 1, 0);
    ASSERT_TRUE(desk->is_connected);
    // Connecting again gives the desk a new handler, so the fixture's `cb` would be the wrong one
    // to test with.
    auto fresh = desk->callback();
    LogCapture cap(log::app());
    fresh->on_cancel_order_stock_async_response(Value{{"order_id", 5}, {"cancel_result", -1}});
    desk->drain_background();
    EXPECT_EQ(script->calls_of("query_stock_orders").size(), 1u);
    EXPECT_TRUE(
        cap.contains("[撤单回调诊断] 未在未成交列表中找到该订单 (可能已成交/已撤销)", spdlog::level::warn));
    EXPECT_FALSE(cap.any_contains("交易管理器已停止"));
}

TEST_F(DeskCallbackTest, AReplacedCallbackNoLongerTouchesTheDesk) {
    auto old_cb = cb;
    desk->_init_trader(30, 1, 0);  // a new attempt with a new client and handler
    ASSERT_NE(desk->callback(), old_cb);
    // The old handler stays alive through `old_cb` but has lost its link to the desk, so a late
    // event from the previous client cannot change the new connection's state.
    EXPECT_EQ(old_cb->manager(), nullptr);
    EXPECT_GE(script->stopped, 1);  // the previous client was stopped before the new one was built
    // Set by hand so that the last check depends only on the old handler leaving the flag alone,
    // not on how the reconnect went.
    desk->is_connected = true;
    old_cb->on_disconnected();
    EXPECT_TRUE(desk->is_connected);
}

}  // namespace
}  // namespace norvane::trade
