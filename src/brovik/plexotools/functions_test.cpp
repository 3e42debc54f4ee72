// The function library and the zodata module, through scripts against the simulated service:
// market-data shapes, engine commands and their documents, trade pushes from the service's thread
// into the context's hooks, time conversions, trading dates, and the names scripts see.
#include <atomic>

#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter/sim_strategy.hpp"
#include "platform/datacenter/sim_subscribe.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testing::eventually;

using testing::keys_of;
using testing::ScriptTest;

// 1704124800000 is 2024-01-02 00:00 at UTC+8.
Value two_codes() {
    // The second code lacks the first day on purpose: its one bar is at 1704211200000, 86,400,000
    // ms and so one day after 600000.SH's first. That hole shows whether a result pads a missing
    // cell with null or leaves the row out.
    return Value::parse(R"({"bars": {
        "600000.SH": {"1d": [
            {"time": 1704124800000, "open": 10.5, "close": 10.75, "volume": 1200},
            {"time": 1704211200000, "open": 10.75, "close": 11.0, "volume": 1300}]},
        "000001.SZ": {"1d": [
            {"time": 1704211200000, "open": 9.25, "close": 9.5, "volume": 700}]}}})");
}

// It adds nothing to the base fixture and serves to group the tests under their own suite name.
// GoogleTest builds a new fixture object for each TEST_F, so members such as svc are not carried
// from one test object to the next.
class Library : public ScriptTest {};

// get_market_data picks its result type from the number of codes, the number of fields and whether
// a time window was given: a bare number, a Series, a DataFrame by code or by date, or nested
// dicts. Each entry of out stands for one such combination, so a change in the choice shows up
// under its own key.
TEST_F(Library, MarketDataShapes) {
    serve(two_codes());
    // shape turns pandas objects into plain lists and dicts that can cross into a Value. NaN
    // becomes None on the way because NaN never equals itself, and an expected null could not be
    // matched otherwise.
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
    // One code, one field and no window give a bare number. It is the close of 2 January, 10.75,
    // and not the 11.0 of the day after.
    EXPECT_EQ(out["value"], 10.75);
    // A code without data gives -1 in the bare-number shape, where the frames below use null. A
    // script can therefore not tell this -1 from a stored value of -1.
    EXPECT_EQ(out["value_none"], -1);
    // The labels follow the order of the requested fields, close before open, although the fixture
    // stores open first. Both numbers come from the same 2 January bar.
    EXPECT_EQ(out["series"], Value::parse(R"({"series": [["close", "open"], [10.75, 10.5]]})"));
    // The rows are the codes in the order asked. 000001.SZ is null here although it has a bar on 3
    // January: the row is read at 2 January, like the values above, and it has none there. The
    // unknown code keeps its row as well.
    EXPECT_EQ(out["by_code"],
              Value::parse(R"({"frame": [["600000.SH", "000001.SZ", "999999.SH"], ["close", "open"],
                                              [[10.75, 10.5], [null, null], [null, null]]]})"));
    // With a start time and one code the rows become dates, written as eight digits at UTC+8. The
    // code is passed as a plain string here, which must work like a list of one, and the
    // whole-number volumes come back as floats.
    EXPECT_EQ(out["by_time"], Value::parse(R"({"frame": [["20240102", "20240103"], ["close", "volume"],
                                              [[10.75, 1200.0], [11.0, 1300.0]]]})"));
    // Several codes with a window nest as code, date, field. The dates are the union over the
    // codes, so 000001.SZ gets an entry for 20240102 with a null close and not one date fewer.
    EXPECT_EQ(out["nested"],
              Value::parse(R"({"600000.SH": {"20240102": {"close": 10.75}, "20240103": {"close": 11.0}},
                                              "000001.SZ": {"20240102": {"close": null}, "20240103": {"close": 9.5}}})"));
    // An end time with a count of -2 gives a bare number again, taken from the last bar up to that
    // day: 10.75 for 2 January.
    EXPECT_EQ(out["last"], 10.75);
    // The request for that case carries a count of 1, so the -2 is translated before it is sent.
    // last_market_call looks at the most recent request, which means the "last" entry has to stay
    // the final call in the script; an entry added after it would be checked in its place.
    EXPECT_EQ(last_market_call()["count"], 1);
    EXPECT_EQ(last_market_call()["end"], "20240102");
}

// Windows without bars come back empty in the shape asked for; they never fail. The result of the
// service is then an empty block with a zero dimension.
TEST_F(Library, WindowsWithoutBarsGiveEmptyShapes) {
    // The fixture's bars lie on 2 and 3 January 2024. Windows that end on 20231231 or start on
    // 20250101 therefore miss them all, while the codes themselves are known to the service.
    serve(two_codes());
    // This shape reports the number of rows in place of their labels, as a frame without rows has
    // no labels to compare. The column list is kept, because an empty frame must still carry the
    // fields that were asked for.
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
    // The bare-number shape has no empty form, so a window before the first bar gives the same -1
    // as an unknown code.
    EXPECT_EQ(out["last_before_first"], -1);
    // A positive count asks for a frame even when it is 1, unlike the -2 above. Without bars the
    // frame has zero rows and still its close column.
    EXPECT_EQ(out["count_one"], Value::parse(R"({"frame": [0, ["close"], []]})"));
    EXPECT_EQ(out["window"], Value::parse(R"({"frame": [0, ["close", "open"], []]})"));
    // Here the rows are codes and not times, so having no data does not shrink the frame: both
    // unknown codes keep a row, filled with nulls.
    EXPECT_EQ(out["codes_fields"],
              Value::parse(R"({"frame": [2, ["close", "open"], [[null, null], [null, null]]]})"));
    // In the nested shape the codes themselves are left out when the window is empty. A script
    // that indexes the result by code has to check for the key first.
    EXPECT_EQ(out["codes_window"], Value::object());
    // zodata.get_market_data keeps its one top-level entry for an empty window, in contrast to the
    // nested result above, which loses its keys.
    EXPECT_EQ(out["zodata"][0], 1);
}

// Frames of numbers are built straight from a float block; they are the frames pandas makes of the
// same rows (float columns, text labels), and rows with other values still go through pandas' own
// inference.
TEST_F(Library, MarketDataFramesAreWhatPandasMakesOfTheRows) {
    serve(two_codes());
    // form rebuilds each frame from its own cells through the ordinary pandas constructor and
    // compares the two. DataFrame.equals counts NaN in the same place as equal and wants the same
    // column dtypes, but it is lenient about the type of the index, so the index dtype and class
    // are listed separately.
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
    // Volume is a whole number in the fixture and still a float64 column, because the cells come
    // out of one float block. The dates stay text in a plain Index; they are not turned into a
    // DatetimeIndex.
    EXPECT_EQ(out["by_time"], Value::parse(R"([true, ["float64", "float64"], "object", "object", "Index"])"));
    EXPECT_EQ(out["count"], Value::parse(R"([true, ["float64"], "object", "object", "Index"])"));
    // The row of the unknown code holds NaN, which a float64 column can store, so a missing code
    // does not change the dtypes.
    EXPECT_EQ(out["by_code"], Value::parse(R"([true, ["float64", "float64"], "object", "object", "Index"])"));
    // The unknown field makes an object column. That means its cells are None and not NaN: NaN
    // cells would be rebuilt as float64, and equals would then give false. Filling such a column
    // with NaN for speed would break this case.
    EXPECT_EQ(out["lacking"], Value::parse(R"([true, ["float64", "object"], "object", "object", "Index"])"));
}

TEST_F(Library, TicksRawOrAsQuoterEntries) {
    // 1704159000500 is 2024-01-02 09:30:00.500 at UTC+8
    serve(Value::parse(R"({"bars": {"600000.SH": {"tick": [
        {"time": 1704159000000, "lastPrice": 10.5, "volume": 100},
        {"time": 1704159000500, "lastPrice": 10.6, "volume": 120}]}}})"));
    // The same ticks are asked for twice. An ordinary field list gives the raw array per code,
    // while the field name "quoter" gives a dict from time text to the whole tick.
    Value out = run(R"(
raw = get_market_data(["lastPrice"], ["600000.SH"], period="tick", start_time="20240101")
q = get_market_data(["quoter"], ["600000.SH", "000001.SZ"], period="tick", start_time="20240101")
out = {"raw_type": type(raw["600000.SH"]).__name__, "raw_prices": raw["600000.SH"]["lastPrice"].tolist(),
       "labels": list(q["600000.SH"].keys()),
       "entry": q["600000.SH"]["2024-01-02 09:30:00.500000"]}
)");
    // Raw ticks stay a numpy array whose columns are read by field name; they are not wrapped in a
    // DataFrame as bars are.
    EXPECT_EQ(out["raw_type"], "ndarray");
    EXPECT_EQ(out["raw_prices"], Value::parse("[10.5, 10.6]"));
    // The two labels differ in length. A tick on a full second has no fraction, and the other has
    // six digits, which is how Python writes a datetime as text. Scripts that look up or sort
    // labels have to allow for both forms.
    EXPECT_EQ(out["labels"], Value::parse(R"(["2024-01-02 09:30:00", "2024-01-02 09:30:00.500000"])"));
    EXPECT_EQ(out["entry"]["quoter"]["lastPrice"], 10.6);
    // stime stops at the second, so both ticks of this fixture fall on 20240102093000. It cannot
    // serve as a unique key; the label can.
    EXPECT_EQ(out["entry"]["quoter"]["stime"], "20240102093000");
    // The entry holds the requested field name and nothing else: the tick's own fields sit one
    // level down, under "quoter".
    EXPECT_EQ(keys_of(out["entry"]), (std::vector<std::string>{"quoter"}));
}

TEST_F(Library, MarketDataExRowsAreNamedStime) {
    serve(two_codes());
    // The period is passed by position as the third argument, and subscribe=True has to leave the
    // returned rows as they are.
    Value out = run(R"(
frames = get_market_data_ex(["close"], ["600000.SH", "000001.SZ"], "1d", subscribe=True)
out = [[code, f.index.name, f["close"].tolist()] for code, f in frames.items()]
)");
    // Each code has a frame of its own rows: 000001.SZ has one row and is not padded for 2
    // January, unlike the nested result of get_market_data. The codes come back in the order
    // asked, as the list comparison depends on it.
    EXPECT_EQ(out, Value::parse(R"([["600000.SH", "stime", [10.75, 11.0]], ["000001.SZ", "stime", [9.5]]])"));
}

TEST_F(Library, DividFactorsOverTheWholeRangeOrOneDate) {
    // There is one record, on 2 January 2024. Its seven factor values differ enough in the nonzero
    // places, 0.5, 0.1 and 1.02, to show whether they come back in the right positions.
    serve(Value::parse(R"({"divid_factors": {"600000.SH": [
        {"time": 1704124800000, "interest": 0.5, "stockBonus": 0.1, "stockGift": 0.0, "allotNum": 0.0,
         "allotPrice": 0.0, "gugai": 0, "dr": 1.02}]}})"));
    Value out = run(R"(out = [get_divid_factors("600000.SH"), get_divid_factors("600000.SH", "20240102")])");
    // The key is the time in milliseconds as text, and the value is a list by position: interest,
    // stockBonus, stockGift, allotNum, allotPrice, gugai, dr. Scripts read these by index, so the
    // order must not change.
    EXPECT_EQ(out[0], Value::parse(R"({"1704124800000": [0.5, 0.1, 0.0, 0.0, 0.0, 0, 1.02]})"));
    EXPECT_EQ(out[1], out[0]);
    auto calls = svc->calls("RPCClient", "get_divid_factors");
    ASSERT_EQ(calls.size(), 2u);
    // Without a date both ends are filled in before the request goes out, so the service gets
    // explicit bounds and not empty texts.
    EXPECT_EQ(calls[0].args["start"], "19700101");
    EXPECT_EQ(calls[0].args["end"], "20380119");
    // A single date is sent as both start and end, which makes the range that one day.
    EXPECT_EQ(calls[1].args["start"], "20240102");
    EXPECT_EQ(calls[1].args["end"], "20240102");
}

TEST_F(Library, TimeConversionsReadTextsByTheirLength) {
    // A text without a pattern is read by its number of digits: 8 for a day, 12 down to the
    // minute, 14 down to the second. The times are at UTC+8, so 20230101 becomes 1672502400000,
    // and 09:30:15 adds 34,215,000 ms to give 1672536615000.
    Value out = run(R"(
out = {"day": datetime_to_timetag("20230101"), "minute": datetime_to_timetag("202301010930"),
       "second": datetime_to_timetag("20230101093015"),
       "pattern": datetime_to_timetag("2023-01-01 09:30", "%Y-%m-%d %H:%M"),
       "midnight": timetag_to_datetime(1672502400000), "other": timetag_to_datetime(1672536615000),
       "pattern_out": timetag_to_datetime(1672536615000, "%H:%M")}
bad = []
for text in ["2023-01-01 09:30", "2023010", "20230101093", "abcdefgh"]:
    try:
        datetime_to_timetag(text); bad.append("read")
    except ValueError:
        bad.append("ValueError")
out["bad"] = bad
)");
    EXPECT_EQ(out["day"], 1672502400000.0);
    // The length has to choose the pattern. Read with a pattern that also expects seconds, "0930"
    // could be split into hour 09, minute 3 and second 0, since strptime accepts one-digit minutes
    // and seconds.
    EXPECT_EQ(out["minute"], 1672536600000.0);  // 09:30, not 09:03
    EXPECT_EQ(out["second"], 1672536615000.0);
    EXPECT_EQ(out["pattern"], 1672536600000.0);
    // Without a pattern the output depends on the time of day: exact midnight at UTC+8 gives the
    // eight-digit date, and another time gives fourteen digits. The results can be read back by
    // datetime_to_timetag, as both lengths are known to it.
    EXPECT_EQ(out["midnight"], "20230101");
    EXPECT_EQ(out["other"], "20230101093015");
    EXPECT_EQ(out["pattern_out"], "09:30");
    // The first text has separators but no pattern to go with it, the next two have 7 and 11
    // digits, and the last has the right length of 8 but no digits. A matching length alone is
    // thus not enough, and each of them must raise ValueError and not give a guess.
    EXPECT_EQ(out["bad"], Value::parse(R"(["ValueError", "ValueError", "ValueError", "ValueError"])"));
}

// A value that cannot be converted gives None, not an error.
TEST_F(Library, TimeTextOfAValueThatCannotBeConvertedIsNone) {
    // The failing values cover different ways to go wrong: the wrong type, an integer too large
    // for a double (10**400), a double far outside the calendar (1e300), and the values that are
    // not finite. The second line holds values that do convert: a float, and True, which Python
    // counts as 1, here one millisecond into 1970.
    Value out = run(R"(
out = [timetag_to_datetime(v) for v in (None, "abc", b"1", [1], 10**400, 1e300, float("nan"), float("-inf"))]
out += [timetag_to_datetime(1672536615000.0, "%H:%M"), timetag_to_datetime(True, "%Y")]
)");
    // Eight nulls answer the eight bad values in order. One None per value also shows that a
    // failure leaves no Python error pending for the next conversion.
    EXPECT_EQ(out, Value::parse(R"([null, null, null, null, null, null, null, null, "09:30", "1970"])"));
}

TEST_F(Library, TradingDatesByMarketCountAndPeriod) {
    // The handler answers for the market "SH" alone and ignores dates and count. A code sent whole
    // would get an empty list, and the cutting down to a count that the cases see has to happen on
    // the library's side.
    svc->script_handler(
        "RPCClient", "get_trading_dates_by_market", [](datacenter::CallContext&, const Value& args) {
            if (args.value("market", "") != "SH") return Value::array();
            return Value::parse("[1704124800000, 1704211200000, 1704297600000, 1704384000000]");
        });
    // The handler's four dates run from 2 to 5 January 2024. A count of -1 keeps them all, 3 keeps
    // the latest three, 10 is more than there are and gives all four, while 0 and -5 give none. A
    // bare market name works like a code, and a period of "1m" gives an empty list.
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
    // The call text is added to the failure message, since the loop would otherwise not show which
    // row of the table went wrong.
    for (const auto& c : cases) EXPECT_EQ(run("out = " + c.call), c.expected) << c.call;
    // This goes over all the recorded requests, so it covers the calls made with a code, the one
    // made with the market name and the one made through the context.
    for (const auto& call : svc->calls("RPCClient", "get_trading_dates_by_market"))
        EXPECT_EQ(call.args["market"], "SH");  // never "600000"
}

TEST_F(Library, SuspensionDefaultsToSuspendedWithoutAResult) {
    Value out = run(R"(out = is_suspended_stock("600000.SH", "1d", 1704124800000))");
    EXPECT_EQ(out, false);  // the fixture has no bars and no record: trading
    // keys_of keeps the document's order, so this pins the order of the three parameters as well
    // as their names.
    EXPECT_EQ(keys_of(svc->calls("commonControl", "issuspendedstock").back().args["param"]),
              (std::vector<std::string>{"stockcode", "period", "timetag"}));
    // Engine answers are BSON documents carried as binary. An empty one is a successful answer
    // without a result field, and that is read as suspended, which keeps a script from treating an
    // unknown state as tradable.
    svc->script_reply("commonControl", "issuspendedstock", Value::binary(Value::to_bson(Value::object())));
    EXPECT_EQ(run(R"(out = is_suspended_stock("600000.SH", "1d", 0))"), true);
    // the context asks at the bar's time, the last bar before the first one
    svc->clear_script();
    // The scripted empty answer has to be cleared before this, or it would go on answering in
    // place of the bars served here. There is one bar, on 2 January, while the script's timelist
    // also has 3 January.
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 1.0}]}}})"));
    // Before barpos is set the last time is used, 3 January, which has no bar. Position 0 is 2
    // January, which has one. Position 2 lies past the end of the two-entry timelist and must give
    // an answer and not an IndexError.
    out = run(R"(
C = ContextInfo(); C.period = "1d"; C.timelist = [1704124800000, 1704211200000]
a = C.is_suspended_stock("600000.SH")
C.barpos = 0
b = C.is_suspended_stock("600000.SH")
C.barpos = 2
out = [a, b, C.is_suspended_stock("600000.SH")]
)");
    // In order: no bar on the last day means suspended, a bar on the first day means trading, and
    // a position past the end gives false.
    EXPECT_EQ(out, Value::parse("[true, false, false]"));
}

TEST_F(Library, TradeDetailNeedsARunningContext) {
    // No context has been made yet, so the search through the calling frames finds nothing.
    // failure returns the exception's type and message as one text, and both are compared.
    EXPECT_EQ(failure(R"(get_trade_detail_data("acct", "STOCK", "POSITION"))"),
              "RuntimeError: contextinfo could not be found in the stack");
    // 10,000 in cash covers the order below, 300 shares at 10.0, which costs 3,000.
    datacenter::sim::reset_account(*svc, 10000.0);
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 10.0}]}}})"));
    // handlebar receives the context as its parameter, and get_trade_detail_data, which is given
    // no context, picks it up from the calling frames. The order goes out first so that there is a
    // position to read.
    Value out = run(R"(
C = ContextInfo(); C.request_id = "run_7"; C.timelist = [1704124800000]; C.barpos = 0
C.passorder(23, 1101, "acct", "600000.SH", 5, -1, 300, "s", 1, "u1")
def handlebar(ContextInfo):
    return [(d.stock_code, d.volume, d.avg_price) for d in get_trade_detail_data("acct", "STOCK", "position")]
out = handlebar(C)
)");
    // The order named no price of its own (-1), so the average of 10.0 is the close of the bar at
    // the context's position.
    EXPECT_EQ(out, Value::parse(R"([["600000.SH", 300, 10.0]])"));
    auto docs = engine_docs("gettradedetail");
    // One document for two calls: the call that failed for want of a context stopped before
    // anything was sent to the engine.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(keys_of(docs[0]),
              (std::vector<std::string>{"accountid", "accounttype", "datatype", "strategyname"}));
    // The request id comes from the context that was found, and it travels beside the parameter
    // document and not inside it.
    EXPECT_EQ(svc->calls("callFormula", "gettradedetail")[0].args["request_id"], "run_7");
}

// The receiver registered for request id 0 gets the engine's pushes on the client's thread and
// hands each record to the context's hook as an attribute object.
TEST_F(Library, OrderDocumentAndTradePushesReachTheHooks) {
    // The two closes differ so that the fill price tells which bar was used: 10.0 would mean
    // barpos was ignored, and 12.5 means the bar at position 1.
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [
        {"time": 1704124800000, "close": 10.0}, {"time": 1704211200000, "close": 12.5}]}}})"));
    datacenter::sim::reset_account(*svc, 100000.0);
    // Each hook is bound to C with MethodType, so it is called with the record alone and still
    // receives the context as its first argument. done is set by the account hook, which ends a
    // filled order, and by the error hook, which ends a rejected one; a wait on it thus covers
    // both outcomes.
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
    // Evaluates a Python expression and tests it for true. It is asked again and again through
    // eventually, because the pushes come on another thread and may not have arrived when
    // passorder returns.
    auto has = [&](const char* check) { return run(std::string("out = ") + check) == true; };
    // The account push is the last of the four for a filled order, so once done is set the list
    // seen is complete and can be compared whole.
    ASSERT_TRUE(eventually([&] { return has("done.is_set()"); }));
    auto docs = engine_docs("passorder");
    ASSERT_EQ(docs.size(), 1u);
    // The field order of the order document is checked here by name, apart from the values below,
    // so that a failure shows which of the two changed.
    EXPECT_EQ(keys_of(docs[0]),
              (std::vector<std::string>{"optype", "ordertype", "accountid", "ordercode", "prtype",
                                        "modelprice", "volume", "strategyname", "remark", "quicktrade",
                                        "func", "algoname", "barpos", "bartime"}));
    // optype to remark come from the call's arguments. barpos and bartime come from the context:
    // position 1 is the second entry of timelist, 1704211200000. algoname was not passed and is
    // sent as an empty text and not left out.
    EXPECT_EQ(docs[0],
              Value::parse(R"({"optype": 23, "ordertype": 1101, "accountid": "acct", "ordercode": "600000.SH",
        "prtype": 5, "modelprice": -1, "volume": 1000, "strategyname": "demo", "remark": "my-1", "quicktrade": 2,
        "func": "passorder", "algoname": "", "barpos": 1, "bartime": 1704211200000})"));
    EXPECT_EQ(svc->calls("callFormula", "passorder")[0].args["request_id"], "_guid");
    // The pushes must arrive in this order: order, deal, position, account. 1,000 shares at 12.5
    // cost 12,500, which leaves 87,500 of the 100,000 in cash. The remark comes back in the order
    // record, which lets a script match a push to its own order.
    EXPECT_EQ(run("out = seen"),
              Value::parse(R"([["order", "600000.SH", 1000, 12.5, "my-1"], ["deal", 1000, 12.5],
        ["position", "600000.SH", 1000], ["account", 87500.0]])"));

    // selling more than is held is rejected: the order with its status, then an order error with
    // its request handed back
    run("done.clear(); seen.clear(); passorder(24, 1101, 'acct', '600000.SH', 5, -1, 5000, 'demo', 2, "
        "'my-2', C)");
    // The event was cleared in the same script before the order was sent. Had it stayed set from
    // the first order, this wait would end at once and seen could still be empty.
    ASSERT_TRUE(eventually([&] { return has("done.is_set()"); }));
    // 5,000 shares are offered against the 1,000 held. No deal, position or account entry may
    // appear, as a rejected order changes nothing in the account. The error hook gets the request
    // as an attribute object, here its code and volume, and the message as a separate text.
    EXPECT_EQ(run("out = seen"), Value::parse(R"([["order", "600000.SH", 5000, 12.5, "my-2"],
        ["error", "600000.SH", 5000, "position is not enough"]])"));
    // The cache functions return the latest records without waiting for a push. They are given
    // None as their first argument and the context as the second.
    Value cache =
        run(R"(out = [get_account_callback_cache(None, C), sorted(get_order_callback_cache(None, C).keys()),
                                list(get_ordererror_callback_cache(None, C).values())[0]["strMsg"]])");
    // The cash is still the 87,500 left by the first order, so the rejection did not touch the
    // account record.
    EXPECT_EQ(cache[0]["available"], 87500.0);
    // Both orders are in the cache under text keys, the rejected one too.
    EXPECT_EQ(cache[1], Value::parse(R"(["1", "2"])"));
    EXPECT_EQ(cache[2], "position is not enough");
    // The account cache was read first, so the first document names that type. The kind of cache
    // is a parameter of one shared engine command.
    EXPECT_EQ(engine_docs("getcallbackcache")[0], Value::parse(R"({"type": "account"})"));
}

TEST_F(Library, ModelPriceOrdersFillAtTheModelPrice) {
    // The cash is chosen to cover the first order and not the second: 100 shares at 9.5 cost 950
    // of the 1,000, which leaves 50, and 1,000 shares would need 9,500.
    datacenter::sim::reset_account(*svc, 1000.0);
    // This receiver is registered directly and not through a context, so it sees plain dicts, and
    // get gives None where a record lacks the field. The last argument of _passorder_impl is the
    // request id, "r", and the receiver registered for 0 is called all the same.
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
    // This test serves no bars, so the 9.5 can come from nowhere but the order's own model price.
    // The order push comes first and has no error text, hence the null.
    EXPECT_EQ(run("out = got[0]"), Value::parse(R"(["ordercallback", 9.5, null])"));
    run("done.clear(); got.clear(); _passorder_impl(23, 1101, 'acct', '000001.SZ', 11, 9.5, 1000, 's', 0, "
        "'', 0, 0, 'passorder', '', 'r')");
    ASSERT_TRUE(eventually([&] { return run("out = done.is_set()") == true; }));
    // The rejected order is still announced at its model price before the error follows. The error
    // record has no price field, so that place is null, and its reason is in strMsg.
    EXPECT_EQ(run("out = got"), Value::parse(R"([["ordercallback", 9.5, null],
        ["ordererrorcallback", null, "available cash is not enough"]])"));
}

// A receiver that raises never reaches the library, and the next push still arrives; the library
// is told the push was handled either way.
TEST_F(Library, ReceiverFailuresAreSwallowed) {
    // The callback notes the kind before it raises, so a call that fails is still counted and the
    // test can tell a failed call from one that was never made.
    run(R"(
calls = []
def cb(kind, rec, err):
    calls.append(kind)
    raise RuntimeError("hook failed")
register_external_resp_callback("r1", cb)
)");
    svc->push_external("r1", "ordercallback", Value::to_bson(Value{{"a", 1}}), "");
    // The smallest BSON document takes five bytes, so these three cannot be decoded. The push is
    // dropped before the receiver is called.
    svc->push_external("r1", "dealcallback", {0x05, 0x00, 0x00}, "");  // not a document
    // An empty document is valid and must be delivered, unlike the truncated bytes before it.
    svc->push_external("r1", "accountcallback", Value::to_bson(Value::object()), "");
    // Two calls are expected for three pushes. The last push is one of the two, so by the time it
    // has arrived the undecodable one has been dealt with, and its absence in the next check is
    // final.
    ASSERT_TRUE(eventually([&] { return run("out = len(calls)") == 2; }));
    EXPECT_EQ(run("out = calls"), Value::parse(R"(["ordercallback", "accountcallback"])"));
}

// The barrier a back-test takes before on_backtest_finished: a push still queued on the service's
// thread when it starts has reached its receiver when it returns; a receiver slower than the bound
// makes it give up.
TEST_F(Library, SyncPushesWaitsForEveryPushSentBeforeIt) {
    using namespace std::chrono_literals;
    // The receiver sleeps before it records the push. A push that is still being handled is
    // therefore not yet in got, which lets the checks tell delivered from finished.
    run(R"(
import time
got = []
def cb(kind, rec, err):
    if rec.get("slow"): time.sleep(0.5)
    got.append(kind)
register_external_resp_callback("r3", cb)
)");
    // sync_pushes is called on the shared client itself, the one that the script's registration
    // went through.
    auto client = zodata::get_client();
    // Without this 200 ms block the push could be delivered before the barrier is even called, and
    // the test would pass with a barrier that does not wait at all.
    svc->post([] { std::this_thread::sleep_for(200ms); });  // the push waits behind this
    svc->push_external("r3", "dealcallback", Value::to_bson(Value{{"a", 1}}), "");
    // The bound of 5 s is far above the 200 ms delay, so false here would mean a lost push and not
    // a slow machine.
    EXPECT_TRUE(client->sync_pushes(5s));
    // The list is read at once, without eventually: the barrier alone has to guarantee that the
    // push has been handled.
    EXPECT_EQ(run("out = got"), Value::parse(R"(["dealcallback"])"));

    svc->push_external("r3", "ordercallback", Value::to_bson(Value{{"slow", 1}}), "");
    // The receiver needs 500 ms against a bound of 50 ms, so the barrier gives up while the
    // callback is still running.
    EXPECT_FALSE(client->sync_pushes(50ms));
    // Giving up does not cancel or lose the push. A second, longer wait succeeds, and the entry is
    // then in the list.
    EXPECT_TRUE(client->sync_pushes(5s));
    EXPECT_EQ(run("out = got"), Value::parse(R"(["dealcallback", "ordercallback"])"));
}

// Replacing a receiver drops the old one inside the client (under its own mutex, without the
// interpreter's lock): it is released later with the lock held, and pushes reach only the new one.
TEST_F(Library, ReplacedReceiverIsReleasedWithTheLock) {
    // The script keeps a weak reference and deletes its own strong one. From then on the old
    // receiver lives exactly as long as the library side holds it, which is what the last check
    // looks at. The names "old" and "new" tell the objects apart when debugging.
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
    // One entry in the new receiver's list shows that the push went through the replacement.
    ASSERT_TRUE(eventually([&] { return run("out = new.got") == Value::parse(R"(["ordercallback"])"); }));
    // The check comes after a push has gone through and not right after the second registration,
    // since the release is put off until the lock is held. If the reference were never given back,
    // old_ref() would still return the object.
    EXPECT_EQ(run("out = old_ref() is None"), true);
}

TEST_F(Library, FetchContextFindsTheNearestCallersContext) {
    // The search goes outward from the caller, frame by frame. inner has no context, so the one in
    // middle's parameter is found, titled "inner", before outer's C is reached. The variables are
    // called ContextInfo_b, C and a, so it is the object's type that counts and not its name.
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
    // At the top level and from top, the module's variable a is the nearest context. Once a is
    // deleted none is left and the result is None; the class ContextInfo, still visible to the
    // script, does not count as a context.
    EXPECT_EQ(out, Value::parse(R"(["inner", "outer", "outer", true])"));
}

// The interpreter's lock is free while the client works, so another thread can run Python.
TEST_F(Library, TheLockIsReleasedDuringEngineCalls) {
    // The flag is atomic because it is written on the helper thread and read on the test's thread.
    std::atomic<bool> free_during_call{false};
    // The handler runs while the script waits for its reply. It starts a thread that needs the
    // interpreter's lock and joins it. Were the lock held through the engine call, the join would
    // never return, so a regression shows as a hanging test and not as a failed expectation.
    svc->script_handler("callFormula", "setaccount", [&](datacenter::CallContext&, const Value&) {
        std::thread([&] {
            Gil gil;
            free_during_call = true;
        }).join();
        // An empty document is enough of an answer, as set_account is called here for its request
        // alone.
        return Value::binary(Value::to_bson(Value::object()));
    });
    run(R"(set_account("acct", "r1"))");
    EXPECT_TRUE(free_during_call);
    EXPECT_EQ(engine_docs("setaccount")[0], Value::parse(R"({"accountid": "acct"})"));
}

TEST_F(Library, EngineCommandsCarryTheRequestId) {
    // The same command is issued in both of its forms, as a method of the context and as a
    // function that takes the context first. Both have to reach the engine with the context's
    // request id.
    run(R"(
C = ContextInfo(); C.request_id = "rq"
C.set_auto_trade_callback(True)
C.set_account("a1")
set_auto_trade_callback(C, False)
)");
    // Calls are recorded in order, so the first is the method with true and the second the
    // function with false.
    auto calls = svc->calls("callFormula", "setautotradecallback");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["request_id"], "rq");
    EXPECT_EQ(calls[0].args["param"], Value::parse(R"({"enable": true})"));
    EXPECT_EQ(calls[1].args["param"], Value::parse(R"({"enable": false})"));
    EXPECT_EQ(svc->calls("callFormula", "setaccount")[0].args["request_id"], "rq");
}

// The field list goes to the client as asked; each row's time is read from the column the report
// type names (announce time or report period).
TEST_F(Library, RawFinancialDataByFieldAndTime) {
    // The handler returns the same four rows whatever is asked, so choosing by date and field has
    // to happen in the library. At UTC+8 the announce times are 1 January and twice 1 April 2023,
    // then null; the report periods are 1 October 2022, twice 31 December 2022, and 31 March 2023.
    svc->script_handler("RPCClient", "get_financial_data", [](datacenter::CallContext&, const Value&) {
        return Value::parse(R"({"600000.SH": {"ASHAREINCOME": [
            {"m_anntime": 1672502400000, "m_timetag": 1664553600000, "revenue": 10.0},
            {"m_anntime": 1680278400000, "m_timetag": 1672416000000, "revenue": 11.0},
            {"m_anntime": 1680278400000, "m_timetag": 1672416000000, "revenue": 12.0},
            {"m_anntime": null, "m_timetag": 1680192000000, "revenue": 99.0}]}})");
    });
    // The first call sets a start and leaves the time column to its default, the announce time.
    // The second passes one code as a plain string and sets an end with report_time, so the same
    // rows are filtered by the other column.
    Value out = run(R"(out = [
        get_raw_financial_data(["ASHAREINCOME.revenue", "BALANCE.cash"], ["600000.SH"], "20230201"),
        get_raw_financial_data(["ASHAREINCOME.revenue"], "600000.SH", "", "20230101", "report_time")])");
    // With a start of 1 February 2023 the row announced on 1 January is out. Two rows share 1
    // April, and the later one wins with 12.0. The row without an announce time is skipped, and
    // BALANCE.cash, for which nothing came back, gets no key.
    EXPECT_EQ(out[0], Value::parse(R"({"600000.SH": {"ASHAREINCOME.revenue": {"1680278400000": 12.0}}})"));
    // By report period the first three rows lie before the end of 1 January 2023, and the two for
    // 31 December again merge to 12.0. The row with the null announce time does have a period, but
    // 31 March 2023 is past the end.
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

TEST_F(Library, ScriptsSeeTheLibraryNamesContextAndZodata) {
    // The script lists its own globals, which is what a user's script can name without an import.
    // Dunder names are left out, as are out and f, which this script makes itself.
    Value out = run(R"(
import plexotools.functions as f
out = {"names": sorted(n for n in globals() if not n.startswith("__") and n != "out" and n != "f"),
       "private": [callable(getattr(f, n)) for n in ["_passorder_impl", "_set_auto_trade_callback_impl", "_get_callback_cache_impl"]],
       "zodata": type(zodata).__name__, "alias": f.download_sector_weight is f.download_sector_data}
)");
    // A name added to the library or taken out changes this total, so the number and its breakdown
    // have to be updated together with it.
    EXPECT_EQ(out["names"].size(), 43u);  // 40 library names, ContextInfo, zodata, run_file
    // The underscore functions are reachable by importing the module, which is how another test
    // calls _passorder_impl, but they are not placed among the script's names.
    EXPECT_EQ(out["private"], Value::parse("[true, true, true]"));
    EXPECT_EQ(out["zodata"], "module");
    // The two names are one function object, so a change to one cannot miss the other.
    EXPECT_EQ(out["alias"], true);
    // Both lists are sorted before the comparison, so the order in which script_names gives them
    // does not matter; the comparison then covers the names themselves and not just their number.
    std::vector<std::string> names = script_names();
    std::sort(names.begin(), names.end());
    Value expected = Value::array();
    for (const auto& n : names) expected.push_back(n);
    EXPECT_EQ(out["names"], expected);
}

// Each pass-through name reaches its client call: the service records the request, and the
// result comes back as Python values (the lock is free meanwhile, see LockFreeDuringEngineCall).
TEST_F(Library, PassThroughNamesReachTheService) {
    serve(Value::parse(R"({"sectors": {"沪深300": ["600000.SH", "000001.SZ"]},
        "instruments": {"600000.SH": {"ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": "浦发银行",
                                      "InstrumentStatus": 0}}})"));
    // iface and name together select the list of requests that the service has recorded, so each
    // row states where its call must end up.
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
        // The count is taken before each call and must grow by exactly one. This catches a call
        // answered without asking the service as well as one that asks twice, and it does not
        // depend on requests made earlier.
        const std::size_t before = svc->calls(c.iface, c.name).size();
        Value out = run(std::string("out = ") + c.call);
        EXPECT_EQ(svc->calls(c.iface, c.name).size(), before + 1) << c.call;
    }
    // Non-ASCII names have to survive the way in, as the sector name does here, and the way back,
    // as the instrument's name does in the next check.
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
    // Other exceptions are let pass in the script: the arguments are often for codes that the
    // service knows nothing about, and the check is about the "not available" message alone.
    EXPECT_EQ(left, Value::array());
    // The subscription passes empty times and the given count; the adjustment is dropped.
    run(R"(subscribe_quote("600000.SH", "5m", "front", 7))");
    // The earlier loop also subscribed, so the last recorded request is taken, which belongs to
    // the call just above.
    Value sub = svc->calls("RPCClient", "subscribe_quote").back().args;
    EXPECT_EQ(sub["region"], Value::parse(R"({"startTime": "", "endTime": "", "count": 7})"));
    EXPECT_EQ(sub["meta"]["period"], "5m");
    EXPECT_EQ(sub["meta"]["dividendtype"], nullptr);
}

// A pushed bar reaches the script's callback from the service's thread, with the lock taken; a
// callback that raises is swallowed and the next push still arrives.
TEST_F(Library, SubscriptionPushesReachScriptCallbacks) {
    // The callback stores the data before it raises, so the failing first push is in got as well,
    // and a length of 2 proves that the second push came through after the failure.
    run(R"(
got = []
def on_bar(data):
    got.append(data)
    if len(got) == 1:
        raise ValueError("first push fails")
sid = subscribe_quote("600000.SH", "1m", "none", 0, callback=on_bar)
)");
    Value bar = Value::parse(R"([{"time": 1704159060000, "close": 10.5}])");
    // push_quote returns the number of subscriptions it reached. It is 1 again for the second
    // push, so an exception in the callback does not end the subscription.
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    EXPECT_TRUE(eventually([&] { return run("out = len(got)") == 2; }));
    Value first = run("out = got[0]");
    // The script's callback is handed a dict and not the bare list of bars that was pushed.
    EXPECT_TRUE(first.is_object()) << first.dump();
    run("unsubscribe_quote(sid)");
    // After unsubscribing, the same push finds no subscription. The sid returned by
    // subscribe_quote is what connects the two calls.
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 0u);
}

// Every script callback's failure is reported the one way: "subscribe callback error: " with the
// callable's repr, then its Python traceback with the script's file and line; later pushes still
// arrive.
TEST_F(Library, ScriptCallbackErrorsShowTheCallableAndItsTrace) {
    serve(two_codes());
    // Each callback gets a qualified name of its own, because Python's repr of a function shows
    // __qualname__. Without that the reports would look alike and the check could not tell which
    // callback was named.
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
    // The five ways to register a callback take different routes into the library, and each row
    // brings its own trigger. Quotes are pushed by the simulation, the quote server's status comes
    // as a control message, and the formula subscription produces its first push by itself.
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
             // The instrument request is made for its side effect: the clients were just dropped,
             // and the call brings up a new connection.
             run("get_instrument_detail('600000.SH')");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        bool reported = false;
        {
            // The inner block limits how long the output is captured. The text is copied to out
            // while the object still exists, and the checks run after the block, so their own
            // failure messages do not land in the captured file.
            testing::StdoutFile stdout_file;
            run(std::string("x = ") + c.subscribe);
            if (c.push) c.push();
            // The exception line closes a Python traceback. Waiting for it, newline included,
            // means that the whole report has been written before the text is examined.
            const std::string end = std::string("ValueError: failed in ") + c.name + "\n";
            reported = eventually([&] { return stdout_file.text().find(end) != std::string::npos; });
            out = stdout_file.text();
        }
        ASSERT_TRUE(reported) << out;
        // The text stops at "at 0x" because the address that follows differs from run to run.
        const std::string head = std::string("subscribe callback error: <function cb_") + c.name + " at 0x";
        EXPECT_NE(out.find(head), std::string::npos) << out;
        EXPECT_NE(out.find("Traceback (most recent call last):\n  File \"<test>\", line 6, in cb"),
                  std::string::npos)
            << out;
        // The user should see Python's report alone, with no C++ type name from the layer that
        // carried the exception.
        EXPECT_EQ(out.find("std::"), std::string::npos) << out;
    }
    run("zodata.watch_brovik_status(None)");
    run("zodata.watch_quote_server_status(None)");
}

// The context's get_market_data_ex subscribes each code once (subscribe defaults to true), and
// is_suspended_stock without bars reads the instrument's status.
TEST_F(Library, ContextSubscribesOnceAndReadsInstrumentStatus) {
    Value fixture = two_codes();
    // The two codes have different status values, 0 and 1, so the suspension check below has one
    // case of each and a constant answer would fail.
    fixture["instruments"] = Value::parse(R"({"600000.SH": {"InstrumentID": "600000", "InstrumentStatus": 0},
                                               "000001.SZ": {"InstrumentID": "000001", "InstrumentStatus": 1}})");
    serve(fixture);
    const std::size_t before = svc->calls("RPCClient", "subscribe_quote").size();
    // The second request repeats a code of the first. No timelist is set on this context, so
    // is_suspended_stock has no bar to go by and falls back to the instrument.
    Value out = run(R"(
C = ContextInfo()
C.stock_code = "600000.SH"; C.period = "1d"; C.dividend_type = "none"
a = C.get_market_data_ex(["close"], ["600000.SH", "000001.SZ"])
b = C.get_market_data_ex(["close"], ["600000.SH"])
out = {"close": a["600000.SH"]["close"].tolist(), "again": b["600000.SH"]["close"].tolist(),
       "suspended": [C.is_suspended_stock("600000.SH"), C.is_suspended_stock("000001.SZ")]}
)");
    EXPECT_EQ(out["close"], Value::parse("[10.75, 11.0]"));
    // The repeated request returns the same rows although it makes no new subscription.
    EXPECT_EQ(out["again"], Value::parse("[10.75, 11.0]"));
    // Two codes give two subscriptions; the repeated 600000.SH adds none, where a subscription per
    // call would have made three.
    EXPECT_EQ(svc->calls("RPCClient", "subscribe_quote").size(), before + 2);
    // Status 0 reads as trading and status 1 as suspended.
    EXPECT_EQ(out["suspended"], Value::parse("[false, true]"));
}

// A formula subscription from a script: the request carries the extend parameters and the
// default adjustment, and the history push reaches the script's callback on the service's thread.
TEST_F(Library, FormulaSubscriptionPushesReachTheScript) {
    // The callback stores whether it runs on Python's main thread along with the data. The
    // subscription's id is handed back to C++ to be compared with the request.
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
    // The script gets the id as a number, but the request carries it as text, hence the conversion
    // before comparing.
    EXPECT_EQ(sent["request_id"], norvane::to_text(out));
    EXPECT_EQ(sent["callback"], true);
    EXPECT_EQ(sent["param"]["extendparam"], Value::parse(R"({"barmode": "1"})"));
    EXPECT_EQ(sent["param"]["dividendtype"], "none");
    // The history push may come after subscribe_formula has returned, so the test polls until
    // something is there and looks at the first push alone.
    ASSERT_TRUE(eventually([&] { return run("out = len(got)") != 0; }));
    Value first = run("out = [got[0][0], len(got[0][1]['outputs']['ma'])]");
    // false means the callback did not run on the main thread. The three values of the output
    // match the count of 3 in the subscription.
    EXPECT_EQ(first, Value::parse("[false, 3]"));
}

// The zodata module's functions with their keyword arguments and defaults.
TEST_F(Library, ZodataNamesAndDefaults) {
    // Each parameter becomes a pair of its name and the repr of its default. A missing default is
    // null, while a default of None is the text "None", so the two stay distinct. Using repr also
    // makes a default such as nan comparable. Classes count too, as they are callable; names with
    // a leading underscore do not.
    Value out = run(R"(
import inspect
out = {}
for name in dir(zodata):
    fn = getattr(zodata, name)
    if name.startswith("_") or not callable(fn): continue
    out[name] = [[p.name, None if p.default is inspect.Parameter.empty else repr(p.default)]
                 for p in inspect.signature(fn).parameters.values()]
)");
    // These are the eight parameters that many of the data readers share, in order. Keeping them
    // in one text means that a changed default is corrected once for all of them.
    const std::string bars8 =
        R"([["field_list", "[]"], ["stock_list", "[]"], ["period", "'1d'"], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["dividend_type", "'none'"], ["fill_data", "True"]])";
    // Appends further parameters to the shared eight. An empty text parses as an empty list and
    // leaves them as they are, which is what with("") relies on.
    auto with = [&](const std::string& extra) {
        Value v = Value::parse(bars8);
        for (const auto& p : Value::parse("[" + extra + "]")) v.push_back(p);
        return v;
    };
    const Value l2 = Value::parse(
        R"([["field_list", "[]"], ["stock_code", "''"], ["start_time", "''"], ["end_time", "''"], ["count", "-1"]])");
    const Value time_fmt = Value::parse(R"([["timetag", null], ["format", "'%Y%m%d%H%M%S'"]])");
    const Value conn = Value::parse(R"([["ip", "''"], ["port", "None"], ["remember_if_success", "True"]])");
    const Value history = Value::parse(
        R"([["stock_code", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["incrementally", "None"]])");
    const Value members = Value::parse(R"([["sector_name", null], ["stock_list", null]])");
    const Value financial = Value::parse(
        R"([["stock_list", null], ["table_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["report_type", "'report_time'"]])");
    const Value calendar = Value::parse(R"([["market", null], ["start_time", "''"], ["end_time", "''"]])");
    const Value contract =
        Value::parse(R"([["code_market", null], ["start_time", "''"], ["end_time", "''"]])");
    // The same shape as contract, but the first parameter has another name. The names matter as
    // much as the defaults, since scripts pass these arguments by keyword.
    const Value bond = Value::parse(R"([["stock_code", null], ["start_time", "''"], ["end_time", "''"]])");
    // Unlike with, this joins text before parsing: the extra part has to begin with its own comma
    // or be empty, and the closing bracket is added here.
    auto with_formula = [](const std::string& extra) {
        return Value::parse(
            R"([["formula_name", null], ["stock_code", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["dividend_type", "None"], ["extend_param", "{}"])" +
            extra + "]");
    };
    const Value schedule = Value::parse(
        R"([["schedule_name", null], ["begin_time", "''"], ["finish_time", "''"], ["interval", "60"], ["run", "False"], ["only_work_date", "False"], ["always_run", "False"]])");
    // The table has to hold all public callables of the module, aliases included. An alias is
    // listed with the same parameters as its main name, so the two cannot drift apart unnoticed.
    const std::map<std::string, Value> table{
        {"connect", conn},
        {"reconnect", conn},
        {"disconnect", Value::array()},
        {"hello", Value::array()},
        {"run", Value::array()},
        {"get_data_dir", Value::array()},
        {"get_field_list", Value::parse(R"([["metaid", null]])")},
        {"datetime_to_timetag", Value::parse(R"([["datetime", null], ["format", "'%Y%m%d%H%M%S'"]])")},
        {"timetag_to_datetime", time_fmt},
        {"t2d", time_fmt},
        {"timetagToDateTime", time_fmt},
        {"get_market_data_ori", with(R"(["enable_read_from_server", "True"], ["data_dir", "None"])")},
        {"get_market_data_ex_ori", with(R"(["enable_read_from_server", "True"], ["data_dir", "None"])")},
        {"get_market_data", with("")},
        {"gmd", with("")},
        {"get_market_data_ex", with("")},
        {"gmd2", with("")},
        {"get_market_data3", with(R"(["enable_read_from_server", "True"])")},
        {"gmd3", with(R"(["enable_read_from_server", "True"])")},
        {"get_local_data", with(R"(["data_dir", "None"])")},
        {"gld", with(R"(["data_dir", "None"])")},
        {"get_l2_quote", l2},
        {"get_l2_order", l2},
        {"get_l2_transaction", l2},
        {"get_divid_factors",
         Value::parse(R"([["stock_code", null], ["start_time", "''"], ["end_time", "''"]])")},
        {"getDividFactors", Value::parse(R"([["stock_code", null], ["date", null]])")},
        {"get_full_tick", Value::parse(R"([["code_list", null]])")},
        {"get_period_list", Value::array()},
        {"get_hk_broker_dict", Value::array()},
        {"get_broker_queue_data",
         Value::parse(
             R"([["stock_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["show_broker_name", "False"]])")},
        {"get_full_kline",
         Value::parse(
             R"([["field_list", "[]"], ["stock_list", "[]"], ["period", "'1m'"], ["start_time", "''"], ["end_time", "''"], ["count", "1"], ["dividend_type", "'none'"], ["fill_data", "True"]])")},
        {"read_feather", Value::parse(R"([["file_path", null]])")},
        {"write_feather", Value::parse(R"([["dest_path", null], ["param", null], ["df", null]])")},
        {"subscribe_quote",
         Value::parse(
             R"([["stock_code", null], ["period", "'1d'"], ["start_time", "''"], ["end_time", "''"], ["count", "0"], ["callback", "None"]])")},
        {"subscribe_quote2",
         Value::parse(
             R"([["stock_code", null], ["period", "'1d'"], ["start_time", "''"], ["end_time", "''"], ["count", "0"], ["dividend_type", "None"], ["callback", "None"]])")},
        {"subscribe_l2thousand",
         Value::parse(R"([["stock_code", null], ["gear_num", "None"], ["callback", "None"]])")},
        {"subscribe_l2thousand_queue",
         Value::parse(
             R"([["stock_code", null], ["callback", "None"], ["gear_num", "None"], ["price", "None"]])")},
        {"get_l2thousand_queue",
         Value::parse(R"([["stock_code", null], ["gear_num", "None"], ["price", "None"]])")},
        {"get_transactioncount", Value::parse(R"([["code_list", null]])")},
        {"get_fullspeed_orderbook", Value::parse(R"([["code_list", null]])")},
        {"subscribe_whole_quote", Value::parse(R"([["code_list", null], ["callback", "None"]])")},
        {"unsubscribe_quote", Value::parse(R"([["seq", null]])")},
        {"get_order_rank",
         Value::parse(
             R"([["code", null], ["order_time", null], ["order_type", null], ["order_price", null], ["order_volume", null], ["order_left_volume", null]])")},
        {"get_current_connect_sub_info", Value::array()},
        {"get_all_sub_info", Value::array()},
        {"watch_brovik_status", Value::parse(R"([["callback", null]])")},
        {"subscribe_callback_wrapper", Value::parse(R"([["callback", null]])")},
        {"subscribe_callback_wrapper_1820", Value::parse(R"([["callback", null]])")},
        {"subscribe_callback_wrapper_convert", Value::parse(R"([["callback", null], ["metaid", null]])")},
        {"download_history_data", history},
        {"supply_history_data", history},
        {"download_history_data2",
         Value::parse(
             R"([["stock_list", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["callback", "None"], ["incrementally", "None"]])")},
        {"download_financial_data",
         Value::parse(
             R"([["stock_list", null], ["table_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["incrementally", "None"]])")},
        {"download_financial_data2",
         Value::parse(
             R"([["stock_list", null], ["table_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["callback", "None"]])")},
        {"download_sector_data", Value::array()},
        {"download_holiday_data", Value::parse(R"([["incrementally", "True"]])")},
        {"download_index_weight", Value::array()},
        {"download_history_contracts", Value::parse(R"([["incrementally", "True"]])")},
        {"download_cb_data", Value::array()},
        {"download_etf_info", Value::array()},
        {"download_his_st_data", Value::array()},
        {"download_tabular_data",
         Value::parse(
             R"([["stock_list", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["incrementally", "None"], ["download_type", "'validationbypage'"], ["source", "''"]])")},
        {"get_instrument_detail", Value::parse(R"([["stock_code", null], ["iscomplete", "False"]])")},
        {"get_instrument_detail_list", Value::parse(R"([["stock_list", null], ["iscomplete", "False"]])")},
        {"get_instrument_type", Value::parse(R"([["stock_code", null], ["variety_list", "None"]])")},
        {"get_stock_type", Value::parse(R"([["stock_code", null], ["variety_list", "None"]])")},
        {"is_stock_type", Value::parse(R"([["stock", null], ["tag", null]])")},
        {"get_stock_list_in_sector", Value::parse(R"([["sector_name", null], ["real_timetag", "-1"]])")},
        {"gsl", Value::parse(R"([["sector_name", null], ["real_timetag", "-1"]])")},
        {"get_index_weight", Value::parse(R"([["index_code", null]])")},
        {"get_sector_list", Value::array()},
        {"get_sector_info", Value::parse(R"([["sector_name", "''"]])")},
        {"create_sector_folder",
         Value::parse(R"([["parent_node", null], ["folder_name", null], ["overwrite", "True"]])")},
        {"create_sector",
         Value::parse(R"([["parent_node", null], ["sector_name", null], ["overwrite", "True"]])")},
        {"add_sector", members},
        {"remove_stock_from_sector", members},
        {"remove_sector", Value::parse(R"([["sector_name", null]])")},
        {"reset_sector", members},
        {"get_financial_data", financial},
        {"get_financial_data_ori", financial},
        {"get_etf_info", Value::array()},
        {"get_markets", Value::array()},
        {"get_wp_market_list", Value::array()},
        {"get_authorized_market_list", Value::array()},
        // calendars, contracts and options
        {"get_trading_dates",
         Value::parse(R"([["market", null], ["start_time", "''"], ["end_time", "''"], ["count", "-1"]])")},
        {"get_holidays", Value::array()},
        {"get_market_last_trade_date", Value::parse(R"([["market", null]])")},
        {"get_trading_calendar", calendar},
        {"compute_coming_trading_calendar", calendar},
        {"get_trading_period", Value::parse(R"([["stock_code", null]])")},
        {"get_kline_trading_period", Value::parse(R"([["stock_code", null]])")},
        {"get_all_trading_periods", Value::array()},
        {"get_all_kline_trading_periods", Value::array()},
        {"get_main_contract", contract},
        {"get_sec_main_contract", contract},
        {"get_trading_contract_list", Value::parse(R"([["stockcode", null], ["date", "None"]])")},
        {"get_cb_info", Value::parse(R"([["stockcode", null]])")},
        {"bnd_get_conversion_price", bond},
        {"bnd_get_call_info", bond},
        {"bnd_get_put_info", bond},
        {"bnd_get_amount_change", bond},
        {"get_option_detail_data", Value::parse(R"([["optioncode", null]])")},
        {"get_option_undl_data", Value::parse(R"([["undl_code_ref", null]])")},
        {"get_option_list",
         Value::parse(
             R"([["undl_code", null], ["dedate", null], ["opttype", "''"], ["isavailavle", "False"]])")},
        {"get_his_option_list", Value::parse(R"([["undl_code", null], ["dedate", null]])")},
        {"get_his_option_list_batch",
         Value::parse(R"([["undl_code", null], ["start_time", "''"], ["end_time", "''"]])")},
        {"get_ipo_info", Value::parse(R"([["start_time", "''"], ["end_time", "''"]])")},
        {"get_his_st_data", Value::parse(R"([["stock_code", null]])")},
        // tabular tables
        {"download_metatable_data", Value::array()},
        {"get_metatable_list", Value::array()},
        {"get_metatable_config", Value::parse(R"([["table", null]])")},
        {"get_metatable_info", Value::parse(R"([["table", null]])")},
        {"get_metatable_fields", Value::parse(R"([["table", null]])")},
        {"get_tabular_data", with("")},
        {"get_tabular_bson",
         Value::parse(
             R"([["codes", null], ["fields", null], ["period", null], ["start_time", null], ["end_time", null], ["count", "-1"], ["kwargs", null]])")},
        // formulas
        {"subscribe_formula", with_formula(R"(, ["callback", "None"])")},
        {"call_formula", with_formula("")},
        {"get_formula_result",
         Value::parse(
             R"([["request_id", null], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["timeout_second", "-1"]])")},
        {"bind_formula", Value::parse(R"([["request_id", null], ["callback", "None"]])")},
        {"unsubscribe_formula", Value::parse(R"([["request_id", null]])")},
        {"create_formula",
         Value::parse(R"([["formula_name", null], ["formula_content", null], ["formula_params", "{}"]])")},
        {"import_formula", Value::parse(R"([["formula_name", null], ["file_path", null]])")},
        {"del_formula", Value::parse(R"([["formula_name", null]])")},
        {"get_formulas", Value::array()},
        {"generate_index_data",
         Value::parse(
             R"([["formula_name", null], ["formula_param", "{}"], ["stock_list", "[]"], ["period", "'1d'"], ["dividend_type", "'none'"], ["start_time", "''"], ["end_time", "''"], ["fill_mode", "'fixed'"], ["fill_value", "nan"], ["result_path", "None"]])")},
        {"gen_factor_index",
         Value::parse(
             R"([["data_name", null], ["formula_name", null], ["vars", null], ["sector_list", null], ["start_time", "''"], ["end_time", "''"], ["period", "'1d'"], ["dividend_type", "'none'"]])")},
        {"reset_market_trading_day_list", Value::parse(R"([["market", null], ["datas", null]])")},
        {"reset_market_stock_list", Value::parse(R"([["market", null], ["datas", null]])")},
        {"push_custom_data", Value::parse(R"([["meta", null], ["datas", null], ["coverall", "False"]])")},
        {"get_tabular_formula",
         Value::parse(
             R"([["codes", null], ["fields", null], ["period", null], ["start_time", null], ["end_time", null], ["count", "-1"], ["dividend_type", "'none'"], ["kwargs", null]])")},
        // quote servers, views, extend data, tools
        {"QuoteServer", Value::parse(R"([["info", null]])")},
        {"get_quote_server_config", Value::array()},
        {"get_quote_server_status", Value::array()},
        {"show_quote_server_status", Value::array()},
        {"watch_quote_server_status", Value::parse(R"([["callback", null]])")},
        {"fetch_quote_server_from_config", Value::parse(R"([["root_path", null], ["key_list", null]])")},
        {"create_view",
         Value::parse(R"([["viewID", null], ["view_type", null], ["title", null], ["group_id", null]])")},
        {"close_view", Value::parse(R"([["viewID", null]])")},
        {"push_view_data", Value::parse(R"([["viewID", null], ["datas", null]])")},
        {"switch_graph_view",
         Value::parse(
             R"([["stock_code", "None"], ["period", "None"], ["dividendtype", "None"], ["graphtype", "None"]])")},
        {"add_schedule", schedule},
        {"modify_schedule_task", schedule},
        {"add_schedule_download_task",
         Value::parse(
             R"([["schedule_name", null], ["stock_code", "[]"], ["period", "''"], ["recentday", "0"], ["start_time", "''"], ["end_time", "''"], ["incrementally", "False"]])")},
        {"remove_schedule", Value::parse(R"([["schedule_name", null]])")},
        {"remove_schedule_download_task", Value::parse(R"([["schedule_name", null], ["task_id", null]])")},
        {"query_schedule_task", Value::array()},
        {"push_zoview_data", Value::parse(R"([["data_type", null], ["time", null], ["datas", null]])")},
        {"UIPanel",
         Value::parse(
             R"([["code", null], ["period", "'1d'"], ["figures", "[]"], ["startX", "-1"], ["startY", "-1"], ["width", "-1"], ["height", "-1"]])")},
        {"apply_ui_panel_control", Value::parse(R"([["info", null]])")},
        {"FileLock", Value::parse(R"([["path", null], ["auto_lock", "False"]])")},
        {"Extender", Value::parse(R"([["base_dir", null]])")},
        {"show_extend_data", Value::parse(R"([["file", null], ["times", null]])")},
        {"init_qt_plugin_path", Value::array()},
    };
    // A function missing from the module is read as null, which differs even from the empty list
    // of a function without parameters, so it fails under its own name.
    for (const auto& [name, params] : table) EXPECT_EQ(out.value(name, Value()), params) << name;
    // The loop above cannot see a function that the module has and the table lacks. Comparing the
    // sizes catches it, so a new function needs its entry here.
    EXPECT_EQ(out.size(), table.size());
}

// zodata's subscriptions and reference data from Python: price forms of the thousand-order queue
// (one price, a range tuple, a list), the error for gear and price together, a push reaching a
// Python callback, and sector and instrument reads with their aliases.
TEST_F(Library, ZodataSubscriptionsAndReferenceData) {
    serve(Value::parse(R"({"sectors": {"沪深300": ["600000.SH", "000001.SZ"]},
        "instruments": {"600000.SH": {"ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": "浦发银行"}}})"));
    struct Case {
        const char* price;
        const char* sent;
    };
    // Prices are sent as whole numbers, multiplied by 10,000. A tuple is a range in steps of 0.01:
    // 11.3 to 11.32 becomes 113000, 113100 and 113200, both ends included. A list is sent as
    // separate prices in ascending order. 2.01 has no exact binary form, so 20100 also shows that
    // the product is rounded and not cut off.
    const std::vector<Case> cases{
        {"11.3", "[113000]"},
        {"(11.3, 11.32)", "[113000, 113100, 113200]"},
        {"[11.32, 2.01]", "[20100, 113200]"},
    };
    for (const auto& c : cases) {
        run(std::string("zodata.get_l2thousand_queue('600000.SH', price=") + c.price + ")");
        auto calls = svc->calls("commonControl", "getl2thousandqueue");
        // This has to stop the test and not just record a failure, because back() on an empty
        // vector is undefined.
        ASSERT_FALSE(calls.empty()) << c.price;
        EXPECT_EQ(calls.back().args["param"]["price"], Value::parse(c.sent)) << c.price;
    }
    // Here the gear is 3 and the price 11.3, both given by position after an empty callback. The
    // message is matched as a part of the failure text, which also holds the exception's type.
    EXPECT_NE(failure("zodata.subscribe_l2thousand_queue('600000.SH', None, 3, 11.3)")
                  .find("不能同时指定档位和价格"),
              std::string::npos);
    // A tuple stands for a range and needs two ends, so a single element is an error and is not
    // taken as one price.
    EXPECT_NE(failure("zodata.get_l2thousand_queue('600000.SH', price=(1.0,))").find("ValueError"),
              std::string::npos);

    // The callback is a bound method of a built-in list and not a Python function, so the library
    // may not count on attributes that functions written in Python have.
    run(R"(
pushed = []
sid = zodata.subscribe_quote("600000.SH", "1m", callback=pushed.append)
)");
    Value bar = Value::parse(R"([{"time": 1704159060000, "close": 10.5}])");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    EXPECT_TRUE(eventually([&] { return run("out = len(pushed)") == 1; }));
    run("zodata.unsubscribe_quote(sid)");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 0u);

    // The list asks for one code twice and for one that does not exist, to show what happens to
    // duplicates and unknown codes in a result keyed by code.
    Value out = run(R"(
details = zodata.get_instrument_detail_list(["600000.SH", "999999.SH", "600000.SH"])
out = {"gsl": zodata.gsl("沪深300"), "sector": zodata.get_stock_list_in_sector("沪深300"),
       "same": zodata.gsl is zodata.get_stock_list_in_sector and zodata.get_stock_type is zodata.get_instrument_type,
       "codes": list(details), "name": details["600000.SH"]["InstrumentName"], "unknown": details["999999.SH"]}
)");
    EXPECT_EQ(out["gsl"], Value::parse(R"(["600000.SH", "000001.SZ"])"));
    EXPECT_EQ(out["sector"], out["gsl"]);
    // The short names are the same objects as the long ones, not wrappers around them.
    EXPECT_EQ(out["same"], true);
    // The duplicate collapses into one key, at the place where it first appeared.
    EXPECT_EQ(out["codes"], Value::parse(R"(["600000.SH", "999999.SH"])"));
    EXPECT_EQ(out["name"], "浦发银行");
    // An unknown code keeps its key with None as the value, so a script can look up each code it
    // asked for without a KeyError.
    EXPECT_EQ(out["unknown"], nullptr);
}

TEST_F(Library, ZodataReadsThroughTheSharedClient) {
    serve(two_codes());
    // The same bars are read by two functions with different row labels: get_market_data_ex gives
    // times as numbers, and get_market_data3 gives entries whose text is a date and time.
    Value out = run(R"(
frames = zodata.get_market_data_ex(["close"], ["600000.SH"], "1d")
local = zodata.get_market_data3(["close"], ["600000.SH"], "1d")["600000.SH"]
out = {"close": frames["600000.SH"]["close"].tolist(), "t2d": zodata.t2d(1704124800000),
       "index": frames["600000.SH"].index.tolist(), "local": [str(t) for t in local.index],
       "tick": zodata.get_full_tick(["600000.SH"])}
)");
    EXPECT_EQ(out["close"], Value::parse("[10.75, 11.0]"));
    // t2d writes all fourteen digits even at midnight. The script function timetag_to_datetime
    // would shorten the same moment to 20240102, so the two cannot stand in for each other.
    EXPECT_EQ(out["t2d"], "20240102000000");
    EXPECT_EQ(out["index"], Value::parse("[1704124800000, 1704211200000]"));
    // The labels are wall-clock times at UTC+8, so both bars fall on midnight; read as UTC they
    // would show 16:00 of the day before.
    EXPECT_EQ(out["local"], Value::parse(R"(["2024-01-02 00:00:00", "2024-01-03 00:00:00"])"));
    // The fixture has bars but no ticks, and a code without a tick is left out of the result and
    // not listed with null.
    EXPECT_EQ(out["tick"], Value::object());
}

}  // namespace
}  // namespace brovik::plexotools
