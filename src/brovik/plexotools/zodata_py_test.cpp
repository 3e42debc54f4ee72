// zodata's calendars and options, tabular tables, formulas, quote servers, views and extend data, as
// scripts see them: Python values, DataFrames, BSON documents as bytes, classes with their methods,
// Python exceptions, and pushes from the service's thread reaching Python callbacks.
#include <thread>

#include "brovik/formula/formula.hpp"
#include "brovik/metatable/test_support.hpp"
#include "brovik/plexotools/test_support.hpp"
#include "brovik/quoteserver/quoter_config_builder.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "brovik/zoextend/extend_builder.hpp"
#include "brovik/zoview/zoview.hpp"
#include "platform/datacenter_sim/sim_formula.hpp"

namespace brovik::plexotools {
namespace {

using norvane::testkit::eventually;

using testkit::ScriptTest;

// Turns a day such as "20240102" into the time tag used in fixtures and expected results. The cast
// fixes the type, so that a Value stores the tag as a 64-bit integer whatever number type the
// conversion returns.
std::int64_t day_tag(const std::string& day) {
    return static_cast<std::int64_t>(zodata::datetime_to_timetag(day, "%Y%m%d"));
}

// Keeps the order of the days. Starting from an array means that an empty list gives [] and not
// null.
Value day_tags(const std::vector<std::string>& days) {
    Value out = Value::array();
    for (const auto& d : days) out.push_back(day_tag(d));
    return out;
}

// A BSON document handed to Python as bytes, decoded again.
Value decoded(const Value& bytes) {
    // The span only points into the argument's bytes, so decoding has to finish while that Value
    // is alive, as it does within this call.
    const auto& b = bytes.get_binary();
    return zoutil::decode_document(std::span<const std::uint8_t>(b.data(), b.size()));
}

// Shared ground for the tests below. The table, view and formula state is reset through free
// functions, so it lives outside the fixture object and would otherwise carry over from one test
// to the next.
class ZodataPy : public ScriptTest {
  protected:
    // The base comes up first and, in TearDown, goes down last, so the resets run between the two.
    // The fallback port is set after zoview's reset so that the reset cannot undo it.
    void SetUp() override {
        ScriptTest::SetUp();
        metatable::testkit::reset();
        zoview::testkit::reset();
        zoview::testkit::set_fallback_port(kFallbackPort);
    }
    // Formula state is reset only here and not in SetUp, so a test that changes the formula waits
    // depends on this step to clean up after it.
    void TearDown() override {
        zoview::testkit::reset();
        zodata::testkit::reset_formula();
        metatable::testkit::reset();
        ScriptTest::TearDown();
    }
    // Gives the "param" document of the newest matching call. If the command was never sent the
    // result is a null Value, so the caller's comparison fails instead of back() being called on
    // an empty list.
    Value last_param(const std::string& interface, const std::string& name) const {
        auto calls = svc->calls(interface, name);
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

// Dates come from the served calendars, dated main contracts from locally written records, and the
// undated main contract from the service. The fixtures differ on purpose in places, so that each
// answer shows which source it came from.
TEST_F(ZodataPy, CalendarsTradingDatesAndMainContracts) {
    // Describes the keys "1" and "2" that the records below carry: the contract's code and the
    // code of the second main contract.
    kit.write_meta_info(Value::parse(R"({"5004": {"fields": {"1": {"desc": "合约在交易所的代码"},
        "2": {"desc": "次主力合约代码"}}}})"));
    // "G" carries the record's day as a time tag; the contract codes are stored without their
    // market.
    auto row = [](const std::string& day, const char* main, const char* second) {
        return Value{{"G", day_tag(day)}, {"1", main}, {"2", second}};
    };
    // The newest local record names IF2403, while the service fixture below names IF2402. An
    // undated query that returned IF2403 would therefore have read the wrong source.
    write_local(5004, 86400000, "IF00.IF",
                {row("20240102", "IF2401", "IF2402"), row("20240110", "IF2402", "IF2403"),
                 row("20240115", "IF2403", "IF2404")});
    // SH's trading days stop at 20241220 and the one holiday is 20241225, so a calendar reaching
    // 20241227 has to be worked out beyond the stored days.
    Value fixture{
        {"calendars",
         {{"SH",
           {{"trading_days", day_tags({"20241216", "20241217", "20241218", "20241219", "20241220"})},
            {"holidays", Value::array({20241225})}}}}},
        {"calendar_service", {{"main_contracts", {{"IF00.IF", "IF2402"}}}}}};
    serve(fixture);
    // The failing calls are lambdas run in a loop, so one exception doesn't stop the rest. A call
    // that raises nothing leaves None, which then fails the check of its exception type.
    Value out = run(R"(
out = {"dates": zodata.get_trading_dates("SH", count=2), "holidays": zodata.get_holidays(),
       "last": zodata.get_market_last_trade_date("SH"),
       "calendar": zodata.get_trading_calendar("SH", "20241219", end_time="20241227"),
       "main": zodata.get_main_contract("IF00.IF"), "main_at": zodata.get_main_contract("IF00.IF", "20240110"),
       "sec_none": zodata.get_sec_main_contract("IF01.IF"), "end_only": zodata.get_main_contract("IF00.IF", end_time="20240115")}
series = zodata.get_main_contract("IF00.IF", "20240102", "20240115")
out["series"] = [type(series).__name__, list(series.index), list(series)]
errors = {}
for name, call in [("market", lambda: zodata.get_trading_calendar("IF")),
                   ("beyond", lambda: zodata.get_trading_calendar("SH", end_time="20250105")),
                   ("date", lambda: zodata.get_trading_calendar("SH", "2024-12-18")),
                   ("suffix", lambda: zodata.get_main_contract("IF00"))]:
    try:
        call()
        errors[name] = None
    except Exception as e:
        errors[name] = [type(e).__name__, str(e)]
out["errors"] = errors
)");
    // count=2 keeps the last two of the five stored days, in ascending order.
    EXPECT_EQ(out["dates"], day_tags({"20241219", "20241220"}));
    // The holiday is stored as an integer and comes back as text.
    EXPECT_EQ(out["holidays"], Value::parse(R"(["20241225"])"));
    EXPECT_EQ(out["last"], day_tag("20241220"));
    // After 20241220 the days are derived: 21 and 22 December are a weekend and the 25th is the
    // holiday, which leaves 23, 24, 26 and 27.
    EXPECT_EQ(out["calendar"],
              Value::parse(R"(["20241219", "20241220", "20241223", "20241224", "20241226", "20241227"])"));
    // The stored code IF2402 comes back with the market of the code asked for, as IF2402.IF.
    EXPECT_EQ(out["main"], "IF2402.IF");
    // The record of 20240110 itself answers for that day.
    EXPECT_EQ(out["main_at"], "IF2402.IF");
    // IF01.IF has no records, which gives None and no exception.
    EXPECT_EQ(out["sec_none"], nullptr);
    // An end time without a start gives None, although a record exists for 20240115.
    EXPECT_EQ(out["end_only"], nullptr);
    EXPECT_EQ(out["series"][0], "Series");
    // The index holds time tags, one for each of the three records; both ends of the range are
    // included.
    EXPECT_EQ(out["series"][1], day_tags({"20240102", "20240110", "20240115"}));
    EXPECT_EQ(out["series"][2], Value::parse(R"(["IF2401.IF", "IF2402.IF", "IF2403.IF"])"));
    const Value& e = out["errors"];
    EXPECT_EQ(e["market"], Value::parse(R"(["RuntimeError", "暂不支持除SH,SZ以外市场的交易日历"])"));
    EXPECT_EQ(e["beyond"][0], "RuntimeError");
    // The text names the end date asked for and the last day covered, 20241231, which lies after
    // the fixture's only holiday.
    EXPECT_EQ(e["beyond"][1], "end_time(20250105) 超出现有节假日数据(20241231)");
    // A date with dashes and a code without a market are both bad arguments, so they give
    // ValueError, while the two calendar limits above give RuntimeError.
    EXPECT_EQ(e["date"][0], "ValueError");
    EXPECT_EQ(e["suffix"][0], "ValueError");
}

// Options are found through the instruments' details, so the fixture differs in just the fields
// being filtered on: open date, expiry, and call or put as given by the name.
TEST_F(ZodataPy, OptionListsAndDetails) {
    // OptUndlCode and OptUndlMarket together name the underlying, 510050 and SH for 510050.SH.
    // OpenDate and CreateDate are kept equal, so the tests don't depend on which of them is read.
    auto option = [](const char* id, const char* name, std::int64_t open, std::int64_t expire) {
        return Value{{"ExchangeID", "SHO"},
                     {"InstrumentID", id},
                     {"InstrumentName", name},
                     {"ProductID", "510050_o"},
                     {"OpenDate", open},
                     {"CreateDate", open},
                     {"ExpireDate", expire},
                     {"ExtendInfo",
                      {{"OptUndlCode", "510050"}, {"OptUndlUniCode", "510050"}, {"OptUndlMarket", "SH"}}}};
    };
    // Two options expire on 20240327 and one on 20240424, each with its own open date. 600000.SH
    // is an instrument that is known but is no option.
    Value instruments{
        {"510050.SH", {{"ExchangeID", "SH"}, {"InstrumentID", "510050"}, {"UniCode", "510050"}}},
        {"10006001.SHO", option("10006001", "50ETF购3月2500", 20240101, 20240327)},
        {"10006002.SHO", option("10006002", "50ETF沽3月2500", 20240105, 20240327)},
        {"10006003.SHO", option("10006003", "50ETF购4月2600", 20240110, 20240424)},
        {"600000.SH", {{"ExchangeID", "SH"}, {"InstrumentID", "600000"}}},
    };
    // The sector lists the option codes only; the underlying and the stock appear solely among the
    // instruments.
    serve(Value{{"instruments", instruments},
                {"sectors", {{"上证期权", {"10006001.SHO", "10006002.SHO", "10006003.SHO"}}}}});
    struct Case {
        const char* call;
        const char* want;
    };
    // "202403" selects by expiry month and so leaves out 10006003. With a full day, 20240108, and
    // the availability flag, 10006003 is left out because it opens on 20240110. An underlying
    // without its market finds nothing. For details, a known instrument that is no option gives an
    // empty mapping, and an unknown code gives None.
    const Case cases[] = {
        {R"(zodata.get_option_list("510050.SH", "202403"))", R"(["10006001.SHO", "10006002.SHO"])"},
        {R"(zodata.get_option_list("510050.SH", "202403", "p"))", R"(["10006002.SHO"])"},
        {R"(zodata.get_option_list("510050.SH", "20240108", isavailavle=True))",
         R"(["10006001.SHO", "10006002.SHO"])"},
        {R"(zodata.get_option_list("510050", "202403"))", "[]"},
        {R"(zodata.get_option_undl_data("510050.SH"))",
         R"(["10006001.SHO", "10006002.SHO", "10006003.SHO"])"},
        {R"(list(zodata.get_option_undl_data("")))", R"(["510050.SH"])"},
        {R"(zodata.get_option_detail_data("600000.SH"))", "{}"},
        {R"(zodata.get_his_option_list("510050.SH", ""))", "null"},
        {R"(zodata.get_option_detail_data("999999.SHO"))", "null"},
        {R"([zodata.get_option_detail_data("10006002.SHO")[k] for k in ("optType", "ProductCode", "ExpireDate")])",
         R"(["PUT", "510050.SH", "20240327"])"},
    };
    // Results are compared as parsed values, so "null" stands for Python's None. The call is
    // printed on failure to tell the cases apart.
    for (const auto& c : cases)
        EXPECT_EQ(run(std::string("out = ") + c.call), Value::parse(c.want)) << c.call;
    // An option type that is neither call nor put is refused, not treated as "no filter".
    EXPECT_NE(failure(R"(zodata.get_option_list("510050.SH", "202403", "X"))").find("ValueError"),
              std::string::npos);
}

// Historical option lists: a mapping date text -> DataFrame of that day's live options of the underlying.
TEST_F(ZodataPy, HistoricalOptionListsAsDataFramesByDay) {
    // The descriptions tie the records' letter keys to their meaning.
    kit.write_meta_info(Value::parse(R"({"9502": {"fields": {"a": {"desc": "标的市场"},
        "b": {"desc": "标的编码"}, "c": {"desc": "期权编码"}, "d": {"desc": "期权市场"},
        "e": {"desc": "上市日"}, "f": {"desc": "到期日"}, "g": {"desc": "方向"}}}})"));
    // Expiry and direction are the same in every record, so only the day, the underlying, the code
    // and the listing date can tell them apart.
    auto rec = [](const std::string& day, const char* undl, const char* code, std::int64_t listed) {
        return Value{{"G", day_tag(day)}, {"a", "SH"},   {"b", undl},     {"c", code},
                     {"d", "SHO"},        {"e", listed}, {"f", 20240301}, {"g", "认购"}};
    };
    // All underlyings share the one key XXXXXX.SHO, so the reader has to filter. The 510300 record
    // of 20240102 is there to be dropped.
    write_local(
        9502, 86400000, "XXXXXX.SHO",
        {rec("20240102", "510050", "10006001", 20231201), rec("20240102", "510300", "10006101", 20231201),
         rec("20240103", "510050", "10006001", 20231201), rec("20240103", "510050", "10006002", 20240103)});
    serve(Value{{"calendars", {{"SHO", {{"trading_days", day_tags({"20240102", "20240103"})}}}}}});
    // tolist() turns the columns into plain lists, which can be compared with parsed JSON.
    Value out = run(R"(
batch = zodata.get_his_option_list_batch("510050.SH", "20240102", "20240103")
day = zodata.get_his_option_list("510050.SH", "20240103")
out = {"days": list(batch), "types": [type(f).__name__ for f in batch.values()],
       "codes": {d: f["期权完整代码"].tolist() for d, f in batch.items()},
       "day": day["期权完整代码"].tolist(), "time": "time" in day.columns,
       "none": zodata.get_his_option_list("510050.SH", "20240104")}
)");
    // The mapping's keys follow the order of the days.
    EXPECT_EQ(out["days"], Value::parse(R"(["20240102", "20240103"])"));
    EXPECT_EQ(out["types"], Value::parse(R"(["DataFrame", "DataFrame"])"));
    // On 20240102 one of the two records belongs to 510300, leaving 10006001; on 20240103 both
    // belong to 510050. The full code joins code and market: 10006001 and SHO give 10006001.SHO.
    EXPECT_EQ(out["codes"], Value::parse(R"({"20240102": ["10006001.SHO"],
                                             "20240103": ["10006001.SHO", "10006002.SHO"]})"));
    // Asking for a single day must give the same options as that day's entry in the batch.
    EXPECT_EQ(out["day"], out["codes"]["20240103"]);
    // The record's time is not passed on as a column.
    EXPECT_EQ(out["time"], false);
    // 20240104 has no records and is not in the calendar; the answer is None and not an empty
    // frame.
    EXPECT_EQ(out["none"], nullptr);
}

// Runs one small table through each reader and description function, and checks what the Python
// wrappers add: real type objects, KeyError for an unknown table, and extra keywords being
// accepted.
TEST_F(ZodataPy, TabularTablesAsDataFramesAndBsonBytes) {
    serve(Value{{"tables", brovik::testkit::table_descriptions()}});
    const std::int64_t jan2 = brovik::testkit::kJan2;
    // Two rows for 113050.SH, one day apart, and one for 110000.SH that a query by code must leave
    // out.
    auto frame = norvane::columnar::Frame::from_records(Value::parse(
        R"([{"_time": )" + std::to_string(jan2) +
        R"(, "_stock": "113050.SH", "call_price": 101.5, "notice": "first"},
            {"_time": )" +
        std::to_string(jan2 + testkit::kDay) +
        R"(, "_stock": "113050.SH", "call_price": 102.5, "notice": "second"},
            {"_time": )" +
        std::to_string(jan2) + R"(, "_stock": "110000.SH", "call_price": 99.0, "notice": "other"}])"));
    // The reader finds the table on disk, so the file has to be written before the script runs.
    datacenter::sim::write_tabular_feather(data.path().string(), "bond_call_info", frame);
    // ignored=3 checks that the BSON wrapper swallows keywords it doesn't know. Types are compared
    // by name, because type objects themselves have no JSON form.
    Value out = run(R"(
df = zodata.get_tabular_data(["bond_call_info"], ["113050.SH"], period="")
bond = zodata.bnd_get_call_info("113050.SH")
info = zodata.get_metatable_info("bond_call_info")
docs = zodata.get_tabular_bson(["113050.SH"], ["bond_call_info.call_price"], "", "", "", count=1, ignored=3)
out = {"columns": list(df.columns), "index": list(df.index), "prices": df["bond_call_info.call_price"].tolist(),
       "bond": [type(bond).__name__, len(bond), list(bond.columns) == list(df.columns)],
       "types": [f["type"].__name__ for f in info["fields"]],
       "field_types": [t.__name__ for t in zodata.get_metatable_fields("bond_call_info")["type"]],
       "list": zodata.get_metatable_list()["bond_call_info"], "docs": docs}
try:
    zodata.get_metatable_config("no_such_table")
except KeyError as e:
    out["unknown"] = "KeyError"
try:
    zodata.get_tabular_bson([], ["bond_call_info"], "tick", "", "")
except ValueError as e:
    out["period"] = str(e)
)");
    // Each column is prefixed with its table, and the stored _time and _stock appear as time and
    // code.
    EXPECT_EQ(out["columns"], Value::parse(R"(["bond_call_info.time", "bond_call_info.code",
        "bond_call_info.call_price", "bond_call_info.notice"])"));
    // The index is a plain row count; the times stay in their own column.
    EXPECT_EQ(out["index"], Value::parse("[0, 1]"));
    // The 99.0 row of 110000.SH is missing, so the code filter was applied.
    EXPECT_EQ(out["prices"], Value::parse("[101.5, 102.5]"));
    // The bond function returns the same two rows and the same columns as the general reader.
    EXPECT_EQ(out["bond"], Value::parse(R"(["DataFrame", 2, true])"));
    EXPECT_EQ(out["types"], Value::parse(R"(["int", "str", "float", "str"])"));
    // The information and the fields frame take separate paths through the wrappers, and both have
    // to map the type names in the same way.
    EXPECT_EQ(out["field_types"], out["types"]);
    EXPECT_EQ(out["list"], "可转债赎回");
    EXPECT_EQ(out["unknown"], "KeyError");
    // The period is checked even though no codes are given.
    EXPECT_EQ(out["period"], "Unsupported period");
    ASSERT_EQ(out["docs"].size(), 2u);  // the head, then the last row
    Value head = decoded(out["docs"][0]);
    EXPECT_EQ(head["modelName"], "bond_call_info");
    EXPECT_EQ(head["fields"][0]["modelName"], "call_price");
    // Rows are keyed by position in the head's fields, so "0" is call_price; count=1 leaves the
    // later row, 102.5. The extra parentheses keep the macro from splitting at the comma inside
    // the braces.
    EXPECT_EQ(decoded(out["docs"][1]), (Value{{"0", 102.5}}));
}

TEST_F(ZodataPy, FormulaCallsResultsAndPushesFromTheServiceThread) {
    // The scripted task ends with errorcode 7, which makes generate_index_data raise.
    datacenter::sim::script_index_task(*svc, {Value{{"done", true}, {"errorcode", 7}}});
    // The callback notes whether it runs on a thread other than the script's, and which keys it
    // was given. The id 987654 was never handed out, so asking for its result has to fail at once,
    // with a timeout of zero.
    Value out = run(R"(
import threading
main = threading.get_ident()
res = zodata.call_formula("MA", "600000.SH", "1d", count=3)
pushed = []
rid = zodata.subscribe_formula("MA", "600000.SH", "1d", callback=lambda d: pushed.append([threading.get_ident() != main, sorted(d)]))
got = zodata.get_formula_result(rid, timeout_second=0)
docs = zodata.get_tabular_formula(["600000.SH"], ["MA.ma"], "1d", "", "")
out = {"call": [len(res["timelist"]), list(res["outputs"])], "got": sorted(got), "docs": docs}
try:
    zodata.get_formula_result(987654, timeout_second=0)
except RuntimeError as e:
    out["unknown"] = str(e)
try:
    zodata.generate_index_data("MA", stock_list=["600000.SH"])
except RuntimeError as e:
    out["task"] = e.detail
)");
    EXPECT_EQ(out["call"], Value::parse(R"([3, ["ma"]])"));
    EXPECT_EQ(out["got"], Value::parse(R"(["outputs", "timelist"])"));
    EXPECT_EQ(out["unknown"], "not find formula 987654");
    // The exception carries the task's last document in its detail attribute, so a script can read
    // the error code without parsing text.
    EXPECT_EQ(out["task"], (Value{{"done", true}, {"errorcode", 7}}));
    auto subs = svc->calls("RPCClient", "subscribeFormula");
    // Stops here if nothing was sent, because back() on an empty list is undefined.
    ASSERT_FALSE(subs.empty());
    // Passing a callback and leaving the dividend type out yields these two values in the request.
    EXPECT_EQ(subs.back().args["param"]["historycallback"], 1);
    EXPECT_EQ(subs.back().args["param"]["dividendtype"], "none");
    // The push arrives on another thread at its own time, so the test polls. Names such as pushed
    // and rid survive from one run to the next.
    ASSERT_TRUE(eventually([&] { return run("out = len(pushed)") == 1; }));
    // The leading true says that the callback ran on a different thread from the one that ran the
    // script.
    EXPECT_EQ(run("out = pushed[0]"), Value::parse(R"([true, ["outputs", "timelist"]])"));
    run("zodata.unsubscribe_formula(rid)");
    EXPECT_EQ(svc->calls("RPCClient", "unsubscribeFormula").size(), 1u);
    ASSERT_EQ(out["docs"].size(), 11u);  // the head, then one record per bar
    Value head = decoded(out["docs"][0]);
    // Three fields come before the values: the formula's own output is the third, and position "0"
    // holds the stock code, as the last check shows.
    ASSERT_EQ(head["fields"].size(), 3u);
    EXPECT_EQ(head["fields"][2]["modelName"], "ma");
    EXPECT_EQ(head["fields"][2]["type"], "double");
    EXPECT_EQ(decoded(out["docs"][1])["0"], "600000.SH");
}

// Stored formulas and their errors as Python sees them; a factor-index wait that ends on the final push
// from the service's thread, and a result wait over unfinished checks.
TEST_F(ZodataPy, StoredFormulasAndWaitsForTasks) {
    // Starts from the current waits and shortens only the polling steps, so the time limits keep
    // their values.
    auto waits = zodata::formula_waits();
    waits.result_poll = waits.task_poll = waits.factor_poll = std::chrono::milliseconds(1);
    zodata::set_formula_waits(waits);
    // The first two checks report unfinished, which forces the result wait to poll again.
    datacenter::sim::set_formula_checks(*svc, 2);
    // A progress report, an empty document and the real result, in that order; the wait has to
    // pass over the first two.
    datacenter::sim::script_factor_pushes(
        *svc, {Value{{"finished", 1}, {"total", 2}}, Value::object(), Value{{"rows", 42}}});
    norvane::testkit::TempDir dir{"norvane-formula"};
    // The path is pasted into an ordinary Python string literal, so it must not contain a quote or
    // a backslash.
    const std::string file = (dir.path() / "f2.fmlx").string();
    norvane::testkit::write_file(file, "RSI:=1;");
    // The formula list is read before F1 is deleted, so it still shows both. The second deletion
    // of F1 is the one expected to fail.
    Value out = run(R"(
factor = zodata.gen_factor_index("alpha", "F1", {"n": 5}, ["沪深300"])
rid = zodata.subscribe_formula("MA", "600000.SH", "1d")
waited = zodata.get_formula_result(rid, timeout_second=5)
zodata.create_formula("F1", "MA(C,5);", {"kind": 1})
zodata.import_formula("F2", ")" +
                    file + R"(")
out = {"factor": factor, "waited": sorted(waited), "formulas": zodata.get_formulas()}
zodata.del_formula("F1")
try:
    zodata.del_formula("F1")
except RuntimeError as e:
    out["missing"] = str(e)
)");
    EXPECT_EQ(out["factor"], (Value{{"rows", 42}}));  // the empty final push does not end the wait
    EXPECT_EQ(out["waited"], Value::parse(R"(["outputs", "timelist"])"));
    // Two unfinished checks and the one that finishes make at least three.
    EXPECT_GE(svc->calls("commonControl", "checkformulafinished").size(), 3u);
    EXPECT_EQ(out["formulas"]["result"], Value::parse(R"(["F1", "F2"])"));
    EXPECT_NE(out["missing"].get<std::string>().find("formula not found: F1"), std::string::npos);
    // The extra parameters are merged beside the name and content, not nested. This is still F1's
    // request although F2 was imported later, so an import doesn't go out as createformula.
    EXPECT_EQ(last_param("commonControl", "createformula"),
              Value::parse(R"({"formula_name": "F1", "content": "MA(C,5);", "kind": 1})"));
}

// A wait runs with the interpreter's lock free: while the script waits for the final factor-index
// push, another thread takes the lock, runs Python, and only then sends that push. Were the lock
// held, the wait would end at its bound with the bound's error instead.
TEST_F(ZodataPy, WaitsLeaveTheInterpreterLockFree) {
    // The bound of ten seconds caps the wait if the push never comes; the short poll lets it
    // notice the push quickly.
    auto waits = zodata::formula_waits();
    waits.factor_poll = std::chrono::milliseconds(1);
    waits.factor_bound = std::chrono::seconds(10);
    zodata::set_formula_waits(waits);
    // The list has to exist before the helper starts, since the helper appends to it.
    run("during = []");
    std::jthread helper([&] {  // joined also when the script fails
        // Once the command has arrived, the script is inside gen_factor_index. If it never
        // arrives, the helper leaves without pushing and the wait ends by itself.
        if (!eventually([&] { return !svc->calls("commonControl", "genfactorindex").empty(); })) return;
        // Running Python needs the interpreter's lock, so this line gets through only if the
        // waiting call has given it up. The push must come after it, or the test would prove
        // nothing.
        run("during.append(1)");
        svc->push_control("genfactorindex", datacenter::to_bson(Value{{"rows", 1}}));
    });
    Value out = run(R"(
factor = zodata.gen_factor_index("alpha", "F1", {}, [])
out = {"factor": factor, "during": list(during)}
)");
    EXPECT_EQ(out["factor"], (Value{{"rows", 1}}));
    // The entry was added before the push that ended the wait, hence while the script was still
    // waiting.
    EXPECT_EQ(out["during"], Value::parse("[1]"));
}

// Commands without a result of their own: each call and the document the service receives.
TEST_F(ZodataPy, CommandsCarryTheirDocuments) {
    struct Case {
        const char* call;
        const char* interface;
        const char* command;
        const char* param;
    };
    // Worked conversions: an interval of 5 seconds is sent as 5000, and the time "100000" as a
    // number. In push_zoview_data, 1.5 is sent with type 0 among the numeric columns and "up" with
    // type 3 among the texts. An expected "{}" checks only that the command was sent.
    const Case cases[] = {
        {R"(zodata.reset_market_stock_list("XX", ["A.XX"]))", "custom_data_control", "addstocktochange",
         R"({"datas": ["A.XX"], "coverall": true})"},
        {R"(zodata.push_custom_data({"metaid": 1}, [{"a": 1}], True))", "custom_data_control",
         "pushcustomdata", R"({"meta": {"metaid": 1}, "datas": [{"a": 1}], "coverall": true})"},
        {R"(zodata.switch_graph_view("600000.SH", "1m"))", "commonControl", "switchgraphview",
         R"({"stockcode": "600000.SH", "period": "1m", "dividendtype": null, "graphtype": null})"},
        {R"(zodata.push_zoview_data(7, 1704124800000, {"x": 1.5, "y": "up"}))", "custom_data_control",
         "pushzoviewdata",
         R"({"dataType": 7, "timetags": [1704124800000], "names": ["x", "y"], "types": [0, 3],
             "numericDatas": [[1.5]], "stringDatas": [["up"]]})"},
        {R"(zodata.get_trading_period("600000.SH"))", "commonControl", "getopenclosetradetimebystock",
         R"({"stockcode": "600000.SH"})"},
        {R"(zodata.compute_coming_trading_calendar("SZ"))", "commonControl", "getcomingtradedate", "{}"},
        {R"(zodata.reset_market_trading_day_list("XX", [20240102]))", "custom_data_control",
         "addtradingdaytochange", R"({"datas": [20240102], "coverall": true})"},
        {R"(zodata.add_schedule("s"); zodata.modify_schedule_task("s", "100000", interval=5))",
         "commonControl", "modifyschedule",
         R"({"name": "s", "starttime": 100000, "endtime": -1, "interval": 5000})"},
        {R"(zodata.remove_schedule_download_task("s", [1, 2]))", "commonControl",
         "removescheduledownloadtask", R"({"name": "s", "taskids": [1, 2]})"},
    };
    for (const auto& c : cases) {
        // Clears earlier calls so that the count below belongs to this case alone. The schedule
        // case also sends an add, but only modifyschedule is counted.
        svc->clear_calls();
        run(c.call);
        auto calls = svc->calls(c.interface, c.command);
        // Stops the test on a mismatch, because the next line reads the first call.
        ASSERT_EQ(calls.size(), 1u) << c.call;
        Value param = calls[0].args["param"];
        // Kept in a named variable so that the document outlives the loop that walks its items.
        const Value expected = Value::parse(c.param);
        // Only the expected keys are compared, so further keys in the request go unnoticed. A
        // missing key reads as null, so an expected null matches both a null and an absent key.
        for (const auto& [key, want] : expected.items())
            EXPECT_EQ(param.value(key, Value()), want) << c.call << " " << key;
    }
    // A failure of the service reaches the script as an exception with the service's text.
    svc->script_error("commonControl", "getformulas", "formula service unavailable");
    EXPECT_NE(failure("zodata.get_formulas()").find("formula service unavailable"), std::string::npos);
}

// One server with a login and measurements and one with only a key are enough to cover
// configuration, status, login, refusal and the status push.
TEST_F(ZodataPy, QuoteServersAndStatusPushes) {
    serve(Value::parse(R"({"service": {"quote_servers": {
        "servers": {"10.0.0.1:8000": {"username": "u", "pwd": "right", "keys": ["SH_L1"],
                                      "load": 3, "delay": 12, "accessible": true},
                    "10.0.0.2:8001": {"keys": ["SZ_L1"]}},
        "status": {"0_SH_L1": "10.0.0.1:8000"}}}})"));
    // The order matters for the checks on the last request: the disconnect follows both logins,
    // the accepted and the refused one.
    Value out = run(R"(
s = zodata.QuoteServer({"ip": "10.0.0.1", "port": 8000, "username": "u", "pwd": "right"})
out = {"text": str(s), "load": s.test_load(),
       "config": sorted(x.info["ip"] + ":" + str(x.info["port"]) for x in zodata.get_quote_server_config()),
       "status": {k: [type(v).__name__, v.info["port"]] for k, v in zodata.get_quote_server_status().items()},
       "show": zodata.show_quote_server_status(),
       "group": [type(x).__name__ for x in s.get_server_list()],
       "login": s.connect(), "refused": zodata.QuoteServer({"ip": "10.0.0.1", "port": 8000, "pwd": "wrong"}).connect(),
       "keys": s.get_available_quote_key()}
s.disconnect()
s.set_key(["0_SH_L1"])
try:
    zodata.QuoteServer({"ip": "10.0.0.1"})
except ValueError as e:
    out["bad"] = str(e)
pushed = []
zodata.watch_quote_server_status(pushed.append)
)");
    // The password is masked in the text form.
    EXPECT_EQ(out["text"], "{'ip': '10.0.0.1', 'port': 8000, 'username': 'u', 'pwd': '******'}");
    EXPECT_EQ(out["load"], Value::parse(R"({"load": 3, "delay": 12, "accessible": true})"));
    // The script sorts the addresses, so the order in which the servers are listed doesn't matter.
    EXPECT_EQ(out["config"], Value::parse(R"(["10.0.0.1:8000", "10.0.0.2:8001"])"));
    EXPECT_EQ(out["status"], Value::parse(R"({"0_SH_L1": ["QuoteServer", 8000]})"));
    EXPECT_EQ(out["show"], Value::parse(R"({"0_SH_L1": "10.0.0.1:8000"})"));
    EXPECT_EQ(out["group"], Value::parse(R"(["QuoteServer"])"));
    // The missing port shows up as None in the message, and the error comes from the constructor,
    // before any request.
    EXPECT_EQ(out["bad"], "invalid address, ip:10.0.0.1, port:None");
    EXPECT_EQ(out["login"], Value::parse(R"({"result": true, "address": "10.0.0.1:8000"})"));
    // A refused login is an ordinary result with an error text, not an exception.
    EXPECT_EQ(out["refused"], Value::parse(R"({"result": false, "error": "login refused"})"));
    EXPECT_EQ(out["keys"], Value::parse(R"(["SH_L1"])"));
    // Logging out uses the same command as logging in, told apart by its operation.
    EXPECT_EQ(last_param("commonControl", "quoteserverconnect")["operation"], "logout");
    EXPECT_EQ(last_param("commonControl", "quoteserversetkey")["keys"], Value::parse(R"(["0_SH_L1"])"));
    // The status arrives as a push, so the test polls until the callback has been reached once.
    ASSERT_TRUE(eventually([&] { return run("out = len(pushed)") == 1; }));
    EXPECT_EQ(run("out = pushed[0]"), Value::parse(R"({"address": "10.0.0.1:8000", "status": "connected"})"));
    run("zodata.watch_quote_server_status(None)");
}

// The terminal's server file: of the group's servers serving the key, only the reachable one with the
// least delay is told to serve it.
TEST_F(ZodataPy, QuoteServerChosenFromTheTerminalFile) {
    // Both candidates are reachable and have the same load and key, so only the delay can decide:
    // 10 beats 30. The address ending in 9 merely stands for the group.
    serve(Value::parse(R"({"service": {"quote_servers": {"servers": {
        "10.0.0.1:9000": {"keys": ["SH_L1"], "load": 1, "delay": 30, "accessible": true},
        "10.0.0.2:9000": {"keys": ["SH_L1"], "load": 1, "delay": 10, "accessible": true},
        "10.0.0.9:9000": {"group": ["10.0.0.1:9000", "10.0.0.2:9000"]}}}}})"));
    norvane::testkit::TempDir root{"norvane-terminal"};
    // The file names only the group's address, so the two real servers have to be found by asking
    // the service.
    zodata::testkit::write_quoter_config(root.path(),
                                         {zodata::testkit::QuoterEntry{"0", "10.0.0.9", "9000"}});
    // The raw Python string keeps backslashes in the path as they are.
    run("zodata.fetch_quote_server_from_config(r'" + root.path().string() + "', ['0_SH_L1'])");
    auto told = svc->calls("commonControl", "quoteserversetkey");
    ASSERT_EQ(told.size(), 1u);
    // The server with delay 10, and the single call above shows that the other one was not told.
    EXPECT_EQ(told[0].args["param"]["ip"], "10.0.0.2");
    EXPECT_EQ(told[0].args["param"]["keys"], Value::parse(R"(["0_SH_L1"])"));
    // Without the file only the folder is sent.
    EXPECT_EQ(run("zodata.fetch_quote_server_from_config(r'" + (root.path() / "none").string() +
                  "', ['0_SH_L1'])\nout = 1"),
              1);
    // Still the one call from the first run: the missing file caused no further key request.
    EXPECT_EQ(svc->calls("commonControl", "quoteserversetkey").size(), 1u);
}

TEST_F(ZodataPy, ViewsSchedulesAndPanels) {
    // The names compared with "is" show whether zodata passes on zoview's own objects or has its
    // own. The list of codes mixes single stocks with the bare market "SZ" to check how the two
    // are grouped.
    Value out = run(R"(
import zodata.zoview as zv
zv.connect("", 58700)
out = {"view": zodata.create_view("v1", 1, "mine", 0),
       "same": [zodata.create_view is zv.create_view, zodata.UIPanel is zv.UIPanel, zodata.connect is zv.connect]}
zodata.add_schedule("daily", "090000", interval=86400)
zodata.add_schedule_download_task("daily", ["600000.SH", "000001.SZ", "600036.SH", "SZ"], "1d")
zodata.apply_ui_panel_control([zodata.UIPanel("600000.SH", figures=[{"MA": {"n": 5}}], width=800)])
out["schedules"] = [s["name"] for s in zodata.query_schedule_task()]
)");
    // create_view and UIPanel are the same objects in both modules, while connect differs.
    EXPECT_EQ(out["same"], Value::parse("[true, true, false]"));
    // An empty address falls back to localhost, with the port as given.
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"localhost:58700"});
    EXPECT_FALSE(svc->calls("RPCClient", "createView").empty());
    EXPECT_EQ(out["schedules"], Value::parse(R"(["daily"])"));
    Value schedule = last_param("commonControl", "addschedule");
    // The text "090000" is sent as a number and so loses its leading zero.
    EXPECT_EQ(schedule["starttime"], 90000);
    // A schedule without an end time is sent with -1.
    EXPECT_EQ(schedule["endtime"], -1);
    // Seconds become milliseconds: 86400 is sent as 86400000.
    EXPECT_EQ(schedule["interval"], 86400000);
    Value task = last_param("commonControl", "addscheduledownloadtask");
    EXPECT_EQ(task["market"], Value::parse(R"(["SH", "SZ"])"));
    // The lists run parallel to the markets. SH keeps its two codes in order; for SZ the bare
    // market overrides 000001 and leaves the list empty.
    EXPECT_EQ(task["stockcode"], Value::parse(R"([["600000", "600036"], []])"));
    // Places and sizes that weren't given are sent as -1, and the period defaults to "1d".
    EXPECT_EQ(last_param("commonControl", "applyuipanelcontrol")["data"],
              Value::parse(R"([{"code": "600000.SH", "period": "1d", "figures": [{"MA": {"n": 5}}],
                               "startX": -1, "startY": -1, "width": 800, "height": -1}])"));
    // zoview's own connection functions keep their names in the submodule only.
    Value sig = run(R"(
import inspect
out = {n: str(inspect.signature(getattr(zv, n))) for n in ("connect", "reconnect", "get_client")}
)");
    // The raw string needs the delimiter j, since the signatures contain a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(sig, Value::parse(R"j({"connect": "(ip='', port=None, remember_if_success=True)",
        "reconnect": "(ip='', port=None, remember_if_success=True)", "get_client": "()"})j"));
}

// Writes a small folder of two stocks and two days and reads it back, then takes two lock objects
// on one file through every combination of holding and not holding.
TEST_F(ZodataPy, ExtendDataAndFileLocks) {
    norvane::testkit::TempDir base{"norvane-extend"};
    zoextend::testkit::ExtendLayout layout;
    layout.markets = {{"SH", {"600000"}}, {"SZ", {"000001"}}};
    layout.dates = {day_tag("20240102"), day_tag("20240103")};
    // Each value encodes its place: day index times 10 plus stock index plus 0.1234. A value read
    // from the wrong day or stock is thus visible at once.
    zoextend::testkit::write_extend_folder(base.path(), "alpha", layout, [](std::size_t d, std::size_t s) {
        return std::pair<float, std::int16_t>(static_cast<float>(d * 10 + s) + 0.1234f,
                                              static_cast<std::int16_t>(s + 1));
    });
    const std::string lock_file = (base.path() / "held.lock").string();
    // The second argument of show_extend_data picks the days: -1 the last one, None all of them.
    // Lock a takes the file as it is created, because of its True; b is created without locking.
    Value out = run(R"(
ext = zodata.Extender(")" +
                    base.path().string() +
                    R"(")
stocks, last = ext.show_extend_data("alpha", -1)
out = {"stocks": stocks, "last": {str(k): [list(p) for p in v] for k, v in last.items()},
       "all": sorted(str(k) for k in ext.show_extend_data("alpha", None)[1]),
       "missing": ext.show_extend_data("beta", None),
       "module_missing": zodata.show_extend_data("no_such_extend_data", None),
       "same": zodata.FileLock is zodata.zoextend.FileLock and zodata.init_qt_plugin_path is zodata.zotools.init_qt_plugin_path}
a = zodata.FileLock(")" +
                    lock_file + R"(", True)
b = zodata.FileLock(")" +
                    lock_file + R"(")
out["held"] = [b.is_lock(), b.lock(), b.clean()]
errors = []
for call in (a.lock, b.unlock):
    try:
        call()
    except RuntimeError:
        errors.append(call.__name__)
out["errors"] = errors
out["released"] = [a.unlock(), b.lock(), b.unlock(), b.clean(), b.is_lock()]
)");
    EXPECT_EQ(out["stocks"], Value::parse(R"(["600000.SH", "000001.SZ"])"));
    // Day index 1 gives 10.1234 and 11.1234, which come back rounded to three places. The tags are
    // text here because the script turned the keys into strings.
    EXPECT_EQ(out["last"],
              Value::parse("{\"" + std::to_string(day_tag("20240103")) + "\": [[10.123, 1], [11.123, 2]]}"));
    EXPECT_EQ(out["all"].size(), 2u);
    // A missing data set gives a text in place of the usual pair, so callers have to check before
    // unpacking.
    EXPECT_EQ(out["missing"], "No such file");
    EXPECT_EQ(out["module_missing"], "No such file");
    EXPECT_EQ(out["same"], true);
    // Seen from b, the file is locked by a: is_lock is true, and both locking and cleaning fail
    // without an exception.
    EXPECT_EQ(out["held"], Value::parse("[true, false, false]"));
    // Locking what one already holds and unlocking what one doesn't hold are errors in use, so
    // these raise.
    EXPECT_EQ(out["errors"], Value::parse(R"(["lock", "unlock"])"));
    // Once a lets go, b can lock, unlock and clean, and nothing is locked in the end.
    EXPECT_EQ(out["released"], Value::parse("[true, true, true, true, false]"));
}

TEST_F(ZodataPy, QtPluginPathIsSeenByTheScriptsEnvironment) {
    // Python's os.environ is a copy filled when os is first imported, so a variable set only in
    // the C environment would not appear in it. That is why the script reads through it. The old
    // value is put back because the environment belongs to the whole process.
    Value out = run(R"(
import os
before = os.environ.get("QT_QPA_PLATFORM_PLUGIN_PATH")
ok, error = zodata.init_qt_plugin_path()
out = {"ok": ok, "error": error, "seen": os.environ.get("QT_QPA_PLATFORM_PLUGIN_PATH")}
if before is None:
    del os.environ["QT_QPA_PLATFORM_PLUGIN_PATH"]
else:
    os.environ["QT_QPA_PLATFORM_PLUGIN_PATH"] = before
)");
    // Without Qt there is no path to check, so the test is skipped and the reason shown.
    if (out["ok"] != true) GTEST_SKIP() << "no Qt for this process: " << out["error"];
    // An unset variable arrives as null, and reading that as a string on the next line would
    // throw.
    ASSERT_TRUE(out["seen"].is_string()) << out.dump();
    EXPECT_TRUE(out["seen"].get<std::string>().ends_with("/platforms")) << out.dump();
}

}  // namespace
}  // namespace brovik::plexotools
