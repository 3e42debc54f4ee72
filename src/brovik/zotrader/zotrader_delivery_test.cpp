// The trading client's two workers against the scripted terminal: which one delivers a reply, pushes
// built and handed on in arrival order, and a failing handler that leaves its worker running.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "brovik/zotrader/zotrader_test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

// Runs the client against a terminal that sends what the test scripts, and reads the outcome from
// the recorder's list of event strings. Where timing matters, a Gate in the order hook holds the
// push worker, further traffic is sent behind it, and the gate is opened before the final order is
// compared. Other tests ask the client's core from inside a handler which worker is running it.
// The client has to be started before anything is sent to it, and handlers have to be stored under
// a seq before the reply for that seq arrives.
class TraderDelivery : public ScriptedTrader {};

TEST_F(TraderDelivery, QueryRepliesWaitBehindASlowPushByDefault) {
    start();
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    ASSERT_TRUE(gate.wait_until_held());
    Seq seq = trader->async_client().nextSeq();
    // The sender is an empty lambda, so no request goes out; the call just stores the handler
    // under seq, and the test plays the reply itself.
    trader->common_op_async_with_seq(
        seq, [] {}, [&](const Value& v) { rec->add("reply " + norvane::to_text(v)); });
    term->reply(Slot::QueryStockAsset, seq, Value::array());
    // Flushing while the gate is closed puts the reply behind the held order push, so the expected
    // order shows queueing and not a reply that merely arrived late.
    term->flush();
    gate.open();
    auto ev = rec->wait_for(2);
    EXPECT_EQ(ev, (std::vector<std::string>{"order 1 50", "reply []"}));
}

TEST_F(TraderDelivery, RelaxedResponseOrderLetsAQueryOvertakeABlockedPushWorker) {
    start(/*relaxed=*/true);
    EXPECT_TRUE(trader->relaxed_response_order_enabled());
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    ASSERT_TRUE(gate.wait_until_held());
    // The hook answers from inside the send with the request's own seq, so the handler must
    // already be stored when the send starts. It has to be set before the synchronous call below,
    // which waits for that reply.
    term->set_send_hook([&](const SentRequest& r) {
        term->reply(Slot::QueryStockAsset, r.seq, Value::array({Value{{"m_dCash", 5.0}}}));
    });
    Seq seq = trader->async_client().nextSeq();
    // The gate is opened further down on this same thread, so this call could not return if its
    // reply had to wait for the held push worker.
    Value reply = trader->common_op_sync_with_seq(
        seq, [&] { trader->async_client().queryStockAssetWithSeq(seq, zoclient::QueryStockAssetReq()); });
    EXPECT_EQ(reply, Value::array({Value{{"m_dCash", 5.0}}}));
    // The handler ran on the response worker while the push worker is still held.
    Seq seq2 = trader->async_client().nextSeq();
    // The promise carries the answer back from the worker thread, and its future makes the test
    // wait until the handler has run.
    std::promise<bool> where;
    trader->common_op_async_with_seq(
        seq2, [&] { trader->async_client().queryStockAssetWithSeq(seq2, zoclient::QueryStockAssetReq()); },
        [&](const Value&) { where.set_value(core(*trader).on_response_worker()); });
    EXPECT_TRUE(where.get_future().get());
    // The order is recorded after its hook returns, so an empty list here shows that the push
    // worker was still held while both replies were handled.
    EXPECT_TRUE(rec->events().empty());
    gate.open();
    EXPECT_EQ(rec->wait_for(1), (std::vector<std::string>{"order 1 50"}));
}

TEST_F(TraderDelivery, RelaxedOrderSwitchedOffAgainRoutesRepliesToThePushWorker) {
    start(/*relaxed=*/true);
    // The switch is made on a client already started with relaxed order, so it must act on replies
    // that arrive from now on.
    trader->set_relaxed_response_order_enabled(false);
    std::promise<bool> where;
    Seq seq = trader->async_client().nextSeq();
    trader->common_op_async_with_seq(
        seq, [] {}, [&](const Value&) { where.set_value(core(*trader).on_push_worker()); });
    term->reply(Slot::QueryStockOrders, seq, Value::array());
    EXPECT_TRUE(where.get_future().get());
}

TEST_F(TraderDelivery, AThrowingHandlerLeavesTheWorkerAlive) {
    start();
    // The throw leaves the handler before order 1 is recorded. The first event to appear is
    // therefore order 2, which needs the same worker to have survived.
    rec->order_hook = [](const Value& o) {
        if (o.value("order_id", Value(0)) == 1) throw std::runtime_error("handler failed");
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}, {"order_status", 50}});
    term->push(Slot::StockOrder, Value{{"order_id", 2}, {"order_status", 56}});
    EXPECT_EQ(rec->wait_for(1), (std::vector<std::string>{"order 2 56"}));
}

TEST_F(TraderDelivery, ReplyGoesToTheCallbackOfTheRequestAndLaterPushesToTheNewOne) {
    start();
    Seq seq = order();
    auto other = std::make_shared<Recorder>();
    // The callback is swapped between the order and its reply. The reply still goes to rec, which
    // was registered when the order was sent, while the error held for that order goes to the new
    // callback when the reply releases it.
    trader->register_callback(other);
    EXPECT_EQ(trader->callback(), other);
    term->push(Slot::OrderError, order_error(seq, 6));
    term->reply(Slot::OrderStockResp, seq, order_reply(6));
    term->push(Slot::StockTrade, Value{{"order_id", 6}, {"traded_volume", 100}});
    // The error was pushed before the reply and waits for it, yet it still precedes the trade,
    // which was pushed after the reply.
    EXPECT_EQ(other->wait_for(2), (std::vector<std::string>{"order_error 6 rejected", "trade 6 100"}));
    EXPECT_EQ(rec->wait_for(1), (std::vector<std::string>{"order_response " + std::to_string(seq) + " 6"}));
}

TEST_F(TraderDelivery, PushesAreBuiltAndDeliveredInArrivalOrderOnThePushWorker) {
    start();
    // Atomic because the hook counts on a worker thread while the test reads on its own.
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
    term->event(Slot::Disconnected);
    EXPECT_EQ(rec->wait_for(6),
              (std::vector<std::string>{"account_status A1 3 4", "asset 10.0", "order 1 50", "trade 1 100",
                                        "position 600000.SH 100", "disconnected"}));
    EXPECT_EQ(off_worker, 0);
}

TEST_F(TraderDelivery, PushesWithoutACallbackObjectAreDropped) {
    trader = make_trader(dir.string(), 1);
    trader->start();
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    term->event(Slot::Disconnected);
    term->flush();   // both handed to the push worker
    trader->stop();  // and run there, with no callback object
    // The recorder was not given to make_trader, so it would show a push here if one had been kept
    // for a callback registered later.
    trader->register_callback(rec);
    EXPECT_TRUE(rec->events().empty());
}

TEST_F(TraderDelivery, SecuritiesLendingAndTransferRepliesAreBuiltRecords) {
    start();
    Seq smt = trader->async_client().nextSeq();
    // The handler goes straight into the core's reply table. Reply is a variant, and std::get
    // throws if it holds another record type, in which case no line is added and the wait for two
    // events falls short.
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

}  // namespace
