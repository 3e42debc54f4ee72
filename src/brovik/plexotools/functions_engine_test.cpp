// The function library's engine commands from scripts: their documents and request ids, trade pushes from the
// service's thread into the context's hooks, the receiver's lifetime and the lock released during each call.
#include <atomic>

#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testkit::eventually;
using testkit::keys_of;
using testkit::ScriptTest;

class EngineCommands : public ScriptTest {};

TEST_F(EngineCommands, SuspensionDefaultsToSuspendedWithoutAResult) {
    Value out = run(R"(out = is_suspended_stock("600000.SH", "1d", 1704124800000))");
    EXPECT_EQ(out, false);  // the fixture has no bars and no record: trading
    EXPECT_EQ(keys_of(svc->calls("commonControl", "issuspendedstock").back().args["param"]),
              (std::vector<std::string>{"stockcode", "period", "timetag"}));
    svc->script_reply("commonControl", "issuspendedstock", Value::binary(Value::to_bson(Value::object())));
    EXPECT_EQ(run(R"(out = is_suspended_stock("600000.SH", "1d", 0))"), true);
    // the context asks at the bar's time, the last bar before the first one
    svc->clear_script();
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 1.0}]}}})"));
    out = run(R"(
C = ContextInfo(); C.period = "1d"; C.timelist = [1704124800000, 1704211200000]
a = C.is_suspended_stock("600000.SH")
C.barpos = 0
b = C.is_suspended_stock("600000.SH")
C.barpos = 2
out = [a, b, C.is_suspended_stock("600000.SH")]
)");
    EXPECT_EQ(out, Value::parse("[true, false, false]"));
}

TEST_F(EngineCommands, TradeDetailNeedsARunningContext) {
    EXPECT_EQ(failure(R"(get_trade_detail_data("acct", "STOCK", "POSITION"))"),
              "RuntimeError: contextinfo could not be found in the stack");
    datacenter::sim::reset_account(*svc, 10000.0);
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 10.0}]}}})"));
    Value out = run(R"(
C = ContextInfo(); C.request_id = "run_7"; C.timelist = [1704124800000]; C.barpos = 0
C.passorder(23, 1101, "acct", "600000.SH", 5, -1, 300, "s", 1, "u1")
def handlebar(ContextInfo):
    return [(d.stock_code, d.volume, d.avg_price) for d in get_trade_detail_data("acct", "STOCK", "position")]
out = handlebar(C)
)");
    EXPECT_EQ(out, Value::parse(R"([["600000.SH", 300, 10.0]])"));
    auto docs = engine_docs("gettradedetail");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(keys_of(docs[0]),
              (std::vector<std::string>{"accountid", "accounttype", "datatype", "strategyname"}));
    EXPECT_EQ(svc->calls("callFormula", "gettradedetail")[0].args["request_id"], "run_7");
}

// The receiver registered for request id 0 gets the engine's pushes on the client's thread and
// hands each record to the context's hook as an attribute object.
TEST_F(EngineCommands, OrderDocumentAndTradePushesReachTheHooks) {
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [
        {"time": 1704124800000, "close": 10.0}, {"time": 1704211200000, "close": 12.5}]}}})"));
    datacenter::sim::reset_account(*svc, 100000.0);
    run(R"(
import types, threading
seen = []
done = threading.Event()
def order_callback(C, o): seen.append(["order", o.stock_code, o.volume, o.price, o.remark])
def deal_callback(C, d): seen.append(["deal", d.volume, d.price])
def position_callback(C, p): seen.append(["position", p.stock_code, p.volume])
def account_callback(C, a): seen.append(["account", a.available]); done.set()
def orderError_callback(C, arg, msg): seen.append(["error", arg.ordercode, arg.volume, msg]); done.set()
C = ContextInfo(); C.request_id = "_guid"
for hook in [order_callback, deal_callback, position_callback, account_callback, orderError_callback]:
    setattr(C, hook.__name__, types.MethodType(hook, C))
C.timelist = [1704124800000, 1704211200000]; C.barpos = 1
C.register_callback(0)
passorder(23, 1101, "acct", "600000.SH", 5, -1, 1000, "demo", 2, "my-1", C)
)");
    auto has = [&](const char* check) { return run(std::string("out = ") + check) == true; };
    ASSERT_TRUE(eventually([&] { return has("done.is_set()"); }));
    auto docs = engine_docs("passorder");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(keys_of(docs[0]),
              (std::vector<std::string>{"optype", "ordertype", "accountid", "ordercode", "prtype",
                                        "modelprice", "volume", "strategyname", "remark", "quicktrade",
                                        "func", "algoname", "barpos", "bartime"}));
    EXPECT_EQ(docs[0],
              Value::parse(R"({"optype": 23, "ordertype": 1101, "accountid": "acct", "ordercode": "600000.SH",
        "prtype": 5, "modelprice": -1, "volume": 1000, "strategyname": "demo", "remark": "my-1", "quicktrade": 2,
        "func": "passorder", "algoname": "", "barpos": 1, "bartime": 1704211200000})"));
    EXPECT_EQ(svc->calls("callFormula", "passorder")[0].args["request_id"], "_guid");
    EXPECT_EQ(run("out = seen"),
              Value::parse(R"([["order", "600000.SH", 1000, 12.5, "my-1"], ["deal", 1000, 12.5],
        ["position", "600000.SH", 1000], ["account", 87500.0]])"));

    // selling more than is held is rejected: the order with its status, then an order error with
    // its request handed back
    run("done.clear(); seen.clear(); passorder(24, 1101, 'acct', '600000.SH', 5, -1, 5000, 'demo', 2, "
        "'my-2', C)");
    ASSERT_TRUE(eventually([&] { return has("done.is_set()"); }));
    EXPECT_EQ(run("out = seen"), Value::parse(R"([["order", "600000.SH", 5000, 12.5, "my-2"],
        ["error", "600000.SH", 5000, "position is not enough"]])"));
    Value cache =
        run(R"(out = [get_account_callback_cache(None, C), sorted(get_order_callback_cache(None, C).keys()),
                                list(get_ordererror_callback_cache(None, C).values())[0]["strMsg"]])");
    EXPECT_EQ(cache[0]["available"], 87500.0);
    EXPECT_EQ(cache[1], Value::parse(R"(["1", "2"])"));
    EXPECT_EQ(cache[2], "position is not enough");
    EXPECT_EQ(engine_docs("getcallbackcache")[0], Value::parse(R"({"type": "account"})"));
}

TEST_F(EngineCommands, ModelPriceOrdersFillAtTheModelPrice) {
    datacenter::sim::reset_account(*svc, 1000.0);
    run(R"(
import threading
from plexotools.functions import _passorder_impl
got = []; done = threading.Event()
def cb(kind, rec, err):
    got.append([kind, rec.get("price"), rec.get("strMsg")])
    if kind in ("accountcallback", "ordererrorcallback"): done.set()
register_external_resp_callback(0, cb)
_passorder_impl(23, 1101, "acct", "000001.SZ", 11, 9.5, 100, "s", 0, "", 0, 0, "passorder", "", "r")
)");
    ASSERT_TRUE(eventually([&] { return run("out = done.is_set()") == true; }));
    EXPECT_EQ(run("out = got[0]"), Value::parse(R"(["ordercallback", 9.5, null])"));
    run("done.clear(); got.clear(); _passorder_impl(23, 1101, 'acct', '000001.SZ', 11, 9.5, 1000, 's', 0, "
        "'', 0, 0, 'passorder', '', 'r')");
    ASSERT_TRUE(eventually([&] { return run("out = done.is_set()") == true; }));
    EXPECT_EQ(run("out = got"), Value::parse(R"([["ordercallback", 9.5, null],
        ["ordererrorcallback", null, "available cash is not enough"]])"));
}

// A receiver that raises never reaches the library, and the next push still arrives; the library
// is told the push was handled either way.
TEST_F(EngineCommands, ReceiverFailuresAreSwallowed) {
    run(R"(
calls = []
def cb(kind, rec, err):
    calls.append(kind)
    raise RuntimeError("hook failed")
register_external_resp_callback("r1", cb)
)");
    svc->push_external("r1", "ordercallback", Value::to_bson(Value{{"a", 1}}), "");
    svc->push_external("r1", "dealcallback", {0x05, 0x00, 0x00}, "");  // not a document
    svc->push_external("r1", "accountcallback", Value::to_bson(Value::object()), "");
    ASSERT_TRUE(eventually([&] { return run("out = len(calls)") == 2; }));
    EXPECT_EQ(run("out = calls"), Value::parse(R"(["ordercallback", "accountcallback"])"));
}

// The barrier a back-test takes before on_backtest_finished: a push still queued on the service's
// thread when it starts has reached its receiver when it returns; a receiver slower than the bound
// makes it give up.
TEST_F(EngineCommands, SyncPushesWaitsForEveryPushSentBeforeIt) {
    using namespace std::chrono_literals;
    run(R"(
import time
got = []
def cb(kind, rec, err):
    if rec.get("slow"): time.sleep(0.5)
    got.append(kind)
register_external_resp_callback("r3", cb)
)");
    auto client = zodata::get_client();
    svc->post([] { std::this_thread::sleep_for(200ms); });  // the push waits behind this
    svc->push_external("r3", "dealcallback", Value::to_bson(Value{{"a", 1}}), "");
    EXPECT_TRUE(client->sync_pushes(5s));
    EXPECT_EQ(run("out = got"), Value::parse(R"(["dealcallback"])"));

    svc->push_external("r3", "ordercallback", Value::to_bson(Value{{"slow", 1}}), "");
    EXPECT_FALSE(client->sync_pushes(50ms));
    EXPECT_TRUE(client->sync_pushes(5s));
    EXPECT_EQ(run("out = got"), Value::parse(R"(["dealcallback", "ordercallback"])"));
}

// Replacing a receiver drops the old one inside the client (under its own mutex, without the
// interpreter's lock): it is released later with the lock held, and pushes reach only the new one.
TEST_F(EngineCommands, ReplacedReceiverIsReleasedWithTheLock) {
    run(R"(
import weakref
class Receiver:
    def __init__(self, name): self.name = name; self.got = []
    def __call__(self, kind, rec, err): self.got.append(kind)
old, new = Receiver("old"), Receiver("new")
old_ref = weakref.ref(old)
register_external_resp_callback("r2", old)
register_external_resp_callback("r2", new)
del old
)");
    svc->push_external("r2", "ordercallback", Value::to_bson(Value{{"a", 1}}), "");
    ASSERT_TRUE(eventually([&] { return run("out = new.got") == Value::parse(R"(["ordercallback"])"); }));
    EXPECT_EQ(run("out = old_ref() is None"), true);
}

TEST_F(EngineCommands, FetchContextFindsTheNearestCallersContext) {
    Value out = run(R"(
def inner():
    return fetch_ContextInfo()
def middle(ContextInfo_b):
    return inner()
def outer(C):
    b = ContextInfo(); b.title = "inner"
    return middle(b)
a = ContextInfo(); a.title = "outer"
def top():
    return fetch_ContextInfo()
out = [outer(a).title, fetch_ContextInfo().title, top().title]
del a
out.append(fetch_ContextInfo() is None)
)");
    EXPECT_EQ(out, Value::parse(R"(["inner", "outer", "outer", true])"));
}

// The interpreter's lock is free while the client works, so another thread can run Python.
TEST_F(EngineCommands, TheLockIsReleasedDuringEngineCalls) {
    std::atomic<bool> free_during_call{false};
    svc->script_handler("callFormula", "setaccount", [&](datacenter::CallContext&, const Value&) {
        std::thread([&] {
            Gil gil;
            free_during_call = true;
        }).join();
        return Value::binary(Value::to_bson(Value::object()));
    });
    run(R"(set_account("acct", "r1"))");
    EXPECT_TRUE(free_during_call);
    EXPECT_EQ(engine_docs("setaccount")[0], Value::parse(R"({"accountid": "acct"})"));
}

TEST_F(EngineCommands, EngineCommandsCarryTheRequestId) {
    run(R"(
C = ContextInfo(); C.request_id = "rq"
C.set_auto_trade_callback(True)
C.set_account("a1")
set_auto_trade_callback(C, False)
)");
    auto calls = svc->calls("callFormula", "setautotradecallback");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["request_id"], "rq");
    EXPECT_EQ(calls[0].args["param"], Value::parse(R"({"enable": true})"));
    EXPECT_EQ(calls[1].args["param"], Value::parse(R"({"enable": false})"));
    EXPECT_EQ(svc->calls("callFormula", "setaccount")[0].args["request_id"], "rq");
}

}  // namespace
}  // namespace brovik::plexotools
