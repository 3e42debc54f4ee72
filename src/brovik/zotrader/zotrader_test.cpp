// The trading client against the scripted terminal: every delivery order is chosen by the test,
// replies and pushes cross real library and worker threads.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "brovik/zotrader/seq_table.hpp"
#include "brovik/zotrader/test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testsupport;
using brovik::zotype::StockAccount;
using zoclient::Slot;
using zoclient::sim::Mode;
using zoclient::sim::SentRequest;
using zoclient::sim::SimTerminal;

namespace {

// Drives the trading client against an in-process terminal whose replies and pushes the test
// issues by hand, so each race between a reply, an error push, a lost link and a stop is set up on
// purpose. A typical test calls start(), sends through trader, takes the seq from the return value
// or from term->next_request(), and answers with term->reply or term->push. It then calls settle()
// and compares the text events gathered in rec and the table sizes in held_state(). rec has to be
// in place before start(), which hands it to the client. The closing tests check the seq table
// against a std::map, folder lookup and the printers without this fixture.
class ScriptedTrader : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is the meeting point: the terminal attaches to it here, and start() gives the
        // same path to the client. A client given another path gets -1 from connect().
        dir = make_user_dir();
        term = SimTerminal::create(Mode::Scripted);
        term->attach(dir.string());
        rec = std::make_shared<Recorder>();
    }
    void TearDown() override {
        // The client goes first, so its workers are stopped while the terminal is still attached.
        // Tests that already destroyed the client are fine, as resetting an empty unique_ptr does
        // nothing.
        trader.reset();
        term->detach();
    }
    // Builds a client with session 42, which the order request test reads back, and leaves it
    // started and connected. The relaxed switch is set before the workers start, so no reply is
    // routed under the default first.
    void start(bool relaxed = false) {
        trader = make_trader(dir.string(), 42, rec);
        if (relaxed) trader->set_relaxed_response_order_enabled(true);
        trader->start();
        ASSERT_EQ(trader->connect(), 0);
    }
    // Sends an order with strategy "s" and remark "r", the same texts that order_reply() echoes.
    // The returned seq ties the later reply and error to this order.
    Seq order() { return trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.5, "s", "r"); }
    // Carries the five fields the client needs in order to read an order reply. Leaving one out
    // makes the client skip the reply and keep the order queuing, as the test on field order
    // shows.
    static Value order_reply(std::int64_t order_id) {
        return Value{{"m_strAccountID", "A1"},
                     {"m_nOrderID", order_id},
                     {"m_strStrategyName", "s"},
                     {"m_strOrderRemark", "r"},
                     {"m_strErrorMsg", ""}};
    }
    // Carries both keys the client matches on: seq finds an order still waiting for its reply,
    // order_id finds one already answered. The error uses plain field names, unlike the m_ names
    // of the reply.
    static Value order_error(Seq seq, std::int64_t order_id, const std::string& msg = "rejected") {
        return Value{{"account_type", 2}, {"account_id", "A1"}, {"order_id", order_id},
                     {"error_id", -1},    {"error_msg", msg},   {"seq", seq}};
    }
    // The sysid decides which key the client looks under: an empty one means the order id, a
    // filled one means that contract number. A result of 0 gives an empty message, any other gives
    // "failed".
    static Value cancel_reply(std::int64_t order_id, const std::string& sysid, int result) {
        return Value{{"m_strAccountID", "A1"},
                     {"m_nCancelResult", result},
                     {"m_nOrderID", order_id},
                     {"m_strOrderSysID", sysid},
                     {"m_strErrorMsg", result == 0 ? "" : "failed"}};
    }
    // Has an order id and a contract number but no seq, so a cancel error can be matched only
    // through those two keys.
    static Value cancel_error(std::int64_t order_id, const std::string& sysid) {
        return Value{
            {"account_type", 2},    {"account_id", "A1"}, {"order_id", order_id},          {"market", 0},
            {"order_sysid", sysid}, {"error_id", -2},     {"error_msg", "cancel rejected"}};
    }
    // Waits until everything handed to the push worker so far has run: a marker push passes
    // through the same worker after them.
    void settle() {
        // The count of markers is cumulative, so the second call waits for two, the third for
        // three. The push goes through the terminal's own delivery as well, behind what was pushed
        // before it.
        term->push(Slot::StockOrder, Value{{"order_id", Recorder::kMarkerId}});
        ASSERT_TRUE(rec->wait_markers(++markers));
    }
    // Nothing is filtered here: tests compare this list right after settle() and count no marker
    // in it, so Recorder has to keep markers out of events().
    std::vector<std::string> events_without_marker() { return rec->events(); }
    // Counts the markers sent to the present rec. A test that swaps in a new Recorder after
    // settling must set this back to 0, or settle() would wait for markers the new one cannot have
    // seen.
    int markers = 0;

    std::filesystem::path dir;
    std::shared_ptr<SimTerminal> term;
    std::shared_ptr<Recorder> rec;
    std::unique_ptr<BrovikTrader> trader;
    // The account type is left to its default, which the requests show as m_nAccountType 2.
    StockAccount acct{"A1"};
};

TEST_F(ScriptedTrader, OrderRequestCarriesTheFieldsInTheirOrder) {
    start();
    // The fractional volume tells two fields apart: m_nOrderVolume is cut to 100, where rounding
    // would give 101, while m_dOrderAmount keeps 100.7.
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 100.7, 11, 10.5, "strat", "memo");
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "orderStockWithSeq");
    EXPECT_EQ(sent->seq, seq);
    EXPECT_GT(seq, 0);
    EXPECT_EQ(sent->session, 42);
    EXPECT_EQ(sent->request.class_name(), "OrderStockReq");
    // The names are gathered into a list so that their sequence is compared too, and not just
    // which fields are present.
    std::vector<std::string> names;
    for (auto& [k, v] : sent->request.fields().items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"m_nAccountType", "m_strAccountID", "m_strStockCode",
                                               "m_nOrderType", "m_nOrderVolume", "m_nPriceType", "m_dPrice",
                                               "m_strStrategyName", "m_strOrderRemark", "m_strOrderRemarkNew",
                                               "m_dOrderAmount", "m_strStockCode1", "m_strAccountID1"}));
    const Value& f = sent->request.fields();
    EXPECT_EQ(f["m_nOrderVolume"], 100);
    EXPECT_EQ(f["m_dOrderAmount"], 100.7);
    EXPECT_EQ(f["m_nAccountType"], 2);
    EXPECT_EQ(f["m_strAccountID1"], "A1");
    EXPECT_EQ(f["m_strOrderRemarkNew"], "memo");
}

TEST_F(ScriptedTrader, OrderErrorBeforeItsReplyIsDeliveredRightAfterTheReply) {
    start();
    Seq seq = order();
    term->push(Slot::OrderError, order_error(seq, 7));
    settle();
    // The order is still queuing when its error arrives, so the error is held back: otherwise the
    // callback would hear of a failed order before learning its id.
    EXPECT_TRUE(events_without_marker().empty());
    EXPECT_EQ(core(*trader).held_state().order_errors_byseq, 1u);
    term->reply(Slot::OrderStockResp, seq, order_reply(7));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"order_response " + std::to_string(seq) + " 7", "order_error 7 rejected"}));
    // The reply took the error from the by-seq table and ended the queuing. Since the error was
    // handed on together with the reply, id 7 is not added to the handled ids.
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.order_errors_byseq, 0u);
    EXPECT_EQ(s.order_errors_byid, 1u);  // delivered through its seq, it stays under its id
    EXPECT_EQ(s.queuing_order_seq, 0u);
    EXPECT_EQ(s.handled_order_ids, 0u);
}

TEST_F(ScriptedTrader, OrderErrorAfterItsReplyIsDeliveredAtOnceAndLeavesTheHandledSet) {
    start();
    Seq seq = order();
    term->reply(Slot::OrderStockResp, seq, order_reply(8));
    settle();
    // With no error held, the reply notes id 8 as handled. That note is what lets a later error
    // for id 8 pass straight through, and the error then uses it up.
    EXPECT_EQ(core(*trader).held_state().handled_order_ids, 1u);
    term->push(Slot::OrderError, order_error(seq, 8));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"order_response " + std::to_string(seq) + " 8", "order_error 8 rejected"}));
    EXPECT_EQ(core(*trader).held_state().handled_order_ids, 0u);
}

TEST_F(ScriptedTrader, OrderErrorForASeqNeverSentIsDeliveredAtOnce) {
    start();
    // No order with seq 9999 is queuing, so there is no reply to wait for. Holding the error would
    // keep it from the callback for good.
    term->push(Slot::OrderError, order_error(9999, 5));
    settle();
    EXPECT_EQ(events_without_marker(), (std::vector<std::string>{"order_error 5 rejected"}));
    EXPECT_EQ(core(*trader).held_state().order_errors_byid, 0u);
}

TEST_F(ScriptedTrader, HeldErrorDeliveredBySeqIsDeliveredAgainByALaterReplyWithTheSameOrderId) {
    start();
    Seq first = order();
    // The error is held twice, under its seq and under id 7. The first reply delivers the seq copy
    // and leaves the id copy, which the second reply finds because it brings id 7 again.
    term->push(Slot::OrderError, order_error(first, 7, "first"));
    term->reply(Slot::OrderStockResp, first, order_reply(7));
    Seq second = order();
    term->reply(Slot::OrderStockResp, second, order_reply(7));
    settle();
    // Only one error was pushed, so the text "first" in the last event shows that it is the kept
    // copy and not an error of the second order. After that the id table is empty.
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"order_response " + std::to_string(first) + " 7", "order_error 7 first",
                                  "order_response " + std::to_string(second) + " 7", "order_error 7 first"}));
    EXPECT_EQ(core(*trader).held_state().order_errors_byid, 0u);
}

TEST_F(ScriptedTrader, CancelErrorBeforeAReplyWithoutContractNumberIsHeldByOrderId) {
    start();
    Seq seq = trader->cancel_order_stock_async(acct, 7);
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "cancelOrderStockWithSeq");
    EXPECT_EQ(sent->request.fields(),
              (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}, {"m_nOrderID", 7}}));
    // This error goes into two tables, under id 7 and under number X9, since it is not yet known
    // which key the reply will bring.
    term->push(Slot::CancelError, cancel_error(7, "X9"));
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    // The empty contract number sends the lookup to the order id. The entry under X9 is not
    // touched by this reply.
    term->reply(Slot::CancelOrderStockResp, seq, cancel_reply(7, "", -1));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"cancel_response " + std::to_string(seq) + " 7 -1", "cancel_error 7 X9"}));
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.cancel_errors_by_id, 0u);
    EXPECT_EQ(s.cancel_errors_by_sysid, 1u);  // held under both keys, delivered through one
    EXPECT_EQ(s.handled_cancel_ids, 0u);
}

TEST_F(ScriptedTrader, CancelErrorBeforeAReplyWithContractNumberIsFoundUnderThatNumber) {
    start();
    Seq seq = trader->cancel_order_stock_sysid_async(acct, "SZ", "S77");
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    // Text "SZ" is sent along with its number 1, so the request carries the market in both forms.
    EXPECT_EQ(sent->request.fields(), (Value{{"m_nAccountType", 2},
                                             {"m_strAccountID", "A1"},
                                             {"m_strMarket", "SZ"},
                                             {"m_nMarket", 1},
                                             {"m_strOrderSysID", "S77"}}));
    // The order id is 0 here, which leaves S77 as the key that links error, reply and request.
    term->push(Slot::CancelError, cancel_error(0, "S77"));
    term->reply(Slot::CancelOrderStockResp, seq, cancel_reply(0, "S77", -1));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"cancel_response " + std::to_string(seq) + " 0 -1", "cancel_error 0 S77"}));
    EXPECT_EQ(core(*trader).held_state().cancel_errors_by_sysid, 0u);
}

TEST_F(ScriptedTrader, CancelErrorAfterItsReplyIsDeliveredAtOnce) {
    start();
    Seq by_id = trader->cancel_order_stock_async(acct, 3);
    Seq by_sys = trader->cancel_order_stock_sysid_async(acct, 0, "S3");
    term->reply(Slot::CancelOrderStockResp, by_id, cancel_reply(3, "", -1));
    term->reply(Slot::CancelOrderStockResp, by_sys, cancel_reply(0, "S3", -1));
    settle();
    auto s = core(*trader).held_state();
    // Each reply leaves one note: the one without a contract number under id 3, the one with a
    // number under S3.
    EXPECT_EQ(s.handled_cancel_ids, 1u);
    EXPECT_EQ(s.handled_cancel_sysids, 1u);
    term->push(Slot::CancelError, cancel_error(3, ""));
    // Order id 55 belongs to no cancel of this test, so this error can only get through by
    // matching S3.
    term->push(Slot::CancelError, cancel_error(55, "S3"));
    settle();
    auto ev = events_without_marker();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[2], "cancel_error 3 ");
    EXPECT_EQ(ev[3], "cancel_error 55 S3");
    s = core(*trader).held_state();
    EXPECT_EQ(s.handled_cancel_ids, 0u);
    EXPECT_EQ(s.handled_cancel_sysids, 0u);
}

TEST_F(ScriptedTrader, CancelErrorForACancelNeverSentStaysHeld) {
    start();
    // Order errors behave otherwise: one for an unknown seq is delivered at once. A cancel error
    // brings no seq to check against the requests sent, so it waits under both keys for a reply.
    term->push(Slot::CancelError, cancel_error(404, "S404"));
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.cancel_errors_by_id, 1u);
    EXPECT_EQ(s.cancel_errors_by_sysid, 1u);
}

TEST_F(ScriptedTrader, CancelSysidMarketForms) {
    start();
    trader->cancel_order_stock_sysid_async(acct, 0, "A");
    trader->cancel_order_stock_sysid_async(acct, "HK", "B");
    // Requests come out in the order they were sent, so the first is the cancel for "A" and the
    // second the one for "B".
    auto by_number = term->next_request();
    auto unknown_text = term->next_request();
    ASSERT_TRUE(by_number && unknown_text);
    // A market given as a number sends no text field, and a text the client has no number for is
    // sent unchanged with m_nMarket -1.
    EXPECT_FALSE(by_number->request.has("m_strMarket"));
    EXPECT_EQ(by_number->request.fields()["m_nMarket"], 0);
    EXPECT_FALSE(by_number->request.has("m_nOrderID"));
    EXPECT_EQ(unknown_text->request.fields()["m_strMarket"], "HK");
    EXPECT_EQ(unknown_text->request.fields()["m_nMarket"], -1);
}

TEST_F(ScriptedTrader, RepliesForUnknownSeqAreDropped) {
    start();
    // None of these seqs was given out, so no reply entry exists for them and the replies must
    // vanish without an event.
    term->reply(Slot::OrderStockResp, 777, order_reply(1));
    term->reply(Slot::CancelOrderStockResp, 778, cancel_reply(1, "", 0));
    term->reply(Slot::QueryStockAsset, 779, Value::array());
    term->push(Slot::OrderError, order_error(777, 1));  // never sent, so delivered at once
    settle();
    EXPECT_EQ(events_without_marker(), (std::vector<std::string>{"order_error 1 rejected"}));
    // The dropped reply for id 1 must not mark that id as handled, or it would leave a note no
    // order accounts for.
    EXPECT_EQ(core(*trader).held_state().handled_order_ids, 0u);
}

TEST_F(ScriptedTrader, SynchronousOrderGetsItsReplyEvenWhenDeliveredBeforeTheSenderReturns) {
    start();
    // The hook runs inside the send, so the reply arrives before the sender has returned. This
    // works only if the client stores its reply entry before sending: stored later, the reply
    // would be dropped and the call would wait without a bound.
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender == zoclient::Sender::orderStock)
            term->reply_now(Slot::OrderStockResp, r.seq, order_reply(321));
        if (r.sender == zoclient::Sender::cancelOrderStock)
            term->reply_now(Slot::CancelOrderStockResp, r.seq, cancel_reply(321, "", 0));
    });
    EXPECT_EQ(trader->order_stock(acct, "600000.SH", 23, 100, 11, 10.0), 321);
    EXPECT_EQ(trader->cancel_order_stock(acct, 321), 0);
    // A cancel by contract number uses the same sender as one by order id, so the hook above
    // answers it too.
    EXPECT_EQ(trader->cancel_order_stock_sysid(acct, "SH", "Z1"), 0);
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

TEST_F(ScriptedTrader, SubscribeIsASynchronousRequestReturningTheReplyValue) {
    start();
    term->set_send_hook([&](const SentRequest& r) { term->reply(Slot::SubscribeResp, r.seq, 0); });
    EXPECT_EQ(trader->subscribe(acct), 0);
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "subscribeWithSeq");
    EXPECT_EQ(sent->request.class_name(), "SubscribeReq");
    EXPECT_EQ(sent->request.fields(), (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}));
    term->set_send_hook([&](const SentRequest& r) { term->reply(Slot::UnsubscribeResp, r.seq, -3); });
    // A negative result is handed back as the return value, not turned into an exception.
    EXPECT_EQ(trader->unsubscribe(acct), -3);
}

TEST_F(ScriptedTrader, BoundedSynchronousRequestFailsWhenNoReplyComesAndDropsTheLateReply) {
    start();
    // The bound is in seconds. Without this call a synchronous request waits with no limit.
    trader->set_sync_timeout(0.2);
    EXPECT_THROW(trader->subscribe(acct), TraderTimeout);
    // The timed-out request is still in the terminal's queue, which is how the test learns the seq
    // for a late reply.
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
TEST_F(ScriptedTrader, BoundedSynchronousRequestsEndWithinTheBoundWhileAListenerHoldsThePushWorker) {
    struct Case {
        const char* name;
        // The client is passed in as an argument, so the table can be built before start() creates
        // it.
        std::function<void(BrovikTrader&, const StockAccount&)> request;
    };
    const std::vector<Case> cases = {
        {"subscribe", [](BrovikTrader& t, const StockAccount& a) { t.subscribe(a); }},
        {"order_stock",
         [](BrovikTrader& t, const StockAccount& a) { t.order_stock(a, "600000.SH", 23, 100, 11, 1); }},
        {"cancel_order_stock", [](BrovikTrader& t, const StockAccount& a) { t.cancel_order_stock(a, 5); }},
        {"query_stock_asset", [](BrovikTrader& t, const StockAccount& a) { t.query_stock_asset(a); }},
    };
    start();
    trader->set_sync_timeout(0.2);
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    // The worker must be inside the listener before any request goes out. Otherwise a reply could
    // slip through ahead of it and the request would return instead of timing out.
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
        // The request gets its own thread so that a hang shows up as a missed 3s wait, far above
        // the 0.2s bound, rather than blocking the test itself.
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
        // Leaving the test here destroys the future, and a future from std::async waits for its
        // thread. The gate therefore has to be open before this line whenever the request is late.
        ASSERT_TRUE(in_time) << c.name;
        EXPECT_EQ(ended.get(), "timeout") << c.name;
    }
    gate.open();
    settle();
    // The order that timed out must have left the queuing table, although its reply reached the
    // worker only after the gate opened.
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 0u);
}

// Without a bound a request whose reply can no longer come ends when the client stops.
TEST_F(ScriptedTrader, UnboundedSynchronousRequestEndsWhenTheClientStops) {
    start();
    // No bound is set, so the stop is the one thing left that can end this wait.
    auto ended = std::async(std::launch::async, [&] {
        try {
            trader->subscribe(acct);
            return std::string("returned");
        } catch (const TraderError&) {
            return std::string("stopped");
        }
    });
    // Waiting for the request to show up also ensures that the stop comes after the send, so an
    // already waiting request is tested and not one refused at the start.
    ASSERT_TRUE(term->next_request());  // sent, and no reply will come
    trader->stop();
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "stopped");
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

// A lost link ends every synchronous request waiting for a reply, whatever worker would have
// delivered it, long before its bound; a reply that came before the drop still gets through; later
// synchronous requests fail at once without being sent.
TEST_F(ScriptedTrader, ALostLinkEndsWaitingSynchronousRequestsAndFailsLaterOnesAtOnce) {
    struct Case {
        const char* name;
        std::function<void(BrovikTrader&, const StockAccount&)> request;
    };
    const std::vector<Case> cases = {
        {"subscribe", [](BrovikTrader& t, const StockAccount& a) { t.subscribe(a); }},
        {"query_stock_asset", [](BrovikTrader& t, const StockAccount& a) { t.query_stock_asset(a); }},
        {"query_stock_positions", [](BrovikTrader& t, const StockAccount& a) { t.query_stock_positions(a); }},
        {"order_stock",
         [](BrovikTrader& t, const StockAccount& a) { t.order_stock(a, "600000.SH", 23, 100, 11, 1); }},
        {"cancel_order_stock", [](BrovikTrader& t, const StockAccount& a) { t.cancel_order_stock(a, 5); }},
    };
    start();
    // At 30 seconds the bound lies far beyond the 3s waits below, so a request that ends in time
    // was ended by the lost link.
    trader->set_sync_timeout(30);
    auto outcome = [&](const Case& c) {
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
    // Each request is picked up before the next one starts. Started together, the two threads
    // could send in either order and the seqs could be paired with the wrong request.
    auto query_sent = term->next_request();
    ASSERT_TRUE(query_sent);
    auto answered_order = std::async(std::launch::async,
                                     [&] { return trader->order_stock(acct, "600000.SH", 23, 100, 11, 1); });
    auto order_sent = term->next_request();
    ASSERT_TRUE(order_sent);
    std::vector<std::future<std::string>> waiting;
    for (const auto& c : cases) {
        // The lambda refers to an element of cases, which is declared before waiting and so
        // outlives these futures.
        waiting.push_back(std::async(std::launch::async, [&] { return outcome(c); }));
        // Every request must be out before the drop. One that started afterwards would be refused
        // with the same text, and the test would pass without having checked a waiting request.
        ASSERT_TRUE(term->next_request()) << c.name;
    }
    term->reply(Slot::QueryStockAsset, query_sent->seq, Value::array({Value{{"m_dCash", 7.0}}}));
    term->reply(Slot::OrderStockResp, order_sent->seq, order_reply(88));
    // The drop is issued after the two replies and travels behind them, so those two calls must
    // return their values and not the link error.
    term->event(Slot::Disconnected);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(waiting[i].wait_for(3s), std::future_status::ready) << cases[i].name;
        EXPECT_THAT(waiting[i].get(), ::testing::HasSubstr("交易连接已断开")) << cases[i].name;
    }
    ASSERT_EQ(answered_query.wait_for(3s), std::future_status::ready);
    // The reply was an array with one record, and the query hands back that record itself.
    EXPECT_EQ(answered_query.get(), (Value{{"m_dCash", 7.0}}));
    ASSERT_EQ(answered_order.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(answered_order.get(), 88);

    // From now on: refused at once, nothing sent.
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THAT(outcome(c), ::testing::HasSubstr("交易连接已断开")) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << c.name;
    }
    // The loops above took all seven earlier requests out of the queue, so anything found here
    // would have been sent on the dead link. Absence can only be shown by waiting a little, hence
    // the short limit.
    EXPECT_FALSE(term->next_request(50ms));
    settle();
    const auto held = core(*trader).held_state();
    // Requests ended by the drop must clean up after themselves: neither a reply entry nor a
    // queuing order may stay behind.
    EXPECT_EQ(held.reply_entries, 0u);
    EXPECT_EQ(held.queuing_order_seq, 0u);
}

// The error of a timed-out order or cancel still reaches the callback, whether it came before the
// wait ended (held, then handed over) or after it.
TEST_F(ScriptedTrader, ErrorOfATimedOutOrderOrCancelReachesTheCallback) {
    struct Case {
        const char* name;
        // True pushes the error from inside the send, so it arrives while the call still waits.
        // False pushes it once the call has timed out.
        bool error_first;
        bool cancel;
    };
    for (const Case c : {Case{"order, error after the wait", false, false},
                         Case{"order, error during the wait", true, false},
                         Case{"cancel, error after the wait", false, true},
                         Case{"cancel, error during the wait", true, true}}) {
        // Each round gets a fresh client on the same terminal and folder.
        start();
        trader->set_sync_timeout(0.2);
        auto push_error = [&](Seq seq) {
            // A cancel error has no seq, so for cancels the argument is unused and id 77 makes the
            // match.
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
        // The terminal's log keeps the requests of earlier rounds too, so the last one is the
        // request of this round.
        auto sent = term->requests().back();
        if (!c.error_first) push_error(sent.seq);
        settle();
        // The cancel text ends in a space because the contract number printed after it is empty.
        const std::string expected = c.cancel ? "cancel_error 77 " : "order_error 77 rejected";
        // The list must hold this one event: the error is delivered once, and a synchronous call
        // reports no response to the callback.
        EXPECT_EQ(events_without_marker(), std::vector<std::string>{expected}) << c.name;
        auto held = core(*trader).held_state();
        EXPECT_EQ(held.queuing_order_seq, 0u) << c.name;
        // The sum covers every table an error of this test can be found in by seq or id, so an
        // error that was delivered but also left behind would show up.
        EXPECT_EQ(held.order_errors_byseq + held.order_errors_byid + held.cancel_errors_by_id, 0u) << c.name;
        trader.reset();
        // The new Recorder has seen no event and no marker, so the counter has to start over with
        // it.
        rec = std::make_shared<Recorder>();
        markers = 0;
    }
}

// A send that throws leaves nothing behind: no reply entry, no queuing seq.
TEST_F(ScriptedTrader, FailedSendsLeaveNoEntryBehind) {
    // The lambdas reach the client through the fixture and run only in the loop below, after
    // start() has made it.
    const std::vector<std::pair<const char*, std::function<void()>>> sends = {
        {"order_stock_async", [&] { order(); }},
        {"order_stock", [&] { trader->order_stock(acct, "600000.SH", 23, 100, 11, 1); }},
        {"cancel_order_stock_async", [&] { trader->cancel_order_stock_async(acct, 3); }},
        {"cancel_order_stock_sysid_async", [&] { trader->cancel_order_stock_sysid_async(acct, "SH", "Z"); }},
        {"cancel_order_stock", [&] { trader->cancel_order_stock(acct, 3); }},
    };
    start();
    // The exception leaves the send itself and has to reach the caller. Entries stored ahead of
    // the send, as early replies require, must then be taken back.
    term->set_send_hook([](const SentRequest&) { throw std::runtime_error("link down"); });
    for (const auto& [name, send] : sends) {
        EXPECT_THROW(send(), std::runtime_error) << name;
        // The client must still be usable after the failed send: the marker has to pass through
        // its push worker before the tables are read.
        settle();
        auto held = core(*trader).held_state();
        EXPECT_EQ(held.reply_entries, 0u) << name;
        EXPECT_EQ(held.queuing_order_seq, 0u) << name;
    }
}

// A callback that destroys the client inside an order or cancel reply: the held-error steps after
// it still run on live tables (the address sanitizer sees any freed one) and deliver the error.
TEST_F(ScriptedTrader, ClientDestroyedInsideAReplyCallbackFinishesTheReplyOnLiveTables) {
    struct Destroying : Recorder {
        // Runs after the base class has recorded the response, so the response is events[0]
        // whatever this function destroys.
        std::function<void()> on_reply;
        void on_order_stock_async_response(const ZoOrderResponse& r) override {
            Recorder::on_order_stock_async_response(r);
            on_reply();
        }
        void on_cancel_order_stock_async_response(const ZoCancelOrderResponse& r) override {
            Recorder::on_cancel_order_stock_async_response(r);
            on_reply();
        }
    };
    for (bool cancel : {false, true}) {
        auto cb = std::make_shared<Destroying>();
        rec = cb;
        start();
        std::promise<void> gone;
        cb->on_reply = [&] {
            // This runs on the client's own push worker, in the middle of handling the reply. The
            // steps that follow the callback need tables that outlive the client object.
            trader.reset();
            gone.set_value();
        };
        if (cancel) {
            Seq seq = trader->cancel_order_stock_async(acct, 8);
            term->push(Slot::CancelError, cancel_error(8, ""));
            // The reply is the last step here, since the callback it sets off destroys trader on
            // the worker and this thread must not touch it from then on.
            term->reply(Slot::CancelOrderStockResp, seq, cancel_reply(8, "", -1));
        } else {
            Seq seq = order();
            term->push(Slot::OrderError, order_error(seq, 8));
            term->reply(Slot::OrderStockResp, seq, order_reply(8));
        }
        ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
        // gone is set inside the callback, before the held error is handed on, so the second event
        // needs its own wait. settle() is no choice here, as the client that would carry its
        // marker no longer exists.
        auto events = cb->wait_for(2);
        ASSERT_EQ(events.size(), 2u) << cancel;
        EXPECT_EQ(events[1], cancel ? "cancel_error 8 " : "order_error 8 rejected");
    }
}

TEST_F(ScriptedTrader, QueryRepliesWaitBehindASlowPushByDefault) {
    start();
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    ASSERT_TRUE(gate.wait_until_held());
    Seq seq = trader->async_client().nextSeq();
    // The send step is empty: the call only registers the handler for seq, and the test provides
    // the reply itself.
    trader->common_op_async_with_seq(
        seq, [] {}, [&](const Value& v) { rec->add("reply " + norvane::to_text(v)); });
    term->reply(Slot::QueryStockAsset, seq, Value::array());
    // Makes sure the reply has been handed to the push worker while the listener still holds it.
    // Opening the gate earlier would prove nothing about the order.
    term->flush();
    gate.open();
    auto ev = rec->wait_for(2);
    EXPECT_EQ(ev, (std::vector<std::string>{"order 1 50", "reply []"}));
}

TEST_F(ScriptedTrader, RelaxedResponseOrderLetsAQueryOvertakeABlockedPushWorker) {
    start(/*relaxed=*/true);
    EXPECT_TRUE(trader->relaxed_response_order_enabled());
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    ASSERT_TRUE(gate.wait_until_held());
    term->set_send_hook([&](const SentRequest& r) {
        term->reply(Slot::QueryStockAsset, r.seq, Value::array({Value{{"m_dCash", 5.0}}}));
    });
    Seq seq = trader->async_client().nextSeq();
    // The call can return at all only because the reply takes another worker: on the push worker
    // it would queue behind the held listener.
    Value reply = trader->common_op_sync_with_seq(
        seq, [&] { trader->async_client().queryStockAssetWithSeq(seq, zoclient::QueryStockAssetReq()); });
    EXPECT_EQ(reply, Value::array({Value{{"m_dCash", 5.0}}}));
    // The handler ran on the response worker while the push worker is still held.
    Seq seq2 = trader->async_client().nextSeq();
    std::promise<bool> where;
    trader->common_op_async_with_seq(
        seq2, [&] { trader->async_client().queryStockAssetWithSeq(seq2, zoclient::QueryStockAssetReq()); },
        [&](const Value&) { where.set_value(core(*trader).on_response_worker()); });
    EXPECT_TRUE(where.get_future().get());
    // The order is recorded after its hook returns, so an empty list shows that the push worker is
    // still held.
    EXPECT_TRUE(rec->events().empty());
    gate.open();
    EXPECT_EQ(rec->wait_for(1), (std::vector<std::string>{"order 1 50"}));
}

TEST_F(ScriptedTrader, RelaxedOrderSwitchedOffAgainRoutesRepliesToThePushWorker) {
    start(/*relaxed=*/true);
    // The switch is thrown on a running client and must apply to requests made after it.
    trader->set_relaxed_response_order_enabled(false);
    std::promise<bool> where;
    Seq seq = trader->async_client().nextSeq();
    trader->common_op_async_with_seq(
        seq, [] {}, [&](const Value&) { where.set_value(core(*trader).on_push_worker()); });
    term->reply(Slot::QueryStockOrders, seq, Value::array());
    EXPECT_TRUE(where.get_future().get());
}

TEST_F(ScriptedTrader, StopDrainsTasksAlreadyQueued) {
    start();
    Gate gate;
    rec->order_hook = [&](const Value& o) {
        // Only order 1 waits at the gate. Orders 2 to 4 stay queued behind it, which gives the
        // stop something to drain.
        if (o.value("order_id", Value(0)) == 1) gate.wait();
    };
    for (int i = 1; i <= 4; ++i) term->push(Slot::StockOrder, Value{{"order_id", i}, {"order_status", 50}});
    ASSERT_TRUE(gate.wait_until_held());
    term->flush();  // all four handed to the push worker
    // stop() waits for the queued tasks, and those wait for the gate. It needs its own thread so
    // that this one can open the gate.
    std::thread stopper([&] { trader->stop(); });
    gate.open();
    stopper.join();
    EXPECT_EQ(rec->events(),
              (std::vector<std::string>{"order 1 50", "order 2 50", "order 3 50", "order 4 50"}));
    EXPECT_FALSE(term->has_client());
    EXPECT_NO_THROW(trader->stop());  // a second stop is harmless
}

TEST_F(ScriptedTrader, AThrowingHandlerLeavesTheWorkerAlive) {
    start();
    rec->order_hook = [](const Value& o) {
        if (o.value("order_id", Value(0)) == 1) throw std::runtime_error("handler failed");
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    term->push(Slot::StockOrder, Value{{"order_id", 2}, {"order_status", 56}});
    // The hook runs before the order is recorded, so order 1 leaves no event. Order 2 being
    // recorded shows that the exception did not end the worker.
    EXPECT_EQ(rec->wait_for(1), (std::vector<std::string>{"order 2 56"}));
}

TEST_F(ScriptedTrader, AThrowingReplyHandlerSkipsTheHeldErrorSteps) {
    start();
    struct Failing : Recorder {
        void on_order_stock_async_response(const ZoOrderResponse&) override {
            throw std::runtime_error("no");
        }
    };
    auto failing = std::make_shared<Failing>();
    // The callback has to be in place before the order is sent, as a reply goes to the callback
    // that was registered when its request was made.
    trader->register_callback(failing);
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 1.0);
    term->push(Slot::OrderError, order_error(seq, 4));
    term->reply(Slot::OrderStockResp, seq, order_reply(4));
    term->flush();
    // Brings rec back so that the marker of settle() reaches it. With the failing callback still
    // registered, the wait would not end in success.
    trader->register_callback(rec);
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    EXPECT_EQ(core(*trader).held_state().order_errors_byseq, 1u);
    // The exception cut the reply short before the order was taken off the queuing table, so both
    // the held error and the queuing seq remain.
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 1u);
}

// Orders sent from several threads at once (seqs stored out of turn) and answered in a shuffled order:
// every reply reaches its order's callback once, an error held for one of them is handed on with its
// reply, and the reply and queuing tables end empty.
TEST_F(ScriptedTrader, RepliesInAnyOrderReachTheirOrdersAndLeaveTheTablesEmpty) {
    start();
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) order();
        });
    for (auto& t : senders) t.join();
    // All senders have been joined, so their requests are already queued and the loop can take
    // them without waiting until none is left.
    std::vector<Seq> seqs;
    while (auto sent = term->next_request(0ms)) seqs.push_back(sent->seq);
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, seqs.size());
    std::mt19937 shuffle_order(7);
    std::shuffle(seqs.begin(), seqs.end(), shuffle_order);
    // With 400 orders this is the one at index 200, so replies come both before and after the one
    // that carries an error.
    const Seq with_error = seqs[seqs.size() / 2];
    // Adding the seq to 100000 gives each order its own id, so the error cannot match another
    // order by id.
    term->push(Slot::OrderError, order_error(with_error, 100000 + with_error));
    std::vector<std::string> expected;
    for (Seq seq : seqs) {
        term->reply(Slot::OrderStockResp, seq, order_reply(100000 + seq));
        // Expectations are added in the order the replies are issued, with the error directly
        // after its own response. Comparing the whole list then catches a lost, doubled or moved
        // event.
        expected.push_back("order_response " + std::to_string(seq) + " " + std::to_string(100000 + seq));
        if (seq == with_error)
            expected.push_back("order_error " + std::to_string(100000 + seq) + " rejected");
    }
    term->flush();
    settle();
    EXPECT_EQ(events_without_marker(), expected);
    auto held = core(*trader).held_state();
    EXPECT_EQ(held.reply_entries, 0u);
    EXPECT_EQ(held.queuing_order_seq, 0u);
    EXPECT_EQ(held.order_errors_byseq, 0u);
}

// The reply is read field by field in one pass: any order of its fields, extra fields, numbers where
// text is expected; a reply lacking a field reaches no callback and leaves the order queuing.
TEST_F(ScriptedTrader, OrderReplyIsReadWhateverTheOrderOfItsFields) {
    struct Responses : Recorder {
        void on_order_stock_async_response(const ZoOrderResponse& r) override {
            {
                // The callback writes got on the push worker and the test reads it from its own
                // thread, hence the lock. It is released before the base class is called, so
                // Recorder does its work without it.
                std::lock_guard lock(m);
                got.push_back(r.account_id + "|" + std::to_string(r.order_id) + "|" + r.strategy_name + "|" +
                              r.order_remark + "|" + r.error_msg + "|" + std::to_string(r.seq));
            }
            Recorder::on_order_stock_async_response(r);
        }
        std::mutex m;
        std::vector<std::string> got;
    };
    auto responses = std::make_shared<Responses>();
    // Must come before start(), which passes rec to the client.
    rec = responses;
    start();
    struct Case {
        Value reply;
        std::string read;  // empty: not read
    };
    // The first three replies can be read: fields in reverse, extra fields with the id given as
    // 8.0, and a numeric account that becomes the text "12345". The last two cannot, one for want
    // of m_strErrorMsg and one because its id is the word "ten".
    const std::vector<Case> cases = {
        {Value{{"m_strErrorMsg", "e"},
               {"m_strOrderRemark", "r"},
               {"m_strStrategyName", "s"},
               {"m_nOrderID", 7},
               {"m_strAccountID", "A1"}},
         "A1|7|s|r|e"},
        {Value{{"m_nAccountType", 2},
               {"m_strAccountID", "A1"},
               {"m_strOrderSysID", "x"},
               {"m_nOrderID", 8.0},
               {"m_strStrategyName", ""},
               {"m_strOrderRemark", "r"},
               {"m_strErrorMsg", ""},
               {"extra", 1}},
         "A1|8||r|"},
        {Value{{"m_strAccountID", 12345},
               {"m_nOrderID", 9},
               {"m_strStrategyName", "s"},
               {"m_strOrderRemark", "r"},
               {"m_strErrorMsg", ""}},
         "12345|9|s|r|"},
        {Value{{"m_strAccountID", "A1"},
               {"m_nOrderID", 10},
               {"m_strStrategyName", "s"},
               {"m_strOrderRemark", "r"}},
         ""},
        {Value{{"m_strAccountID", "A1"},
               {"m_nOrderID", "ten"},
               {"m_strStrategyName", "s"},
               {"m_strOrderRemark", "r"},
               {"m_strErrorMsg", ""}},
         ""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        Seq seq = order();
        term->reply(Slot::OrderStockResp, seq, c.reply);
        // The seq is known only once the order is sent, so it is added here. With seq 2 the second
        // case becomes "A1|8||r||2", where the empty places are the strategy and the error text.
        if (!c.read.empty()) expected.push_back(c.read + "|" + std::to_string(seq));
    }
    term->flush();
    settle();
    std::lock_guard lock(responses->m);
    EXPECT_EQ(responses->got, expected);
    // The two orders left are those of the last two cases, whose replies could not be read.
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 2u);
}

TEST_F(ScriptedTrader, ReplyGoesToTheCallbackOfTheRequestAndLaterPushesToTheNewOne) {
    start();
    Seq seq = order();
    auto other = std::make_shared<Recorder>();
    trader->register_callback(other);
    EXPECT_EQ(trader->callback(), other);
    // The order still waits for its reply, so this error is held. When the reply releases it, the
    // error goes to the callback registered now, while the response goes to the one registered
    // when the order was sent.
    term->push(Slot::OrderError, order_error(seq, 6));
    term->reply(Slot::OrderStockResp, seq, order_reply(6));
    term->push(Slot::StockTrade, Value{{"order_id", 6}, {"traded_volume", 100}});
    EXPECT_EQ(other->wait_for(2), (std::vector<std::string>{"order_error 6 rejected", "trade 6 100"}));
    EXPECT_EQ(rec->wait_for(1), (std::vector<std::string>{"order_response " + std::to_string(seq) + " 6"}));
}

TEST_F(ScriptedTrader, PushesAreBuiltAndDeliveredInArrivalOrderOnThePushWorker) {
    start();
    // Atomic because the worker counts it up while the test thread reads it.
    std::atomic<int> off_worker{0};
    rec->order_hook = [&](const Value&) {
        if (!core(*trader).on_push_worker()) ++off_worker;
    };
    term->push(Slot::UpdateAccountStatus,
               Value{{"m_strAccountID", "A1"}, {"m_nAccountType", 3}, {"m_nStatus", 4}});
    term->push(Slot::StockAsset, Value{{"m_dCash", 10.0}});
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    term->push(Slot::StockTrade, Value{{"order_id", 1}, {"traded_volume", 100}});
    term->push(Slot::StockPosition, Value{{"stock_code", "600000.SH"}, {"volume", 100}});
    // The lost link takes the same queue as the pushes, so it is reported last and does not
    // overtake them.
    term->event(Slot::Disconnected);
    EXPECT_EQ(rec->wait_for(6),
              (std::vector<std::string>{"account_status A1 3 4", "asset 10.0", "order 1 50", "trade 1 100",
                                        "position 600000.SH 100", "disconnected"}));
    EXPECT_EQ(off_worker, 0);
}

TEST_F(ScriptedTrader, PushesWithoutACallbackObjectAreDropped) {
    trader = make_trader(dir.string(), 1);
    trader->start();
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    term->event(Slot::Disconnected);
    term->flush();   // both handed to the push worker
    trader->stop();  // and run there, with no callback object
    // Registered only after everything has run, to show that pushes without a callback are not
    // stored for one that comes later.
    trader->register_callback(rec);
    EXPECT_TRUE(rec->events().empty());
}

TEST_F(ScriptedTrader, SecuritiesLendingAndTransferRepliesAreBuiltRecords) {
    start();
    Seq smt = trader->async_client().nextSeq();
    // The handler is put into the core directly, since the test has no sending call for this kind
    // of reply. std::get throws if the reply was built as another record, and then no event would
    // be recorded.
    core(*trader).put_reply_handler(smt, [&](const TraderCore::Reply& r) {
        const auto& s = std::get<ZoSmtAppointmentResponse>(r);
        rec->add("smt " + std::to_string(s.seq) + " " + (s.success ? "ok" : "no") + " " + s.msg + " " +
                 s.apply_id);
    });
    Seq bank = trader->async_client().nextSeq();
    core(*trader).put_reply_handler(bank, [&](const TraderCore::Reply& r) {
        const auto& b = std::get<ZoBankTransferResponse>(r);
        rec->add("bank " + std::to_string(b.seq) + " " + (b.success ? "ok" : "no") + " " + b.msg);
    });
    term->reply(Slot::SmtAppointmentResp, smt,
                Value{{"m_bSuccess", true}, {"m_strMsg", "done"}, {"m_strApplyID", "P1"}});
    // The transfer slot bound twice: the push binding builds a transfer response.
    term->reply(Slot::BankTransferResp, bank, Value{{"success", false}, {"error_msg", "bank closed"}});
    EXPECT_EQ(rec->wait_for(2),
              (std::vector<std::string>{"smt " + std::to_string(smt) + " ok done P1",
                                        "bank " + std::to_string(bank) + " no bank closed"}));
}

// --- misuse that would deadlock or lose work ---------------------------------------------------

TEST_F(ScriptedTrader, SynchronousRequestOnThePushWorkerFailsAtOnce) {
    start();
    std::promise<std::string> failure;
    rec->order_hook = [&](const Value&) {
        try {
            // The reply would be queued behind this very hook, which would be waiting for it. The
            // client has to notice that it is on the push worker and throw.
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

TEST_F(ScriptedTrader, SynchronousQueryOnThePushWorkerWorksWhenRepliesGoToTheResponseWorker) {
    start(/*relaxed=*/true);
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender == zoclient::Sender::queryStockAsset)
            term->reply(Slot::QueryStockAsset, r.seq, Value::array({Value{{"m_dCash", 1.5}}}));
    });
    std::promise<Value> got;
    // The same call that is refused by default is allowed here, because the reply arrives on the
    // response worker and the push worker is free to wait for it.
    rec->order_hook = [&](const Value&) { got.set_value(trader->query_stock_asset(acct)); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (Value{{"m_dCash", 1.5}}));
}

TEST_F(ScriptedTrader, StopFromAWorkerIsRefused) {
    start();
    std::promise<std::string> failure;
    rec->order_hook = [&](const Value&) {
        try {
            // Stopping waits for the workers to finish, and a worker cannot wait for its own end,
            // so the call is turned down.
            trader->stop();
            failure.set_value("stopped");
        } catch (const TraderError& e) {
            failure.set_value(e.what());
        }
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    EXPECT_EQ(failure.get_future().get(), "stop must not be called from a trading client worker");
}

TEST_F(ScriptedTrader, DedicatedAsynchronousRequestWithoutCallbackFailsBeforeSending) {
    trader = make_trader(dir.string(), 1);
    trader->start();
    // Without a callback object nobody could receive the response, so the call must fail before it
    // sends or stores anything. The empty request log and the queuing count below check both.
    EXPECT_THROW(trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 1.0), TraderError);
    EXPECT_THROW(trader->cancel_order_stock_async(acct, 1), TraderError);
    EXPECT_THROW(trader->cancel_order_stock_sysid_async(acct, "SH", "1"), TraderError);
    EXPECT_TRUE(term->requests().empty());
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 0u);
}

TEST_F(ScriptedTrader, SynchronousRequestBeforeStartFailsInsteadOfWaitingForever) {
    trader = make_trader(dir.string(), 1, rec);
    // The client has not been started, so no reply could be delivered, and with no bound set the
    // wait would have no end.
    EXPECT_THROW(trader->subscribe(acct), TraderError);
    EXPECT_EQ(core(*trader).held_state().reply_entries, 0u);
}

TEST_F(ScriptedTrader, DestructorStopsAndJoinsARunningClient) {
    start();
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    ASSERT_TRUE(gate.wait_until_held());
    // Waits behind the held listener, so the destructor has a queued push to run before it can
    // join.
    term->push(Slot::StockOrder, Value{{"order_id", 2}});
    term->flush();
    // The reset below blocks this thread until the worker is done, so the gate has to be opened
    // from another one.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);  // let the destructor reach its join; the test holds either way
        gate.open();
    });
    trader.reset();  // drains the queued push, then joins
    opener.join();
    EXPECT_FALSE(term->has_client());
    // Both pushes lack order_status, which is recorded as 0.
    EXPECT_EQ(rec->events(), (std::vector<std::string>{"order 1 0", "order 2 0"}));
}

TEST_F(ScriptedTrader, DestroyedFromItsOwnPushWorkerDoesNotHang) {
    start();
    std::promise<void> done;
    rec->order_hook = [&](const Value&) {
        // The destructor runs on the thread it would normally join. It has to return without
        // waiting for that thread, or done would not be set.
        trader.reset();
        done.set_value();
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(term->has_client());
}

TEST_F(ScriptedTrader, ConnectReportsTheLibraryCode) {
    term->set_connect_code(-2);
    trader = make_trader(dir.string(), 1, rec);
    trader->start();
    // The library's code is passed on unchanged, and any code but 0 leaves connected() false. The
    // same client can then try again.
    EXPECT_EQ(trader->connect(), -2);
    EXPECT_FALSE(trader->connected());
    term->set_connect_code(0);
    EXPECT_EQ(trader->connect(), 0);
    EXPECT_TRUE(trader->connected());
}

TEST_F(ScriptedTrader, SetTimeoutReachesTheLibrary) {
    start();
    trader->set_timeout(7.5);
    // Reads the value back from the simulated client, which is the only way to see that it left
    // the trader. The pointer form of the cast gives null, not an exception, if the client is of
    // another type.
    auto* client = dynamic_cast<zoclient::sim::SimClientCore*>(&trader->async_client());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->timeout(), 7.5);
}

TEST_F(ScriptedTrader, SleepEndsWhenTheClientStops) {
    start();
    std::thread sleeper([&] { trader->run_forever(); });
    // The stop may come before or after the sleeper has begun its wait, and run_forever() has to
    // return in both cases.
    trader->stop();
    sleeper.join();  // returns instead of sleeping forever
    auto t0 = std::chrono::steady_clock::now();
    // After a stop even a new sleep returns at once: 30 seconds are asked for and less than 5 may
    // pass.
    trader->sleep(30);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Against a plain map: entries stored in and out of turn, replaced, taken from the front, the middle
// and the back, across many compactions, and moved out whole.
TEST(SeqTable, BehavesAsAMapUnderAnyOrderOfStoresAndTakes) {
    brovik::zotrader::SeqTable<std::string> table;
    std::map<std::int64_t, std::string> model;
    std::mt19937 rng(11);
    std::int64_t next = 1;
    for (int round = 0; round < 4000; ++round) {
        // Values 0 to 4 store and 5 to 9 take, so the two are about equally common. An empty model
        // forces a store, since there is nothing to take.
        const int what = static_cast<int>(rng() % 10);
        if (what < 5 || model.empty()) {
            // Mostly the next seq; sometimes one below the newest (another sender's, stored late).
            std::int64_t seq =
                (what == 0 && next > 3) ? next - 1 - static_cast<std::int64_t>(rng() % 3) : next++;
            // A late seq is one of the three newest numbers: with next at 10 it is 9, 8 or 7. It
            // may still be stored, which replaces it, or already taken, which stores it anew. The
            // round in the text tells a replaced value from the old one.
            table.put(seq, "v" + std::to_string(seq) + "." + std::to_string(round));
            model[seq] = "v" + std::to_string(seq) + "." + std::to_string(round);
        } else {
            auto it = model.begin();
            // Values 5 to 7 take the oldest entry, as replies in order would, while 8 and 9 take
            // one at random from anywhere in the table.
            if (what >= 8) std::advance(it, static_cast<long>(rng() % model.size()));  // not the oldest
            auto got = table.take(it->first);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, it->second);
            model.erase(it);
        }
        // Checked every round and fatal, so the run ends at the first step where table and model
        // part.
        ASSERT_EQ(table.size(), model.size());
    }
    for (const auto& [seq, v] : model) EXPECT_TRUE(table.contains(seq));
    // No seq above next - 1 was handed out, so this one was not stored at any time.
    EXPECT_FALSE(table.contains(next + 5));
    EXPECT_FALSE(table.take(next + 5));
    auto moved = std::move(table);
    // The table's own rule is stricter than the usual one for moved-from objects: it must be
    // empty, not just in some valid state.
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(moved.size(), model.size());
    // Takes the entries in rising seq order. A result that holds nothing does not equal v, so a
    // lost entry fails here.
    for (const auto& [seq, v] : model) EXPECT_EQ(moved.take(seq), v);
    EXPECT_EQ(moved.size(), 0u);
}

TEST(TraderPath, FolderWithChineseNameReachesItsTerminalAndUnknownFoldersDoNot) {
    // The Chinese characters have to survive the way from the path through the client to the
    // library, or the terminal attached to this folder would not be found.
    auto dir = make_user_dir("国金证券QMT交易端/userdata_mini");
    auto term = SimTerminal::create(Mode::Scripted);
    term->attach(dir.string());
    auto t = make_trader(dir.string(), 5);
    t->start();
    EXPECT_EQ(t->connect(), 0);
    EXPECT_TRUE(term->has_client());
    // A folder below the right one is still a different folder: no terminal is attached there, so
    // connect() gives -1.
    auto lost = make_trader((dir / "elsewhere").string(), 5);
    lost->start();
    EXPECT_EQ(lost->connect(), -1);
    t->stop();
    term->detach();
}

TEST(TraderPrinters, TitleAndCpFrameTheirText) {
    ::testing::internal::CaptureStdout();
    title("hello");
    title();
    cp("x");
    // The capture ends before the checks, so that messages of failed checks are printed and not
    // swallowed.
    std::string out = ::testing::internal::GetCapturedStdout();
    // The frame is 33 dashes on each side of a title, and the same run closes the line printed by
    // cp.
    std::string dashes(33, '-');
    EXPECT_NE(out.find(dashes + "hello" + dashes + "\n"), std::string::npos);
    // TestBody is the method googletest puts a test's code in, so finding it shows that cp prints
    // the name of the function that called it.
    EXPECT_NE(out.find("TestBody"), std::string::npos);
    EXPECT_NE(out.find("{'title': '"), std::string::npos);
    EXPECT_NE(out.find("', 'line': "), std::string::npos);
    EXPECT_NE(out.find("}, x" + dashes), std::string::npos);
}

}  // namespace
