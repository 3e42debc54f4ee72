// The trading client's life against the scripted terminal: connect, stop, destruction (also from a
// worker or a callback), and the sleeps that end when it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brovik/zotrader/zotrader_test_support.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;

namespace {

// Takes clients through start, connect, stop and destruction, with the push worker often busy at
// the moment of the stop. A hook that waits on a Gate keeps that worker inside a handler, so a
// stop or destructor must run beside another thread that opens the gate, or it would wait forever.
// Hooks that call back into the client report through a promise, because they run on the worker.
// After a stop the tests look at the recorder for drained pushes and at the terminal for a client
// still attached.
class TraderLifecycle : public ScriptedTrader {};

TEST_F(TraderLifecycle, StopDrainsTasksAlreadyQueued) {
    start();
    Gate gate;
    rec->order_hook = [&](const Value& o) {
        // Holding order 1 alone is enough to keep orders 2 to 4 queued behind it on the one push
        // worker.
        if (o.value("order_id", Value(0)) == 1) gate.wait();
    };
    for (int i = 1; i <= 4; ++i) term->push(Slot::StockOrder, Value{{"order_id", i}, {"order_status", 50}});
    ASSERT_TRUE(gate.wait_until_held());
    term->flush();  // all four handed to the push worker
    // stop() waits for the held worker, so it needs its own thread; called here it would never let
    // the test reach gate.open().
    std::thread stopper([&] { trader->stop(); });
    gate.open();
    stopper.join();
    EXPECT_EQ(rec->events(),
              (std::vector<std::string>{"order 1 50", "order 2 50", "order 3 50", "order 4 50"}));
    EXPECT_FALSE(term->has_client());
    EXPECT_NO_THROW(trader->stop());  // a second stop is harmless
}

TEST_F(TraderLifecycle, StopFromAWorkerIsRefused) {
    start();
    std::promise<std::string> failure;
    rec->order_hook = [&](const Value&) {
        // The refusal is caught inside the hook, on the worker where stop() was called, and its
        // text is passed to the test thread through the promise.
        try {
            trader->stop();
            failure.set_value("stopped");
        } catch (const TraderError& e) {
            failure.set_value(e.what());
        }
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    EXPECT_EQ(failure.get_future().get(), "stop must not be called from a trading client worker");
}

TEST_F(TraderLifecycle, DestructorStopsAndJoinsARunningClient) {
    start();
    Gate gate;
    rec->order_hook = [&](const Value&) { gate.wait(); };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    ASSERT_TRUE(gate.wait_until_held());
    term->push(Slot::StockOrder, Value{{"order_id", 2}});
    term->flush();
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);  // let the destructor reach its join; the test holds either way
        gate.open();
    });
    trader.reset();  // drains the queued push, then joins
    opener.join();
    EXPECT_FALSE(term->has_client());
    // The pushes carry no order_status, which is recorded as 0.
    EXPECT_EQ(rec->events(), (std::vector<std::string>{"order 1 0", "order 2 0"}));
}

TEST_F(TraderLifecycle, DestroyedFromItsOwnPushWorkerDoesNotHang) {
    start();
    std::promise<void> done;
    rec->order_hook = [&](const Value&) {
        // The destructor runs on the very thread it would normally join, and a thread cannot join
        // itself.
        trader.reset();
        done.set_value();
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    // The bounded wait turns a hang into a failure.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(term->has_client());
}

TEST_F(TraderLifecycle, ConnectReportsTheLibraryCode) {
    term->set_connect_code(-2);
    trader = make_trader(dir.string(), 1, rec);
    trader->start();
    // A refused connect is returned as a code, not thrown, and the same client can connect later
    // once the terminal accepts it.
    EXPECT_EQ(trader->connect(), -2);
    EXPECT_FALSE(trader->connected());
    term->set_connect_code(0);
    EXPECT_EQ(trader->connect(), 0);
    EXPECT_TRUE(trader->connected());
}

TEST_F(TraderLifecycle, SetTimeoutReachesTheLibrary) {
    start();
    trader->set_timeout(7.5);
    auto* client = dynamic_cast<zoclient::sim::SimClientCore*>(&trader->async_client());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->timeout(), 7.5);
}

TEST_F(TraderLifecycle, SleepEndsWhenTheClientStops) {
    start();
    std::thread sleeper([&] { trader->run_forever(); });
    // The stop may come before or after the sleeper has entered run_forever(), and in both cases
    // run_forever() must return.
    trader->stop();
    sleeper.join();  // returns instead of sleeping forever
    auto t0 = std::chrono::steady_clock::now();
    // Sleeping on a stopped client returns early: 30 seconds are asked for and fewer than 5 may
    // pass.
    trader->sleep(30);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
