// The downloads against the simulated service: the documents sent, both routes of the history
// download with their progress reports from the service's thread, and every way a wait ends.
#include "brovik/subscribe/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <sstream>

#include "brovik/subscribe/test_support.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::zodata {
namespace {
using namespace std::chrono_literals;
using brovik::testkit::MarketDataTest;
using datacenter::sim::DownloadScript;

// A steady clock that only moves when a wait sleeps; each sleep also yields a little real time so
// the service's thread gets to report.
struct FakeClock {
    // Fake time in milliseconds. It is atomic because the wait advances it on the caller's thread
    // while the library's thread may read it through the clock function.
    std::atomic<std::int64_t> ms{0};
    std::atomic<int> sleeps{0};
    void install() {
        testkit::set_download_clock(
            [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); },
            [this](std::chrono::milliseconds d) {
                // Time advances by the full requested duration, while the real pause is 200 µs. A
                // 30 s limit polled each 100 ms thus takes about 300 sleeps, or some 60 ms of real
                // time plus overhead.
                ms += d.count();
                ++sleeps;
                std::this_thread::sleep_for(200us);
            });
    }
};

// Fixture that swaps the process-wide clock, output stream and settings for its own before a test
// and puts them back afterwards. Tests read elapsed time from `clock` and printed bars or traces
// from `out`.
class Downloads : public MarketDataTest {
  protected:
    FakeClock clock;
    std::ostringstream out;

    void SetUp() override {
        MarketDataTest::SetUp();
        // The installed functions hold a pointer to `clock`, a member of this fixture, so TearDown
        // has to remove them before the fixture is destroyed.
        clock.install();
        testkit::set_download_output(&out);
        set_download_settings(DownloadSettings{});
    }
    void TearDown() override {
        // Disconnecting comes first, while the fake clock and `out` are still alive, because the
        // library's thread can read the clock until the connection has ended.
        zodata::disconnect();
        // Empty functions select the real clock and sleep again. Without this a later wait would
        // call into a destroyed FakeClock.
        testkit::set_download_clock({}, {});
        // Null selects standard output, so nothing writes to `out` after the fixture is gone.
        testkit::set_download_output(nullptr);
        set_download_settings(DownloadSettings{});
        MarketDataTest::TearDown();
    }
    // The service answers with a download version, so one-code downloads take the many-code road.
    void serve_versioned() { serve(Value{{"service", {{"downloadversion", 2}}}}); }

    // Gives the `param` document of the newest commonControl call with this name. When no such
    // call was recorded the result is a null Value, so a comparison fails instead of reading from
    // an empty list.
    Value last_command(const std::string& name) const {
        auto calls = svc->calls("commonControl", name);
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

TEST_F(Downloads, HolidayAndStHistoryCommands) {
    Value reply = download_holiday_data();
    EXPECT_EQ(last_command("downloadholidaydata"), (Value{{"incrementally", true}}));
    EXPECT_EQ(reply, (Value{{"done", true}}));
    download_holiday_data(false);
    EXPECT_EQ(last_command("downloadholidaydata"), (Value{{"incrementally", false}}));

    // The service's own error text must reach the caller unchanged, without the prefix that
    // history downloads put before their failures.
    svc->script_error("commonControl", "downloadholidaydata", "holiday source unreachable");
    EXPECT_EQ(error_of([] { download_holiday_data(); }), "holiday source unreachable");

    EXPECT_EQ(download_his_st_data(), (Value{{"done", true}}));
    // This command takes no options, yet its parameter is sent as an empty object rather than left
    // null.
    EXPECT_EQ(last_command("downloadhisstdata"), Value::object());
}

// Runs each period form against a service without a download version and checks which of the two
// calls was sent. The other call must be absent, so a download that used both roads would fail.
TEST_F(Downloads, OneCodeWithoutDownloadVersionTakesTheBlockingOrTableRoad) {
    struct Case {
        Value period;
        TimeArg start;
        // When unset, the flag follows from the start time: an empty start gives true, "20240102"
        // gives false. An explicit value wins, as in the last row, where false stands despite the
        // empty start.
        std::optional<bool> incrementally;
        const char* expect;  // "supply" or "meta"
        // Compared in the table branch below, where the sent document carries the flag.
        bool incr;
    } cases[] = {
        {"1d", "", std::nullopt, "supply", true},
        {Value::array({3001, 60000}), "20240102", std::nullopt, "supply", false},
        {"etfredemptionlist", "20240102", std::nullopt, "meta", false},
        {"etfredemptionlist", "", std::nullopt, "meta", true},
        {Value::array({2012, 86400000}), "", false, "meta", false},
    };
    for (const auto& c : cases) {
        // Recorded calls accumulate, so they are cleared for each row; otherwise the size checks
        // would count the rows before.
        svc->clear_calls();
        // Both roads return null here; a mapping per code comes back when the service has a
        // download version.
        EXPECT_EQ(download_history_data("600000.SH", c.period, c.start, "20240110", c.incrementally),
                  nullptr);
        auto supply = svc->calls("RPCClient", "supply_history_data");
        auto meta = svc->calls("commonControl", "downloadmetadata");
        if (std::string(c.expect) == "supply") {
            ASSERT_EQ(supply.size(), 1u) << c.period.dump();
            EXPECT_TRUE(meta.empty());
            // The pair [3001, 60000] must arrive as the name "1m": a pair that has a period name
            // takes the library road under that name. A period given as a name passes through
            // unchanged.
            EXPECT_EQ(supply[0].args["period"], c.period.is_string() ? c.period : Value("1m"));
            EXPECT_EQ(supply[0].args["end"], "20240110");
        } else {
            ASSERT_EQ(meta.size(), 1u) << c.period.dump();
            EXPECT_TRUE(supply.empty());
            const Value& p = meta[0].args["param"];
            EXPECT_EQ(p["stockcode"], "600000.SH");
            // The table was given by name in some rows, so this checks that the name was resolved
            // to a positive id without fixing the number.
            EXPECT_GT(p["metaid"].get<int>(), 0);
            EXPECT_EQ(p["incrementally"], c.incr) << c.period.dump();
            EXPECT_EQ(p["endtime"], "20240110");
        }
    }
    // A date-time start is sent as its local text.
    download_history_data("600000.SH", "etfredemptionlist",
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(1704159000000)));
    // 1704159000000 ms is 01:30 UTC on 2 January 2024, which is 09:30 at UTC+8, hence
    // 20240102093000.
    EXPECT_EQ(last_command("downloadmetadata")["starttime"], "20240102093000");
    // A time point counts as a given start, so the unset flag becomes false just as it does for a
    // text start.
    EXPECT_EQ(last_command("downloadmetadata")["incrementally"], false);
}

TEST_F(Downloads, ManyCodesReportDatesPerCodeAndTakeASingleCode) {
    serve_versioned();
    // Three reports run from 0 of 2 to 2 of 2. The mapping that the call returns travels in the
    // last one, under `result`.
    datacenter::sim::script_download(*svc, {{Value::parse(R"({"finished": 0, "total": 2, "message": ""})"),
                                             Value::parse(R"({"finished": 1, "total": 2, "message": ""})"),
                                             Value::parse(R"({"finished": 2, "total": 2, "message": "",
                                 "result": {"600000.SH": {"start_time": 1704124800000, "end_time": 1704211200000, "count": 2},
                                            "000001.SZ": {"start_time": "x"}}})")}});
    std::vector<Value> seen;  // the library's thread calls it; read after the wait has ended
    std::mutex m;
    Value result = download_history_data2(std::vector<std::string>{"600000.SH", "000001.SZ"}, "1d", "", "",
                                          [&](const Value& p) {
                                              // Reports arrive on the library's thread while the
                                              // test's thread waits, so the vector is guarded on
                                              // both sides.
                                              std::lock_guard lock(m);
                                              seen.push_back(p);
                                          });
    // Numeric times become local text: 1704124800000 is midnight of 2 January 2024 at UTC+8, and
    // 1704211200000 is 86400000 ms, one day, later. Other fields such as `count` stay as they
    // were.
    EXPECT_EQ(result["600000.SH"],
              Value::parse(
                  R"({"start_time": "2024-01-02 00:00:00", "end_time": "2024-01-03 00:00:00", "count": 2})"));
    // A time that is already text is left alone, and the missing `end_time` of this code does not
    // make the call fail.
    EXPECT_EQ(result["000001.SZ"]["start_time"], "x");
    {
        std::lock_guard lock(m);
        // The final report, which ends the wait, is passed to the callback as well, so three were
        // sent and three are seen.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1]["finished"], 1);
    }
    auto call = svc->calls("RPCClient", "supply_history_data2").back().args;
    EXPECT_EQ(call["codes"], Value::parse(R"(["600000.SH", "000001.SZ"])"));
    // No start time was given, so the unset flag was sent as true.
    EXPECT_EQ(call["param"], (Value{{"incrementally", true}}));

    // One code text, a table period: metaid and period ms go in the parameters; a start time makes it
    // non-incremental. The default script completes at once.
    datacenter::sim::script_download(*svc, {});
    svc->clear_calls();
    datacenter::sim::script_download(
        *svc,
        DownloadScript{{Value::parse(
            R"({"finished": 1, "total": 1, "result": {"600000.SH": {"start_time": 0, "end_time": 0}}})")}});
    Value one = download_history_data2("600000.SH", Value::array({2012, 86400000}), "20240101");
    EXPECT_EQ(one.size(), 1u);
    call = svc->calls("RPCClient", "supply_history_data2").back().args;
    EXPECT_EQ(call["codes"], Value::parse(R"(["600000.SH"])"));
    // With a pair the period text stays empty and the table is identified by `metaid` and `period`
    // inside the parameters.
    EXPECT_EQ(call["period"], "");
    EXPECT_EQ(call["param"], Value::parse(R"({"incrementally": false, "metaid": 2012, "period": 86400000})"));
}

// A report of 3 out of 2 must count as complete. A wait that looked for equal counts would miss it
// and run on until the inactivity limit.
TEST_F(Downloads, FinishedBeyondTotalStillDeliversTheResult) {
    serve_versioned();
    datacenter::sim::script_download(
        *svc,
        DownloadScript{{Value::parse(
            R"({"finished": 3, "total": 2, "result": {"600000.SH": {"start_time": 1704124800000, "end_time": 1704124800000}}})")}});
    Value r = download_history_data2(std::vector<std::string>{"600000.SH"}, "1d");
    EXPECT_EQ(r["600000.SH"]["end_time"], "2024-01-02 00:00:00");
}

// Takes each kind of failure through the wait twice, once for each value of `returns_done`,
// because an error must be raised whichever answer the library's call gives.
TEST_F(Downloads, EveryFailedWaitRaisesOnBothLibraryAnswers) {
    for (bool returns_done : {false, true}) {
        SCOPED_TRACE(returns_done);
        serve_versioned();
        DownloadSettings s;
        // The limit is also part of the expected message, where it appears as 30秒; changing it
        // here means changing the text below.
        s.inactivity_limit = std::chrono::seconds(30);
        set_download_settings(s);
        auto run = [&](DownloadScript script) {
            // Set here for each script, so the cases below need to list just their reports and the
            // value always matches the current pass.
            script.returns_done = returns_done;
            datacenter::sim::script_download(*svc, std::move(script));
            return error_of([] { download_history_data2(std::vector<std::string>{"600000.SH"}, "1d"); });
        };
        // A negative total, with and without a message.
        EXPECT_EQ(run({{Value::parse(R"({"finished": 0, "total": -1, "message": "无权限"})")}}),
                  "下载数据失败：无权限");
        // A report without `message` leaves the bare prefix; the missing field must not become an
        // error of its own.
        EXPECT_EQ(run({{Value::parse(R"({"finished": 0, "total": -1})")}}), "下载数据失败：");
        // A report the progress handling cannot read.
        EXPECT_EQ(run({{Value::parse(R"({"finished": "half", "total": 2})")}}).rfind("下载数据失败：", 0),
                  0u);
        // Counts that are no whole number (a huge total once read as negative, a NaN): refused by name.
        for (double bad : {1e300, std::numeric_limits<double>::quiet_NaN(), 1.5})
            EXPECT_EQ(run({{Value{{"finished", 1}, {"total", bad}}}}),
                      "下载数据失败：progress without a number `total`")
                << bad;
        // The connection goes during the download.
        EXPECT_EQ(run({{Value::parse(R"({"finished": 0, "total": 2})")}, false, true}), kConnectionLostError);
        // The case above dropped the connection, so the service is set up afresh before the stall
        // cases.
        serve_versioned();
        set_download_settings(s);
        // A stall: no report after the first; the wait gives up, stops the download and says so.
        const auto stops = datacenter::sim::download_stops(*svc);
        // The fake clock has already been moved by earlier cases, so elapsed time is measured from
        // this point.
        const std::int64_t before = clock.ms;
        EXPECT_EQ(run({{Value::parse(R"({"finished": 1, "total": 2})")}}),
                  "下载数据失败：超过30秒没有下载进度，已停止下载");
        EXPECT_EQ(datacenter::sim::download_stops(*svc), stops + 1);
        // At least the whole limit must have passed on the fake clock; giving up early would show
        // as a smaller difference.
        EXPECT_GE(clock.ms - before, 30000);
        // A stop request that fails itself does not hide why the wait ended.
        svc->script_error("RPCClient", "stop_supply_history_data2", "stop refused");
        EXPECT_EQ(run({{Value::parse(R"({"finished": 1, "total": 2})")}}),
                  "下载数据失败：超过30秒没有下载进度，已停止下载");
        // Removes the scripted refusal, which would otherwise carry over into the second pass.
        svc->clear_script();
    }
}

TEST_F(Downloads, ProgressKeepsAStallFromEndingTheWait) {
    serve_versioned();
    DownloadSettings s;
    // Twice the 500 ms between reports, so the wait survives only if each report restarts the
    // inactivity count.
    s.inactivity_limit = std::chrono::milliseconds(1000);
    set_download_settings(s);
    // The service keeps the caller's progress token; the wait's sleep sends the next report every
    // 500 ms of the fake clock and waits until the caller has seen it: 10 s in all, never 1 s
    // without a report.
    std::mutex m;
    std::condition_variable seen_cv;
    int seen = 0;
    std::shared_ptr<datacenter::SimSession> session;
    Value token;
    // Keeps the session and token and sends no progress itself; the reports come from the sleep
    // function below.
    svc->script_handler("RPCClient", "supply_history_data2",
                        [&](datacenter::CallContext& ctx, const Value& args) {
                            std::lock_guard lock(m);
                            session = ctx.session;
                            token = args["token"];
                            return Value(false);
                        });
    int sent = 0;
    testkit::set_download_clock(
        [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock.ms.load())); },
        [&](std::chrono::milliseconds d) {
            clock.ms += d.count();
            // With polls of 100 ms this lets a report out on each fifth sleep. It stops after 21
            // reports, numbered 0 to 20, the last being 20 of 20, which completes the download.
            if (clock.ms % 500 != 0 || sent > 20) return;
            // The callback takes the same mutex, so it cannot count a report before `sent` is
            // raised. The lock is released while the condition variable waits, which lets the
            // callback in.
            std::unique_lock lock(m);
            session->push(Value{
                {"op", "progress"}, {"token", token}, {"data", Value{{"finished", sent}, {"total", 20}}}});
            ++sent;
            // Holding the sleep until the report was seen keeps fake time from outrunning the
            // library's thread; otherwise 1 s could pass on the clock with a report still in
            // transit. The 10 s bound is real time and stops a lost report from hanging the test.
            seen_cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen == sent; });
        });
    EXPECT_NO_THROW(
        download_history_data2(std::vector<std::string>{"600000.SH"}, "1d", "", "", [&](const Value&) {
            std::lock_guard lock(m);
            ++seen;
            seen_cv.notify_all();
        }));
    EXPECT_EQ(sent, 21);
    // Reports 500 ms apart up to number 20 span 10 s, ten times the inactivity limit.
    EXPECT_GE(clock.ms.load(), 10000);
}

// The caller's callback may refer to locals that end with the call, as `calls` could, so a report
// that arrives after the wait gave up must be dropped.
TEST_F(Downloads, AReportAfterTheCallReturnedNoLongerReachesTheCaller) {
    serve_versioned();
    DownloadSettings s;
    s.inactivity_limit = std::chrono::seconds(1);
    set_download_settings(s);
    std::shared_ptr<datacenter::SimSession> session;
    Value token;
    // Answers without sending progress, so the wait runs into the 1 s limit while the test keeps
    // what it needs to report later.
    svc->script_handler("RPCClient", "supply_history_data2",
                        [&](datacenter::CallContext& ctx, const Value& args) {
                            session = ctx.session;
                            token = args["token"];
                            return Value(false);
                        });
    std::atomic<int> calls{0};
    EXPECT_EQ(error_of([&] {
                  download_history_data2(std::vector<std::string>{"600000.SH"}, "1d", "", "",
                                         [&](const Value&) { ++calls; });
              }).rfind(kDownloadFailedPrefix, 0),
              0u);
    // The library still holds the progress callback and reports late; a subscription push queued
    // behind the report tells when the report has been handled.
    brovik::testkit::Inbox inbox;
    auto n = get_client()->subscribe_quote(datacenter::to_bson(Value{{"stockCode", "600000.SH"}}),
                                           datacenter::to_bson(Value::object()),
                                           datacenter::to_bson(Value{{"needCallback", true}}),
                                           [&](const datacenter::PushData&) { inbox.add(Value()); });
    // Must be sent before the subscription push: the test relies on the two being handled in this
    // order.
    session->push(
        Value{{"op", "progress"}, {"token", token}, {"data", Value{{"finished", 1}, {"total", 2}}}});
    svc->push_subscription(n, Value::object());
    ASSERT_TRUE(inbox.wait_for(1));
    // Zero is meaningful only because the inbox has already received the later push; checked
    // sooner, it could just mean that the report was still on its way.
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(Downloads, AnInterruptedWaitStopsTheDownloadAndSaysSo) {
    serve_versioned();
    // One report of 1 out of 5 and nothing more, so the download can never complete by itself.
    datacenter::sim::script_download(*svc, DownloadScript{{Value::parse(R"({"finished": 1, "total": 5})")}});
    std::stop_source stop;
    clock.install();
    // This sleep requests the stop and leaves the time where it is. The inactivity limit can
    // therefore not be reached, and the stop token is what ends the wait.
    testkit::set_download_clock(
        [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock.ms.load())); },
        [&](std::chrono::milliseconds) { stop.request_stop(); });
    EXPECT_THROW(download_history_data2(std::vector<std::string>{"600000.SH"}, "1d", "", "", {}, std::nullopt,
                                        stop.get_token()),
                 DownloadInterrupted);
    EXPECT_EQ(datacenter::sim::download_stops(*svc), 1u);
    // The interruption is also written to the output stream as a trace with the exception's name
    // and text.
    EXPECT_NE(out.str().find("DownloadInterrupted: 下载数据已中断"), std::string::npos) << out.str();
}

TEST_F(Downloads, DeskRoadWithDownloadVersionIsOneCodeIncremental) {
    serve_versioned();
    // The one-code call now returns the many-code mapping with its single entry, where the roads
    // without a version return null.
    EXPECT_EQ(download_history_data("600000.SH", "1d").size(), 1u);
    auto calls = svc->calls("RPCClient", "supply_history_data2");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["codes"], Value::parse(R"(["600000.SH"])"));
    EXPECT_EQ(calls[0].args["param"], (Value{{"incrementally", true}}));
    EXPECT_TRUE(svc->calls("RPCClient", "supply_history_data").empty());
}

TEST_F(Downloads, FinancialStatementsTableByTable) {
    serve_versioned();
    // An empty table list selects the eight default tables, and each becomes a separate
    // supply_history_data2 call with the table's name as its period.
    download_financial_data({"600000.SH"}, {}, "20230101", "");
    auto calls = svc->calls("RPCClient", "supply_history_data2");
    ASSERT_EQ(calls.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(calls[i].args["period"], default_financial_tables()[i]);
    EXPECT_EQ(calls[0].args["param"], (Value{{"incrementally", false}}));

    std::vector<Value> seen;
    download_financial_data2({"600000.SH", "000001.SZ"}, {"Balance", "Income"},
                             std::chrono::system_clock::time_point(std::chrono::milliseconds(1704159000000)),
                             "", [&](const Value& p) {
                                 seen.push_back(p);
                                 // An exception from the callback must not end the download: it is
                                 // thrown at each step, and still four steps are reported.
                                 throw std::runtime_error("ignored");
                             });
    ASSERT_EQ(seen.size(), 4u);
    // Two codes times two tables make a total of 4, and `finished` counts 1 to 4 after each step.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i], (Value{{"total", 4}, {"finished", i + 1}}));
    auto supply = svc->calls("RPCClient", "supply_history_data");
    ASSERT_EQ(supply.size(), 4u);
    // Tables form the inner loop, so the second call is still the first code, now with Income. The
    // time point is cut to its date, 20240102, while download_history_data sends the time of day
    // too.
    EXPECT_EQ(supply[1].args,
              Value::parse(R"({"code": "600000.SH", "period": "Income", "start": "20240102", "end": ""})"));
    EXPECT_EQ(supply[2].args["code"], "000001.SZ");

    // The connection goes during the first step: raised after that step.
    svc->script_handler("RPCClient", "supply_history_data", [](datacenter::CallContext& ctx, const Value&) {
        // Closing the session inside the call makes the loss happen during a step, not before the
        // download starts.
        ctx.service.close_session(ctx.session);
        return Value();
    });
    EXPECT_EQ(error_of([] {
                  download_financial_data2({"600000.SH"}, {"Balance", "Income"});
              }),
              kConnectionLostError);
}

TEST_F(Downloads, SectorsContractsWeightsBondsAndEtfLists) {
    serve_versioned();
    download_sector_data();
    auto call = svc->calls("RPCClient", "supply_history_data2").back().args;
    // Sectors belong to no single code, so the list is empty and the table is named by `metaid` in
    // the parameters.
    EXPECT_EQ(call["codes"], Value::array());
    EXPECT_EQ(call["param"], Value::parse(R"({"incrementally": true, "metaid": 2009, "period": 86400000})"));

    download_index_weight();
    download_history_contracts(false);
    EXPECT_EQ(download_cb_data(), true);
    EXPECT_EQ(svc->calls("RPCClient", "down_index_weight").size(), 1u);
    EXPECT_EQ(svc->calls("RPCClient", "down_history_contracts").back().args["incrementally"], false);

    serve(Value::object());  // no download version: the table road
    download_etf_info();
    auto meta = svc->calls("commonControl", "downloadmetadata");
    // One call asks for both lists by sending two table requests, first for the .SH suffix and
    // then for .SZ.
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta[0].args["param"]["stockcode"], "XXXXXX.SH");
    EXPECT_EQ(meta[1].args["param"]["stockcode"], "XXXXXX.SZ");
    EXPECT_EQ(meta[1].args["param"]["starttime"], "");
}

TEST_F(Downloads, TabularDownloadDocumentsProgressBarAndErrors) {
    datacenter::sim::script_tabular_progress(
        *svc, {Value::parse(R"({"done": false, "finishedcount": 0, "totalcount": 4})"),
               Value::parse(R"({"done": false, "finishedcount": 2, "totalcount": 4})"),
               Value::parse(R"({"done": true, "finishedcount": 4, "totalcount": 4})")});
    download_tabular_data({"600000.SH"}, Value::array({2012, 86400000}), "20240101", "", std::nullopt,
                          "byregion");
    EXPECT_EQ(
        last_command("downloadtabulardata"),
        Value::parse(R"({"stocklist": ["600000.SH"], "period": "", "metaid": 2012, "periodNum": 86400000,
                  "starttime": "20240101", "endtime": "", "incrementally": false, "type": "byregion", "source": ""})"));
    // Two unfinished answers and one finished make three queries. The sleep falls between them, so
    // nothing is waited after `done`, which gives the 2000 ms below.
    EXPECT_EQ(svc->calls("commonControl", "getdownloadworkprogress").size(), 3u);
    EXPECT_EQ(clock.ms.load(), 2000);  // two waits of one second
    const std::string bar = out.str();
    // The percentage is finishedcount over totalcount: 0 of 4 gives 0.0 and 2 of 4 gives 50.0.
    EXPECT_NE(bar.find("  0.0%"), std::string::npos) << bar;
    EXPECT_NE(bar.find(" 50.0%"), std::string::npos) << bar;
    // The line break comes after the full bar, which leaves the console on a fresh line.
    EXPECT_TRUE(bar.ends_with("100.0%\n")) << bar;

    // Done at the first answer, or no `done` at all: the bar is filled at once.
    for (const char* first : {R"({"done": true})", R"({"finishedcount": 0})"}) {
        // The stream still holds the previous bar, and the check below compares the whole output.
        out.str("");
        datacenter::sim::script_tabular_progress(*svc, {Value::parse(first)});
        download_tabular_data({"600000.SH"}, "mytable");
        EXPECT_EQ(out.str(), "\r[########################################] 100.0%\n");
    }
    EXPECT_EQ(last_command("downloadtabulardata")["period"], "mytable");
    // A plain name is sent in `period`, with -1 in `metaid` to say that no id was given; a pair
    // does the reverse and leaves `period` empty.
    EXPECT_EQ(last_command("downloadtabulardata")["metaid"], -1);
    EXPECT_EQ(last_command("downloadtabulardata")["incrementally"], true);
    EXPECT_EQ(last_command("downloadtabulardata")["type"], "validationbypage");

    // The work is marked done and carries an error at once. The error must win, or a failed
    // download would look finished.
    Value failed = Value::parse(R"({"done": true, "errormsg": "表不存在", "finishedcount": 0})");
    datacenter::sim::script_tabular_progress(*svc, {failed});
    try {
        download_tabular_data({"600000.SH"}, "nosuchtable");
        ADD_FAILURE() << "no error";
    } catch (const TabularDownloadError& e) {
        // The exception keeps the complete progress mapping, so the caller can still read the
        // counts next to the error text.
        EXPECT_EQ(e.status(), failed);
    }

    // Work that never moves: the wait gives up after the limit.
    DownloadSettings s;
    s.inactivity_limit = std::chrono::seconds(5);
    set_download_settings(s);
    // The service goes on answering with the same count of 1. An answer alone is not progress: the
    // limit runs until the work itself moves.
    datacenter::sim::script_tabular_progress(
        *svc, {Value::parse(R"({"done": false, "finishedcount": 1, "totalcount": 4})")});
    // The text names the limit in seconds and lacks the closing clause about stopping that the
    // history wait adds.
    EXPECT_EQ(error_of([] { download_tabular_data({"600000.SH"}, "mytable"); }),
              "下载数据失败：超过5秒没有下载进度");
}

}  // namespace
}  // namespace brovik::zodata
