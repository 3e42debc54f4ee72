// The trading client's synchronous requests against the scripted terminal: each waits for its reply,
// within its bound, and ends when the link is lost or the client stops; never on its reply's worker.
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "brovik/zotrader/zotrader_test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using brovik::zotype::StockAccount;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

class TraderSyncRequests : public ScriptedTrader {};

// Synchronous requests by name, for the tests that run several.
struct SyncCall {
    const char* name;
    std::function<void(BrovikTrader&, const StockAccount&)> request;
};
const SyncCall kSubscribe{"subscribe", [](BrovikTrader& t, const StockAccount& a) { t.subscribe(a); }};
const SyncCall kQueryStockAsset{"query_stock_asset",
                                [](BrovikTrader& t, const StockAccount& a) { t.query_stock_asset(a); }};
const SyncCall kQueryStockPositions{
    "query_stock_positions", [](BrovikTrader& t, const StockAccount& a) { t.query_stock_positions(a); }};
const SyncCall kOrderStock{"order_stock", [](BrovikTrader& t, const StockAccount& a) {
                               t.order_stock(a, "600000.SH", 23, 100, 11, 1);
                           }};
const SyncCall kCancelOrderStock{"cancel_order_stock",
                                 [](BrovikTrader& t, const StockAccount& a) { t.cancel_order_stock(a, 5); }};

TEST_F(TraderSyncRequests, SynchronousOrderGetsItsReplyEvenWhenDeliveredBeforeTheSenderReturns) {
    start();
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender == zoclient::Sender::orderStock)
            term->reply_now(Slot::OrderStockResp, r.seq, order_reply(321));
        if (r.sender == zoclient::Sender::cancelOrderStock)
            term->reply_now(Slot::CancelOrderStockResp, r.seq, cancel_reply(321, "", 0));
    });
    EXPECT_EQ(trader->order_stock(acct, "600000.SH", 23, 100, 11, 10.0), 321);
    EXPECT_EQ(trader->cancel_order_stock(acct, 321), 0);
    EXPECT_EQ(trader->cancel_order_stock_sysid(acct, "SH", "Z1"), 0);
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

TEST_F(TraderSyncRequests, SubscribeIsASynchronousRequestReturningTheReplyValue) {
    start();
    term->set_send_hook([&](const SentRequest& r) { term->reply(Slot::SubscribeResp, r.seq, 0); });
    EXPECT_EQ(trader->subscribe(acct), 0);
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "subscribeWithSeq");
    EXPECT_EQ(sent->request.class_name(), "SubscribeReq");
    EXPECT_EQ(sent->request.fields(), (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}));
    term->set_send_hook([&](const SentRequest& r) { term->reply(Slot::UnsubscribeResp, r.seq, -3); });
    EXPECT_EQ(trader->unsubscribe(acct), -3);
}

TEST_F(TraderSyncRequests, BoundedSynchronousRequestFailsWhenNoReplyComesAndDropsTheLateReply) {
    start();
    trader->set_sync_timeout(0.2);
    EXPECT_THROW(trader->subscribe(acct), TraderTimeout);
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    term->reply(Slot::SubscribeResp, sent->seq, 0);  // too late: nobody waits for it any more
    settle();
    // The bound leaves answered requests alone.
    term->set_send_hook([&](const SentRequest& r) { term->reply(Slot::SubscribeResp, r.seq, 0); });
    EXPECT_EQ(trader->subscribe(acct), 0);
}

// A bounded request returns or throws within its bound even when its reply has already been
// handed to a push worker that a listener holds.
TEST_F(TraderSyncRequests, BoundedSynchronousRequestsEndWithinTheBoundWhileAListenerHoldsThePushWorker) {
    const std::vector<SyncCall> cases = {kSubscribe, kOrderStock, kCancelOrderStock, kQueryStockAsset};
    start();
    trader->set_sync_timeout(0.2);
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    ASSERT_TRUE(gate.wait_until_held());
    // Every reply comes at once; its delivery takes the reply entry and queues behind the listener.
    term->set_send_hook([&](const SentRequest& r) {
        switch (r.sender) {
            case zoclient::Sender::subscribe:
                term->reply(Slot::SubscribeResp, r.seq, 0);
                break;
            case zoclient::Sender::orderStock:
                term->reply(Slot::OrderStockResp, r.seq, order_reply(9));
                break;
            case zoclient::Sender::cancelOrderStock:
                term->reply(Slot::CancelOrderStockResp, r.seq, cancel_reply(5, "", 0));
                break;
            default:
                term->reply(Slot::QueryStockAsset, r.seq, Value::array());
                break;
        }
        term->flush();  // the delivery has run: the entry is out of the table
    });
    for (const auto& c : cases) {
        auto ended = std::async(std::launch::async, [&] {
            try {
                c.request(*trader, acct);
                return std::string("returned");
            } catch (const TraderTimeout&) {
                return std::string("timeout");
            }
        });
        bool in_time = ended.wait_for(3s) == std::future_status::ready;
        if (!in_time) gate.open();  // let the hung request finish so the test can end
        ASSERT_TRUE(in_time) << c.name;
        EXPECT_EQ(ended.get(), "timeout") << c.name;
    }
    gate.open();
    settle();
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 0u);
}

// Without a bound a request whose reply can no longer come ends when the client stops.
TEST_F(TraderSyncRequests, UnboundedSynchronousRequestEndsWhenTheClientStops) {
    start();
    auto ended = std::async(std::launch::async, [&] {
        try {
            trader->subscribe(acct);
            return std::string("returned");
        } catch (const TraderError&) {
            return std::string("stopped");
        }
    });
    ASSERT_TRUE(term->next_request());  // sent, and no reply will come
    trader->stop();
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "stopped");
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

// A lost link ends every synchronous request waiting for a reply, whatever worker would have
// delivered it, long before its bound; a reply that came before the drop still gets through; later
// synchronous requests fail at once without being sent.
TEST_F(TraderSyncRequests, ALostLinkEndsWaitingSynchronousRequestsAndFailsLaterOnesAtOnce) {
    const std::vector<SyncCall> cases = {kSubscribe, kQueryStockAsset, kQueryStockPositions, kOrderStock,
                                         kCancelOrderStock};
    start();
    trader->set_sync_timeout(30);
    auto outcome = [&](const SyncCall& c) {
        try {
            c.request(*trader, acct);
            return std::string("returned");
        } catch (const TraderTimeout&) {
            return std::string("timeout");
        } catch (const TraderError& e) {
            return std::string(e.what());
        }
    };
    // Two whose replies come just before the drop, a query and an order: those replies still count.
    auto answered_query = std::async(std::launch::async, [&] { return trader->query_stock_asset(acct); });
    auto query_sent = term->next_request();
    ASSERT_TRUE(query_sent);
    auto answered_order = std::async(std::launch::async,
                                     [&] { return trader->order_stock(acct, "600000.SH", 23, 100, 11, 1); });
    auto order_sent = term->next_request();
    ASSERT_TRUE(order_sent);
    std::vector<std::future<std::string>> waiting;
    for (const auto& c : cases) {
        waiting.push_back(std::async(std::launch::async, [&] { return outcome(c); }));
        ASSERT_TRUE(term->next_request()) << c.name;
    }
    term->reply(Slot::QueryStockAsset, query_sent->seq, Value::array({Value{{"m_dCash", 7.0}}}));
    term->reply(Slot::OrderStockResp, order_sent->seq, order_reply(88));
    term->event(Slot::Disconnected);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(waiting[i].wait_for(3s), std::future_status::ready) << cases[i].name;
        EXPECT_THAT(waiting[i].get(), ::testing::HasSubstr("交易连接已断开")) << cases[i].name;
    }
    ASSERT_EQ(answered_query.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(answered_query.get(), (Value{{"m_dCash", 7.0}}));
    ASSERT_EQ(answered_order.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(answered_order.get(), 88);

    // From now on: refused at once, nothing sent.
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THAT(outcome(c), ::testing::HasSubstr("交易连接已断开")) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << c.name;
    }
    EXPECT_FALSE(term->next_request(50ms));
    settle();
    const auto held = core(*trader).held_state();
    EXPECT_EQ(held.reply_entries, 0u);
    EXPECT_EQ(held.queuing_order_seq, 0u);
}

// A cancel on a lost link is not reported as sent: the asynchronous forms give -1 and send nothing.
TEST_F(TraderSyncRequests, AsynchronousCancelsOnALostLinkAreRefusedWithoutBeingSent) {
    start();
    term->event(Slot::Disconnected);
    settle();
    EXPECT_EQ(trader->cancel_order_stock_async(acct, 5), -1);
    EXPECT_EQ(trader->cancel_order_stock_sysid_async(acct, 0, "Z5"), -1);
    EXPECT_FALSE(term->next_request(50ms));
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

// connected follows the last connect: a successful connect after a drop carries requests again.
TEST_F(TraderSyncRequests, ASuccessfulConnectAfterADropCarriesRequestsAgain) {
    start();
    trader->set_sync_timeout(5);
    term->event(Slot::Disconnected);
    settle();
    EXPECT_THROW(trader->query_stock_asset(acct), TraderError);
    term->set_connect_code(-1);
    EXPECT_EQ(trader->connect(), -1);
    EXPECT_FALSE(trader->connected());
    EXPECT_THROW(trader->query_stock_asset(acct), TraderError);  // still down
    term->set_connect_code(0);
    ASSERT_EQ(trader->connect(), 0);
    EXPECT_TRUE(trader->connected());
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender == zoclient::Sender::queryStockAsset)
            term->reply(Slot::QueryStockAsset, r.seq, Value::array({Value{{"m_dCash", 3.0}}}));
    });
    EXPECT_EQ(trader->query_stock_asset(acct), (Value{{"m_dCash", 3.0}}));
    EXPECT_GT(trader->cancel_order_stock_async(acct, 5), 0);
}

// The error of a timed-out order or cancel still reaches the callback, whether it came before the
// wait ended (held, then handed over) or after it.
TEST_F(TraderSyncRequests, ErrorOfATimedOutOrderOrCancelReachesTheCallback) {
    struct Case {
        const char* name;
        bool error_first;
        bool cancel;
    };
    for (const Case c : {Case{"order, error after the wait", false, false},
                         Case{"order, error during the wait", true, false},
                         Case{"cancel, error after the wait", false, true},
                         Case{"cancel, error during the wait", true, true}}) {
        start();
        trader->set_sync_timeout(0.2);
        auto push_error = [&](Seq seq) {
            if (c.cancel)
                term->push(Slot::CancelError, cancel_error(77, ""));
            else
                term->push(Slot::OrderError, order_error(seq, 77));
        };
        if (c.error_first) term->set_send_hook([&](const SentRequest& r) { push_error(r.seq); });
        if (c.cancel)
            EXPECT_THROW(trader->cancel_order_stock(acct, 77), TraderTimeout) << c.name;
        else
            EXPECT_THROW(trader->order_stock(acct, "600000.SH", 23, 100, 11, 1), TraderTimeout) << c.name;
        term->set_send_hook({});
        auto sent = term->requests().back();
        if (!c.error_first) push_error(sent.seq);
        settle();
        const std::string expected = c.cancel ? "cancel_error 77 " : "order_error 77 rejected";
        EXPECT_EQ(events_without_marker(), std::vector<std::string>{expected}) << c.name;
        auto held = core(*trader).held_state();
        EXPECT_EQ(held.queuing_order_seq, 0u) << c.name;
        EXPECT_EQ(held.order_errors_byseq + held.order_errors_byid + held.cancel_errors_by_id, 0u) << c.name;
        trader.reset();
        rec = std::make_shared<Recorder>();
        markers = 0;
    }
}

TEST_F(TraderSyncRequests, SynchronousRequestOnThePushWorkerFailsAtOnce) {
    start();
    std::promise<std::string> failure;
    rec->order_hook = [&](const Value&) {
        try {
            trader->order_stock(acct, "600000.SH", 23, 100, 11, 1.0);
            failure.set_value("no error");
        } catch (const TraderError& e) {
            failure.set_value(e.what());
        }
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    auto f = failure.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "synchronous request on the worker that delivers its reply would deadlock");
}

TEST_F(TraderSyncRequests, SynchronousQueryOnThePushWorkerWorksWhenRepliesGoToTheResponseWorker) {
    start(/*relaxed=*/true);
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender == zoclient::Sender::queryStockAsset)
            term->reply(Slot::QueryStockAsset, r.seq, Value::array({Value{{"m_dCash", 1.5}}}));
    });
    std::promise<Value> got;
    rec->order_hook = [&](const Value&) { got.set_value(trader->query_stock_asset(acct)); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (Value{{"m_dCash", 1.5}}));
}

TEST_F(TraderSyncRequests, SynchronousRequestBeforeStartFailsInsteadOfWaitingForever) {
    trader = make_trader(dir.string(), 1, rec);
    EXPECT_THROW(trader->subscribe(acct), TraderError);
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

}  // namespace
