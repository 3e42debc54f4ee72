// norvane-strategy as a child process against a norvane-simdata process that announces itself
// as a running terminal: a back-test prints its index table (computed from the run's own account),
// a failing script ends non-zero with its trace on standard error, SIGINT / SIGTERM end a
// simulation run cleanly, and SIGTERM ends the command while a call to its service waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/market_time.hpp"
#include "common/value.hpp"
#include "platform/datacenter/scripted_peer_test_support.hpp"
#include "testing/build_dir.hpp"
#include "testing/process.hpp"
#include "testing/terminal_folders.hpp"
#include "testing/waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::Value;

using norvane::testkit::Child;
using norvane::testkit::eventually;
using norvane::testkit::slurp;

std::string binary(const std::string& name) { return norvane::testkit::build_program(name).string(); }

using norvane::testkit::in_profile;

class StrategyCommand : public ::testing::Test {
  protected:
    norvane::testkit::TempDir dir{"norvane-strategy-cli"};
    fs::path profile = dir.path() / "profile";
    fs::path calls = dir.path() / "calls.log";
    fs::path out = dir.path() / "out.txt";
    fs::path err = dir.path() / "err.txt";
    std::unique_ptr<Child> service;

    // The service's bars: three market days of one code unless a suite brings its own.
    virtual std::string fixture() const {
        return R"({"bars": {"600000.SH": {"1d": [
            {"time": 1704124800000, "open": 10.0, "close": 10.5},
            {"time": 1704211200000, "open": 10.5, "close": 11.0},
            {"time": 1704297600000, "open": 11.0, "close": 11.5}]}}})";
    }

    void SetUp() override {
        fs::create_directories(profile);
        norvane::testkit::write_file(dir.path() / "fixture.json", fixture());
        service = std::make_unique<Child>(
            std::vector<std::string>{binary("norvane-simdata"), "--userprofile", profile.string(),
                                     "--instance", "plexo", "--fixture",
                                     (dir.path() / "fixture.json").string(), "--call-log", calls.string()},
            in_profile(profile, dir.path() / "simdata.out", dir.path() / "simdata.err"));
        ASSERT_TRUE(service->started());
        ASSERT_TRUE(eventually([&] {
            return fs::exists(profile / ".brovik" / "plexo" / "running_status") &&
                   fs::exists(profile / ".brovik" / "plexo" / "zodata.cfg");
        })) << slurp(dir.path() / "simdata.err");
    }

    // `launcher`: the words run before the command (e.g. taskset and its CPUs).
    std::unique_ptr<Child> strategy(const std::string& source, const std::string& param,
                                    std::vector<std::string> launcher = {}) {
        const fs::path script = dir.path() / "strategy.py";
        norvane::testkit::write_file(script, source);
        for (const auto& w : {binary("norvane-strategy"), script.string(), std::string("--param"), param})
            launcher.push_back(w);
        return std::make_unique<Child>(std::move(launcher), in_profile(profile, out, err));
    }
    // Names of the calls the service saw, in order.
    std::vector<std::string> call_names() {
        std::vector<std::string> names;
        std::istringstream lines(slurp(calls));
        for (std::string line; std::getline(lines, line);) {
            try {
                names.push_back(norvane::parse_json(line).value("name", ""));
            } catch (const std::exception&) {
                // a line still being written
            }
        }
        return names;
    }
    std::size_t count(const std::string& name) {
        auto names = call_names();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }
};

TEST_F(StrategyCommand, BackTestPrintsTheIndexTable) {
    auto run = strategy(R"(
def handlebar(C):
    close = C.get_market_data(["close"])
    print("close", close)
    C.paint("close", close, -1, 0)
def on_backtest_finished(C):
    print("finished at bar", C.barpos)
)",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    const std::string text = slurp(out);
    EXPECT_NE(text.find("finished at bar 2"), std::string::npos) << text;
    EXPECT_NE(text.find("close 10.5\nclose 11.0\nclose 11.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("total_asset"), std::string::npos) << text;
    EXPECT_NE(text.find("net_value"), std::string::npos) << text;
    EXPECT_EQ(count("runbar"), 3u);
    EXPECT_EQ(count("backtestresult"), 1u);
    EXPECT_EQ(slurp(err).find("no bars"), std::string::npos) << slurp(err);  // it had bars
}

// The index rows of the printed table: the date and the figures after it.
std::vector<std::vector<std::string>> index_rows(const std::string& printed) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> cells;
        for (std::string w; words >> w;) cells.push_back(w);
        if (cells.size() == 8 && cells[1].size() == 10 && cells[1][4] == '-')
            rows.emplace_back(cells.begin() + 1, cells.end());
    }
    return rows;
}

// The engine trades the run's own account from its settings: 5,000 yuan buy 400 shares at 10.50
// (cash 800) and sell them at 11.50 (cash 5,400); an order beyond the cash is rejected, and the
// index follows the trades: total 5,000, then 400 x 11.00 + 800 = 5,200, then 5,400.
constexpr const char* kTradingScript = R"(
def handlebar(C):
    if C.barpos == 0:
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 1000, "demo", 1, "too-much", C)
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 400, "demo", 1, "buy", C)
    if C.barpos == 2:
        passorder(24, 1101, "acct", "600000.SH", 5, -1, 400, "demo", 1, "sell", C)
def deal_callback(C, d):
    print("deal", d.volume, d.price, flush=True)
def orderError_callback(C, arg, msg):
    print("refused", arg.volume, msg, flush=True)
def on_backtest_finished(C):
    print("deals", len(get_trade_detail_data("acct", "STOCK", "DEAL")), flush=True)
)";

TEST_F(StrategyCommand, BackTestIndexFollowsTheTradesOfTheRunsOwnAccount) {
    const std::string param = R"({"stock_code": "600000.SH", "period": "1d", "backtest": {"asset": 5000}})";
    for (int pass = 0; pass < 2; ++pass) {  // a second run in the same service starts afresh
        SCOPED_TRACE(pass);
        auto run = strategy(kTradingScript, param);
        ASSERT_EQ(run->wait(), 0) << slurp(err);
        const std::string text = slurp(out);
        EXPECT_NE(text.find("refused 1000 available cash is not enough"), std::string::npos) << text;
        EXPECT_NE(text.find("deal 400 10.5"), std::string::npos) << text;
        EXPECT_NE(text.find("deal 400 11.5"), std::string::npos) << text;
        EXPECT_NE(text.find("deals 2\n"), std::string::npos) << text;
        auto rows = index_rows(text);
        ASSERT_EQ(rows.size(), 3u) << text;
        const char* dates[] = {"2024-01-02", "2024-01-03", "2024-01-04"};
        const double totals[] = {5000, 5200, 5400}, cash[] = {800, 800, 5400};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rows[i][0], dates[i]);
            EXPECT_DOUBLE_EQ(std::stod(rows[i][1]), totals[i]) << text;
            EXPECT_DOUBLE_EQ(std::stod(rows[i][2]), cash[i]) << text;
            EXPECT_DOUBLE_EQ(std::stod(rows[i][4]), totals[i] / 5000) << text;
        }
    }
}

// The pushes of the last bar's trade reach every trade hook before on_backtest_finished, however
// slowly the hooks (and with them the push worker) get through them.
TEST_F(StrategyCommand, EveryPushOfTheLastBarReachesTheHooksBeforeTheEnd) {
    auto run = strategy(R"(
import time
seen = {"order": 0, "deal": 0, "position": 0, "account": 0}
def handlebar(C):
    if C.is_last_bar():
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 100, "demo", 1, "last", C)
def slow(kind):
    time.sleep(0.25)
    seen[kind] += 1
def order_callback(C, o):
    slow("order")
def deal_callback(C, d):
    slow("deal")
def position_callback(C, p):
    slow("position")
def account_callback(C, a):
    slow("account")
def on_backtest_finished(C):
    print("seen", " ".join("%s %d" % kv for kv in seen.items()),
          "listed", len(get_trade_detail_data("acct", "STOCK", "DEAL")), flush=True)
)",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    const std::string text = slurp(out);
    EXPECT_NE(text.find("seen order 1 deal 1 position 1 account 1 listed 1\n"), std::string::npos) << text;
}

// A failing trade hook is reported under its name (the error, then the trace with the script's file
// and line) and the run goes on: later pushes still reach their hooks.
TEST_F(StrategyCommand, ATradeHooksErrorIsShownAndTheRunGoesOn) {
    auto run = strategy(R"(
def handlebar(C):
    if C.barpos == 0:
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 100, "demo", 1, "buy", C)
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 10**9, "demo", 1, "too-much", C)
    if C.barpos == 1:
        passorder(24, 1101, "acct", "600000.SH", 5, -1, 100, "demo", 1, "sell", C)
def order_callback(C, o):
    raise ValueError("order hook failed")
def deal_callback(C, d):
    print("deal", d.volume, flush=True)
    raise KeyError("deal hook failed")
def position_callback(C, p):
    raise TypeError("position hook failed")
def account_callback(C, a):
    raise RuntimeError("account hook failed")
def orderError_callback(C, arg, msg):
    raise LookupError("order error hook failed")
def on_backtest_finished(C):
    print("finished", flush=True)
)",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    const std::string text = slurp(out);
    struct Case {
        const char* hook;
        int line;
        const char* error;
    };
    const Case cases[] = {{"order_callback", 9, "ValueError: order hook failed"},
                          {"deal_callback", 12, "KeyError: 'deal hook failed'"},
                          {"position_callback", 14, "TypeError: position hook failed"},
                          {"account_callback", 16, "RuntimeError: account hook failed"},
                          {"orderError_callback", 18, "LookupError: order error hook failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        const auto at = text.find(std::string(c.hook) + " error: " + c.error + "\nTraceback");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string where =
            "strategy.py\", line " + std::to_string(c.line) + ", in " + std::string(c.hook) + "\n";
        EXPECT_NE(text.find(where, at), std::string::npos) << text;
        EXPECT_NE(text.find(c.error, at), std::string::npos) << text;
    }
    EXPECT_NE(text.find("deal 100\n"), std::string::npos) << text;
    EXPECT_NE(text.find("deal 100\n", text.find("deal 100\n") + 1), std::string::npos) << text;
    EXPECT_NE(text.find("finished\n"), std::string::npos) << text;
    EXPECT_NE(text.find("total_asset"), std::string::npos) << text;
    EXPECT_EQ(text.find("subscribe callback error"), std::string::npos) << text;
}

// A run whose main code and period have no bar in its window runs (status 0) and says which code,
// period and window had none.
TEST_F(StrategyCommand, ARunWithoutBarsInItsWindowSaysSo) {
    struct Case {
        const char* param;
        const char* notice;
    };
    const Case cases[] = {
        {R"({"stock_code": "999999.SH", "period": "1d"})", "no bars of 999999.SH period 1d at all"},
        {R"({"stock_code": "600000.SH", "period": "1m", "start_time": "20240101"})",
         "no bars of 600000.SH period 1m from 20240101"},
        {R"({"stock_code": "600000.SH", "period": "1d", "end_time": "20231231"})",
         "no bars of 600000.SH period 1d up to 20231231"},
        {R"({"stock_code": "600000.SH", "period": "1d", "start_time": "2023-01-01", "end_time": "20230201"})",
         "no bars of 600000.SH period 1d from 2023-01-01 to 20230201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        auto run = strategy("def handlebar(C):\n    print('bar', C.barpos)\n", c.param);
        ASSERT_EQ(run->wait(), 0) << slurp(err);
        EXPECT_NE(slurp(err).find(std::string(c.notice) + ": handlebar did not run\n"), std::string::npos)
            << slurp(err);
        EXPECT_EQ(slurp(out).find("bar "), std::string::npos) << slurp(out);
    }
}

// A window bound that names no real day is refused before anything reaches the engine, naming the
// parameter and the text.
TEST_F(StrategyCommand, ABoundThatNamesNoRealDayIsRefused) {
    struct Case {
        const char* param;
        const char* error;
    };
    const Case cases[] = {
        {R"({"stock_code": "600000.SH", "period": "1d", "start_time": "20240230"})",
         "ValueError: start_time \"20240230\" names no real day\n"},
        {R"({"stock_code": "600000.SH", "period": "1d", "end_time": "2024-11-31"})",
         "ValueError: end_time \"2024-11-31\" names no real day\n"},
        {R"({"stock_code": "600000.SH", "period": "1d", "start_time": "2024-01-01 24:30:00"})",
         "ValueError: start_time \"2024-01-01 24:30:00\" names no real day and time\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        auto run = strategy("def init(C):\n    print('init ran')\n", c.param);
        EXPECT_EQ(run->wait(), 1) << slurp(err);
        EXPECT_NE(slurp(err).find(c.error), std::string::npos) << slurp(err);
        EXPECT_EQ(slurp(out).find("init ran"), std::string::npos) << slurp(out);
        EXPECT_EQ(count("subscribeFormula"), 0u);
        EXPECT_EQ(count("initcomplete"), 0u);
        EXPECT_EQ(count("runbar"), 0u);
    }
}

TEST_F(StrategyCommand, FailuresEndNonZeroWithTheirText) {
    auto run = strategy("x = 1\ndef init(C):\n    raise ValueError('boom in init')\n",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    EXPECT_EQ(run->wait(), 1);
    const std::string text = slurp(err);
    EXPECT_NE(text.find("Traceback"), std::string::npos) << text;
    EXPECT_NE(text.find("strategy.py\", line 3, in init"), std::string::npos) << text;
    EXPECT_NE(text.find("ValueError: boom in init"), std::string::npos) << text;

    // Without a stock code the run names the parameter next to its own error.
    auto no_code = strategy("x = 1\n", R"({"period": "1d"})");
    EXPECT_EQ(no_code->wait(), 1);
    EXPECT_NE(slurp(err).find("股票代码为空\nnorvane-strategy: the parameter stock_code is missing"),
              std::string::npos)
        << slurp(err);
}

TEST_F(StrategyCommand, HelpAndUsageErrors) {
    {
        Child help({binary("norvane-strategy"), "--help"}, in_profile(profile, out, err));
        EXPECT_EQ(help.wait(), 0);
        EXPECT_TRUE(slurp(out).starts_with("usage: norvane-strategy SCRIPT [--param JSON]\n")) << slurp(out);
        EXPECT_EQ(slurp(err), "");
    }
    const fs::path script = dir.path() / "ok.py";
    norvane::testkit::write_file(script, "x = 1\n");
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<Case> cases{
        {{"--bogus", script.string()}, "unknown option --bogus"},
        {{script.string(), "--param"}, "--param needs a JSON object"},
        {{script.string(), "--param", "{\"stock_code\": "}, "--param: the parameters are not JSON"},
        {{script.string(), "--param", "[1, 2]"}, "--param: the parameters must be a JSON object"},
        {{}, "no script given"},
        {{(dir.path() / "missing.py").string()}, "no script file "},
        {{script.string(), script.string()}, "more than one script given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args{binary("norvane-strategy")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child run(args, in_profile(profile, out, err));
        EXPECT_EQ(run.wait(), 2);
        const std::string text = slurp(err);
        EXPECT_TRUE(text.starts_with(std::string("norvane-strategy: ") + c.reason)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(slurp(out), "");
    }
}

// The first Ctrl+C during a back-test says so and ends the walk at the next bar; the back-test
// still prints its index table so far, and ends with status 130: it was interrupted.
TEST_F(StrategyCommand, InterruptEndsABackTestAtItsNextBar) {
    const fs::path go = dir.path() / "go";
    auto run = strategy(R"(
import os, time
def handlebar(C):
    print("bar", C.barpos, flush=True)
    if C.barpos == 0:
        while not os.path.exists()" +
                            norvane::Value(go.string()).dump() + R"():
            time.sleep(0.005)
)",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    ASSERT_TRUE(eventually([&] { return slurp(out).find("bar 0") != std::string::npos; })) << slurp(err);
    run->signal(SIGINT);
    ASSERT_TRUE(eventually([&] {
        return slurp(err).find("back-test ends at its next bar") != std::string::npos;
    })) << slurp(err);
    norvane::testkit::write_file(go, "");
    EXPECT_EQ(run->wait(), 130) << slurp(err);
    const std::string text = slurp(out);
    EXPECT_EQ(text.find("bar 1"), std::string::npos) << text;
    EXPECT_NE(text.find("total_asset"), std::string::npos) << text;
    EXPECT_EQ(count("runbar"), 1u);  // only the bar walked is reported
}

// The stop is in force once the command says so: here the notice's writing is held up part way (its
// standard error a pipe with room for its first words only) while the bar that was running ends.
// The walk ends there all the same.
TEST_F(StrategyCommand, AStopIsInForceOnceItIsAcknowledged) {
    const fs::path go = dir.path() / "go", fifo = dir.path() / "err.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    ASSERT_GT(::fcntl(rd, F_SETPIPE_SZ, 4096), 0);
    const fs::path script = dir.path() / "strategy.py";
    norvane::testkit::write_file(script, R"(
import os, time
def handlebar(C):
    print("bar", C.barpos, flush=True)
    if C.barpos == 0:
        while not os.path.exists()" + norvane::Value(go.string()).dump() +
                                             R"():
            time.sleep(0.005)
)");
    Child run({binary("norvane-strategy"), script.string(), "--param",
               R"({"stock_code": "600000.SH", "period": "1d"})"},
              {.env = {{"USERPROFILE", profile.string()}}, .out_file = out, .err_file = fifo});
    std::string said;
    auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    };
    ASSERT_TRUE(eventually([&] {
        drain();
        return slurp(out).find("bar 0") != std::string::npos;
    })) << said;
    drain();
    const int wr = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wr, 0);
    const int room = ::fcntl(rd, F_GETPIPE_SZ);
    const std::string first_words = "norvane-strategy: stop requested: the back-test ends at its next bar";
    const std::string filler(static_cast<std::size_t>(room) - first_words.size(), '.');
    ASSERT_EQ(::write(wr, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    run.signal(SIGINT);
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        return ::ioctl(rd, FIONREAD, &n) == 0 && n == room;  // the first words are in: the notice is out
    }));
    norvane::testkit::write_file(go, "");
    // The walk ends (the table printed) or walks on, while the notice's rest still waits.
    eventually([&] {
        const std::string text = slurp(out);
        return text.find("bar 1") != std::string::npos || text.find("total_asset") != std::string::npos;
    });
    EXPECT_TRUE(eventually([&] {
        drain();
        return !run.running();
    }));
    ::close(wr);
    ::close(rd);
    EXPECT_EQ(run.wait(), 130) << said;
    EXPECT_NE(said.find(first_words + " (press Ctrl+C again to quit at once)"), std::string::npos) << said;
    const std::string text = slurp(out);
    EXPECT_EQ(text.find("bar 1"), std::string::npos) << text;
    EXPECT_NE(text.find("total_asset"), std::string::npos) << text;
}

TEST_F(StrategyCommand, StopSignalsEndASimulationRunCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::size_t subscribed = count("subscribe_quote");
        const std::size_t before = count("unsubscribe_quote");
        auto run = strategy(R"(
def after_init(C):
    print("ready", flush=True)
def stop(C):
    print("stopped at bar", C.barpos, flush=True)
)",
                            R"({"stock_code": "600000.SH", "period": "1d", "quote_mode": "all",
                                "trade_mode": "simulation"})");
        ASSERT_TRUE(eventually([&] { return count("subscribe_quote") > subscribed; })) << slurp(err);
        ASSERT_NE(slurp(out).find("ready"), std::string::npos);
        run->signal(sig);
        EXPECT_EQ(run->wait(), 0) << slurp(err);
        EXPECT_NE(slurp(out).find("stopped at bar 2"), std::string::npos) << slurp(out);
        EXPECT_EQ(count("unsubscribe_quote"), before + 1);
    }
}

// A data service that keeps the connection alive but never answers the connect's get_data_dir:
// one SIGTERM ends the command within its grace, saying so.
TEST(StrategyCommandSilentService, SigtermEndsTheCommandWhileACallWaits) {
    datacenter::testkit::ScriptedPeer peer([](const Value&) { return std::optional<Value>(); });
    norvane::testkit::UserProfile profile;
    profile.add_instance("plexo",
                         Value{{"ip", "127.0.0.1"}, {"port", peer.port()}, {"root_dir", "/opt/plexo"}});
    auto held = profile.held_marker("plexo");
    norvane::testkit::TempDir dir{"norvane-strategy-silent"};
    norvane::testkit::write_file(dir.path() / "s.py", "def handlebar(C):\n    pass\n");
    const fs::path out = dir.path() / "out.txt", err = dir.path() / "err.txt";
    Child run({binary("norvane-strategy"), (dir.path() / "s.py").string(), "--param",
               R"({"stock_code": "600000.SH", "period": "1d"})"},
              norvane::testkit::in_profile(profile.path(), out, err));
    ASSERT_TRUE(eventually([&] { return peer.saw("get_data_dir"); })) << slurp(err);
    run.signal(SIGTERM);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run.wait(30s), 130) << slurp(err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_NE(slurp(err).find("norvane-strategy: the run did not stop within 5 s of SIGTERM\n"),
              std::string::npos)
        << slurp(err);
}

// Two codes over the same three days, for reads of several codes.
class StrategyCommandTwoCodes : public StrategyCommand {
  protected:
    std::string fixture() const override {
        return R"({"bars": {"600000.SH": {"1d": [
            {"time": 1704124800000, "open": 10.0, "close": 10.5},
            {"time": 1704211200000, "open": 10.5, "close": 11.0},
            {"time": 1704297600000, "open": 11.0, "close": 11.5}]},
            "000001.SZ": {"1d": [
            {"time": 1704124800000, "open": 20.0, "close": 20.5},
            {"time": 1704211200000, "open": 20.5, "close": 21.0},
            {"time": 1704297600000, "open": 21.0, "close": 21.5}]}}})";
    }
};

// Inside a back-test's handlebar every form of get_market_data without an end time ends at the
// bar being handled: no bar after it is seen. An explicit end time and the reads of after_init
// keep the whole history.
TEST_F(StrategyCommandTwoCodes, HandlebarReadsNoBarAfterItsOwn) {
    auto run = strategy(R"(
def show(what, v):
    if hasattr(v, "to_dict"):
        v = v.to_dict()
        v = {k: (list(c.values()) if isinstance(c, dict) else c) for k, c in v.items()}
    print(what, v, flush=True)
def after_init(C):
    show("after_init count 2", C.get_market_data(["close"], count=2))
def handlebar(C):
    b = C.barpos
    show("%d one" % b, C.get_market_data(["close"]))
    show("%d count 2" % b, C.get_market_data(["close"], count=2))
    show("%d follow count 2" % b, C.get_market_data(["close"], end_time="follow", count=2))
    show("%d two fields" % b, C.get_market_data(["open", "close"]))
    show("%d two fields count 2" % b, C.get_market_data(["open", "close"], count=2))
    show("%d two codes" % b, C.get_market_data(["close"], stock_code=["600000.SH", "000001.SZ"]))
    show("%d from start" % b, C.get_market_data(["close"], start_time="20240101"))
    show("%d explicit end" % b, C.get_market_data(["close"], end_time="20240104", count=1))
    show("%d ex" % b, C.get_market_data_ex(["close"], count=5)["600000.SH"])
)",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    const std::string text = slurp(out);
    const char* lines[] = {
        "after_init count 2 {'close': [11.0, 11.5]}\n",
        "0 one 10.5\n",
        "1 one 11.0\n",
        "2 one 11.5\n",
        "0 count 2 {'close': [10.5]}\n",
        "1 count 2 {'close': [10.5, 11.0]}\n",
        "2 count 2 {'close': [11.0, 11.5]}\n",
        "0 follow count 2 {'close': [10.5]}\n",
        "1 follow count 2 {'close': [10.5, 11.0]}\n",
        "0 two fields {'open': 10.0, 'close': 10.5}\n",
        "1 two fields {'open': 10.5, 'close': 11.0}\n",
        "2 two fields {'open': 11.0, 'close': 11.5}\n",
        "1 two fields count 2 {'open': [10.0, 10.5], 'close': [10.5, 11.0]}\n",
        "0 two codes {'close': [10.5, 20.5]}\n",
        "1 two codes {'close': [11.0, 21.0]}\n",
        "0 from start {'close': [10.5]}\n",
        "1 from start {'close': [10.5, 11.0]}\n",
        "0 explicit end {'close': [11.5]}\n",
        "1 explicit end {'close': [11.5]}\n",
        "0 ex {'close': [10.5]}\n",
        "1 ex {'close': [10.5, 11.0]}\n",
        "2 ex {'close': [10.5, 11.0, 11.5]}\n",
    };
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// Misspelt keys of the parameters and of their back-test part are named on standard error with
// the nearest known key; the run goes on with the defaults.
TEST_F(StrategyCommand, MisspeltParametersAreNamedAndTheRunGoesOn) {
    auto run = strategy("def handlebar(C):\n    pass\ndef stop(C):\n    print('asset', C.asset)\n",
                        R"({"stock_code": "600000.SH", "period": "1d", "peroid": "1m",
                            "backtest": {"assets": 5000, "slippage": 0.01, "min_comission": 5}})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    const std::string text = slurp(err);
    for (const char* line :
         {"norvane-strategy: --param: unknown key \"peroid\", not used (nearest known: \"period\")\n",
          "norvane-strategy: --param: unknown key \"backtest.assets\", not used (nearest known: "
          "\"backtest.asset\")\n",
          "norvane-strategy: --param: unknown key \"backtest.min_comission\", not used (nearest known: "
          "\"backtest.min_commission\")\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("slippage"), std::string::npos) << text;  // known keys pass quietly
    EXPECT_NE(slurp(out).find("asset 1000000.0\n"), std::string::npos) << slurp(out);
    EXPECT_NE(slurp(out).find("total_asset"), std::string::npos) << slurp(out);
}

// Generated minute bars of one code, for runs of many bars.
class StrategyCommandMinuteBars : public StrategyCommand {
  protected:
    std::string fixture() const override { return R"({"generator": {"seed": 7, "count": 200}})"; }
};

// A back-test is a function of its script and its data: the pushes of a bar's order reach their
// hooks before the next bar, however slowly the hooks run, so a script that waits for its deal
// before buying again buys on every bar, and every run prints the same and writes the same result
// files, also held to two CPUs.
TEST_F(StrategyCommandMinuteBars, TradePushesOfABarArriveBeforeTheNextBar) {
    const char* script = R"(
import time
state = {"waiting": False, "orders": [], "deals": []}
def handlebar(C):
    if not state["waiting"]:
        state["waiting"] = True
        state["orders"].append(C.barpos)
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 100, "demo", 1, "b%d" % C.barpos, C)
def order_callback(C, o):
    time.sleep(0.002)
def deal_callback(C, d):
    state["deals"].append((C.barpos, d.volume))
    state["waiting"] = False
def on_backtest_finished(C):
    print("bars", len(C.timelist), "orders", len(state["orders"]), flush=True)
    print("orders at", state["orders"], flush=True)
    print("deals at", state["deals"], flush=True)
    C.get_group_result(out_dir, ["order", "deal", "position"])
    C.get_backtest_index(out_dir)
)";
    std::string first;
    std::map<std::string, std::string> first_files;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        const fs::path results = dir.path() / ("results" + std::to_string(pass));
        fs::create_directories(results);
        const std::string param =
            R"({"stock_code": "600000.SH", "period": "1m", "backtest": {"asset": 100000000},
                                      "user_args": {"out_dir": )" +
            Value(results.string()).dump() + "}}";
        std::vector<std::string> launcher;
        if (pass == 2 && fs::exists("/usr/bin/taskset")) launcher = {"/usr/bin/taskset", "-c", "0,1"};
        auto run = strategy(script, param, launcher);
        ASSERT_EQ(run->wait(), 0) << slurp(err);
        std::map<std::string, std::string> files;
        for (const char* name : {"order.csv", "deal.csv", "position.csv", "backtestindex.csv"})
            files[name] = slurp(results / name);
        EXPECT_EQ(std::count(files["order.csv"].begin(), files["order.csv"].end(), '\n'), 201)
            << files["order.csv"];
        if (pass == 0)
            first_files = files;
        else
            EXPECT_EQ(files, first_files);
        const std::string printed = slurp(out);
        const auto from = printed.find("bars ");  // the banner before it carries the clock
        ASSERT_NE(from, std::string::npos) << printed;
        const std::string text = printed.substr(from);
        EXPECT_TRUE(text.starts_with("bars 200 orders 200\n")) << text;
        if (pass == 0) {
            first = text;
            std::string deals = "deals at [";
            for (int i = 0; i < 200; ++i) deals += (i ? ", (" : "(") + std::to_string(i) + ", 100)";
            EXPECT_NE(text.find(deals + "]\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, first);
        }
    }
}

// No trade hook runs while handlebar runs, though handlebar gives the interpreter up on every
// read it waits for after its order: the bar's pushes reach the hooks after it returns, every time.
TEST_F(StrategyCommandMinuteBars, TradeHooksNeverRunInsideHandlebar) {
    auto run = strategy(R"(
state = {"in_bar": False, "inside": [], "hooks": 0}
def seen(name):
    state["hooks"] += 1
    if state["in_bar"]:
        state["inside"].append(name)
def handlebar(C):
    state["in_bar"] = True
    before = state["hooks"]
    passorder(23, 1101, "acct", "600000.SH", 5, -1, 100, "demo", 1, "b%d" % C.barpos, C)
    # Reads the service answers (day bars: not the walk's own), enough of them to give an early
    # push every chance to come in.
    for _ in range(8):
        C.get_market_data(["close"], period="1d", count=3)
        if state["hooks"] != before:
            break
    state["in_bar"] = False
def order_callback(C, o):
    seen("order")
def deal_callback(C, d):
    seen("deal")
def position_callback(C, p):
    seen("position")
def account_callback(C, a):
    seen("account")
def on_backtest_finished(C):
    print("hooks", state["hooks"] > 0, "inside handlebar", state["inside"][:5], len(state["inside"]), flush=True)
)",
                        R"({"stock_code": "600000.SH", "period": "1m", "backtest": {"asset": 100000000}})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    EXPECT_NE(slurp(out).find("hooks True inside handlebar [] 0\n"), std::string::npos) << slurp(out);
}

// A back-test's records say what a script may sell under T+1 and when each order and deal was
// made: the day's buy is held but not yet sellable; the next day it is, and a sell takes from it.
TEST_F(StrategyCommand, RecordsTellWhatMaySellAndWhen) {
    auto run = strategy(R"(
def show(what, p):
    print(what, p.volume, p.can_use_volume, p.yesterday_volume, p.frozen_volume, p.open_price, p.avg_price,
          p.market_value, p.last_price, flush=True)
def handlebar(C):
    if C.barpos == 0:
        passorder(23, 1101, "acct", "600000.SH", 5, -1, 400, "demo", 1, "buy", C)
    if C.barpos == 1:
        show("listed", get_trade_detail_data("acct", "STOCK", "POSITION")[0])
        passorder(24, 1101, "acct", "600000.SH", 5, -1, 100, "demo", 1, "sell", C)
def order_callback(C, o):
    print("order", o.order_time, flush=True)
def deal_callback(C, d):
    print("deal", d.traded_time, d.volume, flush=True)
def position_callback(C, p):
    show("position", p)
)",
                        R"({"stock_code": "600000.SH", "period": "1d"})");
    ASSERT_EQ(run->wait(), 0) << slurp(err);
    const std::string text = slurp(out);
    const char* lines[] = {
        "order 20240102000000\ndeal 20240102000000 400\nposition 400 0 0 0 10.5 10.5 4200.0 10.5\n",
        "listed 400 400 400 0 10.5 10.5 4400.0 11.0\n",
        "order 20240103000000\ndeal 20240103000000 100\nposition 300 300 400 0 10.5 10.5 3300.0 11.0\n",
    };
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// The bar reports go out without waiting for their replies, yet a service that goes away during
// the walk ends the run at once with the lost connection's error.
TEST_F(StrategyCommandMinuteBars, ALostServiceEndsARunOfUnansweredReportsAtOnce) {
    const fs::path go = dir.path() / "go";
    auto run = strategy(R"(
import os, time
def handlebar(C):
    print("bar", C.barpos, flush=True)
    if C.barpos == 50:
        while not os.path.exists()" +
                            norvane::Value(go.string()).dump() + R"():
            time.sleep(0.005)
)",
                        R"({"stock_code": "600000.SH", "period": "1m"})");
    ASSERT_TRUE(eventually([&] { return slurp(out).find("bar 50\n") != std::string::npos; })) << slurp(err);
    service->kill();
    ASSERT_TRUE(service->wait().has_value());
    norvane::testkit::write_file(go, "");
    EXPECT_EQ(run->wait(), 1) << slurp(out);
    EXPECT_NE(slurp(err).find("行情服务连接断开"), std::string::npos) << slurp(err);
    // The walk ends within a bar or two of the loss, not after every bar is reported.
    const std::string text = slurp(out);
    EXPECT_EQ(text.find("bar 53\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("total_asset"), std::string::npos) << text;
}

// ---- an independent replay of a month of two codes' minute orders ----

constexpr std::int64_t kMinuteMs = 60000, kDayMs = 86400000, kMonthStart = 1704124800000;  // 2024-01-02

// The 240 minute bars of each weekday of a month from 2024-01-02 (09:31-11:30, 13:01-15:00).
std::vector<std::int64_t> month_minutes() {
    std::vector<std::int64_t> out;
    for (int d = 0; d < 31; ++d) {
        const int weekday = (2 + d) % 7;  // 2024-01-02 is a Tuesday
        if (weekday == 0 || weekday == 6) continue;
        const std::int64_t midnight = kMonthStart + d * kDayMs;
        for (int m = 1; m <= 120; ++m) out.push_back(midnight + (9 * 60 + 30 + m) * kMinuteMs);
        for (int m = 1; m <= 120; ++m) out.push_back(midnight + (13 * 60 + m) * kMinuteMs);
    }
    return out;
}

// Closes in whole cents.
long long close_cents(int code, std::size_t i) {
    return code == 0 ? 1000 + static_cast<long long>((i * 7) % 53)
                     : 2000 + 2 * static_cast<long long>((i * 13) % 89);
}
double close_of(int code, std::size_t i) { return static_cast<double>(close_cents(code, i)) / 100.0; }

const char* const kReplayCodes[] = {"600000.SH", "000001.SZ"};

class StrategyCommandMonth : public StrategyCommand {
  protected:
    std::string fixture() const override {
        Value bars = Value::object();
        const auto times = month_minutes();
        for (int c = 0; c < 2; ++c) {
            Value list = Value::array();
            for (std::size_t i = 0; i < times.size(); ++i) {
                const double close = close_of(c, i);
                list.push_back(Value{{"time", times[i]},
                                     {"open", close},
                                     {"high", close + 0.05},
                                     {"low", close - 0.05},
                                     {"close", close},
                                     {"volume", 100000}});
            }
            bars[kReplayCodes[c]]["1m"] = std::move(list);
        }
        return Value{{"bars", std::move(bars)}}.dump();
    }
};

// A table of a result file: its rows as column name -> text.
std::vector<std::map<std::string, std::string>> csv_rows(const fs::path& file) {
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream lines(slurp(file));
    std::vector<std::string> header;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');) cells.push_back(f);
        if (line.ends_with(",")) cells.emplace_back();
        if (header.empty()) {
            header = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// A money figure as the engine's files write it, in whole cents.
long long cents_of(const std::string& text) { return std::llround(std::stod(text) * 100.0); }
// A rate of an amount in cents (rate = numerator / denominator), rounded to the cent, half up.
long long rate_of(long long amount, long long numerator, long long denominator) {
    return (amount * numerator * 2 + denominator) / (2 * denominator);
}

// 250 minute bars of one code, some records lacking a field (a value the service has not) and
// one of them without its close.
class StrategyCommandHeldBars : public StrategyCommand {
  protected:
    std::string fixture() const override {
        const auto times = month_minutes();
        Value list = Value::array();
        for (std::size_t i = 0; i < 250; ++i) {
            const double close = close_of(0, i);
            Value bar{{"time", times[i]},      {"open", close - 0.01},
                      {"high", close + 0.05},  {"low", close - 0.05},
                      {"close", close},        {"volume", 1000 + 10 * static_cast<int>(i)},
                      {"amount", close * 1000}};
            if (i % 37 == 5) bar.erase("volume");
            if (i % 53 == 9) bar.erase("open");
            if (i == 120) bar.erase("close");
            list.push_back(std::move(bar));
        }
        return Value{{"bars", {{"600000.SH", {{"1m", std::move(list)}}}}}}.dump();
    }
};

// A back-test bar's reads of its own bars are answered from the history the walk holds, and every
// answer equals the service's own for the same read, value, type and index alike: from the first
// bars, where fewer bars than asked exist, to the last, over fields missing in some bars, counts
// -1, 0, 1, N and more than the history, each form of the answer.
TEST_F(StrategyCommandHeldBars, HeldReadsEqualTheServicesAnswers) {
    auto run = strategy(R"(
import math, os
import pandas as pd
forms = [
    dict(fields=["close"]),
    dict(fields="close"),
    dict(fields=["open"]),
    dict(fields=["close"], count=1),
    dict(fields=["close"], count=20),
    dict(fields=["volume"], count=7),
    dict(fields=["close"], count=1000),
    dict(fields=["open", "close"]),
    dict(fields=["open", "close", "volume"], count=3),
    dict(fields=["high", "low", "amount"], count=25),
    dict(fields=[], count=2),
    dict(fields=["close"], count=0),
    dict(fields=["close", "volume"], stock_code="600000.SH", count=4),
    dict(fields=["close", "open"], skip_paused=False, count=6),
    dict(fields=["close"], period="1m", dividend_type="none", count=5),
]
state = {"compared": 0, "differ": []}
def same(a, b):
    if type(a) is not type(b):
        return False
    try:
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, check_exact=True, check_index_type=True,
                                          check_column_type=True)
        elif isinstance(a, pd.Series):
            pd.testing.assert_series_equal(a, b, check_exact=True, check_index_type=True)
        elif isinstance(a, float) and math.isnan(a):
            return math.isnan(b)
        else:
            return a == b
    except AssertionError:
        return False
    return True
def handlebar(C):
    for k, form in enumerate(forms):
        held = C.get_market_data(**form)
        os.environ["NORVANE_TEST_NO_HELD_READS"] = "1"
        try:
            served = C.get_market_data(**form)
        finally:
            del os.environ["NORVANE_TEST_NO_HELD_READS"]
        state["compared"] += 1
        if not same(held, served):
            state["differ"].append((C.barpos, k, repr(held)[:300], repr(served)[:300]))
def on_backtest_finished(C):
    print("compared", state["compared"], "differ", len(state["differ"]), flush=True)
    for d in state["differ"][:3]:
        print(d, flush=True)
)",
                        R"({"stock_code": "600000.SH", "period": "1m"})");
    ASSERT_EQ(run->wait(std::chrono::minutes(4)), 0) << slurp(err);
    EXPECT_NE(slurp(out).find("compared 3750 differ 0\n"), std::string::npos) << slurp(out) << slurp(err);
    // Only the service's answers went out as reads a bar, and the held history's reads once.
    EXPECT_LE(count("get_market_data3"), 250u * 15u + 15u + 4u);
}

// Every order of a month-long strategy on two codes' minute bars, re-derived from the documented
// fill rules (price with slippage, lots, T+1, cash, commission with its minimum, tax), agrees with
// the engine's records, and the account's cash and positions with its index.
TEST_F(StrategyCommandMonth, AReplayOfEveryOrderFindsNoDifference) {
    const fs::path results = dir.path() / "results";
    fs::create_directories(results);
    auto run = strategy(R"(
codes = ["600000.SH", "000001.SZ"]
def sellable(code):
    for p in get_trade_detail_data("acct", "STOCK", "POSITION"):
        if p.stock_code == code:
            return p.can_use_volume
    return 0
def handlebar(C):
    for k, code in enumerate(codes):
        step = C.barpos + 3 * k
        if step % 7 == 0:
            passorder(23, 1101, "acct", code, 5, -1, 300 + 100 * (step % 5), "replay", 1, "", C)
        elif step % 11 == 0 and sellable(code) > 0:
            passorder(24, 1101, "acct", code, 5, -1, sellable(code), "replay", 1, "", C)
        elif step % 17 == 0:
            passorder(24, 1101, "acct", code, 5, -1, 500, "replay", 1, "", C)
def on_backtest_finished(C):
    C.get_group_result(out_dir, ["order", "deal", "position"])
    C.get_backtest_index(out_dir)
)",
                        R"({"stock_code": "600000.SH", "period": "1m", "user_args": {"out_dir": )" +
                            Value(results.string()).dump() + R"(}, "backtest": {"asset": 200000,
                            "slippage_type": 1, "slippage": 0.01, "open_commission": 0.0003,
                            "close_commission": 0.0003, "min_commission": 5, "close_tax": 0.001}})");
    ASSERT_EQ(run->wait(std::chrono::minutes(5)), 0) << slurp(err);

    // Bars by their record time text.
    const auto times = month_minutes();
    std::map<std::string, std::size_t> bar_at;
    for (std::size_t i = 0; i < times.size(); ++i)
        bar_at[*norvane::market_time::format(static_cast<double>(times[i]), "%Y%m%d%H%M%S")] = i;

    struct Held {
        long long volume = 0;
        std::string day;
        long long bought_that_day = 0;
    };
    long long cash = 200000 * 100;  // cents, as every figure below: exact decimal arithmetic
    std::map<std::string, Held> held;
    const auto orders = csv_rows(results / "order.csv");
    const auto deals = csv_rows(results / "deal.csv");
    std::size_t next_deal = 0, filled = 0, refused = 0, refused_t1 = 0;
    ASSERT_GT(orders.size(), 1000u);
    for (const auto& o : orders) {
        SCOPED_TRACE(o.at("order_id"));
        const std::string code = o.at("stock_code");
        const int c = code == kReplayCodes[0] ? 0 : 1;
        ASSERT_TRUE(bar_at.contains(o.at("order_time"))) << o.at("order_time");
        const std::size_t bar = bar_at[o.at("order_time")];
        const std::string day = o.at("order_time").substr(0, 8);
        const bool buy = o.at("optype") == "23";
        const long long volume = std::stoll(o.at("volume"));
        Held& h = held[code];
        const long long today = h.day == day ? h.bought_that_day : 0;
        const long long price = close_cents(c, bar) + (buy ? 1 : -1);  // slippage 0.01 yuan
        const long long amount = price * volume;
        const long long commission = std::max(rate_of(amount, 3, 10000), 500LL);
        const long long tax = buy ? 0 : rate_of(amount, 1, 1000);
        bool fills = true;
        if (!buy && volume > h.volume)
            fills = false;
        else if (!buy && volume > h.volume - today)
            fills = false, ++refused_t1;
        else if (buy && amount + commission > cash)
            fills = false;
        EXPECT_EQ(o.at("status"), fills ? "filled" : "rejected") << o.at("status_msg");
        if (!fills) {
            ++refused;
            continue;
        }
        ++filled;
        ASSERT_LT(next_deal, deals.size());
        const auto& d = deals[next_deal++];
        EXPECT_EQ(d.at("order_id"), o.at("order_id"));
        EXPECT_EQ(d.at("traded_time"), o.at("order_time"));
        EXPECT_EQ(std::stoll(d.at("volume")), volume);
        EXPECT_EQ(cents_of(d.at("price")), price);
        EXPECT_EQ(cents_of(d.at("amount")), amount);
        EXPECT_EQ(cents_of(d.at("commission")), commission) << d.at("amount");
        EXPECT_EQ(cents_of(d.at("tax")), tax) << d.at("amount");
        cash += buy ? -amount - commission - tax : amount - commission - tax;
        if (buy) {
            if (h.day != day) h.day = day, h.bought_that_day = 0;
            h.bought_that_day += volume;
            h.volume += volume;
        } else {
            h.volume -= volume;
        }
    }
    EXPECT_EQ(next_deal, deals.size());
    EXPECT_GT(filled, 500u);
    EXPECT_GT(refused_t1, 0u);  // the strategy meets T+1 as well
    EXPECT_GT(refused, refused_t1);

    // What is left: the positions and the last index row (the closes of the last bar).
    long long value = 0;
    std::size_t still_held = 0;
    for (const auto& [code, h] : held)
        if (h.volume > 0) {
            ++still_held;
            value += close_cents(code == kReplayCodes[0] ? 0 : 1, times.size() - 1) * h.volume;
        }
    const auto positions = csv_rows(results / "position.csv");
    EXPECT_EQ(positions.size(), still_held);
    for (const auto& p : positions) EXPECT_EQ(std::stoll(p.at("volume")), held[p.at("stock_code")].volume);
    const auto index = csv_rows(results / "backtestindex.csv");
    ASSERT_EQ(index.size(), times.size() / 240);  // one row a market day
    EXPECT_EQ(cents_of(index.back().at("cash")), cash);
    EXPECT_EQ(cents_of(index.back().at("total_asset")), cash + value);
}

}  // namespace
