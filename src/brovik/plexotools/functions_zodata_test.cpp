// The zodata module from scripts: subscriptions, reference data and reads through the shared client.
#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testkit::eventually;
using testkit::ScriptTest;
using testkit::two_codes;

// Runs short Python scripts against a simulated data service and checks both ends of the bridge. A
// test first loads fixture data with serve(), then run() executes a script and hands back its
// `out` as a Value. What the client sent is read from the calls recorded by `svc`, and failure()
// supplies the error text of a script expected to raise.
class ZodataInScripts : public ScriptTest {};

// zodata's subscriptions and reference data from Python: price forms of the thousand-order queue
// (one price, a range tuple, a list), the error for gear and price together, a push reaching a
// Python callback, and sector and instrument reads with their aliases.
TEST_F(ZodataInScripts, ZodataSubscriptionsAndReferenceData) {
    serve(Value::parse(R"({"sectors": {"沪深300": ["600000.SH", "000001.SZ"]},
        "instruments": {"600000.SH": {"ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": "浦发银行"}}})"));
    struct Case {
        const char* price;
        const char* sent;
    };
    // Prices go out as integers in units of 1/10000, so 11.3 becomes 113000. A tuple is a range
    // with both ends included, stepping by 0.01 (100 units); a list keeps just its own prices,
    // sent in ascending order.
    const std::vector<Case> cases{
        {"11.3", "[113000]"},
        {"(11.3, 11.32)", "[113000, 113100, 113200]"},
        {"[11.32, 2.01]", "[20100, 113200]"},
    };
    for (const auto& c : cases) {
        run(std::string("zodata.get_l2thousand_queue('600000.SH', price=") + c.price + ")");
        // Requests accumulate over the loop, so back() is this case's; the assert keeps it off an
        // empty list.
        auto calls = svc->calls("commonControl", "getl2thousandqueue");
        ASSERT_FALSE(calls.empty()) << c.price;
        EXPECT_EQ(calls.back().args["param"]["price"], Value::parse(c.sent)) << c.price;
    }
    EXPECT_NE(failure("zodata.subscribe_l2thousand_queue('600000.SH', None, 3, 11.3)")
                  .find("不能同时指定档位和价格"),
              std::string::npos);
    // A tuple means a range, so one with a single end is refused.
    EXPECT_NE(failure("zodata.get_l2thousand_queue('600000.SH', price=(1.0,))").find("ValueError"),
              std::string::npos);

    run(R"(
pushed = []
sid = zodata.subscribe_quote("600000.SH", "1m", callback=pushed.append)
)");
    // 09:31 on 2024-01-02 in market time (UTC+8).
    Value bar = Value::parse(R"([{"time": 1704159060000, "close": 10.5}])");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    // The callback may run on a library thread that needs the interpreter's lock, so the count is
    // polled.
    EXPECT_TRUE(eventually([&] { return run("out = len(pushed)") == 1; }));
    run("zodata.unsubscribe_quote(sid)");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 0u);

    // The repeated code yields one key, and the unknown one stays as a key holding None.
    Value out = run(R"(
details = zodata.get_instrument_detail_list(["600000.SH", "999999.SH", "600000.SH"])
out = {"gsl": zodata.gsl("沪深300"), "sector": zodata.get_stock_list_in_sector("沪深300"),
       "same": zodata.gsl is zodata.get_stock_list_in_sector and zodata.get_stock_type is zodata.get_instrument_type,
       "codes": list(details), "name": details["600000.SH"]["InstrumentName"], "unknown": details["999999.SH"]}
)");
    EXPECT_EQ(out["gsl"], Value::parse(R"(["600000.SH", "000001.SZ"])"));
    EXPECT_EQ(out["sector"], out["gsl"]);
    EXPECT_EQ(out["same"], true);
    EXPECT_EQ(out["codes"], Value::parse(R"(["600000.SH", "999999.SH"])"));
    EXPECT_EQ(out["name"], "浦发银行");
    EXPECT_EQ(out["unknown"], nullptr);
}

TEST_F(ZodataInScripts, ZodataReadsThroughTheSharedClient) {
    serve(two_codes());
    // from_py refuses DataFrames and pandas date-times, hence the tolist() and str() calls.
    Value out = run(R"(
frames = zodata.get_market_data_ex(["close"], ["600000.SH"], "1d")
local = zodata.get_market_data3(["close"], ["600000.SH"], "1d")["600000.SH"]
out = {"close": frames["600000.SH"]["close"].tolist(), "t2d": zodata.t2d(1704124800000),
       "index": frames["600000.SH"].index.tolist(), "local": [str(t) for t in local.index],
       "tick": zodata.get_full_tick(["600000.SH"])}
)");
    EXPECT_EQ(out["close"], Value::parse("[10.75, 11.0]"));
    // Midnight keeps its six zeros here, whereas timetag_to_datetime shortens it to the date.
    EXPECT_EQ(out["t2d"], "20240102000000");
    EXPECT_EQ(out["index"], Value::parse("[1704124800000, 1704211200000]"));
    EXPECT_EQ(out["local"], Value::parse(R"(["2024-01-02 00:00:00", "2024-01-03 00:00:00"])"));
    EXPECT_EQ(out["tick"], Value::object());
}

}  // namespace
}  // namespace brovik::plexotools
