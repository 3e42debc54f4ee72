// The strategy runner's back-test runs through run_file against the in-process simulated service: the hooks
// and their order, the bar walk and its window, the engine documents with their keys in order, the parameters
// and their defaults, the code rules, a namespace per run, user_config.py and script failures.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "brovik/plexotools/test_support.hpp"
#include "brovik/zodata_core/zodata_config.hpp"

namespace brovik::plexotools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::daily_bars;
using testkit::day;
using testkit::keys_of;
using testkit::kLoggingHooks;
using testkit::py_text;
using testkit::RunnerTest;

// Adds nothing to RunnerTest; it gives these tests a suite name of their own.
class RunnerBackTest : public RunnerTest {};

// Follows one run from registration to the closing report. Six daily bars are served and the
// window covers two of them, so the test can tell apart what the script sees (bars 2 and 3) from
// what the engine is told (all six). Both window bounds are inclusive: bar 3 still runs although
// the end is midnight of its day.
TEST_F(RunnerBackTest, BackTestWalksTheWindowAndReportsEachBar) {
    serve(daily_bars(6));
    const std::string path = script("walk.py", kLoggingHooks);
    Value out = run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d", "start_time": "20240104",
                                      "end_time": "2024-01-05 00:00:00"})");

    EXPECT_EQ(hooks(), (std::vector<std::string>{"init", "after_init", "bar", "bar", "finished", "stop"}));
    Value lg = log();
    EXPECT_EQ(lg[0], Value::parse(R"(["init", "600000.SH", "1d", 1])"));
    EXPECT_EQ(lg[1], Value::parse(R"(["after_init", 6])"));
    // Only the third and fourth day are in the window; neither is the last bar.
    for (int i : {2, 3}) {
        // The index serves twice: init and after_init fill log entries 0 and 1, so entry 2 happens
        // to hold bar 2 and entry 3 holds bar 3.
        const Value& bar = lg[static_cast<std::size_t>(i)];
        EXPECT_EQ(bar[1], i);
        EXPECT_EQ(bar[2], day(i));
        EXPECT_EQ(bar[3], true) << "is_new_bar";
        EXPECT_EQ(bar[4], false) << "is_last_bar";
    }

    // Bars before the window travel with the first bar in it; those after it in one closing report.
    std::vector<Value> runbar = engine_docs("runbar");
    // Two handlebar calls give three reports: bars 0 to 2, bar 3, then bars 4 and 5.
    ASSERT_EQ(runbar.size(), 3u);
    EXPECT_EQ(runbar[0], Value({{"timelist", {day(0), day(1), day(2)}}}));
    EXPECT_EQ(runbar[1], Value({{"timelist", {day(3)}}}));
    EXPECT_EQ(runbar[2], Value({{"timelist", {day(4), day(5)}}}));
    std::vector<Value> index = engine_docs("index");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(keys_of(index[0]), (std::vector<std::string>{"timelist", "outputs"}));
    EXPECT_EQ(index[0]["timelist"], Value({day(0), day(1), day(2), day(3), day(4), day(5)}));
    // Outputs are keyed by series name and then by the bar's time as text. The index document
    // lists all six times, but values exist just for the two bars on which the script ran.
    Value painted = Value::object();
    painted["close"][std::to_string(day(2))] = 20;
    painted["close"][std::to_string(day(3))] = 30;
    EXPECT_EQ(index[0]["outputs"], painted);

    // One request id on every engine call: no requestid, so "_" and a fresh guid.
    const std::string rid = out["request_id"].get<std::string>();
    EXPECT_EQ(out["type"], "BackTestResult");
    // 37 characters: the underscore plus the 36 of a guid in its usual text form.
    ASSERT_EQ(rid.size(), 37u);
    EXPECT_EQ(rid[0], '_');
    // Only engine commands, the subscription and the chart view are held to the run's id. The
    // trade-push registration uses "0" and is checked at the end of the test.
    for (const auto& c : svc->calls())
        if (c.interface == "callFormula" || c.name == "subscribeFormula" || c.name == "createView") {
            EXPECT_EQ(c.args["request_id"], rid) << c.interface << " " << c.name;
        }

    // Registration, chart view (no requestid given) and initialisation report, keys in order
    // (ordered documents compare in order).
    EXPECT_EQ(registration()["param"], Value::parse(R"({"formulaname": "", "stockcode": "600000.SH",
        "period": "1d", "starttime": "20240104", "endtime": "20240105000000", "count": 1,
        "dividendtype": "none", "create": true, "pyrunmode": 1, "title": "walk", "historycallback": 0,
        "realtimecallback": 0})"));
    // The time texts lose their separators on the way into the registration, so "2024-01-05
    // 00:00:00" is sent as 20240105000000, while "20240104" has none to lose.
    EXPECT_EQ(registration()["callback"], false);
    auto views = svc->calls("RPCClient", "createView");
    // The view takes the code with the market in front, SH600000, where the other documents have
    // 600000.SH.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].args["document"], Value::parse(R"({"viewtype": 0, "title": "walk", "groupid": -1,
        "stockcode": "SH600000", "period": "1d", "dividendtype": "none"})"));
    std::vector<Value> init = engine_docs("initcomplete");
    ASSERT_EQ(init.size(), 1u);
    // The quote part keeps the times as they were passed, while the backtest part has them in one
    // full format: "20240104" becomes "2024-01-04 00:00:00". Key names are compared letter by
    // letter, comsisson_type included, so respelling one breaks the match.
    Value expected = Value::parse(R"({
        "config": {"request_id": "", "quote_mode": "history", "trade_mode": "backtest"},
        "quote": {"stock_code": "600000.SH", "stockcode": "600000", "market": "SH", "period": "1d",
                  "start_time": "20240104", "end_time": "2024-01-05 00:00:00", "dividend_type": "none"},
        "trade": {},
        "backtest": {"start_time": "2024-01-04 00:00:00", "end_time": "2024-01-05 00:00:00",
                     "asset": 1000000.0, "margin_ratio": 0.05, "slippage_type": 2, "slippage": 0.0,
                     "max_vol_rate": 0.0, "comsisson_type": 0, "open_tax": 0.0, "close_tax": 0.0,
                     "min_commission": 0.0, "open_commission": 0.0, "close_commission": 0.0,
                     "close_today_commission": 0.0, "benchmark": "000300.SH"}})");
    // The id is made afresh for each run, so it is filled in from the result before comparing.
    expected["config"]["request_id"] = rid;
    EXPECT_EQ(init[0], expected);

    // The order of the run: registration before the script's init, the report, the trade-push
    // receiver, then the bars.
    std::vector<std::string> order;
    // Successive engine commands of one name are folded into one entry, so the three runbar
    // reports count once. A runbar sent after index would show up as a further entry and fail the
    // comparison.
    for (const auto& c : svc->calls()) {
        if (c.name == "subscribeFormula" || c.name == "createView" ||
            c.name == "register_external_resp_callback")
            order.push_back(c.name);
        else if (c.interface == "callFormula" && (order.empty() || order.back() != c.name))
            order.push_back(c.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"subscribeFormula", "createView", "initcomplete",
                                               "register_external_resp_callback", "runbar", "index"}));
    EXPECT_EQ(svc->calls("RPCClient", "register_external_resp_callback")[0].args["request_id"], "0");
}

// A script without any hook still has its bars reported. With no window given, each of the three
// bars travels alone, so the third report holds just day(2).
TEST_F(RunnerBackTest, NoHandlebarStillReportsTheBars) {
    serve(daily_bars(3));
    const std::string path = script("bare.py", "x = 1\n");
    run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d"})");
    std::vector<Value> runbar = engine_docs("runbar");
    ASSERT_EQ(runbar.size(), 3u);
    EXPECT_EQ(runbar[2], Value({{"timelist", {day(2)}}}));
    ASSERT_EQ(engine_docs("index").size(), 1u);
    // With nothing painted the outputs are an empty object, not null and not a missing key.
    EXPECT_EQ(engine_docs("index")[0]["outputs"], Value::object());
}

// The context after init for one set of parameters. The modes leave out the bars and the waits.
TEST_F(RunnerBackTest, ParametersAndTheirDefaults) {
    // One parameter set, the context fields to compare, and the number of chart views expected. A
    // view is opened unless a non-empty requestid is given, so "requestid": "" still counts one.
    struct Case {
        const char* param;
        const char* expected;  // fields of the context after init
        std::size_t views;
    };
    // A numeric period is in milliseconds: 300000 is five minutes and gives "5m", 31536000000 is
    // 365 days and gives "1y", 0 gives "tick". A length without a name, such as 120000, gives an
    // empty period and no failure. The request id joins requestid and guid with an underscore, so
    // "rid" and "g1" make rid_g1, and an empty requestid leaves "_g2". An empty title falls back
    // to the script's file name without its extension.
    const std::vector<Case> cases{
        {R"({"stock_code": "600000.sh", "period": 300000})",
         R"({"stock_code": "600000.SH", "stockcode": "600000", "market": "SH", "period": "5m", "title": "params",
             "dividend_type": "none", "do_back_test": 0, "start_time_num": null})",
         1},
        {R"({"stock_code": "600000.SH", "period": 120000})", R"({"period": ""})", 1},
        {R"({"stock_code": "600000.SH", "period": 0})", R"({"period": "tick"})", 1},
        {R"({"stock_code": "600000.SH", "period": 31536000000})", R"({"period": "1y"})", 1},
        {R"({"stock_code": "600000.SH", "period": "1D"})", R"({"period": "1d"})", 1},
        {R"({"stock_code": "600000.SH", "requestid": "rid", "guid": "g1", "title": "T"})",
         R"({"request_id": "rid_g1", "guid": "g1", "title": "T"})", 0},
        {R"({"stock_code": "600000.SH", "requestid": "", "guid": "g2", "title": ""})",
         R"({"request_id": "_g2", "title": "params"})", 1},
        {R"({"stock_code": "600000.SH", "backtest": {"asset": 5.0, "benchmark": "000905.SH"}})",
         R"({"asset": 5.0, "margin_ratio": 0.05, "slippage_type": 2, "benchmark": "000905.SH"})", 1},
        {R"({"stock_code": "600000.SH", "start_time": "yesterday", "end_time": "2024-01-05"})",
         R"({"start_time_str": "yesterday", "start_time_num": 0, "end_time_str": "20240105",
             "end_time_num": 1704384000000})",
         1},
        {R"({"stock_code": "600000.SH", "dividend_type": "front", "quote_mode": "none"})",
         R"({"dividend_type": "front", "quote_mode": "none", "trade_mode": "none"})", 1},
    };
    // getattr with a default turns an attribute the context lacks into None, so a missing field
    // shows up as null in the comparison instead of ending the run.
    const std::string path = script("params.py", R"(
def after_init(C):
    log.append({k: getattr(C, k, None) for k in want})
)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        // The view count below must belong to this case alone.
        svc->clear_calls();
        // A time that cannot be read is kept as text with the number 0, and one not given has
        // null. "2024-01-05" becomes 1704384000000, midnight of that day at UTC+8 in milliseconds.
        Value expected = Value::parse(c.expected);
        std::string want = "[";
        // Builds a Python list of the expected keys, whose trailing comma Python allows. The
        // script collects the fields in this order, which matters because documents compare in
        // order.
        for (auto it = expected.begin(); it != expected.end(); ++it) want += py_text(it.key()) + ",";
        run("log.clear(); want = " + want + "]");
        std::string param = c.param;
        // Inserted just before the closing brace, so the text in each case must end with "}" and
        // hold at least one entry. The names log and want are bare, which makes the result a
        // Python expression and no longer JSON.
        param.insert(param.size() - 1, R"(, "user_args": {"log": log, "want": want})");
        // A case that sets quote_mode itself gets just trade_mode added. A second quote_mode key
        // would win in a Python dict and undo what the case asks for.
        if (param.find("quote_mode") == std::string::npos)
            param.insert(param.size() - 1, R"(, "quote_mode": "none", "trade_mode": "none")");
        else
            param.insert(param.size() - 1, R"(, "trade_mode": "none")");
        Value out = run_strategy(path, param);
        // With trade_mode "none" the run returns None, where a back-test returns a BackTestResult.
        EXPECT_EQ(out["type"], "NoneType");
        EXPECT_EQ(log()[0], expected);
        EXPECT_EQ(svc->calls("RPCClient", "createView").size(), c.views);
    }
    // The client guid reaches the market-data side; without one it is empty again.
    run_strategy(path, R"({"stock_code": "600000.SH", "quote_mode": "none", "trade_mode": "none",
                           "clientguid": "cg-1", "user_args": {"log": log, "want": []}})");
    // This value outlives the run that set it, so the next run, without a clientguid, has to put
    // it back to empty.
    EXPECT_EQ(zodata_config::client_guid(), "cg-1");
    run_strategy(path, R"({"stock_code": "600000.SH", "quote_mode": "none", "trade_mode": "none",
                           "user_args": {"log": log, "want": []}})");
    EXPECT_EQ(zodata_config::client_guid(), "");
}

// Pins the public surface: the same function object under each exported name, the module names,
// and the signatures as text, so a renamed parameter or a changed default fails here.
TEST_F(RunnerBackTest, ThePackageExportsTheRunner) {
    Value out = run(R"(
import inspect
import plexotools
from plexotools.stgframe import StrategyLoader, BackTestResult, RealTimeResult
loader = StrategyLoader()
out = {"export": plexotools.run_strategy_file is plexotools.stgentry.run_file and run_file is plexotools.run_strategy_file,
       "modules": [m.__name__ for m in (plexotools.functions, plexotools.contextinfo, plexotools.stgframe, plexotools.stgentry)],
       "loader": [loader.C, loader.main_quote_subid],
       "run_file": str(inspect.signature(run_file)),
       "create_formula": str(inspect.signature(StrategyLoader.create_formula)),
       "group": str(inspect.signature(BackTestResult.get_group_result)),
       "realtime": vars(RealTimeResult("r1"))}
)");
    EXPECT_EQ(out["export"], true);
    EXPECT_EQ(out["modules"], Value::parse(R"(["plexotools.functions", "plexotools.contextinfo",
        "plexotools.stgframe", "plexotools.stgentry"])"));
    // A new loader has no context yet (None) and a main quote subscription id of 0.
    EXPECT_EQ(out["loader"], Value::parse("[null, 0]"));
    EXPECT_EQ(out["run_file"], "(user_script, param={})");
    EXPECT_EQ(out["create_formula"], "(self, callback=None)");
    EXPECT_EQ(out["group"], "(self, fields=[])");
    // vars() returns all instance attributes, so an attribute added to RealTimeResult also fails
    // this.
    EXPECT_EQ(out["realtime"], Value::parse(R"({"request_id": "r1"})"));
}

// A code without a market is not refused at once, because init may still supply what is missing;
// the check comes after that hook. By then the registration has gone out, while the initialisation
// report and the chart view have not.
TEST_F(RunnerBackTest, CodeWithoutMarketFailsAfterTheScriptsInit) {
    const std::string path = script("nocode.py", kLoggingHooks);
    std::string error = failure("run_file(" + py_text(path) +
                                R"(, {"stock_code": "600000", "period": "1d", "user_args": {"log": log}}))");
    EXPECT_NE(error.find("股票代码为空"), std::string::npos) << error;
    EXPECT_EQ(hooks(), (std::vector<std::string>{"init"}));
    EXPECT_EQ(registration()["param"]["stockcode"], "600000");  // sent before the failure
    EXPECT_TRUE(engine_docs("initcomplete").empty());
    EXPECT_TRUE(svc->calls("RPCClient", "createView").empty());
}

// Two ways for init to settle the code: setting a new full code, or setting its two parts beside a
// code that has no market.
TEST_F(RunnerBackTest, InitMayChangeTheCodeOrSupplyItsParts) {
    serve(daily_bars(2));
    const std::string changed = script("changed.py", R"(
def init(C):
    C.stock_code = "000001.sz"
    C.period = "1D"
)");
    run_strategy(changed, R"({"stock_code": "600000", "period": "1d", "quote_mode": "none"})");
    // Registration comes before init, so it still carries the code from the parameters.
    EXPECT_EQ(registration()["param"]["stockcode"], "600000");
    // What init wrote is normalised afterwards: "000001.sz" becomes 000001.SZ and is split into
    // 000001 and SZ, and "1D" becomes 1d.
    Value quote = engine_docs("initcomplete").at(0)["quote"];
    EXPECT_EQ(quote["stock_code"], "000001.SZ");
    EXPECT_EQ(quote["stockcode"], "000001");
    EXPECT_EQ(quote["market"], "SZ");
    EXPECT_EQ(quote["period"], "1d");
    EXPECT_EQ(svc->calls("RPCClient", "createView").at(0).args["document"]["stockcode"], "SZ000001");

    // Without this, at(0) below would find the first run's report.
    svc->clear_calls();
    const std::string parts = script("parts.py", R"(
def init(C):
    C.stockcode = "600000"
    C.market = "SH"
)");
    run_strategy(parts, R"({"stock_code": "600000", "period": "1d", "quote_mode": "none"})");
    // The parts are enough for the run to go on, but the full code is not rebuilt from them and
    // stays as it was passed.
    EXPECT_EQ(engine_docs("initcomplete").at(0)["quote"]["stock_code"], "600000");
}

// A later script sees nothing of an earlier one; user_args, pythonpath and user_config.py reach the
// script's namespace.
TEST_F(RunnerBackTest, EachRunHasANamespaceOfItsOwn) {
    serve(daily_bars(2));
    const std::string first = script("first.py", R"(
leftover = 1
def handlebar(C):
    log.append(["first bar"])
def stop(C):
    log.append(["first stop"])
)");
    const std::string second = script("second.py", R"(
def init(C):
    log.append(["second init", "leftover" in globals(), "handlebar" in globals()])
)");
    run_strategy(first, R"({"stock_code": "600000.SH", "period": "1d"})");
    // One call for each of the two bars, then stop.
    EXPECT_EQ(hooks(), (std::vector<std::string>{"first bar", "first bar", "first stop"}));
    run("log.clear()");
    run_strategy(second, R"({"stock_code": "600000.SH", "period": "1d"})");
    // A single entry also shows that the first script's handlebar and stop were not called in this
    // run.
    EXPECT_EQ(log(), Value::parse(R"([["second init", false, false]])"));

    // pythonpath in front of the search path, once; user_config.py one level above pywentrance.
    norvane::testkit::write_file(folder.path() / "lib" / "mymod.py", "VALUE = 7\n");
    norvane::testkit::write_file(folder.path() / "user_config.py", "configured = 'yes'\n");
    fs::create_directories(folder.path() / "entry");
    // The import stands at the top of the script, so the search path must be set before the
    // script's body runs. The name configured comes from user_config.py and extra from user_args.
    const std::string third = script("third.py", R"(
import mymod
def init(C):
    log.append([mymod.VALUE, configured, extra])
)");
    const std::string lib = (folder.path() / "lib").string();
    // The entrance may be an existing folder or the name of a file that does not exist;
    // user_config.py is looked up in the parent of either.
    for (const std::string& entrance :
         {(folder.path() / "entry").string(), (folder.path() / "main.py").string()}) {
        SCOPED_TRACE(entrance);
        run("log.clear()");
        // The path list has an empty item and a duplicate. The empty item must not become an entry
        // of its own in front, and the duplicate must not be added twice.
        run_strategy(third, R"({"stock_code": "600000.SH", "quote_mode": "none", "pythonpath": )" +
                                py_text(lib + ";;" + lib) + R"(, "pywentrance": )" + py_text(entrance) +
                                R"(, "user_args": {"log": log, "extra": 3}})");
        EXPECT_EQ(log(), Value::parse(R"([[7, "yes", 3]])"));
        Value path = run("import sys\nout = [sys.path[0], sys.path.count(sys.path[0])]");
        // The interpreter's search path outlives a run, so the second round also checks that a
        // folder added by the first is not added again.
        EXPECT_EQ(path, Value({Value(lib), Value(1)}));
    }

    // Every failure of user_config.py is ignored.
    norvane::testkit::write_file(folder.path() / "user_config.py", "raise SystemExit(3)\n");
    const std::string plain = script("plain.py", "def init(C):\n    log.append(['plain'])\n");
    run("log.clear()");
    run_strategy(plain, R"({"stock_code": "600000.SH", "quote_mode": "none", "pywentrance": )" +
                            py_text((folder.path() / "entry").string()) + "}");
    EXPECT_EQ(hooks(), (std::vector<std::string>{"plain"}));
}

// A script runs as a runner runs a file: a launcher block does not start it again, and __file__
// names it.
TEST_F(RunnerBackTest, ScriptSeesTheNamesOfAFileRunByARunner) {
    serve(daily_bars(2));
    // The script starts itself when it is named "__main__". Were the runner to use that name, the
    // guarded block would call run_file from within the run.
    const std::string path = script("guarded.py", R"(
import os
HERE = os.path.dirname(__file__)
def init(C):
    log.append(["init", __name__, __file__, HERE])
if __name__ == "__main__":
    run_file(__file__, {"stock_code": "600000.SH", "quote_mode": "none", "user_args": {"log": log}})
)");
    run_strategy(path, R"({"stock_code": "600000.SH", "quote_mode": "none"})");
    Value lg = log();
    // One init entry means one run; a second start would have logged again into the same list.
    ASSERT_EQ(lg.size(), 1u) << lg.dump();
    EXPECT_NE(lg[0][1], "__main__");
    EXPECT_EQ(lg[0][2], path);
    // __file__ holds the full path, so dirname gives the script's folder and not an empty string.
    EXPECT_EQ(lg[0][3], folder.path().string());
}

// user_config.py runs only when no other local user can have placed or changed it; otherwise one
// notice names the file and the reason, and the strategy runs without it.
TEST_F(RunnerBackTest, UserConfigRunsOnlyWhenNoOtherUserCouldHaveWrittenIt) {
    serve(daily_bars(1));
    // Read through globals().get, so a skipped user_config.py logs null instead of raising a
    // NameError.
    const std::string path =
        script("cfg.py", "def init(C):\n    log.append(['init', globals().get('configured')])\n");
    struct Case {
        const char* name;
        // Starts from a folder of mode 0755 holding a plain file and changes just what the case is
        // about.
        std::function<void(const fs::path& dir, const fs::path& file)> arrange;
        const char* reason;  // empty: the file runs
    };
    // ASSERT_EQ needs a function returning void and leaves only that function. A failed chmod is
    // therefore recorded as a fatal failure while the rest of the case still runs.
    auto chmod = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
    // A folder open to all passes when it has the sticky bit and is ours (01777), since other
    // users cannot then rename or remove our file in it. Without the bit (0777) they could put
    // another file in its place, whatever the file's own mode is. For the file itself, write
    // permission for the group (0664) or for others (0606) is enough to refuse it.
    std::vector<Case> cases{
        {"private", [&](const fs::path&, const fs::path& f) { chmod(f, 0644); }, ""},
        {"sticky folder of ours", [&](const fs::path& d, const fs::path&) { chmod(d, 01777); }, ""},
        {"group-writable file", [&](const fs::path&, const fs::path& f) { chmod(f, 0664); },
         "it is writable by group or others"},
        {"world-writable file", [&](const fs::path&, const fs::path& f) { chmod(f, 0606); },
         "it is writable by group or others"},
        {"folder writable by others", [&](const fs::path& d, const fs::path&) { chmod(d, 0777); },
         "its folder is writable by others"},
        {"symbolic link",
         [&](const fs::path& d, const fs::path& f) {
             // The link leads to the same good file in the same folder, so the link itself is the
             // one thing that can be refused.
             fs::rename(f, d / "real.py");
             fs::create_symlink(d / "real.py", f);
         },
         "it is a symbolic link"},
        {"folder of that name",
         [&](const fs::path&, const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         "it is not a regular file"},
    };
    if (::geteuid() == 0) {
        // Only root can hand the file to someone else.
        cases.push_back(
            {"owned by another user",
             [&](const fs::path&, const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
             "it is owned by another user (uid 65534)"});
        // The sticky bit does not bind the folder's owner, who may still replace the file, so the
        // same mode 01777 is refused once the folder belongs to someone else.
        cases.push_back({"sticky folder of another user",
                         [&](const fs::path& d, const fs::path&) {
                             chmod(d, 01777);
                             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
                         },
                         "its folder is writable by others"});
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so changed modes, owners and links do not reach the
        // next one.
        const fs::path dir = folder.path() / ("shared" + std::to_string(n++));
        fs::create_directories(dir / "entry");
        ::chmod(dir.c_str(), 0755);
        const fs::path file = dir / "user_config.py";
        norvane::testkit::write_file(file, "configured = 'yes'\n");
        c.arrange(dir, file);
        run("log.clear()");
        std::string printed;
        {
            testkit::StdoutFile out;
            // The entrance is the entry folder, which makes its parent the place where
            // user_config.py is looked for.
            run_strategy(path, R"({"stock_code": "600000.SH", "quote_mode": "none", "pywentrance": )" +
                                   py_text((dir / "entry").string()) + "}");
            // Read while the capture is still in place; it ends with this block.
            printed = out.text();
        }
        ::chmod(dir.c_str(), 0755);
        if (*c.reason) {
            EXPECT_EQ(log(), Value::parse(R"([["init", null]])"));
            // The whole output is compared, so a second notice or any other printed text fails
            // too.
            EXPECT_EQ(printed, "user_config.py skipped: " + file.string() + ": " + c.reason + "\n");
        } else {
            EXPECT_EQ(log(), Value::parse(R"([["init", "yes"]])"));
            EXPECT_EQ(printed, "");
        }
    }
}

// Failures at four stages: compiling, running the script's body, a bar and init. In each, the
// Python type and a trace that leads to the script must reach the caller as a ScriptError.
TEST_F(RunnerBackTest, ScriptFailuresEndTheRunWithTheirTrace) {
    serve(daily_bars(2));
    struct Case {
        const char* source;
        const char* type;
        const char* in_trace;
    };
    // The last source starts with a failing assert. Scripts are compiled at optimisation level 2,
    // which drops asserts, so the run gets past it and fails inside init instead; an
    // AssertionError here would mean the level has changed.
    const std::vector<Case> cases{
        {"def init(C)\n    pass\n", "SyntaxError", "bad.py"},
        {"x = 1\nraise KeyError('top')\n", "KeyError", "line 2"},
        {"def handlebar(C):\n    raise ValueError('in bar %d' % C.barpos)\n", "ValueError", "in handlebar"},
        {"assert False, 'dropped at optimisation 2'\ndef init(C):\n    C.nothing()\n", "AttributeError",
         "in init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string path = script("bad.py", c.source);
        try {
            run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d"})");
            // Reached only if the run ends without throwing; ADD_FAILURE records this and lets the
            // remaining cases go on.
            ADD_FAILURE() << "no failure";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.type(), c.type);
            EXPECT_NE(e.trace().find(c.in_trace), std::string::npos) << e.trace();
        }
    }
    // A script file that does not exist is reported through the same exception type.
    EXPECT_THROW(run_strategy((folder.path() / "missing.py").string(), "{}"), ScriptError);
}

// The main quote's bar list is asked with the run's adjustment, an empty one as it is.
TEST_F(RunnerBackTest, BarHistoryKeepsAnEmptyAdjustment) {
    serve(daily_bars(2));
    const std::string path = script("adj.py", "x = 1\n");
    // An adjustment that is not given at all becomes "none", as the first test shows. An empty one
    // is a different request and must not be turned into that default.
    for (const char* dividend : {"", "front"}) {
        SCOPED_TRACE(dividend);
        svc->clear_calls();
        run_strategy(path, std::string(R"({"stock_code": "600000.SH", "period": "1d", "dividend_type": ")") +
                               dividend + "\"}");
        EXPECT_EQ(last_market_call()["dividend_type"], dividend) << last_market_call().dump();
    }
}

// A handlebar that looks at a stock before its first bar sees -1, not a failure.
TEST_F(RunnerBackTest, HandlebarBeforeAStocksFirstBarSeesNoValue) {
    Value fx = daily_bars(3);
    // The second stock has a single bar, on the last of the main stock's three days, so the first
    // two handlebar calls come before it has any data.
    fx["bars"]["000001.SZ"]["1d"] = Value::array({Value{{"time", day(2)}, {"close", 9.5}}});
    serve(fx);
    const std::string path = script("other.py", R"(
def handlebar(C):
    log.append(["bar", C.get_market_data(["close"], stock_code=["000001.SZ"])])
)");
    run_strategy(path, R"({"stock_code": "600000.SH", "period": "1d"})");
    // One field of one stock comes back as a bare number, so the missing value is a bare -1 as
    // well and not an empty table.
    EXPECT_EQ(log(), Value::parse(R"([["bar", -1], ["bar", -1], ["bar", 9.5]])"));
}

// The bar reports' replies are not waited for, but an error reply is still shown on standard
// error naming the report and its bar, and the run goes on.
TEST_F(RunnerBackTest, AReportsErrorReplyIsShownWithItsBar) {
    serve(daily_bars(3));
    // Makes the engine answer the runbar reports with an error; the other commands are unaffected.
    svc->script_error("callFormula", "runbar", "engine refused the bar");
    // Python's sys.stderr is swapped for a buffer. The old one is kept under a name in the test's
    // namespace, where the later run calls can find it again.
    run("import io, sys\n_saved_err = sys.stderr\nsys.stderr = io.StringIO()");
    Value shown;
    // The stream is put back on both ways out. Otherwise a failing run would leave the interpreter
    // writing its errors into the buffer.
    try {
        run_strategy(script("refused.py", kLoggingHooks), R"({"stock_code": "600000.SH", "period": "1d"})");
        shown = run("out = sys.stderr.getvalue()\nsys.stderr = _saved_err");
    } catch (...) {
        run("sys.stderr = _saved_err");
        throw;
    }
    const std::string text = shown.get<std::string>();
    // No window is given, so each of the three bars has its own report and each refusal must name
    // its own bar: 0, 1 and 2.
    for (int bar = 0; bar < 3; ++bar)
        EXPECT_NE(text.find("\"runbar\" report of bar " + std::to_string(bar) + ": engine refused the bar\n"),
                  std::string::npos)
            << text;
    // The full list of hooks, finished and stop included, shows that three refused reports did not
    // cut the run short.
    EXPECT_EQ(hooks(),
              (std::vector<std::string>{"init", "after_init", "bar", "bar", "bar", "finished", "stop"}));
}

}  // namespace
}  // namespace brovik::plexotools
