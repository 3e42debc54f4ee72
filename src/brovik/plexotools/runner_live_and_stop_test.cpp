// How strategy runs follow and end: real-time pushes from the service's thread, the live and endless waits,
// stop requests (nested runs, back tests) and a lost connection.
#include <functional>
#include <thread>

#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testkit::eventually;
using namespace std::chrono_literals;
using testkit::daily_bars;
using testkit::day;
using testkit::kLoggingHooks;
using testkit::py_text;
using testkit::RunnerTest;

class RunnerLiveAndStop : public RunnerTest {};

// The run on a thread of its own, as a caller outside the desk runs it; failures kept as text.
class RunThread {
  public:
    explicit RunThread(std::function<Value()> body)
        : _thread([this, body = std::move(body)] {
              try {
                  body();
              } catch (const std::exception& e) {
                  _error = e.what();
              }
          }) {}
    ~RunThread() {
        if (_thread.joinable()) {
            request_stop();
            _thread.join();
        }
    }
    std::string join() {
        _thread.join();
        return _error;
    }

  private:
    std::string _error;
    std::thread _thread;
};

// Bars that arrive after the first pass run on the library's thread: a push of the last bar re-runs
// it, a newer one runs the re-run bar and the new one. A stop request ends the live wait and the
// endless simulation wait; the stop hook runs and the subscription ends.
TEST_F(RunnerLiveAndStop, RealTimeBarsFollowPushesUntilAStopRequest) {
    serve(daily_bars(3));
    const std::string path = script("live.py", kLoggingHooks);
    const long long main_thread = run("import threading\nout = threading.get_ident()").get<long long>();
    RunThread runner([&] {
        return run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d", "quote_mode": "all",
                                      "trade_mode": "simulation"})");
    });
    ASSERT_TRUE(eventually([&] { return !datacenter::sim::subscriptions(*svc).empty(); }));
    auto bars = [&] {
        std::size_t n = 0;
        for (const auto& h : hooks()) n += h == "bar";
        return n;
    };
    EXPECT_EQ(bars(), 3u);
    datacenter::sim::push_quote(*svc, "600000.SH", "",
                                Value::array({Value{{"time", day(2)}, {"close", 12.75}}}));
    ASSERT_TRUE(eventually([&] { return bars() == 4; }));
    datacenter::sim::push_quote(
        *svc, "600000.SH", "",
        Value::array({Value{{"time", day(2)}}, Value{{"time", day(3)}, {"close", 13.5}}}));
    ASSERT_TRUE(eventually([&] { return bars() == 6; }));
    // The pass reports its index after its last bar: the stop comes once that report is in.
    ASSERT_TRUE(eventually([&] { return engine_docs("index").size() == 3; }));
    EXPECT_FALSE(stop_requested());
    request_stop();
    EXPECT_EQ(runner.join(), "");
    EXPECT_FALSE(stop_requested()) << "a run forgets the request when it ends";

    Value lg = log();
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init", "bar", "bar", "bar", "bar", "bar",
                                                 "bar", "stop"}));
    // [barpos, timetag, is_new_bar, is_last_bar] of each bar
    const std::vector<std::tuple<int, long long, bool, bool>> expected{
        {0, day(0), true, false}, {1, day(1), true, false},  {2, day(2), true, true},
        {2, day(2), false, true}, {2, day(2), false, false}, {3, day(3), true, true}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Value& bar = lg[i + 2];
        auto [pos, t, is_new, is_last] = expected[i];
        EXPECT_EQ(bar[1], pos) << i;
        EXPECT_EQ(bar[2], t) << i;
        EXPECT_EQ(bar[3], is_new) << i;
        EXPECT_EQ(bar[4], is_last) << i;
        if (i >= 3) {
            EXPECT_NE(bar[5].get<long long>(), main_thread) << "pushes run on the library's thread";
        }
    }
    std::vector<Value> index = engine_docs("index");
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[1]["timelist"], Value({day(2)}));
    EXPECT_EQ(index[2]["timelist"], Value({day(2), day(3)}));
    EXPECT_EQ(index[2]["outputs"]["close"],
              Value({{std::to_string(day(2)), 20}, {std::to_string(day(3)), 30}}));
    auto subs = svc->calls("RPCClient", "subscribe_quote");
    ASSERT_EQ(subs.size(), 1u);
    auto unsubs = svc->calls("RPCClient", "unsubscribe_quote");
    ASSERT_EQ(unsubs.size(), 1u);
    EXPECT_TRUE(datacenter::sim::subscriptions(*svc).empty());
}

// Once the run stops following (its stop has begun), a push still arriving runs no bar.
TEST_F(RunnerLiveAndStop, APushArrivingWhileTheRunStopsRunsNoBar) {
    serve(daily_bars(2));
    const std::string path = script("late.py", kLoggingHooks);
    svc->script_hold("RPCClient", "unsubscribe_quote");
    RunThread runner([&] {
        return run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d", "quote_mode": "all",
                                      "trade_mode": "simulation"})");
    });
    ASSERT_TRUE(eventually([&] { return !datacenter::sim::subscriptions(*svc).empty(); }));
    request_stop();
    ASSERT_TRUE(eventually([&] { return !svc->calls("RPCClient", "unsubscribe_quote").empty(); }));
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "", Value::array({Value{{"time", day(5)}}})),
              1u);
    std::this_thread::sleep_for(100ms);  // the push's delivery, were it to run a bar
    svc->release("RPCClient", "unsubscribe_quote");
    EXPECT_EQ(runner.join(), "");
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init", "bar", "bar", "stop"}));
}

TEST_F(RunnerLiveAndStop, LostConnectionEndsTheLiveWaitWithoutTheStopHook) {
    serve(daily_bars(2));
    const std::string path = script("lost.py", kLoggingHooks);
    RunThread runner([&] {
        return run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d", "quote_mode": "realtime",
                                      "trade_mode": "simulation"})");
    });
    ASSERT_TRUE(eventually([&] { return !datacenter::sim::subscriptions(*svc).empty(); }));
    svc->drop_clients();
    std::string error = runner.join();
    EXPECT_NE(error.find("行情服务连接断开"), std::string::npos) << error;
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init"}));  // no bars: real-time only
}

TEST_F(RunnerLiveAndStop, StopRequestEndsTheEndlessWaitOfATradingRun) {
    serve(daily_bars(2));
    const std::string path = script("trading.py", kLoggingHooks);
    RunThread runner([&] {
        return run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d", "trade_mode": "trading"})");
    });
    // The stop hook runs before the wait; the lock is free while it waits (this test takes it).
    ASSERT_TRUE(eventually([&] { return !hooks().empty() && hooks().back() == "stop"; }));
    std::this_thread::sleep_for(20ms);
    request_stop();
    EXPECT_EQ(runner.join(), "");
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init", "bar", "bar", "stop"}));
}

// Every way out of a run ends its main quote: a failure after the subscription leaves no
// subscription, and a later push runs nothing of the dead run.
TEST_F(RunnerLiveAndStop, AFailedRunEndsItsRealTimeSubscription) {
    serve(daily_bars(2));
    const std::string path = script("fails.py", std::string(kLoggingHooks) + R"(
def on_backtest_finished(C):
    raise RuntimeError("finishing failed")
)");
    try {
        run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d", "quote_mode": "all"})");
        ADD_FAILURE() << "no failure";
    } catch (const ScriptError& e) {
        EXPECT_NE(std::string(e.what()).find("finishing failed"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(datacenter::sim::subscriptions(*svc).empty());
    EXPECT_EQ(svc->calls("RPCClient", "unsubscribe_quote").size(), 1u);
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "", Value::array({Value{{"time", day(5)}}})),
              0u);
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init", "bar", "bar"}));
}

// A connection lost in the middle of the bar walk fails the pass with the lost-connection error.
TEST_F(RunnerLiveAndStop, ConnectionLostDuringTheBarWalkFailsThePass) {
    serve(daily_bars(4));
    const std::string path = script("midpass.py", R"(
def handlebar(C):
    log.append(["bar", C.barpos])
    if C.barpos == 1:
        go.wait(5)
)");
    run("import threading\ngo = threading.Event()");
    RunThread runner([&] {
        return run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d",
                                      "user_args": {"log": log, "go": go}})");
    });
    ASSERT_TRUE(eventually([&] { return log().size() == 2; }));
    svc->drop_clients();
    run("go.set()");
    std::string error = runner.join();
    EXPECT_NE(error.find("行情服务连接断开"), std::string::npos) << error;
    EXPECT_EQ(log(), Value::parse(R"([["bar", 0], ["bar", 1]])"));
}

// Each run keeps its own stop state: a stop asked for while a run is in progress still ends it
// after a nested run has come and gone, and the nested run, begun later, does not see it.
TEST_F(RunnerLiveAndStop, ANestedRunKeepsItsOwnStopState) {
    serve(daily_bars(3));
    const std::string inner = script("inner.py", R"(
def handlebar(C):
    log.append(["inner bar", C.barpos])
)");
    const std::string outer = script("outer.py", R"(
def handlebar(C):
    log.append(["outer bar", C.barpos])
    if C.barpos == 0:
        ready.set()
        go.wait(5)
        run_file(inner, {"stock_code": "600000.SH", "period": "1d", "user_args": {"log": log}})
def stop(C):
    log.append(["outer stop"])
)");
    run("import threading\nready = threading.Event()\ngo = threading.Event()\ninner = " + py_text(inner));
    RunThread runner([&] {
        return run_strategy(outer, R"({"stock_code": "600000.SH", "period": "1d", "trade_mode": "simulation",
                                       "user_args": {"log": log, "ready": ready, "go": go, "inner": inner}})");
    });
    ASSERT_TRUE(eventually([&] { return run("out = ready.is_set()") == true; }));
    request_stop();
    run("go.set()");
    // The outer run's walk ends after the bar that was running; its endless wait ends at once.
    ASSERT_TRUE(eventually([&] { return !hooks().empty() && hooks().back() == "outer stop"; }));
    EXPECT_EQ(runner.join(), "");
    EXPECT_EQ(log(), Value::parse(R"([["outer bar", 0], ["inner bar", 0], ["inner bar", 1], ["inner bar", 2],
                                      ["outer stop"]])"));
    EXPECT_FALSE(stop_requested());
}

// A stop asked for during a back-test ends its walk after the running bar; the back-test then ends
// as usual (finished, stop, result).
TEST_F(RunnerLiveAndStop, AStopDuringABackTestEndsItsWalkAtTheNextBar) {
    serve(daily_bars(5));
    const std::string path = script("long.py", std::string(kLoggingHooks) + R"(
_handlebar = handlebar
def handlebar(C):
    _handlebar(C)
    if C.barpos == 1:
        ready.set()
        go.wait(5)
)");
    run("import threading\nready = threading.Event()\ngo = threading.Event()");
    Value out;
    RunThread runner([&] {
        return run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d",
                                      "user_args": {"log": log, "ready": ready, "go": go}})");
    });
    ASSERT_TRUE(eventually([&] { return run("out = ready.is_set()") == true; }));
    request_stop();
    run("go.set()");
    EXPECT_EQ(runner.join(), "");
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init", "bar", "bar", "finished", "stop"}));
    std::vector<Value> index = engine_docs("index");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0]["timelist"], Value({day(0), day(1)}));
}

}  // namespace
}  // namespace brovik::plexotools
