// The function library's market data from scripts against the simulated service: the shapes get_market_data
// gives by its arguments, ticks, dividend factors, trading dates, raw financial data and the context's reads.
#include "brovik/plexotools/test_support.hpp"

namespace brovik::plexotools {
namespace {

using testkit::keys_of;
using testkit::ScriptTest;
using testkit::two_codes;

// Each test loads the simulated service with bars or a scripted handler, runs a Python script
// against the library, and compares the JSON form of the script's `out` with a literal. The
// service must be loaded before the script runs, since the reads happen inside it. Where the
// request matters too, the calls recorded by `svc` are checked afterwards. Passing through JSON
// turns integer dictionary keys into text, and the scripts' `shape` helpers turn NaN into null so
// that it can be compared.
class MarketData : public ScriptTest {};

// The form depends on three things: one code or several, one field or several, and whether a time
// or a non-negative count is given. Each read below lands on a different branch. The `count=-2`
// read has to stay last in the script, because the checks on the request look at the latest market
// call.
TEST_F(MarketData, MarketDataShapes) {
    serve(two_codes());
    Value out = run(R"(
import math
def shape(v):
    t = type(v).__name__
    if t == "dict":
        return {k: shape(x) for k, x in v.items()}
    if t == "float" and math.isnan(v):
        return None
    if t == "DataFrame":
        return {"frame": [list(v.index), list(v.columns), [[None if isinstance(x, float) and math.isnan(x) else x for x in row] for row in v.values.tolist()]]}
    if t == "Series":
        return {"series": [list(v.index), list(v)]}
    return v
out = {
  "value": shape(get_market_data(["close"], ["600000.SH"], count=-1)),
  "value_none": shape(get_market_data(["close"], ["999999.SH"])),
  "series": shape(get_market_data(["close", "open"], ["600000.SH"])),
  "by_code": shape(get_market_data(["close", "open"], ["600000.SH", "000001.SZ", "999999.SH"])),
  "by_time": shape(get_market_data(["close", "volume"], "600000.SH", start_time="20240101")),
  "nested": shape(get_market_data(["close"], ["600000.SH", "000001.SZ"], start_time="20240101")),
  "last": shape(get_market_data(["close"], ["600000.SH"], end_time="20240102", count=-2)),
}
)");
    // With no times and a count of -1, the scalar is the first label's value: 10.75 of 20240102,
    // not the later 11.0 of 20240103.
    EXPECT_EQ(out["value"], 10.75);
    // A code with no entry at all gives the integer -1 instead of None or NaN.
    EXPECT_EQ(out["value_none"], -1);
    EXPECT_EQ(out["series"], Value::parse(R"({"series": [["close", "open"], [10.75, 10.5]]})"));
    // Every code asked for keeps its row, in the order asked. 000001.SZ is null although it has a
    // close of 9.5, because only the first label, 20240102, is read and it has no bar there.
    EXPECT_EQ(out["by_code"],
              Value::parse(R"({"frame": [["600000.SH", "000001.SZ", "999999.SH"], ["close", "open"],
                                              [[10.75, 10.5], [null, null], [null, null]]]})"));
    // A start time alone is enough to turn the answer into rows by time, and the code may be plain
    // text instead of a list.
    EXPECT_EQ(out["by_time"], Value::parse(R"({"frame": [["20240102", "20240103"], ["close", "volume"],
                                              [[10.75, 1200.0], [11.0, 1300.0]]]})"));
    // Several codes with a time stay nested dictionaries. The codes share one set of labels, so
    // 000001.SZ has a null cell on 20240102, where only the other code has a bar.
    EXPECT_EQ(out["nested"],
              Value::parse(R"({"600000.SH": {"20240102": {"close": 10.75}, "20240103": {"close": 11.0}},
                                              "000001.SZ": {"20240102": {"close": null}, "20240103": {"close": 9.5}}})"));
    // A count of -2 means the one bar at the end time. After the read the end is cleared and the
    // count becomes -1, so one field of one code is a scalar again instead of a one-row frame.
    EXPECT_EQ(out["last"], 10.75);
    // The service must see a count of 1 and the end as given; the rewriting for the answer's form
    // comes after the call and must not leak into the request.
    EXPECT_EQ(last_market_call()["count"], 1);
    EXPECT_EQ(last_market_call()["end"], "20240102");
}

// Windows without bars come back empty in the shape asked for; they never fail. The result of the
// service is then an empty block with a zero dimension.
TEST_F(MarketData, WindowsWithoutBarsGiveEmptyShapes) {
    serve(two_codes());
    Value out = run(R"(
import math
def shape(v):
    t = type(v).__name__
    if t == "DataFrame":
        return {"frame": [len(v.index), list(v.columns), [[None if isinstance(x, float) and math.isnan(x) else x for x in row] for row in v.values.tolist()]]}
    return v
out = {
  "last_before_first": shape(get_market_data(["close"], ["600000.SH"], end_time="20231231", count=-2)),
  "count_one": shape(get_market_data(["close"], ["600000.SH"], end_time="20231231", count=1)),
  "window": shape(get_market_data(["close", "open"], ["600000.SH"], start_time="20230101", end_time="20231231")),
  "codes_fields": shape(get_market_data(["close", "open"], ["999999.SH", "888888.SZ"])),
  "codes_window": shape(get_market_data(["close"], ["600000.SH", "000001.SZ"], start_time="20250101")),
  "tick": {k: len(v) for k, v in get_market_data(["lastPrice"], ["600000.SH"], period="tick", start_time="20250101").items()},
  "zodata": [len(zodata.get_market_data(["close"], ["600000.SH"], end_time="20231231")),
             type(zodata.get_market_data_ori(["close"], ["600000.SH"], end_time="20231231")).__name__],
}
)");
    // The one-bar form with nothing to read falls back to -1, while a count of 1 over the same
    // window keeps its frame, with columns and no rows.
    EXPECT_EQ(out["last_before_first"], -1);
    EXPECT_EQ(out["count_one"], Value::parse(R"({"frame": [0, ["close"], []]})"));
    EXPECT_EQ(out["window"], Value::parse(R"({"frame": [0, ["close", "open"], []]})"));
    // With no times the codes themselves are the rows, so two codes without bars still make two
    // rows of NaN. The helper here gives the index length, hence the 2.
    EXPECT_EQ(out["codes_fields"],
              Value::parse(R"({"frame": [2, ["close", "open"], [[null, null], [null, null]]]})"));
    // With a window, entries are made only as bars arrive, so no bars means an empty dictionary
    // without even the codes as keys.
    EXPECT_EQ(out["codes_window"], Value::object());
    EXPECT_EQ(out["zodata"][0], 1);
}

// Frames of numbers are built straight from a float block; they are the frames pandas makes of the
// same rows (float columns, text labels), and rows with other values still go through pandas' own
// inference.
TEST_F(MarketData, MarketDataFramesAreWhatPandasMakesOfTheRows) {
    serve(two_codes());
    Value out = run(R"(
import pandas
def form(v):
    same = v.equals(pandas.DataFrame(v.values.tolist(), index=list(v.index), columns=list(v.columns)))
    return [same, [str(d) for d in v.dtypes], str(v.index.dtype), str(v.columns.dtype), type(v.index).__name__]
out = {
  "by_time": form(get_market_data(["close", "volume"], "600000.SH", start_time="20240101")),
  "count": form(get_market_data(["close"], "600000.SH", count=1)),
  "by_code": form(get_market_data(["close", "open"], ["600000.SH", "999999.SH"])),
  "lacking": form(get_market_data(["close", "nosuch"], "600000.SH", start_time="20240101")),
}
)");
    // `equals` compares column types as well as values and takes NaN in the same place as equal,
    // so it catches a float block that differs from what pandas would infer.
    EXPECT_EQ(out["by_time"], Value::parse(R"([true, ["float64", "float64"], "object", "object", "Index"])"));
    EXPECT_EQ(out["count"], Value::parse(R"([true, ["float64"], "object", "object", "Index"])"));
    // The row for the code without bars is NaN in each column, which leaves both columns float64.
    EXPECT_EQ(out["by_code"], Value::parse(R"([true, ["float64", "float64"], "object", "object", "Index"])"));
    // A field the answer lacks is filled with None, not NaN, so its column is object while `close`
    // beside it stays float64.
    EXPECT_EQ(out["lacking"], Value::parse(R"([true, ["float64", "object"], "object", "object", "Index"])"));
}

// Asking for "quoter" sends an empty field list and wraps each whole record under its time label.
// The second code is there for the form: a single code with a start time would give a frame, and
// two keep the nested dictionaries the script indexes.
TEST_F(MarketData, TicksRawOrAsQuoterEntries) {
    // 1704159000500 is 2024-01-02 09:30:00.500 at UTC+8
    serve(Value::parse(R"({"bars": {"600000.SH": {"tick": [
        {"time": 1704159000000, "lastPrice": 10.5, "volume": 100},
        {"time": 1704159000500, "lastPrice": 10.6, "volume": 120}]}}})"));
    Value out = run(R"(
raw = get_market_data(["lastPrice"], ["600000.SH"], period="tick", start_time="20240101")
q = get_market_data(["quoter"], ["600000.SH", "000001.SZ"], period="tick", start_time="20240101")
out = {"raw_type": type(raw["600000.SH"]).__name__, "raw_prices": raw["600000.SH"]["lastPrice"].tolist(),
       "labels": list(q["600000.SH"].keys()),
       "entry": q["600000.SH"]["2024-01-02 09:30:00.500000"]}
)");
    EXPECT_EQ(out["raw_type"], "ndarray");
    EXPECT_EQ(out["raw_prices"], Value::parse("[10.5, 10.6]"));
    // The fraction appears only when it is not zero: 1704159000500 leaves 500 ms over the whole
    // second, written as .500000. Without it both ticks would share one label and the later would
    // replace the earlier.
    EXPECT_EQ(out["labels"], Value::parse(R"(["2024-01-02 09:30:00", "2024-01-02 09:30:00.500000"])"));
    EXPECT_EQ(out["entry"]["quoter"]["lastPrice"], 10.6);
    // `stime` stops at the second, so it cannot tell these two ticks apart; the label can.
    EXPECT_EQ(out["entry"]["quoter"]["stime"], "20240102093000");
    EXPECT_EQ(keys_of(out["entry"]), (std::vector<std::string>{"quoter"}));
}

TEST_F(MarketData, MarketDataExRowsAreNamedStime) {
    serve(two_codes());
    Value out = run(R"(
frames = get_market_data_ex(["close"], ["600000.SH", "000001.SZ"], "1d", subscribe=True)
out = [[code, f.index.name, f["close"].tolist()] for code, f in frames.items()]
)");
    // Each code has a frame of its own length here. 000001.SZ has just its one bar, with no null
    // row for the day it lacks, unlike the shared labels of `get_market_data`.
    EXPECT_EQ(out, Value::parse(R"([["600000.SH", "stime", [10.75, 11.0]], ["000001.SZ", "stime", [9.5]]])"));
}

TEST_F(MarketData, DividFactorsOverTheWholeRangeOrOneDate) {
    serve(Value::parse(R"({"divid_factors": {"600000.SH": [
        {"time": 1704124800000, "interest": 0.5, "stockBonus": 0.1, "stockGift": 0.0, "allotNum": 0.0,
         "allotPrice": 0.0, "gugai": 0, "dr": 1.02}]}})"));
    Value out = run(R"(out = [get_divid_factors("600000.SH"), get_divid_factors("600000.SH", "20240102")])");
    // The record's time becomes the key and its other values follow in the record's order. The
    // first member is dropped by position, not by name, so the time has to come first.
    EXPECT_EQ(out[0], Value::parse(R"({"1704124800000": [0.5, 0.1, 0.0, 0.0, 0.0, 0, 1.02]})"));
    EXPECT_EQ(out[1], out[0]);
    auto calls = svc->calls("RPCClient", "get_divid_factors");
    ASSERT_EQ(calls.size(), 2u);
    // Without a date the widest range is sent; a single date is sent as both start and end.
    EXPECT_EQ(calls[0].args["start"], "19700101");
    EXPECT_EQ(calls[0].args["end"], "20380119");
    EXPECT_EQ(calls[1].args["start"], "20240102");
    EXPECT_EQ(calls[1].args["end"], "20240102");
}

TEST_F(MarketData, TradingDatesByMarketCountAndPeriod) {
    // The handler answers for SH alone and ignores the dates and count, so a wrong market shows up
    // as an empty list and any shortening is the library's own.
    svc->script_handler(
        "RPCClient", "get_trading_dates_by_market", [](datacenter::CallContext&, const Value& args) {
            if (args.value("market", "") != "SH") return Value::array();
            return Value::parse("[1704124800000, 1704211200000, 1704297600000, 1704384000000]");
        });
    // A positive count keeps the latest dates: 3 of 4 starts at index 1, and 10 of 4 starts at 0.
    // Only -1 means all of them; 0 and other negatives give an empty list, as does a period other
    // than "1d".
    struct Case {
        std::string call;
        Value expected;
    } cases[] = {
        {R"(get_trading_dates("600000.SH", "", "", -1))",
         Value::parse("[1704124800000, 1704211200000, 1704297600000, 1704384000000]")},
        {R"(get_trading_dates("600000.SH", "", "", 3))",
         Value::parse("[1704211200000, 1704297600000, 1704384000000]")},
        {R"(get_trading_dates("600000.SH", "", "", 10))",
         Value::parse("[1704124800000, 1704211200000, 1704297600000, 1704384000000]")},
        {R"(get_trading_dates("600000.SH", "", "", 0))", Value::array()},
        {R"(get_trading_dates("600000.SH", "", "", -5))", Value::array()},
        {R"(get_trading_dates("SH", "20240101", "20240110", 2))",
         Value::parse("[1704297600000, 1704384000000]")},
        {R"(get_trading_dates("600000.SH", "", "", -1, "1m"))", Value::array()},
        {R"(ContextInfo().get_trading_dates("600000.SH", "", "", 1))", Value::parse("[1704384000000]")},
    };
    for (const auto& c : cases) EXPECT_EQ(run("out = " + c.call), c.expected) << c.call;
    for (const auto& call : svc->calls("RPCClient", "get_trading_dates_by_market"))
        EXPECT_EQ(call.args["market"], "SH");  // never "600000"
}

// The field list goes to the client as asked; each row's time is read from the column the report
// type names (announce time or report period).
TEST_F(MarketData, RawFinancialDataByFieldAndTime) {
    // The same rows come back whatever is asked, so the date limits seen below are applied by the
    // library. Two rows share both times and differ in revenue, and one has no announce time.
    svc->script_handler("RPCClient", "get_financial_data", [](datacenter::CallContext&, const Value&) {
        return Value::parse(R"({"600000.SH": {"ASHAREINCOME": [
            {"m_anntime": 1672502400000, "m_timetag": 1664553600000, "revenue": 10.0},
            {"m_anntime": 1680278400000, "m_timetag": 1672416000000, "revenue": 11.0},
            {"m_anntime": 1680278400000, "m_timetag": 1672416000000, "revenue": 12.0},
            {"m_anntime": null, "m_timetag": 1680192000000, "revenue": 99.0}]}})");
    });
    Value out = run(R"(out = [
        get_raw_financial_data(["ASHAREINCOME.revenue", "BALANCE.cash"], ["600000.SH"], "20230201"),
        get_raw_financial_data(["ASHAREINCOME.revenue"], "600000.SH", "", "20230101", "report_time")])");
    // The first row was announced on 20230101, before the start, and the last has a null time, so
    // both drop out. The two rows of 20230401 share a key and the later 12.0 replaces 11.0.
    // BALANCE.cash has no rows and gets no key.
    EXPECT_EQ(out[0], Value::parse(R"({"600000.SH": {"ASHAREINCOME.revenue": {"1680278400000": 12.0}}})"));
    // By report period the days are 20221001, 20221231 twice, and 20230331. The end of 20230101
    // cuts the last, so 99.0 is left out for its date here, not for a missing time.
    EXPECT_EQ(
        out[1],
        Value::parse(
            R"({"600000.SH": {"ASHAREINCOME.revenue": {"1664553600000": 10.0, "1672416000000": 12.0}}})"));
    auto calls = svc->calls("RPCClient", "get_financial_data");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["tables"], Value::parse(R"(["ASHAREINCOME.revenue", "BALANCE.cash"])"));
    EXPECT_EQ(calls[0].args["report_type"], "announce_time");
    EXPECT_EQ(calls[0].args["start"], "20230201");
    EXPECT_EQ(calls[1].args["tables"], Value::parse(R"(["ASHAREINCOME.revenue"])"));
    EXPECT_EQ(calls[1].args["report_type"], "report_time");
}

// The context's get_market_data_ex subscribes each code once (subscribe defaults to true), and
// is_suspended_stock without bars reads the instrument's status.
TEST_F(MarketData, ContextSubscribesOnceAndReadsInstrumentStatus) {
    Value fixture = two_codes();
    fixture["instruments"] = Value::parse(R"({"600000.SH": {"InstrumentID": "600000", "InstrumentStatus": 0},
                                               "000001.SZ": {"InstrumentID": "000001", "InstrumentStatus": 1}})");
    serve(fixture);
    // Subscriptions are counted as a difference, so any made before the script do not matter.
    const std::size_t before = svc->calls("RPCClient", "subscribe_quote").size();
    Value out = run(R"(
C = ContextInfo()
C.stock_code = "600000.SH"; C.period = "1d"; C.dividend_type = "none"
a = C.get_market_data_ex(["close"], ["600000.SH", "000001.SZ"])
b = C.get_market_data_ex(["close"], ["600000.SH"])
out = {"close": a["600000.SH"]["close"].tolist(), "again": b["600000.SH"]["close"].tolist(),
       "suspended": [C.is_suspended_stock("600000.SH"), C.is_suspended_stock("000001.SZ")]}
)");
    EXPECT_EQ(out["close"], Value::parse("[10.75, 11.0]"));
    EXPECT_EQ(out["again"], Value::parse("[10.75, 11.0]"));
    // The first read adds one subscription for each of its two codes; the second asks for a code
    // already subscribed and adds none.
    EXPECT_EQ(svc->calls("RPCClient", "subscribe_quote").size(), before + 2);
    EXPECT_EQ(out["suspended"], Value::parse("[false, true]"));
}

}  // namespace
}  // namespace brovik::plexotools
