// The order reply: it moves a pending entry from its seq to the order id, also when it overtakes the entry.
#include <chrono>
#include <future>
#include <thread>

#include "testing/waiting.hpp"
#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

TEST(OrderReply, MovesThePendingEntryFromSeqToOrderId) {
    LogCapture cap(log::app());
    TradeCallback cb;
    cb.add_pending_order(3, "600000.SH", "buy", 10.5, 100);
    cap.clear();
    cb.on_order_stock_async_response(
        brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "手动买入: 600000", "", 3));
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"异步委托回调: 手动买入: 600000, order_id=1001",
                                                     "✅ 更新 pending_orders key: 3 -> 1001 (600000.SH)"}));
    auto pending = cb.pending_orders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->first, 1001);
}

TEST(OrderReply, AnEntryAlreadyUnderTheOrderIdIsReplaced) {
    TradeCallback cb;
    add_order_entry(cb, 1001, "000001.SZ", "sell", 9.0, 200);
    cb.add_pending_order(3, "600000.SH", "buy", 10.5, 100);
    LogCapture cap(log::app());
    cb.on_order_stock_async_response(brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "r", "", 3));
    EXPECT_TRUE(cap.contains("✅ 更新 pending_orders key: 3 -> 1001 (600000.SH)"));
    auto pending = cb.pending_orders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.at(1001), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    // The order's push finds the entry it replaced with.
    cb.on_stock_order(order_push(56, 1001, 100, 100));
    EXPECT_TRUE(cb.pending_orders().empty());
}

TEST(OrderReply, ChangesNothingWithoutSeqOrIdOrPendingSeq) {
    TradeCallback cb;
    cb.add_pending_order(3, "600000.SH", "buy", 10.5, 100);
    const std::vector<Value> replies = {
        Value{{"order_remark", "r"}, {"order_id", 1001}},
        Value{{"order_remark", "r"}, {"order_id", 0}, {"seq", 3}},
        Value{{"order_remark", "r"}, {"order_id", 1001}, {"seq", 4}},
        Value{{"seq", 3}},
    };
    for (const auto& reply : replies) {
        LogCapture cap(log::app());
        cb.on_order_stock_async_response(reply);
        ASSERT_EQ(cap.texts().size(), 1u) << reply.dump();
        EXPECT_THAT(cap.texts()[0], HasSubstr("异步委托回调: "));
    }
    EXPECT_EQ(cb.pending_orders().count(3), 1u);
    LogCapture cap(log::app());
    cb.on_order_stock_async_response(Value{{"seq", 5}});
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"异步委托回调: , order_id=None"});
}

// The desk's own order, whose reply and final fill the push worker handles while the placing thread
// has sent the request and not yet stored the entry: the table and the log end as though the
// reply and the push had come afterwards.
TEST(OrderReply, AReplyThatOvertakesItsEntryIsKeptForThePlacementUnderWay) {
    // Rounds, as the push can meet the entry between its store and its lines.
    std::vector<int> statuses;
    for (int round = 0; round < 15; ++round) statuses.insert(statuses.end(), {56, 55, 53});
    for (const int status : statuses) {
        LogCapture cap(log::app());
        TradeCallback cb;
        cb.begin_placement();
        // The push worker: the reply (its line comes after it has looked for the entry), then the push.
        std::thread worker([&] {
            cb.on_order_stock_async_response(
                brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "r", "", 9));
            cb.on_stock_order(order_push(status, 1001, 300, 1000));
        });
        ASSERT_TRUE(norvane::testkit::eventually([&] { return cap.any_contains("异步委托回调"); },
                                                 std::chrono::seconds(5)));
        cb.add_pending_order(9, "600000.SH", "buy", 10.5, 1000);
        cb.end_placement();
        worker.join();
        const auto texts = cap.texts();
        auto at = [&](const std::string& part) { return testkit::line_index(texts, part); };
        const auto n = static_cast<std::ptrdiff_t>(texts.size());
        ASSERT_LT(at("📝 添加待成交订单: 9 (type=int), 600000.SH, buy"), n) << status;
        ASSERT_LT(at("✅ 更新 pending_orders key: 9 -> 1001 (600000.SH)"), n) << status;
        EXPECT_LT(at("📝 添加待成交订单"), at("✅ 更新 pending_orders key")) << status;
        if (status == 53) {
            EXPECT_EQ(cb.pending_orders().count(1001), 1u);  // still working: kept under its order id
        } else {
            const auto done = at(status == 56 ? "订单全部成交: 1001" : "订单部分成交: 1001");
            EXPECT_LT(done, n) << status;
            EXPECT_LT(at("✅ 更新 pending_orders key"), done) << status;
            EXPECT_TRUE(cb.pending_orders().empty()) << status;
        }
    }
}

// Without a placement under way a reply that finds no entry is not this desk's order: it changes
// nothing, and neither does a later push of that order.
TEST(OrderReply, AReplyForNoStoredEntryOutsideAPlacementChangesNothing) {
    TradeCallback cb;
    cb.on_order_stock_async_response(Value{{"order_remark", "r"}, {"order_id", 1001}, {"seq", 9}});
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(56, 1001, 1000, 1000));
    EXPECT_FALSE(cap.any_contains("订单全部成交"));
    // An entry stored afterwards under that seq stays there (its reply has passed).
    cb.add_pending_order(9, "600000.SH", "buy", 10.5, 100);
    EXPECT_EQ(cb.pending_orders().count(9), 1u);
}

// A placement that ends without storing that order's entry (not its order, or the send failed) lets
// the waiting push go at once, as a push of an order the desk does not hold, and forgets the reply.
TEST(OrderReply, APlacementEndedWithoutTheEntryReleasesTheWaitingPushAndForgetsTheReply) {
    LogCapture cap(log::app());
    TradeCallback cb;
    cb.begin_placement();
    cb.on_order_stock_async_response(brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "r", "", 9));
    auto push = std::async(std::launch::async, [&] { cb.on_stock_order(order_push(56, 1001, 100, 100)); });
    cb.end_placement();
    ASSERT_EQ(push.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_FALSE(cap.any_contains("订单全部成交"));
    cb.add_pending_order(9, "600000.SH", "buy", 10.5, 100);
    EXPECT_EQ(cb.pending_orders().count(9), 1u);
}

}  // namespace
}  // namespace norvane::trade
