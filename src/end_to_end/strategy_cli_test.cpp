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
#include <filesystem>
#include <sstream>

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

    void SetUp() override {
        fs::create_directories(profile);
        norvane::testkit::write_file(dir.path() / "fixture.json", R"({"bars": {"600000.SH": {"1d": [
            {"time": 1704124800000, "open": 10.0, "close": 10.5},
            {"time": 1704211200000, "open": 10.5, "close": 11.0},
            {"time": 1704297600000, "open": 11.0, "close": 11.5}]}}})");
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

    std::unique_ptr<Child> strategy(const std::string& source, const std::string& param) {
        const fs::path script = dir.path() / "strategy.py";
        norvane::testkit::write_file(script, source);
        return std::make_unique<Child>(
            std::vector<std::string>{binary("norvane-strategy"), script.string(), "--param", param},
            in_profile(profile, out, err));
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

// A failing trade hook is reported as a failing script callback is (the hook, then the trace with
// the script's file and line) and the run goes on: later pushes still reach their hooks.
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
        const auto at = text.find(std::string("subscribe callback error: <bound method ") + c.hook + " of ");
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

}  // namespace
