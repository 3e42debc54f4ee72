// Formula calls with pushes and progress: subscriptions and binds, index-data tasks and factor-index
// data, over the simulated service with the test's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "brovik/formula/formula.hpp"
#include "brovik/formula/test_support.hpp"
#include "brovik/subscribe/callback_wrapper.hpp"
#include "brovik/subscribe/progress_bar.hpp"
#include "brovik/subscribe/test_support.hpp"

namespace {

using norvane::Value;
namespace zd = brovik::zodata;
namespace sim = datacenter::sim;

// Runs the formula calls against a simulated service, then checks the parameters it received, the
// number of polls and the text printed. Waits run on a replaced clock whose on_sleep hook is given
// the number of the sleep, so a test can push data or drop the client at an exact poll. Pushes are
// handled on another thread: tests wait on an inbox or on push_factor's marker before they check
// what a push did.
class FormulaPushTest : public brovik::testkit::FormulaTest {
  protected:
    // Held by shared pointer because the marker handler keeps its own copy, so counting doesn't
    // depend on the fixture's lifetime.
    std::shared_ptr<std::atomic<int>> synced = std::make_shared<std::atomic<int>>(0);
    // What callbacks touch outlives the client: TearDown shuts it down before members go.
    brovik::testkit::Inbox inbox;
    brovik::testkit::Inbox inbox2;
    // Atomic because the push callback writes it on its own thread while the test body reads it.
    std::atomic<bool> other_thread{false};
    std::ostringstream errors;

    // Registers the "testsync" handler that push_factor relies on. This registration is also
    // recorded by the service, so counts of registerCommonControlCallback include it.
    void SetUp() override {
        FormulaTest::SetUp();
        auto s = synced;
        zd::get_client()->registerCommonControlCallback("testsync",
                                                        [s](const datacenter::PushData&) { ++*s; });
    }

    // Pushes under "genfactorindex" and returns once the client has handled it (pushes of one client
    // are handled in order, so a later marker push shows the first is done).
    void push_factor(const Value& data) {
        // Read before either push goes out: if the marker were handled before this read, the loop
        // would see no change and run to its limit.
        const int before = synced->load();
        svc->push_control("genfactorindex", datacenter::to_bson(data));
        svc->push_control("testsync", datacenter::to_bson(Value::object()));
        // Waits in real time, not on the test's clock, for up to 10000 sleeps of 1 ms, so at least
        // ten seconds before giving up.
        for (int i = 0; i < 10000 && synced->load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_GT(synced->load(), before) << "push not handled";
    }

    // Counts every stall notice in the output gathered so far, so the number is cumulative and not
    // the increase since the last call.
    std::size_t notices() const {
        const std::string text = out.str();
        std::size_t n = 0;
        for (auto at = text.find(zd::kFactorStallNotice); at != std::string::npos;
             at = text.find(zd::kFactorStallNotice, at + 1))
            ++n;
        return n;
    }
};

// ---- subscriptions ----

TEST_F(FormulaPushTest, SubscribeWithCallbackAsksForPushesAndGetsTheHistoryOnTheServicesThread) {
    const auto me = std::this_thread::get_id();
    const auto id = zd::subscribe_formula("MA", "600000.SH", "1d", "", "", 3, std::nullopt,
                                          Value{{"barmode", "1"}}, [&](const Value& v) {
                                              // Set before inbox.add, so once wait_for has seen
                                              // the item the flag is already written.
                                              other_thread = std::this_thread::get_id() != me;
                                              inbox.add(v);
                                          });
    const Value sent = last_args("RPCClient", "subscribeFormula");
    // The id is an integer to the caller but travels as text.
    EXPECT_EQ(sent["request_id"], std::to_string(id));
    EXPECT_EQ(sent["callback"], true);
    const Value& p = sent["param"];
    EXPECT_EQ(p["historycallback"], 1);
    EXPECT_EQ(p["realtimecallback"], 1);
    // The text "1" is turned into the integer 1 here, while extendparam below keeps the caller's
    // text unchanged.
    EXPECT_EQ(p["barmode"], 1);
    EXPECT_EQ(p["extendparam"], (Value{{"barmode", "1"}}));
    EXPECT_EQ(p["dividendtype"], "none");
    EXPECT_EQ(p["create"], true);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_TRUE(other_thread);
    // The count of 3 given to subscribe_formula limits the pushed history; the later fetch uses
    // its own default count of -1 and gets all 10 bars.
    EXPECT_EQ(inbox.items()[0]["outputs"]["ma"].size(), 3u);
    // The request runs in the service: its result can be fetched.
    EXPECT_EQ(zd::get_formula_result(id)["timelist"].size(), 10u);
}

TEST_F(FormulaPushTest, SubscribeWithoutCallbackSendsZeroFlagsAndNoCallback) {
    // The empty dividend type covers the second way to reach "none"; the test above leaves the
    // optional unset.
    const auto id = zd::subscribe_formula("VOL", "000001.SZ", "1d", "", "", -1, "");
    const Value sent = last_args("RPCClient", "subscribeFormula");
    EXPECT_EQ(sent["callback"], false);
    EXPECT_EQ(sent["param"]["historycallback"], 0);
    EXPECT_EQ(sent["param"]["realtimecallback"], 0);
    EXPECT_EQ(sent["param"]["barmode"], 0);
    EXPECT_EQ(sent["param"]["dividendtype"], "none");
    EXPECT_EQ(zd::get_formula_result(id)["outputs"]["vol"].size(), 10u);
}

TEST_F(FormulaPushTest, BadBarmodeIsRefusedBeforeARequestIdIsTaken) {
    EXPECT_THROW(
        zd::subscribe_formula("MA", "600000.SH", "1d", "", "", -1, std::nullopt, Value{{"barmode", "x"}}),
        std::invalid_argument);
    // An array is refused for another reason than "x": extend_param has to be a mapping before its
    // barmode is looked at.
    EXPECT_THROW(zd::subscribe_formula("MA", "600000.SH", "1d", "", "", -1, std::nullopt, Value::array()),
                 std::invalid_argument);
    // Both counts at zero show that the parameters are built before the service is asked for
    // anything, so a refused call uses up no id.
    EXPECT_EQ(count_calls("commonControl", "createrequestid"), 0u);
    EXPECT_EQ(count_calls("RPCClient", "subscribeFormula"), 0u);
}

TEST_F(FormulaPushTest, BindAttachesACallbackToAnExistingRequest) {
    const auto id = zd::subscribe_formula("SIG", "600000.SH", "1d");
    zd::bind_formula(id, inbox.callback());
    const Value sent = last_args("RPCClient", "subscribeFormula");
    EXPECT_EQ(sent["request_id"], std::to_string(id));
    // A bind goes out as the same subscribeFormula command with the existing id; the empty param
    // sets it apart from a subscription, whose param carries the formula's settings.
    EXPECT_EQ(sent["param"], Value::object());
    EXPECT_EQ(sent["callback"], true);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.items()[0]["outputs"]["sig"].size(), 10u);

    // Binding without a callback sends the same command again with the callback flag off.
    zd::bind_formula(id);
    EXPECT_EQ(last_args("RPCClient", "subscribeFormula")["callback"], false);
}

TEST_F(FormulaPushTest, FailingCallbackNeverReachesTheLibrary) {
    zd::testkit::set_callback_error_stream(&errors);
    zd::subscribe_formula("MA", "600000.SH", "1d", "", "", -1, std::nullopt, Value::object(),
                          [](const Value&) { throw std::runtime_error("strategy bug"); });
    // Subscribed after the failing one, so its push comes later. Receiving it shows that the
    // thread survived the exception and that the error text has already been written.
    zd::subscribe_formula("VOL", "600000.SH", "1d", "", "", -1, std::nullopt, Value::object(),
                          inbox.callback());
    ASSERT_TRUE(inbox.wait_for(1));  // the library's thread went on to the next push
    // The stream pointer refers to a member of this fixture, so it is taken back before the
    // fixture goes away.
    zd::testkit::set_callback_error_stream(nullptr);
    EXPECT_NE(errors.str().find("strategy bug"), std::string::npos);
}

// ---- index data ----

TEST_F(FormulaPushTest, IndexDataSendsItsDefaultsAndFollowsTheTaskToTheEnd) {
    sim::script_index_task(*svc, {Value{{"done", false}, {"totalcount", 4.0}, {"finishedcount", 1.0}},
                                  Value{{"done", false}, {"totalcount", 4.0}, {"finishedcount", 3.0}},
                                  Value{{"done", true}, {"totalcount", 4.0}, {"finishedcount", 4.0}}});
    zd::generate_index_data("MA", Value{{"n", 5}}, {"600000.SH", "000001.SZ"});
    const Value p = last_param("commonControl", "generateindexdata");
    EXPECT_EQ(p["requestid"], last_param("commonControl", "generateindexdata")["requestid"]);
    EXPECT_TRUE(p["requestid"].is_number_integer());
    EXPECT_EQ(p["formulaname"], "MA");
    EXPECT_EQ(p["formulaparam"], (Value{{"n", 5}}));
    EXPECT_EQ(p["stocklist"], (Value::array({"600000.SH", "000001.SZ"})));
    EXPECT_EQ(p["period"], "1d");
    EXPECT_EQ(p["dividendtype"], "none");
    EXPECT_EQ(p["starttime"], "19700101");
    EXPECT_EQ(p["endtime"], "20380119");
    EXPECT_EQ(p["fillmode"], "fixed");
    // NaN is unequal to itself, so an equality check would fail even on the right value.
    EXPECT_TRUE(p["fillvalue"].is_number_float() && std::isnan(p["fillvalue"].get<double>()));
    EXPECT_TRUE(p["resultpath"].is_null());
    EXPECT_EQ(count_calls("commonControl", "querytaskstatus"), 3u);
    // Two unfinished statuses cause two sleeps of 500 ms, 1000 ms in all; the third status is done
    // and ends the wait without another sleep.
    EXPECT_EQ(clock->slept, ms(1000));
    // The bar went through 1/4 and 3/4 and ended full.
    brovik::zodata::ConsoleProgressBar shape;
    EXPECT_NE(out.str().find(shape.render(0.25)), std::string::npos);
    EXPECT_NE(out.str().find(shape.render(0.75)), std::string::npos);
    EXPECT_NE(out.str().find(shape.render(1.0)), std::string::npos);
}

TEST_F(FormulaPushTest, IndexDataGivenTimesAndResultPathGoAsGiven) {
    zd::generate_index_data("MA", Value::object(), {}, "1m", "front", "20240101", "20240131", "forward", 0.0,
                            "/tmp/out.feather");
    const Value p = last_param("commonControl", "generateindexdata");
    EXPECT_EQ(p["starttime"], "20240101");
    EXPECT_EQ(p["endtime"], "20240131");
    EXPECT_EQ(p["fillmode"], "forward");
    EXPECT_EQ(p["fillvalue"], 0.0);
    EXPECT_EQ(p["resultpath"], "/tmp/out.feather");
    EXPECT_EQ(count_calls("commonControl", "querytaskstatus"), 1u);  // done at once
    EXPECT_EQ(clock->sleeps, 0);
}

TEST_F(FormulaPushTest, IndexTaskErrorCodeRaisesWithTheStatusAndEndsTheWaitAtOnce) {
    // The outcome rests on whether errorcode is truthy, not on done: 3, -7 and "disk full" fail,
    // while 0 and an empty text count as success.
    const std::vector<std::pair<Value, bool>> cases = {
        {Value{{"done", true}, {"errorcode", 3}}, true},
        {Value{{"errorcode", "disk full"}}, true},
        {Value{{"done", false}, {"errorcode", -7}, {"finishedcount", 1.0}},
         true},  // still running: no more waiting
        {Value{{"done", true}, {"errorcode", 0}}, false},
        {Value{{"done", true}, {"errorcode", ""}}, false}};
    for (const auto& [status, fails] : cases) {
        svc->clear_calls();
        // Reset for each case, because the clock's count would otherwise carry over from the one
        // before.
        clock->sleeps = 0;
        sim::script_index_task(*svc, {status});
        try {
            zd::generate_index_data("MA");
            EXPECT_FALSE(fails) << status.dump();
        } catch (const zd::FormulaError& e) {
            EXPECT_TRUE(fails) << status.dump();
            // The error carries the whole status mapping, not just its code.
            EXPECT_EQ(e.detail(), status);
        }
        EXPECT_EQ(count_calls("commonControl", "querytaskstatus"), 1u) << status.dump();
        EXPECT_EQ(clock->sleeps, 0);
    }
}

TEST_F(FormulaPushTest, IndexReplyWithoutTaskIdIsAnErrorCarryingTheReply) {
    svc->script_reply("commonControl", "generateindexdata", bson_reply(Value{{"msg", "busy"}}));
    try {
        zd::generate_index_data("MA");
        ADD_FAILURE() << "no error";
    } catch (const zd::FormulaError& e) {
        EXPECT_EQ(e.detail(), (Value{{"msg", "busy"}}));
    }
    // Without a task id there is nothing to ask about, so polling must not start.
    EXPECT_EQ(count_calls("commonControl", "querytaskstatus"), 0u);
}

TEST_F(FormulaPushTest, IndexTaskWaitEndsOnALostConnectionOrItsBound) {
    // The one unfinished status is answered at every poll, so the wait can't end by itself.
    sim::script_index_task(*svc, {Value{{"done", false}}});
    clock->on_sleep = [this](int n) {
        // Dropped during the third sleep; the loss is noticed before a fourth, which is why the
        // count stays at 3.
        if (n == 3) svc->drop_clients();
    };
    EXPECT_EQ(error_of([] { zd::generate_index_data("MA"); }), zd::kConnectionLostError);
    EXPECT_EQ(clock->sleeps, 3);

    // The second half needs the connection to hold, so that only the bound can end the wait.
    clock->on_sleep = nullptr;
    zd::FormulaWaits w;
    // Measured on the test's clock: with polls every 500 ms it is used up after about ten. By
    // default there is no bound.
    w.task_bound = ms(5000);
    set_waits(w);
    sim::script_index_task(*svc, {Value{{"done", false}}});
    EXPECT_EQ(error_of([] { zd::generate_index_data("MA"); }), zd::kIndexTaskTimeout);
}

// ---- factor-index data ----

TEST_F(FormulaPushTest, FactorIndexSendsItsParametersAndReturnsTheFinalPush) {
    // The first two pushes carry finished and total and count as progress; the third has neither
    // and is taken as the result.
    sim::script_factor_pushes(*svc,
                              {Value{{"finished", 1}, {"total", 2}}, Value{{"finished", 2}, {"total", 2}},
                               Value{{"data", "done"}, {"rows", 4}}});
    // The replaced sleep takes no real time, so each one pauses for a real millisecond to let the
    // push thread deliver.
    clock->on_sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    Value r = zd::gen_factor_index("myfactor", "MA", Value{{"n", 5}}, Value::array({"沪深300"}));
    EXPECT_EQ(r, (Value{{"data", "done"}, {"rows", 4}}));
    EXPECT_EQ(last_param("commonControl", "genfactorindex"),
              (Value{{"data_name", "myfactor"},
                     {"formula_name", "MA"},
                     {"vars", {{"n", 5}}},
                     {"sector_list", Value::array({"沪深300"})},
                     {"start_time", ""},
                     {"end_time", ""},
                     {"period", "1d"},
                     {"dividend_type", "none"}}));
    EXPECT_EQ(count_calls("RPCClient", "registerCommonControlCallback"), 2u);  // the test's marker and ours
}

TEST_F(FormulaPushTest, EmptyFinalPushDoesNotEndTheWait) {
    clock->on_sleep = [this](int n) {
        // An empty mapping is handled but taken neither as progress nor as a result, so the wait
        // runs on to the push at the fourth sleep.
        if (n == 2) push_factor(Value::object());
        if (n == 4) push_factor(Value{{"ok", true}});
    };
    EXPECT_EQ(zd::gen_factor_index("f", "MA", Value::object(), Value::array()), (Value{{"ok", true}}));
    EXPECT_EQ(clock->sleeps, 4);
}

TEST_F(FormulaPushTest, StallNoticeAfterTwentyOneUnchangedPollsAndAgainEveryTwentyOne) {
    std::map<int, std::size_t> seen;  // notices printed before each sleep
    clock->on_sleep = [&](int n) {
        // Recorded before any push of this sleep, so seen[n] holds the notices caused by the polls
        // up to n - 1.
        seen[n] = notices();
        if (n == 10) push_factor(Value{{"finished", 1}, {"total", 10}});
        if (n == 60) push_factor(Value{{"ok", 1}});
    };
    zd::gen_factor_index("f", "MA", Value::object(), Value::array());
    // Progress at the 10th poll; then 21 unchanged polls (11..31) give the first notice, 21 more the next.
    EXPECT_EQ(seen[31], 0u);
    // The notice for poll 31 is printed after sleep 31 and before sleep 32, so it first shows in
    // seen[32]. With 20 unchanged polls tolerated, the 21st triggers it and the count starts
    // again, giving the next at poll 52.
    EXPECT_EQ(seen[32], 1u);
    EXPECT_EQ(seen[52], 1u);
    EXPECT_EQ(seen[53], 2u);
    // A third notice would need unchanged polls up to 73, but the result arrives during sleep 60.
    EXPECT_EQ(notices(), 2u);
    EXPECT_NE(out.str().find(std::string(zd::kFactorStallNotice) + "1/10\n"), std::string::npos);
    // 60 sleeps of 1000 ms, the default factor_poll.
    EXPECT_EQ(clock->slept, ms(60000));
}

TEST_F(FormulaPushTest, FactorIndexWaitEndsOnALostConnectionOrItsBound) {
    clock->on_sleep = [this](int n) {
        if (n == 5) svc->drop_clients();
    };
    EXPECT_EQ(error_of([] { zd::gen_factor_index("f", "MA", Value::object(), Value::array()); }),
              zd::kConnectionLostError);

    clock->on_sleep = nullptr;
    zd::FormulaWaits w;
    // Three polls' worth at the default 1000 ms. No push comes here, so nothing else ends the
    // wait.
    w.factor_bound = ms(3000);
    set_waits(w);
    EXPECT_EQ(error_of([] { zd::gen_factor_index("f", "MA", Value::object(), Value::array()); }),
              zd::kFactorIndexTimeout);
}

TEST_F(FormulaPushTest, LatePushAfterTheCallReturnedIsHarmless) {
    clock->on_sleep = [this](int n) {
        if (n == 1) push_factor(Value{{"ok", 1}});
    };
    EXPECT_EQ(zd::gen_factor_index("f", "MA", Value::object(), Value::array()), (Value{{"ok", 1}}));
    clock->on_sleep = nullptr;
    // The handler stays registered in the library; its pushes land in state it shares.
    push_factor(Value{{"finished", 3}, {"total", 9}});
    // Progress and a final mapping are both sent late, and push_factor returns only once each is
    // handled, so the handler really runs after its call has ended.
    push_factor(Value{{"late", true}});
}

TEST_F(FormulaPushTest, ConcurrentFactorIndexCallsEachGetTheirOwnResult) {
    // The service answers each call with a push naming its data.
    svc->script_handler(
        "commonControl", "genfactorindex", [](datacenter::CallContext& ctx, const Value& args) {
            Value p = datacenter::from_bson(
                datacenter::Bson(args["param"].get_binary().begin(), args["param"].get_binary().end()));
            // Sent before the handler returns its reply, so the result may be handled while the
            // caller is still waiting for the command. All calls share this one push name, so only
            // their serialisation ties a push to its call.
            ctx.service.push_control("genfactorindex", datacenter::to_bson(Value{{"for", p["data_name"]}}));
            return Value::binary(datacenter::to_bson(Value::object()));
        });
    zd::FormulaWaits w;
    w.factor_poll = ms(1);
    w.factor_bound = ms(20000);  // a stolen push would leave one call waiting: fail instead of hanging
    // Set directly with empty clock and sleep hooks, so this test runs on real time and the bound
    // is 20 real seconds.
    zd::set_formula_waits(w);
    constexpr int kCalls = 4;
    // Sized before the threads start, and each thread writes only its own index, so no lock is
    // needed; the values are read after the joins.
    std::vector<Value> results(kCalls);
    std::vector<std::string> failures(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            // An exception leaving a thread's function would terminate the whole process, so it is
            // kept as text and checked after the joins.
            try {
                results[i] =
                    zd::gen_factor_index("data" + std::to_string(i), "MA", Value::object(), Value::array());
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(results[i], (Value{{"for", "data" + std::to_string(i)}}));
    }
}

}  // namespace
