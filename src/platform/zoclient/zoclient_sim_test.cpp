// The simulated terminal behind the trading library stand-in: its recording, its request table and
// each client's delivery thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/zoclient/zoclient.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

using namespace zoclient;
using namespace std::chrono_literals;

namespace {

// What handlers on any thread noted, in the order noted.
class Notes {
  public:
    // Called from handlers on different threads, so the lock both protects the vector and fixes
    // one order among the notes.
    void note(std::string s) {
        std::lock_guard lock(_m);
        _seen.push_back(std::move(s));
    }
    std::vector<std::string> seen() {
        // Returns a copy made under the lock, so a test can compare it while handlers may still be
        // adding notes.
        std::lock_guard lock(_m);
        return _seen;
    }

  private:
    std::mutex _m;
    std::vector<std::string> _seen;
};

// A sender that changes its record right after sending it: the terminal handles what was sent, on
// its own thread while the sender goes on.
TEST(ZoclientSim, ARecordChangedAfterSendingIsHandledAsSent) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    // Without this a behavioural terminal would keep nothing, and the check of requests() at the
    // end would find no entries.
    term->set_recording(true);
    term->attach("/tmp/zoclient-sim-resend");
    term->set_fill_mode(sim::FillMode::None);
    term->add_account("8800001", 2, 1e9);
    // The client is given the folder in GB18030 while attach took it as UTF-8 text; both must name
    // the same folder, or the client finds no terminal.
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-resend"), "brovik", 3);
    c->start();
    Request r = OrderStockReq();
    r.set({{"m_nAccountType", 2},
           {"m_strAccountID", "8800001"},
           {"m_strStockCode", "600000.SH"},
           {"m_nOrderType", 23},
           {"m_nPriceType", 11},
           {"m_dPrice", 10.0}});
    // Sends 100, 200, 300, 400 and 500 from one record. Each set may run while an earlier send is
    // still waiting, so a send that merely pointed at r would show a later volume.
    for (int volume = 100; volume <= 500; volume += 100) {
        r.set("m_nOrderVolume", volume);
        c->orderStockWithSeq(c->nextSeq(), r);
    }
    // This value is never sent. A 900 among the handled orders would mean that the terminal reads
    // the sender's record late.
    r.set("m_nOrderVolume", 900);
    // The orders are made on another thread, so they can be read only after flush has waited for
    // the handling.
    term->flush();
    std::vector<std::int64_t> volumes;
    for (const auto& o : term->order_records("8800001"))
        volumes.push_back(o["order_volume"].get<std::int64_t>());
    EXPECT_EQ(volumes, (std::vector<std::int64_t>{100, 200, 300, 400, 500}));
    auto sent = term->requests();
    ASSERT_EQ(sent.size(), 5u);
    // The recorded request must be cut off from r as well: it still reads 100 although r now holds
    // 900.
    EXPECT_EQ(sent[0].request.get("m_nOrderVolume"), 100);
    c->stop();
    term->detach();
}

// A behavioural terminal (the one a process serves all day) keeps no request unless asked to; a
// scripted one keeps them for the script to take.
TEST(ZoclientSim, OnlyAScriptedTerminalOrOneAskedToRecordsRequests) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-record");
    term->add_account("8800001", 2, 1e9);
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-record"), "brovik", 3);
    c->start();
    Request q = QueryStockAssetReq();
    q.set({{"m_nAccountType", 2}, {"m_strAccountID", "8800001"}});
    for (int i = 0; i < 100; ++i) c->queryStockAssetWithSeq(c->nextSeq(), q);
    term->flush();
    EXPECT_TRUE(term->requests().empty());
    // Switching recording on covers later requests only: the hundred sent before stay unrecorded,
    // so the next count is 1, not 101.
    term->set_recording(true);
    c->queryStockAssetWithSeq(c->nextSeq(), q);
    term->flush();
    ASSERT_EQ(term->requests().size(), 1u);
    EXPECT_EQ(term->requests()[0].sender_name, "queryStockAssetWithSeq");
    c->stop();
    term->detach();

    auto scripted = sim::SimTerminal::create(sim::Mode::Scripted);
    // The folder can be taken by a second terminal because the first one was detached from it.
    scripted->attach("/tmp/zoclient-sim-record");
    auto s = make_client(utf8_to_gb18030("/tmp/zoclient-sim-record"), "brovik", 4);
    s->start();
    s->queryStockAssetWithSeq(s->nextSeq(), q);
    // No flush here: a scripted terminal has the request on record by the time the send returns,
    // which is also why a wait of zero finds it on the next line.
    EXPECT_EQ(scripted->requests().size(), 1u);
    EXPECT_TRUE(scripted->next_request(std::chrono::milliseconds(0)));
    s->stop();
    scripted->detach();
}

// Covers a scripted session from connect to stop: the test takes the sent request itself, then
// makes the deliveries by hand and checks their order, their thread and what happens once the
// client has gone.
TEST(ZoclientSim, DeliveriesRunInOrderOnTheClientsOwnThread) {
    auto term = sim::SimTerminal::create(sim::Mode::Scripted);
    term->attach("/tmp/zoclient-sim-order");
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-order"), "brovik", 9);
    std::mutex m;
    std::vector<std::string> got;
    std::set<std::thread::id> threads;
    auto note = [&](std::string s) {
        std::lock_guard lock(m);
        got.push_back(std::move(s));
        // The thread ids go into a set, so its size tells how many different threads ran the
        // handlers.
        threads.insert(std::this_thread::get_id());
    };
    c->bindOnOrderStockRespCallback([&](Seq seq, const Value&) { note("reply " + std::to_string(seq)); });
    c->bindOnStockOrderCallback([&](const Value& r) { note("order " + norvane::to_text(r)); });
    c->bindOnDisconnectedCallback([&] { note("disconnected"); });
    c->start();
    EXPECT_EQ(c->connect(), 0);
    Seq seq = c->nextSeq();
    c->orderStockWithSeq(seq, OrderStockReq().set("m_nOrderVolume", 100));
    auto sent = term->next_request(1s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->seq, seq);
    EXPECT_EQ(sent->session, 9);
    EXPECT_EQ(sent->request.fields()["m_nOrderVolume"], 100);
    // next_request took the one request out of the queue, so a second call with no wait comes back
    // empty.
    EXPECT_FALSE(term->next_request(0ms));
    // The push is made before the reply and goes to another slot. The expected list starts with
    // "order 1", so order follows the making of deliveries, not the slot or the request.
    term->push(Slot::StockOrder, 1);
    term->reply(Slot::OrderStockResp, seq, Value::object());
    term->disconnect();
    // Handlers run on the client's thread; flush must come before got and threads are read here.
    term->flush();
    EXPECT_EQ(got, (std::vector<std::string>{"order 1", "reply " + std::to_string(seq), "disconnected"}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    // Rebinding replaces the handler.
    c->bindOnStockOrderCallback([&](const Value&) { note("rebound"); });
    // got is read on the next line with no flush between, so push_now has to return after the
    // handler has run, unlike push.
    term->push_now(Slot::StockOrder, 2);
    EXPECT_EQ(got.back(), "rebound");
    c->stop();
    // Stopping the client takes it off the terminal. A push then has no receiver and throws
    // instead of being dropped.
    EXPECT_FALSE(term->has_client());
    EXPECT_THROW(term->push(Slot::StockOrder, 3), std::logic_error);
    term->detach();
}

// A handler set for a sender decides how the behavioural terminal answers that kind of request;
// the reply it makes through the context travels to the client's bound slot like any other.
TEST(ZoclientSim, ExtraRequestKindsPlugIntoTheTable) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-kinds");
    term->set_request_handler(Sender::queryIPOData, [](sim::RequestContext& ctx) {
        ctx.reply(Slot::QueryIPOData, Value::array({Value{{"m_strIPOCode", "787001.SH"}}}));
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-kinds"), "brovik", 1);
    // A promise can be set once, so this test relies on a single reply to its single request.
    std::promise<Value> reply;
    c->bindOnQueryIPODataCallback([&](Seq, const Value& v) { reply.set_value(v); });
    c->start();
    c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    auto f = reply.get_future();
    // The wait has a limit so that a lost reply fails the test instead of hanging it; f.get()
    // below would block without end.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get()[0]["m_strIPOCode"], "787001.SH");
    c->stop();
    term->detach();
}

// The behavioural terminal handles requests away from the sender: a send never waits for the
// handling, requests in flight are handled in the order sent, and flush waits for them and their replies.
TEST(ZoclientSim, BehaviouralRequestsAreHandledOffTheSenderInSendOrder) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-pipeline");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    term->set_request_handler(Sender::queryIPOData, [released](sim::RequestContext& ctx) {
        // The limit of 5 s lets the test end even if release is never set. It must stay above the
        // 4 s allowed for the sends, or a send that waited for this handler could pass unnoticed.
        if (ctx.request().seq == 1) released.wait_for(5s);  // the first one holds the terminal
        ctx.reply(Slot::QueryIPOData, Value::array());
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-pipeline"), "brovik", 1);
    std::mutex m;
    std::vector<Seq> order;
    c->bindOnQueryIPODataCallback([&](Seq seq, const Value&) {
        std::lock_guard lock(m);
        order.push_back(seq);
    });
    c->start();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // no send waited for the held handler
    {
        // Request 1 is still held and the other seven are behind it, so no reply can have arrived
        // yet.
        std::lock_guard lock(m);
        EXPECT_TRUE(order.empty());
    }
    // Must come before flush, which waits for the held request and would otherwise sit out the
    // handler's 5 s limit.
    release.set_value();
    term->flush();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, (std::vector<Seq>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
    c->stop();
    term->detach();
}

// Requests that waited together are answered one by one: each reply reaches the client before the
// next request is handled. Deliveries run in the order they were made, whichever thread made them.
TEST(ZoclientSim, EachReplyFollowsItsRequestAtOnceAndDeliveriesKeepTheirOrder) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-interleave");
    Notes notes;
    auto note = [&](std::string s) { notes.note(std::move(s)); };
    // Handling and replies are noted in the same list, so the list shows whether a reply was
    // delivered before the next request was taken up.
    term->set_request_handler(Sender::queryIPOData, [&](sim::RequestContext& ctx) {
        note("handle " + std::to_string(ctx.request().seq));
        ctx.reply(Slot::QueryIPOData, Value::array());
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-interleave"), "brovik", 1);
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    c->bindOnQueryIPODataCallback([&](Seq seq, const Value&) { note("reply " + std::to_string(seq)); });
    c->bindOnStockOrderCallback([&, released](const Value& r) {
        note("push " + norvane::to_text(r));
        if (r == 1) {
            held.set_value();
            released.wait_for(5s);  // holds the delivery thread: the requests below wait together
        }
    });
    c->start();
    term->push(Slot::StockOrder, 1);
    // Waits until push 1 is inside its handler. Sent earlier, the requests could be handled before
    // the delivery thread is blocked.
    ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 3; ++i) c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    // Made after the three requests but expected before "handle 1": a delivery already made runs
    // ahead of requests still waiting to be handled, whose replies do not exist yet.
    term->push(Slot::StockOrder, 2);
    release.set_value();
    term->flush();
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"push 1", "push 2", "handle 1", "reply 1", "handle 2",
                                                      "reply 2", "handle 3", "reply 3"}));
    c->stop();
    term->detach();
}

// A delivery made on another thread while a request is being handled runs between the handler's
// deliveries made before it and those made after it.
TEST(ZoclientSim, ADeliveryMadeElsewhereDuringARequestKeepsItsPlace) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    // A bare link, with no folder or client, lets the test queue the request and make the delivery
    // itself at exact moments.
    auto link = std::make_shared<sim::ClientLink>(1);
    Notes notes;
    auto note = [&](std::string s) { notes.note(std::move(s)); };
    link->bind(Slot::QueryIPOData,
               SeqReplyHandler([&](Seq, const Value& v) { note("reply " + norvane::to_text(v)); }));
    link->bind(Slot::StockOrder, RecordHandler([&](Value v) { note("push " + norvane::to_text(v)); }));
    std::promise<void> first_made, pushed;
    std::shared_future<void> pushed_done = pushed.get_future().share();
    // Makes reply 1, lets the test know, then pauses until the push is in before making reply 2.
    // The two promises fix the order of the three deliveries.
    term->set_request_handler(Sender::queryIPOData, [&, pushed_done](sim::RequestContext& ctx) {
        ctx.reply(Slot::QueryIPOData, 1);
        first_made.set_value();
        pushed_done.wait_for(5s);
        ctx.reply(Slot::QueryIPOData, 2);
    });
    sim::SentRequest sent;
    // Filled in by hand as no client sends it; the sender value selects the handler set above.
    sent.sender = Sender::queryIPOData;
    sent.seq = 1;
    sent.request = QueryIPODataReq();
    link->queue_request(std::move(sent), term);
    ASSERT_EQ(first_made.get_future().wait_for(5s), std::future_status::ready);
    // Runs on the test's thread while the handler is paused. Setting pushed before this line would
    // let reply 2 overtake the push.
    link->deliver_record(Slot::StockOrder, 9);
    pushed.set_value();
    ASSERT_TRUE(link->flush());
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"reply 1", "push 9", "reply 2"}));
    link->stop();
}

// Binding a slot again, on any thread and also from its own handler, takes effect for the next delivery.
TEST(ZoclientSim, ASlotBoundAgainTakesTheNextDelivery) {
    auto link = std::make_shared<sim::ClientLink>(1);
    Notes notes;
    auto note = [&](std::string s) { notes.note(std::move(s)); };
    link->bind(Slot::StockOrder, RecordHandler([&](Value v) {
                   note("first " + norvane::to_text(v));
                   // Replaces the handler that is running at this moment, so bind must not need a
                   // lock that is held during the call.
                   link->bind(Slot::StockOrder,
                              RecordHandler([&](Value w) { note("second " + norvane::to_text(w)); }));
               }));
    link->deliver_record(Slot::StockOrder, 1);
    // This delivery may already be waiting when the first handler rebinds the slot, yet it must
    // reach the second: the handler is chosen when a delivery runs, not when it is made.
    link->deliver_record(Slot::StockOrder, 2);
    // Without this wait the rebinding done inside the first handler could come after the one below
    // and replace "third".
    ASSERT_TRUE(link->flush());
    link->bind(Slot::StockOrder, RecordHandler([&](Value v) { note("third " + norvane::to_text(v)); }));
    link->deliver_record(Slot::StockOrder, 3);
    ASSERT_TRUE(link->flush());
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"first 1", "second 2", "third 3"}));
    link->stop();
}

// A slot handler that throws loses only its own delivery.
TEST(ZoclientSim, AThrowingSlotHandlerLosesOnlyItsOwnDelivery) {
    auto term = sim::SimTerminal::create(sim::Mode::Scripted);
    term->attach("/tmp/zoclient-sim-throwing-slot");
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-throwing-slot"), "brovik", 1);
    std::mutex m;
    std::vector<int> got;
    c->bindOnStockOrderCallback([&](const Value& r) {
        // Thrown before the value is stored, so 2 is missing from got while 3 and 4 must still
        // arrive on the same thread.
        if (r == 2) throw std::runtime_error("listener fault");
        std::lock_guard lock(m);
        got.push_back(r.get<int>());
    });
    c->start();
    for (int i = 1; i <= 4; ++i) term->push(Slot::StockOrder, i);
    term->flush();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(got, (std::vector<int>{1, 3, 4}));
    }
    c->stop();
    term->detach();
}

// An exception in a request handler costs that request its reply and nothing else: requests queued
// behind it, and those sent later, are still answered.
TEST(ZoclientSim, AFailingHandlerLeavesOnlyItsOwnRequestUnanswered) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-failing");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    term->set_request_handler(Sender::queryIPOData, [released](sim::RequestContext& ctx) {
        // The first holds the terminal, so the rest wait and are handled together.
        if (ctx.request().seq == 1) released.wait_for(5s);
        // Leaves before ctx.reply, so no reply for 3 exists.
        if (ctx.request().seq == 3) throw std::runtime_error("terminal fault");
        ctx.reply(Slot::QueryIPOData, Value::array());
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-failing"), "brovik", 1);
    std::mutex m;
    std::vector<Seq> answered;
    c->bindOnQueryIPODataCallback([&](Seq seq, const Value&) {
        std::lock_guard lock(m);
        answered.push_back(seq);
    });
    c->start();
    for (int i = 0; i < 6; ++i) c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    release.set_value();
    term->flush();
    // Gets number 7, after 1 to 6 from the loop. Its reply shows that the terminal outlived the
    // exception and did not just finish what was queued.
    c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());  // the terminal still answers
    term->flush();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(answered, (std::vector<Seq>{1, 2, 4, 5, 6, 7}));
    }
    c->stop();
    term->detach();
}

// Looking up a terminal by folder gives the attached object itself, and nothing once it is
// detached or destroyed.
TEST(ZoclientSim, DetachedTerminalIsNoLongerFound) {
    auto term = sim::SimTerminal::create(sim::Mode::Scripted);
    term->attach("/tmp/zoclient-sim-detach");
    EXPECT_EQ(sim::find_terminal(utf8_to_gb18030("/tmp/zoclient-sim-detach")), term);
    term->detach();
    EXPECT_EQ(sim::find_terminal(utf8_to_gb18030("/tmp/zoclient-sim-detach")), nullptr);
    auto gone = sim::SimTerminal::create(sim::Mode::Scripted);
    gone->attach("/tmp/zoclient-sim-gone");
    // Drops the test's reference without a detach. A lookup table that owned its terminals would
    // keep this one alive and still find it.
    gone.reset();
    EXPECT_EQ(sim::find_terminal(utf8_to_gb18030("/tmp/zoclient-sim-gone")), nullptr);
}

}  // namespace
