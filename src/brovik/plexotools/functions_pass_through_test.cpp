// The function library's pass-through calls from scripts: each reaches the service, and subscription and
// formula pushes reach the script's callbacks (a failing callback reported with its trace).
#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testkit::eventually;
using testkit::ScriptTest;
using testkit::two_codes;

class PassThrough : public ScriptTest {};

// Each pass-through name reaches its client call: the service records the request, and the
// result comes back as Python values (the lock is free meanwhile, see LockFreeDuringEngineCall).
TEST_F(PassThrough, PassThroughNamesReachTheService) {
    serve(Value::parse(R"({"sectors": {"沪深300": ["600000.SH", "000001.SZ"]},
        "instruments": {"600000.SH": {"ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": "浦发银行",
                                      "InstrumentStatus": 0}}})"));
    struct Case {
        const char* call;
        const char* iface;
        const char* name;
    };
    const std::vector<Case> cases{
        {R"(subscribe_quote("600000.SH", "1m", "none"))", "RPCClient", "subscribe_quote"},
        {R"(subscribe_whole_quote(["600000.SH"]))", "RPCClient", "subscribe_whole_quote"},
        {R"(get_instrument_detail("600000.SH"))", "RPCClient", "get_instrument_detail"},
        {R"(get_stock_list_in_sector("沪深300"))", "RPCClient", "get_stock_list_in_sector"},
        {R"(call_formula_batch(["MA"], ["600000.SH"], "1d"))", "commonControl", "callformulabatch"},
    };
    for (const auto& c : cases) {
        const std::size_t before = svc->calls(c.iface, c.name).size();
        Value out = run(std::string("out = ") + c.call);
        EXPECT_EQ(svc->calls(c.iface, c.name).size(), before + 1) << c.call;
    }
    EXPECT_EQ(run(R"(out = get_stock_list_in_sector("沪深300"))"),
              Value::parse(R"(["600000.SH", "000001.SZ"])"));
    EXPECT_EQ(run(R"(out = get_instrument_detail("600000.SH")["InstrumentName"])"), "浦发银行");
    // Names that still ran into "not available" before: none is left.
    Value left = run(R"(
import plexotools.functions as f
out = []
for n, args in [("unsubscribe_quote", (12345,)), ("get_his_st_data", ("600000.SH",)),
                ("get_option_detail_data", ("10004001.SHO",)), ("get_option_undl_data", ("",)),
                ("get_option_list", ("510050.SH", "20240101")), ("get_ipo_info", ("", "")),
                ("download_sector_data", ()), ("download_sector_weight", ())]:
    try:
        getattr(f, n)(*args)
    except Exception as e:
        if "not available" in str(e): out.append(n)
)");
    EXPECT_EQ(left, Value::array());
    // The subscription passes empty times and the given count; the adjustment is dropped.
    run(R"(subscribe_quote("600000.SH", "5m", "front", 7))");
    Value sub = svc->calls("RPCClient", "subscribe_quote").back().args;
    EXPECT_EQ(sub["region"], Value::parse(R"({"startTime": "", "endTime": "", "count": 7})"));
    EXPECT_EQ(sub["meta"]["period"], "5m");
    EXPECT_EQ(sub["meta"]["dividendtype"], nullptr);
}

// A pushed bar reaches the script's callback from the service's thread, with the lock taken; a
// callback that raises is swallowed and the next push still arrives.
TEST_F(PassThrough, SubscriptionPushesReachScriptCallbacks) {
    run(R"(
got = []
def on_bar(data):
    got.append(data)
    if len(got) == 1:
        raise ValueError("first push fails")
sid = subscribe_quote("600000.SH", "1m", "none", 0, callback=on_bar)
)");
    Value bar = Value::parse(R"([{"time": 1704159060000, "close": 10.5}])");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    EXPECT_TRUE(eventually([&] { return run("out = len(got)") == 2; }));
    Value first = run("out = got[0]");
    EXPECT_TRUE(first.is_object()) << first.dump();
    run("unsubscribe_quote(sid)");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 0u);
}

// Every script callback's failure is reported the one way: "subscribe callback error: " with the
// callable's repr, then its Python traceback with the script's file and line; later pushes still
// arrive.
TEST_F(PassThrough, ScriptCallbackErrorsShowTheCallableAndItsTrace) {
    serve(two_codes());
    run(R"(
calls = {}
def failing(name):
    def cb(data):
        calls[name] = calls.get(name, 0) + 1
        raise ValueError("failed in " + name)
    cb.__qualname__ = "cb_" + name
    return cb
)");
    struct Case {
        const char* name;
        const char* subscribe;       // the script's subscription
        std::function<void()> push;  // what makes the library push (empty: the subscription does)
    };
    const std::vector<Case> cases{
        {"quote", "subscribe_quote('600000.SH', '1m', 'none', 0, callback=failing('quote'))",
         [&] {
             datacenter::sim::push_quote(*svc, "600000.SH", "1m",
                                         Value::parse(R"([{"time": 1704159060000, "close": 10.5}])"));
         }},
        {"whole", "subscribe_whole_quote(['600000.SH'], failing('whole'))",
         [&] {
             datacenter::sim::push_whole_quote(
                 *svc, Value::parse(R"({"600000.SH": {"time": 1704159060000, "lastPrice": 10.5}})"));
         }},
        {"formula", "subscribe_formula('MA', '600000.SH', '1d', '', '', 3, callback=failing('formula'))", {}},
        {"server", "zodata.watch_quote_server_status(failing('server'))",
         [&] {
             svc->push_control("watchquoteserverstatus",
                               Value{{"address", "10.0.0.1:8000"}, {"status", "disconnected"}});
         }},
        {"status", "zodata.watch_brovik_status(failing('status'))",
         [&] {
             svc->drop_clients();  // the status callback registers on the next connection
             run("get_instrument_detail('600000.SH')");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        bool reported = false;
        {
            testkit::StdoutFile stdout_file;
            run(std::string("x = ") + c.subscribe);
            if (c.push) c.push();
            const std::string end = std::string("ValueError: failed in ") + c.name + "\n";
            reported = eventually([&] { return stdout_file.text().find(end) != std::string::npos; });
            out = stdout_file.text();
        }
        ASSERT_TRUE(reported) << out;
        const std::string head = std::string("subscribe callback error: <function cb_") + c.name + " at 0x";
        EXPECT_NE(out.find(head), std::string::npos) << out;
        EXPECT_NE(out.find("Traceback (most recent call last):\n  File \"<test>\", line 6, in cb"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("std::"), std::string::npos) << out;
    }
    run("zodata.watch_brovik_status(None)");
    run("zodata.watch_quote_server_status(None)");
}

// A formula subscription from a script: the request carries the extend parameters and the
// default adjustment, and the history push reaches the script's callback on the service's thread.
TEST_F(PassThrough, FormulaSubscriptionPushesReachTheScript) {
    Value out = run(R"(
import threading
got = []
def on_result(data):
    got.append((threading.current_thread() is threading.main_thread(), data))
rid = subscribe_formula("MA", "600000.SH", "1d", "", "", 3, extend_params={"barmode": "1"}, callback=on_result)
out = rid
)");
    ASSERT_TRUE(out.is_number());
    Value sent = svc->calls("RPCClient", "subscribeFormula").back().args;
    EXPECT_EQ(sent["request_id"], norvane::to_text(out));
    EXPECT_EQ(sent["callback"], true);
    EXPECT_EQ(sent["param"]["extendparam"], Value::parse(R"({"barmode": "1"})"));
    EXPECT_EQ(sent["param"]["dividendtype"], "none");
    ASSERT_TRUE(eventually([&] { return run("out = len(got)") != 0; }));
    Value first = run("out = [got[0][0], len(got[0][1]['outputs']['ma'])]");
    EXPECT_EQ(first, Value::parse("[false, 3]"));
}

}  // namespace
}  // namespace brovik::plexotools
