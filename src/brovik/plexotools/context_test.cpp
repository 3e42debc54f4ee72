// ContextInfo: fields, aliases, hooks, bar operations, paint, data methods and option pricing,
// run as scripts against the simulated service.
#include <cmath>

#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"

namespace brovik::plexotools {
namespace {

using testkit::keys_of;
using testkit::ScriptTest;

// A script leaves its answer in `out`, which run returns as a Value to compare here.
class Context : public ScriptTest {};

// The "fields" entry is collected before anything is assigned, so it holds the starting values.
// Writes to start, end and capital must then be readable as start_time, end_time and asset, while
// an unknown name such as my_value is simply kept.
TEST_F(Context, FieldsStartWithTheirValuesAndAliasesShareThem) {
    Value out = run(R"(
C = ContextInfo()
names = ["request_id", "quote_mode", "trade_mode", "title", "user_script", "stock_code", "stockcode", "market",
         "period", "start_time", "end_time", "dividend_type", "start_time_num", "end_time_num", "timelist", "barpos",
         "lastrunbarpos", "result", "push_result", "asset", "margin_ratio", "slippage_type", "slippage",
         "max_vol_rate", "comsisson_type", "open_tax", "close_tax", "min_commission", "open_commission",
         "close_commission", "close_today_commission", "benchmark", "do_back_test", "subscribe_once",
         "refresh_rate", "fund_name", "link_fund_name", "data_info_level", "time_tick_size"]
out = {"fields": {n: getattr(C, n) for n in names}, "types": [type(C.asset).__name__, type(C.slippage_type).__name__]}
C.start = "20230101"; C.end = "20231231"; C.capital = 5.0
C.my_value = 7
out["aliases"] = [C.start_time, C.end_time, C.asset, C.start, C.my_value]
out["class"] = type(C).__name__
out["hooks"] = [C.init(), C.handlebar(), C.after_init(), C.stop(), C.on_backtest_finished(),
                C.order_callback(None), C.orderError_callback(None, "x")]
)");
    EXPECT_EQ(out["fields"],
              Value::parse(R"({"request_id": "", "quote_mode": "", "trade_mode": "", "title": "",
        "user_script": "", "stock_code": "", "stockcode": "", "market": "", "period": "", "start_time": "",
        "end_time": "", "dividend_type": "", "start_time_num": null, "end_time_num": null, "timelist": [],
        "barpos": -1, "lastrunbarpos": -1, "result": {}, "push_result": {}, "asset": 1000000.0,
        "margin_ratio": 0.05, "slippage_type": 2, "slippage": 0.0, "max_vol_rate": 0.0, "comsisson_type": 0,
        "open_tax": 0.0, "close_tax": 0.0, "min_commission": 0.0, "open_commission": 0.0, "close_commission": 0.0,
        "close_today_commission": 0.0, "benchmark": "000300.SH", "do_back_test": null, "subscribe_once": false,
        "refresh_rate": null, "fund_name": null, "link_fund_name": null, "data_info_level": null,
        "time_tick_size": null})"));
    // Type names are checked apart from the values, since comparing numbers alone might not tell
    // 1000000.0 from 1000000.
    EXPECT_EQ(out["types"], Value::parse(R"(["float", "int"])"));
    EXPECT_EQ(out["aliases"], Value::parse(R"(["20230101", "20231231", 5.0, "20230101", 7])"));
    EXPECT_EQ(out["class"], "ContextInfo");
    // Hooks the script does not define can still be called and return None, the two order
    // callbacks with their arguments included.
    EXPECT_EQ(out["hooks"], Value::parse("[null, null, null, null, null, null, null]"));
}

// The bound method is stored on the instance, where Python finds it before the class's default.
// barpos is set after the binding, so the 3 shows that the hook sees the live context and not a
// copy.
TEST_F(Context, ScriptHooksBoundToTheInstanceReplaceTheDefaults) {
    Value out = run(R"(
import types
seen = []
def handlebar(ContextInfo):
    seen.append(ContextInfo.barpos)
C = ContextInfo()
C.handlebar = types.MethodType(handlebar, C)
C.barpos = 3
C.handlebar()
out = seen
)");
    EXPECT_EQ(out, Value::parse("[3]"));
}

// With no argument the time tag is that of barpos, which starts at -1. Three bars accept the
// Python indexes -3 to 2, so 3, -4 and "x" give None. At barpos -1 an empty list counts as being
// on the last bar, but a list of three does not. A bar is new at position 0 after -1, and not when
// position 2 runs again after 2.
TEST_F(Context, BarOperations) {
    Value out = run(R"(
C = ContextInfo()
r = {"empty": [C.get_bar_timetag(), C.is_last_bar(), C.is_new_bar()]}
C.timelist = [100, 200, 300]
r["before"] = [C.get_bar_timetag(), C.is_last_bar(), C.get_bar_timetag(-1), C.get_bar_timetag(-3), C.get_bar_timetag(3),
               C.get_bar_timetag(-4), C.get_bar_timetag("x")]
C.barpos = 0; C.lastrunbarpos = -1
r["first"] = [C.get_bar_timetag(), C.is_last_bar(), C.is_new_bar()]
C.barpos = 2; C.lastrunbarpos = 2
r["rerun"] = [C.get_bar_timetag(), C.is_last_bar(), C.is_new_bar()]
out = r
)");
    EXPECT_EQ(out["empty"], Value::parse("[null, true, false]"));
    EXPECT_EQ(out["before"], Value::parse("[300, false, 300, 100, null, null, null]"));
    EXPECT_EQ(out["first"], Value::parse("[100, false, true]"));
    EXPECT_EQ(out["rerun"], Value::parse("[300, true, false]"));
}

// Two stores are written: result keeps everything, push_result only what was painted since it was
// last replaced. The script takes the old dictionary and puts an empty one in its place, so the
// later 4.5 must reach result and the new push_result while the taken copy keeps 3.5 for bar 2000.
// That fails if paint holds on to the old dictionary or the two stores share their inner ones.
TEST_F(Context, PaintKeepsTheLastWriteOfABar) {
    Value out = run(R"(
C = ContextInfo()
C.paint("ma", 1.0)  # no bar yet: nothing to paint on
C.timelist = [1000, 2000]
C.barpos = 0
C.paint("ma", 1.5, -1, 0, "red", "")
C.paint("ma", 2.5)
C.barpos = 1
C.paint("ma", 3.5)
C.paint("vol", 10)
taken = C.push_result; C.push_result = {}
C.paint("ma", 4.5)  # the bar re-run in a later pass
out = {"result": C.result, "taken": taken, "push": C.push_result}
)");
    EXPECT_EQ(out["result"], Value::parse(R"({"ma": {"1000": 2.5, "2000": 4.5}, "vol": {"2000": 10}})"));
    EXPECT_EQ(out["taken"], Value::parse(R"({"ma": {"1000": 2.5, "2000": 3.5}, "vol": {"2000": 10}})"));
    EXPECT_EQ(out["push"], Value::parse(R"({"ma": {"2000": 4.5}})"));
}

// The arguments look like an ordinary request, which shows that the refusal does not depend on bad
// input.
TEST_F(Context, FinancialDataAlwaysFailsWithItsText) {
    EXPECT_EQ(failure("ContextInfo().get_financial_data(['ASHAREINCOME.revenue'], ['600000.SH'], '', '')"),
              "Exception: not implemented, use get_raw_financial_data instead");
}

// bsm_price sends the target price where the strike goes and the other way round: the context's
// arguments are (type, target, strike), the engine's (type, strike, target).
TEST_F(Context, OptionPricingDocumentsAndRounding) {
    Value out = run(R"(
C = ContextInfo()
C.request_id = "req_1"
out = {"list": C.bsm_price("C", [10.0, 11, 12.5], 11.0, 0.03, 0.25, 30, 0.01),
       "one": C.bsm_price("p", 10.0, 11.0, 0.03, 0.25, 30),
       "bad": C.bsm_price("x", 10.0, 11.0, 0.03, 0.25, 30),
       "iv": C.bsm_iv("c", 10.0, 11.0, 0.1, 0.03, 30),
       "iv_bad": C.bsm_iv("x", 10.0, 11.0, 0.1, 0.03, 30)}
)");
    auto docs = engine_docs("calcbsmprice");
    // A list of targets sends one document per price: entries 0 to 2 are the list, 3 is the "p"
    // call and 4 the "x" call. The bsm_iv calls go to another engine function and are counted
    // further down.
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_EQ(keys_of(docs[0]), (std::vector<std::string>{"optiontype", "strikeprice", "targetprice",
                                                          "riskfree", "sigma", "days", "dividend"}));
    // The type letter is taken in either case, "C" and "c" as CALL, "p" and "P" as PUT. Any other
    // letter used here is sent as an empty type.
    EXPECT_EQ(docs[0]["optiontype"], "CALL");
    EXPECT_EQ(docs[0]["strikeprice"], 11.0);
    EXPECT_EQ(docs[1]["targetprice"], 11.0);  // an integer in the list goes as a float
    EXPECT_TRUE(docs[1]["targetprice"].is_number_float());
    EXPECT_EQ(docs[3]["optiontype"], "PUT");
    // The call left the dividend out, yet the document still carries it, as 0.
    EXPECT_EQ(docs[3]["dividend"], 0);
    EXPECT_EQ(docs[4]["optiontype"], "");
    for (const auto& c : svc->calls("callFormula", "calcbsmprice")) EXPECT_EQ(c.args["request_id"], "req_1");

    ASSERT_EQ(out["list"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        double target = out.is_null() ? 0 : std::vector<double>{10.0, 11.0, 12.5}[i];
        double exact = datacenter::sim::bsm_price("CALL", 11.0, target, 0.03, 0.25, 30, 0.01);
        // Rounding to four decimals moves a price by at most half a unit of the last place,
        // 0.00005. The next check is exact: rounding the value again must not change it.
        EXPECT_NEAR(out["list"][i].get<double>(), exact, 0.00005);
        EXPECT_EQ(out["list"][i].get<double>(), std::round(out["list"][i].get<double>() * 10000) / 10000);
    }
    EXPECT_EQ(out["bad"], 0);  // the engine prices no type: no result, 0
    auto iv_docs = engine_docs("calcbsmiv");
    ASSERT_EQ(iv_docs.size(), 2u);
    EXPECT_EQ(keys_of(iv_docs[0]), (std::vector<std::string>{"optiontype", "strikeprice", "targetprice",
                                                             "optionprice", "riskfree", "days", "dividend"}));
    EXPECT_EQ(iv_docs[0]["strikeprice"], 11.0);
    EXPECT_EQ(iv_docs[0]["targetprice"], 10.0);
    EXPECT_EQ(iv_docs[1]["optiontype"], "");
    double price = datacenter::sim::bsm_price("CALL", 11.0, 10.0, 0.03, 0.3, 30, 0);
    EXPECT_GT(price, 0.0);
    EXPECT_EQ(out["iv_bad"], 0);
}

// The price is made from a volatility of 0.3125 and must lead back to it. std::to_string keeps six
// decimals, so the search works on a slightly shifted price; the exact match relies on a rounded
// answer, and 0.3125 is 5/16, which a double holds exactly.
TEST_F(Context, ImpliedVolatilityFindsTheVolatilityOfAModelPrice) {
    double price = datacenter::sim::bsm_price("PUT", 11.0, 10.0, 0.03, 0.3125, 45, 0.02);
    Value out =
        run("out = ContextInfo().bsm_iv('P', 10.0, 11.0, " + std::to_string(price) + ", 0.03, 45, 0.02)");
    EXPECT_EQ(out, 0.3125);
}

// Python's round keeps the nearest double of the decimal text, not the half-up rounding of printf.
TEST_F(Context, PricesRoundAsTheScriptLanguageRounds) {
    // The canned reply fixes the engine's raw result, so only the rounding is tested. The expected
    // value comes from round in the same script, so no rounded number has to be written here.
    svc->script_reply("callFormula", "calcbsmprice",
                      Value::binary(Value::to_bson(Value{{"result", 2.67345}})));
    Value out = run("out = [ContextInfo().bsm_price('C', 10.0, 11.0, 0.03, 0.25, 30), round(2.67345, 4)]");
    EXPECT_EQ(out[0], out[1]);
}

// A code without a stored volatility gives 0, not None or an exception. The request id travels
// beside the document, which holds only the code.
TEST_F(Context, OptionIvAskedUnderTheRequestId) {
    datacenter::sim::set_option_iv(*svc, "10004000.SHO", 0.2345);
    Value out = run(R"(
C = ContextInfo(); C.request_id = "r9"
out = [C.get_option_iv("10004000.SHO"), C.get_option_iv("nothing.SHO")]
)");
    EXPECT_EQ(out, Value::parse("[0.2345, 0]"));
    EXPECT_EQ(svc->calls("callFormula", "getoptiv").front().args["request_id"], "r9");
    EXPECT_EQ(engine_docs("getoptiv").front(), Value::parse(R"({"code": "10004000.SHO"})"));
}

// Inside handlebar one field of the main stock without times is that field at the current bar.
TEST_F(Context, MarketDataAtTheCurrentBar) {
    // The three closes differ, so the answer tells which bar was read: 11.0 belongs to position 1,
    // and the newest bar would give 11.5.
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [
        {"time": 1704124800000, "close": 10.5, "open": 10.0},
        {"time": 1704211200000, "close": 11.0, "open": 10.5},
        {"time": 1704297600000, "close": 11.5, "open": 11.0}]}}})"));
    Value out = run(R"(
C = ContextInfo()
C.stock_code = "600000.SH"; C.period = "1d"; C.dividend_type = "none"
C.timelist = [1704124800000, 1704211200000, 1704297600000]
C.barpos = 1
out = [C.get_market_data(["close"]), C.get_market_data(["close"], end_time="follow")]
)");
    EXPECT_EQ(out, Value::parse("[11.0, 11.0]"));
    // This is the second call, the one with "follow". Its end date comes from the bar's time:
    // timelist[1] is 1704211200000, midnight of 2024-01-03 at UTC+8, hence "20240103".
    Value call = last_market_call();
    EXPECT_EQ(call["codes"], Value::parse(R"(["600000.SH"])"));
    EXPECT_EQ(call["count"], 1);  // -2 asks for one value at the end time
    EXPECT_EQ(call["end"], "20240103");
}

// The subscribe functions are replaced on their module by recorders, which works only while the
// context looks them up there at call time. The recorders keep positional arguments and drop
// keyword ones. `after_first` is a copy because `subs` goes on growing.
TEST_F(Context, MarketDataExSubscribesOnceForTheFirstCallThatAsks) {
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 10.5}]}}})"));
    Value out = run(R"(
import plexotools.functions as f
subs = []
f.subscribe_quote = lambda *a, **k: subs.append(("quote",) + a)
f.subscribe_whole_quote = lambda *a, **k: subs.append(("whole",) + a)
C = ContextInfo()
C.stock_code = "600000.SH"; C.period = "1d"; C.dividend_type = "none"
C.get_market_data_ex(["close"], subscribe=False)
after_first = list(subs)
frames = C.get_market_data_ex(["close"], ["600000.SH", "000001.SZ"])
C.get_market_data_ex(["close"], ["000002.SZ"])
out = {"first": after_first, "subs": subs, "index": frames["600000.SH"].index.name, "once": C.subscribe_once}
import importlib
)");
    // A call with subscribe=False subscribes to nothing and does not use up the single chance: the
    // next call still subscribes.
    EXPECT_EQ(out["first"], Value::array());
    // The second call subscribes to both of its stocks, though only one has bars. The third asks
    // for 000002.SZ and adds nothing, since subscribe_once is already set.
    EXPECT_EQ(out["subs"],
              Value::parse(
                  R"([["quote", "600000.SH", "1d", "none", -1], ["quote", "000001.SZ", "1d", "none", -1]])"));
    EXPECT_EQ(out["index"], "stime");
    EXPECT_EQ(out["once"], true);
}

}  // namespace
}  // namespace brovik::plexotools
