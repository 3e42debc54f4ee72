// zodata as scripts use it: the module's public state, "v2" arrays over the library's memory, time
// texts, feather files with typed columns, dividend factors, broker names, the public callback
// wrappers, download results and failures, and a download stopped by the runner's stop request.
#include <thread>

#include "brovik/plexotools/test_support.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testkit::eventually;

using testkit::ScriptTest;

// BSON bytes as a Python literal.
std::string bson_literal(const Value& mapping) {
    // Writes two hex digits per byte, high half first, so 0x1f becomes "1f". Hex needs no escaping
    // inside the quotes of a script, which raw BSON bytes would.
    static const char* hex = "0123456789abcdef";
    std::string out = "bytes.fromhex('";
    for (std::uint8_t b : datacenter::to_bson(mapping)) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out + "')";
}

class ZodataModule : public ScriptTest {
  protected:
    void TearDown() override {
        // Process-wide state back as the tests found it.
        zodata::set_enable_hello(false);
        // An empty optional removes the override, whereas a text would set another one; a test
        // below points the folder at "/x".
        zodata::set_data_dir(std::nullopt);
        zodata::set_debug_mode(0);
        // The base class tears down last, after the kit's settings have been put back.
        ScriptTest::TearDown();
    }
};

// The module's attributes are the kit's own state: the banner switch, the data folder override and the
// debug mode that every market-data call passes on.
TEST_F(ZodataModule, PublicStateIsWhatTheKitReads) {
    // One tick is enough: the read at the end of the script is there to make a market-data call
    // whose arguments can be inspected.
    serve(Value{{"bars", {{"600000.SH", {{"tick", {{{"time", 1704159000000}, {"lastPrice", 10.5}}}}}}}}});
    // The banner is captured by redirecting Python's sys.stdout, so the test also requires hello()
    // to print through it. Setting data_dir to None must bring back a folder other than "/x",
    // whatever that folder is.
    Value out = run(R"(
import contextlib, io
def banner():
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        zodata.hello()
    return text.getvalue()
zodata.enable_hello = True
shown = banner()
zodata.enable_hello = False
out = {"shown": shown.splitlines(), "hidden": banner(), "flag": zodata.enable_hello,
       "dir0": zodata.data_dir}
zodata.data_dir = "/x"
out["dir"] = [zodata.data_dir, zodata.get_data_dir()]
zodata.data_dir = None
out["dir_back"] = zodata.get_data_dir() != "/x"
zodata.debug_mode = 3
zodata.get_market_data_ex(["lastPrice"], ["600000.SH"], "tick")
out["debug"] = zodata.debug_mode
)");
    ASSERT_GE(out["shown"].size(), 5u);
    EXPECT_EQ(out["shown"][4], "设置zodata.enable_hello = False可隐藏此消息");
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the line is left open.
    EXPECT_EQ(out["shown"][0].get<std::string>().rfind("***** zodata连接成功 ", 0), 0u);
    EXPECT_EQ(out["hidden"], "");
    EXPECT_EQ(out["flag"], false);
    EXPECT_EQ(out["dir0"], nullptr);
    EXPECT_EQ(out["dir"], Value::parse(R"(["/x", "/x"])"));
    EXPECT_EQ(out["dir_back"], true);
    EXPECT_EQ(out["debug"], 3);
    // Reading the value through the C++ accessor shows that the script's assignment reached the
    // kit and did not merely put a name in the module's dictionary.
    EXPECT_EQ(zodata::debug_mode(), 3);
    EXPECT_EQ(last_market_call()["debug_mode"], 3);
}

// "v2" arrays are views of the library's block: no copy, and the block lives while the array does.
TEST_F(ZodataModule, V2ArraysShareTheLibrarysMemory) {
    // Two daily bars for one code, which should give a block of one row and two columns.
    serve(Value{
        {"bars",
         {{"600000.SH",
           {{"1d",
             {{{"time", 1704124800000}, {"close", 10.5}}, {{"time", 1704211200000}, {"close", 11.25}}}}}}}}});
    // Deleting the dictionary and collecting garbage leaves `close` as the script's sole hold on
    // the data. tolist() runs after that, so it reads memory that must have been kept alive by the
    // array itself.
    Value out = run(R"(
import gc
index, data = zodata.get_market_data_ori(["close"], ["600000.SH"], "1d")
close = data["close"]
del data
gc.collect()
out = {"owndata": close.flags["OWNDATA"], "base": close.base is not None, "shape": list(close.shape),
       "values": close.tolist(), "codes": index[0]}
)");
    // OWNDATA false means that numpy did not allocate the memory, and a base that is not None is
    // the object the array leans on to keep that memory alive.
    EXPECT_EQ(out["owndata"], false);
    EXPECT_EQ(out["base"], true);
    EXPECT_EQ(out["shape"], Value::parse("[1, 2]"));
    EXPECT_EQ(out["values"], Value::parse("[[10.5, 11.25]]"));
    EXPECT_EQ(out["codes"], Value::parse(R"(["600000.SH"])"));
}

// Frames reach pandas column by column: numbers keep their type (gaps as NaN), texts and lists stay
// objects, time labels index the rows, and frames of one read share their time index.
TEST_F(ZodataModule, FramesKeepTheirColumnTypes) {
    // The second tick has no stockStatus, which makes the gap checked below. Both codes have bars
    // at the same two times, so that their frames can share an index.
    serve(Value::parse(R"({"bars": {
        "600000.SH": {"1d": [{"time": 1704124800000, "close": 10.5, "volume": 100},
                             {"time": 1704211200000, "close": 11.0, "volume": 200}],
                      "tick": [{"time": 1704159000000, "lastPrice": 10.5, "askPrice": [10.6, 10.7], "stockStatus": 1},
                               {"time": 1704159003000, "lastPrice": 10.6, "askPrice": [10.7, 10.8]}]},
        "000001.SZ": {"1d": [{"time": 1704124800000, "close": 9.5, "volume": 300},
                             {"time": 1704211200000, "close": 9.25, "volume": 400}]}}})"));
    // Doubling a column of the copy checks that a write to it leaves the original frame alone. NaN
    // is turned into None before it leaves the script because NaN compares unequal even to itself,
    // and the expected value could not match it.
    Value out = run(R"(
import math
bars = zodata.get_market_data_ex(["close", "volume"], ["600000.SH", "000001.SZ"], "1d")
a, b = bars["600000.SH"], bars["000001.SZ"]
ticks = zodata.get_market_data_ex([], ["600000.SH"], "tick")["600000.SH"]
a2 = a.copy()
a2["close"] *= 2
out = {"dtypes": [str(a[c].dtype) for c in a.columns], "close": a["close"].tolist(), "volume": b["volume"].tolist(),
       "index": list(a.index), "shared_index": a.index is b.index, "sum": float(a.sum()["close"]),
       "copy_apart": [a["close"].tolist()[0], a2["close"].tolist()[0]],
       "ask": ticks["askPrice"].tolist(), "status": [None if math.isnan(x) else x for x in ticks["stockStatus"]],
       "tick_index": list(ticks.index)}
)");
    // Volume has no gaps and stays int64; a column with a gap has to become floating point to hold
    // NaN, as stockStatus does below.
    EXPECT_EQ(out["dtypes"], Value::parse(R"(["float64", "int64"])"));
    EXPECT_EQ(out["close"], Value::parse("[10.5, 11.0]"));
    EXPECT_EQ(out["volume"], Value::parse("[300, 400]"));
    EXPECT_EQ(out["index"], Value::parse("[1704124800000, 1704211200000]"));
    // The script compares with `is`, so equal but separate index objects would fail here.
    EXPECT_EQ(out["shared_index"], true);
    EXPECT_EQ(out["sum"], 21.5);
    // The original still starts at 10.5 while the copy holds 10.5 * 2 = 21.0.
    EXPECT_EQ(out["copy_apart"], Value::parse("[10.5, 21.0]"));
    EXPECT_EQ(out["ask"], Value::parse("[[10.6, 10.7], [10.7, 10.8]]"));
    EXPECT_EQ(out["status"], Value::parse("[1.0, null]"));
    ASSERT_EQ(out["tick_index"].size(), 2u);
    EXPECT_EQ(out["tick_index"][0].get<std::string>().size(), 14u);  // fourteen-digit time texts
}

// Per-field frames are what pandas makes of the "v2" rows: codes as rows, time labels as columns,
// every value as float64, bit for bit; for fixture records with gaps, generated bars of several codes,
// a read of no bars and a non-bar period; a malformed reply fails as the C++ read does.
TEST_F(ZodataModule, PerFieldFramesAreThePandasFramesOfTheRows) {
    // The second bar of 600000.SH lacks close, so its cell must come out as NaN. The generator
    // covers 600 bars, more than the 500 that the "generated" read asks for.
    serve(
        Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 10.5, "volume": 100},
                                                        {"time": 1704211200000, "volume": 200}]},
                                   "000001.SZ": {"1d": [{"time": 1704124800000, "close": 9.5, "volume": 300},
                                                        {"time": 1704211200000, "close": 9.25, "volume": 400}]}},
                           "generator": {"seed": 3, "count": 600},
                           "ticks": {"600000.SH": {"lastPrice": 10.5}}})"));
    // expected() rebuilds each field's frame in pandas from the "v2" arrays of the same request,
    // converting every cell with float(). check_exact is needed because assert_frame_equal
    // otherwise accepts small differences between floats. Frames without columns skip that
    // comparison, and their shape is recorded instead.
    Value out = run(R"(
import pandas as pd
def expected(fields, codes, period, **kw):
    index, data = zodata.get_market_data_ori(fields, codes, period, **kw)
    return {f: pd.DataFrame([[float(x) for x in row] for row in data[f].tolist()],
                            index=pd.Index(list(index[0]), dtype=object),
                            columns=pd.Index(list(index[1]), dtype=object)) for f in data}
out = {}
for name, args, kw in [("records", (["close", "volume"], ["600000.SH", "000001.SZ"], "1d"), {}),
                       ("generated", (["open", "volume", "amount"], ["600001.SH", "300750.SZ", "688981.SH"], "1m"),
                        {"count": 500}),
                       ("none", (["close"], ["600000.SH"], "1d"), {"start_time": "20300101"})]:
    got, want = zodata.get_market_data(*args, **kw), expected(*args, **kw)
    assert list(got) == list(want), (name, list(got), list(want))
    for f in want:
        if want[f].shape[1]:
            pd.testing.assert_frame_equal(got[f], want[f], check_exact=True)
        out[name + "/" + f] = [list(got[f].shape), [str(t) for t in set(got[f].dtypes)]]
out["records_close"] = [[None if x != x else x for x in r] for r in
                        zodata.get_market_data(["close"], ["600000.SH", "000001.SZ"], "1d")["close"].values.tolist()]
out["tick"] = type(zodata.get_market_data(["lastPrice"], ["600000.SH"], "tick")).__name__
)");
    EXPECT_EQ(out["records/close"], Value::parse(R"([[2, 2], ["float64"]])"));
    EXPECT_EQ(out["records/volume"], Value::parse(R"([[2, 2], ["float64"]])"));
    // Three codes give three rows and the count of 500 gives the columns.
    EXPECT_EQ(out["generated/amount"], Value::parse(R"([[3, 500], ["float64"]])"));
    // A start in 2030 lies after the fixture's bars. The result has neither rows nor columns,
    // although a code was asked for.
    EXPECT_EQ(out["none/close"][0], Value::parse("[0, 0]"));
    // `x != x` is true for NaN alone, so the missing close of 600000.SH arrives as null.
    EXPECT_EQ(out["records_close"], Value::parse("[[10.5, null], [9.5, 9.25]]"));
    // "tick" is the non-bar period, and here the test looks at the type of the outer container and
    // not at its contents.
    EXPECT_EQ(out["tick"], "dict");
}

// One code's bars as rows are what pandas makes of the same rows of values, labelled by time, for
// generated bars, records with a gap, a field the read lacks, the second code of a read and a read of
// no bars.
TEST_F(ZodataModule, OneCodesBarsAsRowsAreThePandasFrameOfTheRows) {
    // The first code lacks close on its second day while open is present, so a row with a gap must
    // still keep its other value.
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 10.5, "open": 10.0},
                                                        {"time": 1704211200000, "open": 10.25}]},
                                   "000001.SZ": {"1d": [{"time": 1704124800000, "close": 9.5, "open": 9.0},
                                                        {"time": 1704211200000, "close": 9.25, "open": 9.5}]}},
                           "generator": {"seed": 3, "count": 600}})"));
    // fields is what the read requests and asked is what the frame shows. They are separate so
    // that a case can reorder columns or name one that was not read; code is a position in codes,
    // not a code text.
    struct Case {
        const char* what;
        std::vector<std::string> fields, codes;
        std::string period, start;
        std::int64_t count;
        std::size_t code;
        std::vector<std::string> asked;  // the fields the frame is made of
    };
    // Several cases ask for columns in another order than they were read, which would expose
    // columns taken by position. "second code" uses position 1, which would expose a frame built
    // from the first row of the block. "nosuch" is absent from the read and must still appear as a
    // column.
    const Case cases[] = {
        {"generated",
         {"open", "close", "volume"},
         {"600001.SH"},
         "1m",
         "",
         500,
         0,
         {"close", "open", "volume"}},
        {"records with a gap", {"close", "open"}, {"600000.SH"}, "1d", "", -1, 0, {"close", "open"}},
        {"second code", {"close", "open"}, {"600000.SH", "000001.SZ"}, "1d", "", -1, 1, {"open", "close"}},
        {"a field the read lacks", {"close"}, {"600000.SH"}, "1d", "", -1, 0, {"close", "nosuch"}},
        {"no bars", {"close"}, {"600000.SH"}, "1d", "20300101", -1, 0, {"close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The C++ read is made before this thread takes the interpreter's lock, and it is repeated
        // inside the script below to build the expected frame.
        const auto raw = zodata::get_market_data_ori(c.fields, c.codes, c.period, c.start, "", c.count);
        // Everything from here to the end of the iteration handles Python objects and needs the
        // lock. Locals are destroyed in reverse order, so ns, declared after gil, is released
        // while the lock is still held.
        Gil gil;
        py::dict ns = script_namespace();
        ns["got"] = code_bars_frame(raw, c.asked, c.code);
        // The tuple is unpacked into get_market_data_ori, so its order must follow that function's
        // positional parameters: fields, codes, period, start, end, count.
        ns["args"] = py::make_tuple(py::cast(c.fields), py::cast(c.codes), c.period, c.start, "", c.count);
        ns["asked"] = py::cast(c.asked);
        ns["code"] = c.code;
        // Builds one row per time label with the asked fields in order, and None where the read
        // has no such field. The strict checks compare index and column types as well as values,
        // so a frame that merely prints the same would fail.
        py::exec(R"(
import pandas as pd
index, data = zodata.get_market_data_ori(*args)
rows = [[float(data[f][code][j]) if f in data else None for f in asked] for j in range(len(index[1]))]
want = pd.DataFrame(rows, index=list(index[1]), columns=asked)
pd.testing.assert_frame_equal(got, want, check_exact=True, check_index_type=True, check_column_type=True)
shape = list(got.shape)
)",
                 ns);
        // The second number of the shape is the column count. It must be positive even with no
        // bars, which shows that the asked columns are still there and that the comparison was not
        // between two frames without columns.
        EXPECT_GT(ns["shape"].cast<std::vector<int>>()[1], 0);
    }
}

// Arrays of any element type the reads take become float64 cells as the C++ field tables make them
// (narrow signed integers sign-extended); a reply the tables refuse fails with the same message.
TEST_F(ZodataModule, PerFieldFramesOfEveryElementTypeAndMalformedReplies) {
    // The service starts with an empty fixture because the replies are scripted by hand below.
    serve(Value::object());
    // Builds one array entry of a "v2" reply. Nothing here checks that bytes, shape, dtype and
    // item size agree, which is what lets the malformed cases be written with the same helper.
    auto array = [](const char* dtype, std::size_t item, std::vector<std::uint8_t> bytes, Value shape) {
        return Value{{"bytes", Value::binary(std::move(bytes))},
                     {"shape", shape},
                     {"dtype", dtype},
                     {"itemsize", item}};
    };
    // One code and two time labels, so a matching array has the shape {1, 2}.
    const Value index = Value::parse(R"([["A.SH"], ["20240102", "20240103"]])");
    // Three fields share one reply and differ in element type, so one read covers a signed
    // integer, an unsigned integer and a narrow float.
    svc->script_reply(
        "RPCClient", "get_market_data3",
        Value{{"v2_index", index},
              {"v2_arrays",
               Value::array(
                   {Value::array({"i2", array("<i2", 2, {0xFF, 0xFF, 7, 0}, {1, 2})}),
                    Value::array({"u1", array("|u1", 1, {0xFF, 3}, {1, 2})}),
                    Value::array({"f4", array("<f4", 4, {0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0x41}, {1, 2})})})}});
    Value out = run(R"(
got = zodata.get_market_data(["i2", "u1", "f4"], ["A.SH"], "1d")
out = {f: [str(got[f].dtypes.iloc[0]), got[f].values.tolist(), list(got[f].index), list(got[f].columns)] for f in got}
)");
    // The -1.0 depends on sign extension: the same two bytes read as unsigned would give 65535.
    EXPECT_EQ(out["i2"], Value::parse(R"(["float64", [[-1.0, 7.0]], ["A.SH"], ["20240102", "20240103"]])"));
    // The unsigned counterpart: here a byte with all bits set must remain 255 and not turn into
    // -1.
    EXPECT_EQ(out["u1"][1], Value::parse("[[255.0, 3.0]]"));
    EXPECT_EQ(out["f4"][1], Value::parse("[[1.5, 10.0]]"));

    // message holds just the specific part of the error; the common beginning is added where the
    // texts are compared.
    struct Case {
        const char* what;
        Value reply;
        const char* message;
    };
    // Each reply is wrong in one respect. The first index has a single list where two are needed.
    // The second array is consistent in itself, 2 * 2 cells of 8 bytes being 32, but has two rows
    // for one code. The third has the right shape and size, so its element type is what must be
    // refused.
    const Case cases[] = {
        {"index not a pair",
         Value{{"v2_index", Value::parse(R"([["A.SH"]])")}, {"v2_arrays", Value::array()}},
         "\"v2\" bar index is not (codes, time labels)"},
        {"rows do not match the codes",
         Value{{"v2_index", index},
               {"v2_arrays", Value::array({Value::array(
                                 {"close", array("<f8", 8, std::vector<std::uint8_t>(32), {2, 2})})})}},
         "\"v2\" array shape does not match its index"},
        {"boolean cells",
         Value{{"v2_index", index},
               {"v2_arrays", Value::array({Value::array({"close", array("|b1", 1, {1, 0}, {1, 2})})})}},
         "\"v2\" array element type \"|b1\" with item size 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The reply has to be scripted before the read inside run() asks for it.
        svc->script_reply("RPCClient", "get_market_data3", c.reply);
        // A read that succeeds leaves None, which fails the comparison below; an exception of
        // another type is not caught here.
        Value failed = run(R"(
try:
    zodata.get_market_data(["close"], ["A.SH"], "1d")
    out = None
except RuntimeError as e:
    out = str(e)
)");
        EXPECT_EQ(failed, std::string("malformed market data from the data service: ") + c.message);
    }
}

// The three names must behave alike. None, text, bytes, a list, NaN and 10**400, which is beyond
// 64-bit integers and doubles, all give None and raise nothing, and so does a format that is not
// text.
TEST_F(ZodataModule, TimeTextsOfAnyValue) {
    Value out = run(R"(
out = {}
for name in ("timetag_to_datetime", "t2d", "timetagToDateTime"):
    fn = getattr(zodata, name)
    out[name] = [fn(None), fn("20240101"), fn(10**400), fn(float("nan")), fn(b"1"), fn([1]),
                 fn(1704124800000, "%Y%m%d"), fn(1704124800000.0, "%Y-%m-%d"),
                 fn(1704124800000, None), fn(1704124800000, 5), fn(1704124800000, b"%Y"),
                 fn(1704124800000, ["%Y"])]
long = zodata.timetag_to_datetime(1704124800000, "%Y%m%d" * 40)
out["long"] = [len(long), long[:16]]
)");
    // 1704124800000 ms is 16:00 on 1 January 2024 in UTC, so "20240102" shows that the text is
    // made in local time eight hours ahead. An integer and a float timestamp name the same day.
    for (const char* name : {"timetag_to_datetime", "t2d", "timetagToDateTime"})
        EXPECT_EQ(out[name], Value::parse(R"([null, null, null, null, null, null, "20240102", "2024-01-02",
                                          null, null, null, null])"))
            << name;
    // Each repeat of the format yields eight digits, so 40 repeats give 320 characters; a result
    // cut to a small fixed buffer would fail here.
    EXPECT_EQ(out["long"], Value::parse(R"([320, "2024010220240102"])"));
}

// A frame with date-time, number, boolean and text columns, and an empty typed frame, written and read
// back with their parameters.
TEST_F(ZodataModule, FeatherFilesKeepColumnTypes) {
    norvane::testkit::TempDir dir{"norvane-feather"};
    // The paths are spliced into raw Python strings so that a backslash in a folder name is not
    // read as an escape. Columns "t", "y", "s" and "n" each have a missing value, as gaps are
    // where a column's type is easily lost. The empty frame has typed columns but no values from
    // which a type could be inferred.
    Value out = run(R"(
import pandas as pd, datetime as dt
path = r")" + (dir.path() / "a.fe").string() +
                    R"("
empty_path = r")" + (dir.path() / "e.fe").string() +
                    R"("
df = pd.DataFrame({"t": pd.to_datetime(["2024-01-02 09:30:00", None]), "x": [1, 2], "y": [1.5, float("nan")],
                   "ok": [True, False], "s": ["a", None],
                   "tz": pd.to_datetime(["2024-01-02 09:30:00", "2024-01-03"]).tz_localize("Asia/Shanghai"),
                   "n": pd.array([7, None], dtype="Int64")})
zodata.write_feather(path, {"k": 1}, df)
param, back = zodata.read_feather(path)
empty = pd.DataFrame({"a": pd.Series([], dtype="int64"), "t": pd.Series([], dtype="datetime64[ns]"),
                      "s": pd.Series([], dtype=object)})
zodata.write_feather(empty_path, {}, empty)
_, empty_back = zodata.read_feather(empty_path)
out = {"param": param, "columns": list(back.columns), "kinds": [back[c].dtype.kind for c in back.columns],
       "t": [str(v) for v in back["t"]], "x": back["x"].tolist(), "ok": back["ok"].tolist(),
       "s": back["s"].tolist(), "tz": [str(v) for v in back["tz"]],
       "n": [None if v != v else v for v in back["n"].tolist()],
       "empty": [list(empty_back.columns), len(empty_back), [empty_back[c].dtype.kind for c in empty_back.columns]]}
try:
    zodata.write_feather(path, {}, [1, 2])
except TypeError as e:
    out["not_frame"] = str(e)
)");
    EXPECT_EQ(out["param"], Value::parse(R"({"k": 1})"));
    EXPECT_EQ(out["columns"], Value::parse(R"(["t", "x", "y", "ok", "s", "tz", "n"])"));
    // numpy's kind letters: M is date-time, i integer, f float, b boolean and O object. The last
    // one is f because the nullable Int64 column, which has a gap, comes back as floating point.
    EXPECT_EQ(out["kinds"], Value::parse(R"(["M", "i", "f", "b", "O", "M", "f"])"));
    // The integer 7 returns as 7.0 for the same reason, and the gap as NaN, which the script turns
    // into None.
    EXPECT_EQ(out["n"], Value::parse("[7.0, null]"));
    // The missing time comes back as pandas' NaT and not as some default date.
    EXPECT_EQ(out["t"], Value::parse(R"(["2024-01-02 09:30:00", "NaT"])"));
    EXPECT_EQ(out["x"], Value::parse("[1, 2]"));
    EXPECT_EQ(out["ok"], Value::parse("[true, false]"));
    EXPECT_EQ(out["s"], Value::parse(R"(["a", null])"));
    // The +08:00 offset shows that the time zone was stored with the values; without it the texts
    // would end at the seconds.
    EXPECT_EQ(out["tz"], Value::parse(R"(["2024-01-02 09:30:00+08:00", "2024-01-03 00:00:00+08:00"])"));
    // Names and kinds survive with zero rows, so the types must come from the file and not from
    // the values.
    EXPECT_EQ(out["empty"], Value::parse(R"([["a", "t", "s"], 0, ["i", "M", "O"]])"));
    // A list is refused with a TypeError that says what was expected.
    EXPECT_EQ(out["not_frame"], "df must be a pandas DataFrame");
}

// The first record is dated 2 January 2024 and the second 1 January 2025, the day after the end of
// the range that the script asks for.
TEST_F(ZodataModule, DividendFactorsTakeDateTimes) {
    serve(Value::parse(R"({"divid_factors": {"600000.SH": [{"time": 1704124800000, "interest": 0.5},
                                                            {"time": 1735689600000, "interest": 0.25}]}})"));
    // The same range is asked twice, once with datetime objects and once with texts, and the two
    // results must agree.
    Value out = run(R"(
import datetime as dt
a = zodata.get_divid_factors("600000.SH", dt.datetime(2024, 1, 1), dt.datetime(2024, 12, 31, 23, 59, 59))
b = zodata.get_divid_factors("600000.SH", "20240101", "20241231235959")
out = [a["interest"].tolist(), b["interest"].tolist()]
)");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[0][0], 0.5);
    auto calls = svc->calls("RPCClient", "get_divid_factors");
    // Both reads must reach the service; the second being answered without a call would leave one
    // entry here.
    ASSERT_EQ(calls.size(), 2u);
    // calls[0] is the read with datetimes. They travel as fourteen-digit texts, so midnight is
    // written out in full and datetime(2024, 1, 1) becomes "20240101000000".
    EXPECT_EQ(calls[0].args["start"], "20240101000000");
    EXPECT_EQ(calls[0].args["end"], "20241231235959");
}

// Broker ids keep the type the records carry them in; the broker-name wrapper and the key-translating
// wrapper are public and work on BSON pushes; a failing callback is reported, never raised.
TEST_F(ZodataModule, BrokerNamesAndPublicCallbackWrappers) {
    // Gives table 4011 a description for field "0" alone. Field "9" and table 4999 get none, so
    // the script can check keys that have no translation.
    kit.write_meta_info(Value::parse(R"({"4011": {"fields": {"0": {"desc": "参考净值"}}}})"));
    // A record holds a broker name under "0" and the list of its ids under "1". The ids are
    // numbers in the first record and text in the second, which is the difference that the
    // dictionary must preserve.
    write_local(2038, 86401000, "XXXXXX.HK",
                {Value{{"0", "高盛"}, {"1", Value::array({1001, 1002})}},
                 Value{{"0", "摩根"}, {"1", Value::array({"A9"})}}});
    // Broker 1001 is in the records above and 7 is not, so one push covers both a known and an
    // unknown id.
    Value queue{
        {"00700.HK", Value::array({Value{{"bidbrokerqueues",
                                          Value::array({Value{{"brokers", Value::array({1001, 7})}}})}}})}};
    // Each wrapper returns a callable, which is then called with one push. The first three pushes
    // are BSON bytes and the last two are plain dictionaries, so both forms must be accepted. The
    // failing callback runs with stdout redirected, so its report can be searched.
    Value out = run(R"(
import contextlib, io
got = []
brokers = zodata.get_hk_broker_dict()
out = {"by_id": [brokers[1001], brokers[1002], brokers["A9"]], "text_key": "1001" in brokers}
zodata.subscribe_callback_wrapper(got.append)()" +
                    bson_literal(Value{{"a", 1}}) + R"()
zodata.subscribe_callback_wrapper_1820(got.append)()" +
                    bson_literal(queue) + R"()
zodata.subscribe_callback_wrapper_convert(got.append, 4011)()" +
                    bson_literal(Value{{"510050.SH", Value::array({Value{{"0", 2.5}, {"9", 1}}})}}) + R"()
zodata.subscribe_callback_wrapper_convert(got.append, 4999)({"x": [{"0": 1}]})
text = io.StringIO()
def failing(data):
    raise ValueError("bad push")
with contextlib.redirect_stdout(text):
    returned = zodata.subscribe_callback_wrapper(failing)({"a": 1})
out["got"] = got
out["failure"] = [returned, "subscribe callback error:" in text.getvalue(), "ValueError: bad push" in text.getvalue()]
)");
    // Ids 1001 and 1002 come from one record and so lead to the same name.
    EXPECT_EQ(out["by_id"], Value::parse(R"(["高盛", "高盛", "摩根"])"));
    // A numeric id must not also be reachable through its text form.
    EXPECT_EQ(out["text_key"], false);
    // Five pushes are made but four arrive, as the failing callback stores nothing; the check also
    // guards the indexing below.
    ASSERT_EQ(out["got"].size(), 4u);
    EXPECT_EQ(out["got"][0], Value::parse(R"({"a": 1})"));
    // An id becomes a pair of id and name, and an unknown id keeps its place with an empty name.
    EXPECT_EQ(out["got"][1]["00700.HK"][0]["bidbrokerqueues"][0]["brokers"],
              Value::parse(R"([[1001, "高盛"], [7, ""]])"));
    // Key "0" is replaced by its description, while "9" has none and stays as it was.
    EXPECT_EQ(out["got"][2], Value::parse(R"({"510050.SH": [{"参考净值": 2.5, "9": 1}]})"));
    // With no description for table 4999, the push goes through with its keys unchanged.
    EXPECT_EQ(out["got"][3], Value::parse(R"({"x": [{"0": 1}]})"));
    // The null is the wrapper's return value after the callback raised; the two flags show that
    // both the notice and the exception's own text were printed.
    EXPECT_EQ(out["failure"], Value::parse("[null, true, true]"));
}

TEST_F(ZodataModule, DownloadResultsAndFailures) {
    serve(Value{{"service", {{"downloadversion", 2}}}});
    // A single progress message reports 1 of 1 and carries the result, so the download ends at
    // once. Its two times are 86,400,000 ms apart.
    datacenter::sim::script_download(
        *svc,
        datacenter::sim::DownloadScript{{Value::parse(
            R"({"finished": 1, "total": 1, "result": {"600000.SH": {"start_time": 1704124800000, "end_time": 1704211200000}}})")}});
    // Kept in a variable because the same document serves as the scripted status and as the value
    // expected in the exception's `detail`.
    Value failed = Value::parse(R"({"done": true, "errormsg": "表不存在", "finishedcount": 0})");
    datacenter::sim::script_tabular_progress(*svc, {failed});
    // One code is passed as a plain text where another test passes a list, and the result is still
    // keyed by code. A failure is stored only if its expected exception is raised, so a call that
    // succeeds leaves its key out.
    Value out = run(R"(
import datetime as dt
r = zodata.download_history_data2("600000.SH", "1d")
info = r["600000.SH"]
out = {"types": [type(info["start_time"]).__name__, type(info["end_time"]).__name__],
       "span": str(info["end_time"] - info["start_time"])}
try:
    zodata.download_tabular_data(["600000.SH"], "nosuchtable")
except RuntimeError as e:
    out["tabular"] = [str(e), e.detail]
try:
    zodata.get_sector_info()
except FileNotFoundError as e:
    out["sectors"] = ["FileNotFoundError", e.filename.endswith("latest")]
)");
    EXPECT_EQ(out["types"], Value::parse(R"(["datetime", "datetime"])"));
    // Subtracting the datetimes gives the span of 86,400,000 ms, independent of the time zone in
    // which they are expressed.
    EXPECT_EQ(out["span"], "1 day, 0:00:00");
    // Stops here if the download raised nothing, since the next line indexes the entry.
    ASSERT_TRUE(out.contains("tabular"));
    // The whole status document must arrive, not just its error text; the exception's message is
    // collected but not compared.
    EXPECT_EQ(out["tabular"][1], failed);
    EXPECT_EQ(out["sectors"], Value::parse(R"(["FileNotFoundError", true])"));
}

// The runner's stop request (Ctrl+C in norvane-strategy makes one) stops a download that a script is
// waiting for, through the module and through the strategy library, and the library is asked to stop it.
TEST_F(ZodataModule, AStopRequestStopsADownloadInProgress) {
    serve(Value{{"service", {{"downloadversion", 2}}}});
    // The script reports 1 of 5 and has no finishing message, so the download is still incomplete
    // when the stop request comes.
    datacenter::sim::script_download(
        *svc, datacenter::sim::DownloadScript{{Value::parse(R"({"finished": 1, "total": 5})")}});
    // Counts across both iterations, because the simulator's own count of stops is not reset
    // between them.
    std::size_t stops = 0;
    // The first call goes through the zodata module and the second through the strategy library's
    // function of a similar name.
    for (const char* call : {R"(zodata.download_history_data2(["600000.SH"], "1d"))",
                             R"(download_history_data("600000.SH", "1d", "", ""))"}) {
        SCOPED_TRACE(call);
        // Without this, the second iteration's thread would find the first iteration's call and
        // could request the stop before its own download had begun.
        svc->clear_calls();
        // run() blocks this thread during the download, so the request must come from another one.
        // It waits until the service has recorded the download call, which puts the stop after the
        // start. The jthread joins when the iteration ends, so it cannot reach into the next one.
        std::jthread stopper([&] {
            if (eventually([&] { return !svc->calls("RPCClient", "supply_history_data2").empty(); },
                           std::chrono::seconds(20)))
                request_stop();
        });
        // The call text lands inside the with block, so its position after the indentation
        // matters. Redirecting stdout keeps whatever the download prints out of the test's output,
        // and "no error" marks a download that returned normally.
        Value out = run(std::string(R"(
import contextlib, io
text = io.StringIO()
try:
    with contextlib.redirect_stdout(text):
        )") + call + R"(
    out = "no error"
except RuntimeError as e:
    out = str(e)
)");
        EXPECT_EQ(out, "下载数据已中断");
        // Expects 1 after the first call and 2 after the second, so a stop that is missing or sent
        // twice fails.
        EXPECT_EQ(datacenter::sim::download_stops(*svc), ++stops);
        // No run was in progress: the request stopped the download and left nothing behind.
        EXPECT_FALSE(stop_requested());
    }
}

}  // namespace
}  // namespace brovik::plexotools
