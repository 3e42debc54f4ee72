// The trading client's orders and cancels against the scripted terminal: the records sent, the
// replies read, and the errors held until their reply and handed on with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brovik/zotrader/zotrader_test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

// Sends orders and cancels through the client, plays the terminal's replies and errors in chosen
// orders, and checks both the events delivered and the sizes of the client's internal tables. An
// error that arrives before its reply is held and handed on straight after that reply; a reply
// that finds no held error leaves a mark, so that a later error goes out at once. Order errors are
// matched by seq and order id, cancel errors by order id and contract number. Tests call settle()
// before reading events or tables, because both change on the client's workers.
class TraderOrders : public ScriptedTrader {};

TEST_F(TraderOrders, OrderRequestCarriesTheFieldsInTheirOrder) {
    start();
    // The volume 100.7 is sent twice: cut to the whole number 100 in m_nOrderVolume, and unchanged
    // as 100.7 in m_dOrderAmount.
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 100.7, 11, 10.5, "strat", "memo");
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "orderStockWithSeq");
    EXPECT_EQ(sent->seq, seq);
    EXPECT_GT(seq, 0);
    EXPECT_EQ(sent->session, 42);
    EXPECT_EQ(sent->request.class_name(), "OrderStockReq");
    std::vector<std::string> names;
    for (auto& [k, v] : sent->request.fields().items()) names.push_back(k);
    // Compared as a sequence, so a field that moves fails the test just as a missing one does.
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

TEST_F(TraderOrders, OrderErrorBeforeItsReplyIsDeliveredRightAfterTheReply) {
    start();
    Seq seq = order();
    term->push(Slot::OrderError, order_error(seq, 7));
    // Without this wait an empty event list could mean that the error had not been processed yet,
    // rather than that it is held.
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    EXPECT_EQ(core(*trader).held_state().order_errors_byseq, 1u);
    term->reply(Slot::OrderStockResp, seq, order_reply(7));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"order_response " + std::to_string(seq) + " 7", "order_error 7 rejected"}));
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.order_errors_byseq, 0u);
    EXPECT_EQ(s.order_errors_byid, 1u);  // delivered through its seq, it stays under its id
    EXPECT_EQ(s.queuing_order_seq, 0u);
    // The error went out with the reply, so the order id is not marked as handled; that mark is
    // for replies that found no error waiting.
    EXPECT_EQ(s.handled_order_ids, 0u);
}

TEST_F(TraderOrders, OrderErrorAfterItsReplyIsDeliveredAtOnceAndLeavesTheHandledSet) {
    start();
    Seq seq = order();
    term->reply(Slot::OrderStockResp, seq, order_reply(8));
    settle();
    // The reply found no held error, so order id 8 is remembered, which lets an error arriving
    // later skip the holding tables.
    EXPECT_EQ(core(*trader).held_state().handled_order_ids, 1u);
    term->push(Slot::OrderError, order_error(seq, 8));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"order_response " + std::to_string(seq) + " 8", "order_error 8 rejected"}));
    // The mark is used up by the error it let through.
    EXPECT_EQ(core(*trader).held_state().handled_order_ids, 0u);
}

TEST_F(TraderOrders, OrderErrorForASeqNeverSentIsDeliveredAtOnce) {
    start();
    // Seq 9999 is not in the queuing table, so there is no reply to wait for; the error goes out
    // at once and is not stored under its id either.
    term->push(Slot::OrderError, order_error(9999, 5));
    settle();
    EXPECT_EQ(events_without_marker(), (std::vector<std::string>{"order_error 5 rejected"}));
    EXPECT_EQ(core(*trader).held_state().order_errors_byid, 0u);
}

TEST_F(TraderOrders, HeldErrorDeliveredBySeqIsDeliveredAgainByALaterReplyWithTheSameOrderId) {
    start();
    Seq first = order();
    // Held under both the seq and order id 7. The first reply delivers it by seq and leaves the
    // copy under the id.
    term->push(Slot::OrderError, order_error(first, 7, "first"));
    term->reply(Slot::OrderStockResp, first, order_reply(7));
    Seq second = order();
    // No error is held for the second seq, so the lookup falls to order id 7 and finds the copy
    // left by the first order. Delivering it from there removes it, which is why the table ends
    // empty.
    term->reply(Slot::OrderStockResp, second, order_reply(7));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"order_response " + std::to_string(first) + " 7", "order_error 7 first",
                                  "order_response " + std::to_string(second) + " 7", "order_error 7 first"}));
    EXPECT_EQ(core(*trader).held_state().order_errors_byid, 0u);
}

TEST_F(TraderOrders, CancelErrorBeforeAReplyWithoutContractNumberIsHeldByOrderId) {
    start();
    Seq seq = trader->cancel_order_stock_async(acct, 7);
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sender_name, "cancelOrderStockWithSeq");
    EXPECT_EQ(sent->request.fields(),
              (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}, {"m_nOrderID", 7}}));
    // Stored under order id 7 and also under contract number X9, since it is not yet known which
    // of the two the reply will carry.
    term->push(Slot::CancelError, cancel_error(7, "X9"));
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    // The contract number is empty, so the held error is looked up by order id 7.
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

TEST_F(TraderOrders, CancelErrorBeforeAReplyWithContractNumberIsFoundUnderThatNumber) {
    start();
    // The market text SZ is sent as given together with its number, 1.
    Seq seq = trader->cancel_order_stock_sysid_async(acct, "SZ", "S77");
    auto sent = term->next_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->request.fields(), (Value{{"m_nAccountType", 2},
                                             {"m_strAccountID", "A1"},
                                             {"m_strMarket", "SZ"},
                                             {"m_nMarket", 1},
                                             {"m_strOrderSysID", "S77"}}));
    term->push(Slot::CancelError, cancel_error(0, "S77"));
    // This reply carries contract number S77, so the error is found under that number although its
    // order id is 0.
    term->reply(Slot::CancelOrderStockResp, seq, cancel_reply(0, "S77", -1));
    settle();
    EXPECT_EQ(
        events_without_marker(),
        (std::vector<std::string>{"cancel_response " + std::to_string(seq) + " 0 -1", "cancel_error 0 S77"}));
    EXPECT_EQ(core(*trader).held_state().cancel_errors_by_sysid, 0u);
}

TEST_F(TraderOrders, CancelErrorAfterItsReplyIsDeliveredAtOnce) {
    start();
    Seq by_id = trader->cancel_order_stock_async(acct, 3);
    Seq by_sys = trader->cancel_order_stock_sysid_async(acct, 0, "S3");
    // A reply without a contract number marks the order id as handled, while the next one, which
    // has S3, marks the contract number. That gives one entry in each set.
    term->reply(Slot::CancelOrderStockResp, by_id, cancel_reply(3, "", -1));
    term->reply(Slot::CancelOrderStockResp, by_sys, cancel_reply(0, "S3", -1));
    settle();
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.handled_cancel_ids, 1u);
    EXPECT_EQ(s.handled_cancel_sysids, 1u);
    term->push(Slot::CancelError, cancel_error(3, ""));
    // Order id 55 belongs to no cancel sent here; the match is made through contract number S3
    // alone.
    term->push(Slot::CancelError, cancel_error(55, "S3"));
    settle();
    auto ev = events_without_marker();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[2], "cancel_error 3 ");
    EXPECT_EQ(ev[3], "cancel_error 55 S3");
    s = core(*trader).held_state();
    // Each error has taken out the mark that let it through.
    EXPECT_EQ(s.handled_cancel_ids, 0u);
    EXPECT_EQ(s.handled_cancel_sysids, 0u);
}

TEST_F(TraderOrders, CancelErrorForACancelNeverSentStaysHeld) {
    start();
    // Unlike an order error with an unknown seq, a cancel error that matches no handled reply is
    // not delivered at once; it stays under both its id and its contract number.
    term->push(Slot::CancelError, cancel_error(404, "S404"));
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.cancel_errors_by_id, 1u);
    EXPECT_EQ(s.cancel_errors_by_sysid, 1u);
}

TEST_F(TraderOrders, CancelSysidMarketForms) {
    start();
    // A market given as a number is sent as m_nMarket alone, without the text field.
    trader->cancel_order_stock_sysid_async(acct, 0, "A");
    // A market text that has no number is still sent as it is, with -1 in m_nMarket.
    trader->cancel_order_stock_sysid_async(acct, "HK", "B");
    auto by_number = term->next_request();
    auto unknown_text = term->next_request();
    ASSERT_TRUE(by_number && unknown_text);
    EXPECT_FALSE(by_number->request.has("m_strMarket"));
    EXPECT_EQ(by_number->request.fields()["m_nMarket"], 0);
    EXPECT_FALSE(by_number->request.has("m_nOrderID"));
    EXPECT_EQ(unknown_text->request.fields()["m_strMarket"], "HK");
    EXPECT_EQ(unknown_text->request.fields()["m_nMarket"], -1);
}

TEST_F(TraderOrders, RepliesForUnknownSeqAreDropped) {
    start();
    // No request with these seqs was sent, so no handler is found. The replies must also leave no
    // mark behind, or order id 1 would appear in the handled set below.
    term->reply(Slot::OrderStockResp, 777, order_reply(1));
    term->reply(Slot::CancelOrderStockResp, 778, cancel_reply(1, "", 0));
    term->reply(Slot::QueryStockAsset, 779, Value::array());
    term->push(Slot::OrderError, order_error(777, 1));  // never sent, so delivered at once
    settle();
    EXPECT_EQ(events_without_marker(), (std::vector<std::string>{"order_error 1 rejected"}));
    EXPECT_EQ(core(*trader).held_state().handled_order_ids, 0u);
}

// A send that throws leaves nothing behind: no reply entry, no queuing seq.
TEST_F(TraderOrders, FailedSendsLeaveNoEntryBehind) {
    // Covers asynchronous and synchronous calls alike; a synchronous one must pass the exception
    // on instead of waiting for a reply that cannot come.
    const std::vector<std::pair<const char*, std::function<void()>>> sends = {
        {"order_stock_async", [&] { order(); }},
        {"order_stock", [&] { trader->order_stock(acct, "600000.SH", 23, 100, 11, 1); }},
        {"cancel_order_stock_async", [&] { trader->cancel_order_stock_async(acct, 3); }},
        {"cancel_order_stock_sysid_async", [&] { trader->cancel_order_stock_sysid_async(acct, "SH", "Z"); }},
        {"cancel_order_stock", [&] { trader->cancel_order_stock(acct, 3); }},
    };
    start();
    // The hook runs inside the send, so its exception travels up through the client call that was
    // made.
    term->set_send_hook([](const SentRequest&) { throw std::runtime_error("link down"); });
    for (const auto& [name, send] : sends) {
        EXPECT_THROW(send(), std::runtime_error) << name;
        settle();
        auto held = core(*trader).held_state();
        // The reply entry has to be stored before the send, since a reply can arrive during it, so
        // a failed send must take the entry out again.
        EXPECT_EQ(held.reply_entries, 0u) << name;
        EXPECT_EQ(held.queuing_order_seq, 0u) << name;
    }
}

TEST_F(TraderOrders, DedicatedAsynchronousRequestWithoutCallbackFailsBeforeSending) {
    // Built without a callback object, so an asynchronous order or cancel would have nowhere to
    // deliver its reply.
    trader = make_trader(dir.string(), 1);
    trader->start();
    EXPECT_THROW(trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 1.0), TraderError);
    EXPECT_THROW(trader->cancel_order_stock_async(acct, 1), TraderError);
    EXPECT_THROW(trader->cancel_order_stock_sysid_async(acct, "SH", "1"), TraderError);
    // The refusal comes before anything reaches the terminal or the queuing table, so there is
    // nothing to undo.
    EXPECT_TRUE(term->requests().empty());
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 0u);
}

// A callback that destroys the client inside an order or cancel reply: the held-error steps after
// it still run on live tables (the address sanitizer sees any freed one) and deliver the error.
TEST_F(TraderOrders, ClientDestroyedInsideAReplyCallbackFinishesTheReplyOnLiveTables) {
    struct Destroying : Recorder {
        std::function<void()> on_reply;
        void on_order_stock_async_response(const ZoOrderResponse& r) override {
            // The reply is recorded before on_reply() destroys the client, so it stands first in
            // the list and the held error second.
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
        // Each round has its own callback and a newly started client, because the round before
        // destroyed its client.
        rec = cb;
        start();
        std::promise<void> gone;
        cb->on_reply = [&] {
            // Runs on the worker in the middle of handling the reply. The steps that follow the
            // callback still read the held-error tables, so these must outlive the trader object.
            trader.reset();
            gone.set_value();
        };
        if (cancel) {
            Seq seq = trader->cancel_order_stock_async(acct, 8);
            // Pushed before the reply so that it is already held when the callback destroys the
            // client; otherwise no step after the callback would have an error to deliver.
            term->push(Slot::CancelError, cancel_error(8, ""));
            term->reply(Slot::CancelOrderStockResp, seq, cancel_reply(8, "", -1));
        } else {
            Seq seq = order();
            term->push(Slot::OrderError, order_error(seq, 8));
            term->reply(Slot::OrderStockResp, seq, order_reply(8));
        }
        ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
        // Waits on the callback object, which the test still owns, because the client no longer
        // exists. The gone promise is set before the error is delivered, so it alone would be too
        // early.
        auto events = cb->wait_for(2);
        ASSERT_EQ(events.size(), 2u) << cancel;
        EXPECT_EQ(events[1], cancel ? "cancel_error 8 " : "order_error 8 rejected");
    }
}

TEST_F(TraderOrders, AThrowingReplyHandlerSkipsTheHeldErrorSteps) {
    start();
    struct Failing : Recorder {
        void on_order_stock_async_response(const ZoOrderResponse&) override {
            throw std::runtime_error("no");
        }
    };
    auto failing = std::make_shared<Failing>();
    // Registered before the order is sent, because the reply goes to the callback in place at that
    // time; registering rec further down does not redirect it.
    trader->register_callback(failing);
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 1.0);
    term->push(Slot::OrderError, order_error(seq, 4));
    term->reply(Slot::OrderStockResp, seq, order_reply(4));
    term->flush();
    trader->register_callback(rec);
    settle();
    EXPECT_TRUE(events_without_marker().empty());
    // The exception ends the handling of the reply before the held-error steps, so the error stays
    // under its seq and the order still counts as queuing.
    EXPECT_EQ(core(*trader).held_state().order_errors_byseq, 1u);
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 1u);
}

// Orders sent from several threads at once (seqs stored out of turn) and answered in a shuffled order:
// every reply reaches its order's callback once, an error held for one of them is handed on with its
// reply, and the reply and queuing tables end empty.
TEST_F(TraderOrders, RepliesInAnyOrderReachTheirOrdersAndLeaveTheTablesEmpty) {
    start();
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) order();
        });
    for (auto& t : senders) t.join();
    std::vector<Seq> seqs;
    while (auto sent = term->next_request(0ms)) seqs.push_back(sent->seq);
    // Every send has finished before the first reply is played, so all 400 orders are waiting at
    // once.
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, seqs.size());
    // A fixed seed gives the same shuffle on each run with a given library, so a failure can be
    // repeated.
    std::mt19937 shuffle_order(7);
    std::shuffle(seqs.begin(), seqs.end(), shuffle_order);
    // Taken from the middle of the shuffled list, so that replies to other orders come both before
    // and after the one that releases the error.
    const Seq with_error = seqs[seqs.size() / 2];
    // Adding 100000 keeps order ids apart from seqs: seq 12 would get order id 100012. A lookup
    // that mixed up the two keys would then find nothing.
    term->push(Slot::OrderError, order_error(with_error, 100000 + with_error));
    std::vector<std::string> expected;
    for (Seq seq : seqs) {
        // The replies are expected in the order they are sent here, not in the order of their
        // seqs, with the error directly after its own reply.
        term->reply(Slot::OrderStockResp, seq, order_reply(100000 + seq));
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
TEST_F(TraderOrders, OrderReplyIsReadWhateverTheOrderOfItsFields) {
    struct Responses : Recorder {
        void on_order_stock_async_response(const ZoOrderResponse& r) override {
            {
                // The worker adds to got while the test thread may read it, so both take m. The
                // lock is released before the base class method records the event.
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
    rec = responses;
    start();
    struct Case {
        Value reply;
        std::string read;  // empty: not read
    };
    // Each expected text joins account, order id, strategy, remark and error message with bars.
    // Order id 8.0 reads as 8 and the numeric account 12345 as text. The fourth reply has no error
    // message field and the fifth has "ten" as its order id, so neither is read.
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
        // A new order for each case gives each reply its own seq, which is also the last part of
        // the text expected from a reply that can be read.
        Seq seq = order();
        term->reply(Slot::OrderStockResp, seq, c.reply);
        if (!c.read.empty()) expected.push_back(c.read + "|" + std::to_string(seq));
    }
    term->flush();
    settle();
    std::lock_guard lock(responses->m);
    EXPECT_EQ(responses->got, expected);
    // The two unreadable replies leave their orders queuing; the other three have been taken out.
    EXPECT_EQ(core(*trader).held_state().queuing_order_seq, 2u);
}

}  // namespace
