// norvane-simdata as a child process: its announcement, its marker lock, its call log, and a
// client that loses it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/build_dir.hpp"
#include "testing/files.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/process.hpp"
#include "testing/waiting.hpp"

namespace datacenter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using norvane::testkit::eventually;
using norvane::testkit::slurp;
using norvane::testkit::TempDir;

// Path of a program from this build; the back-test also asks for norvane-strategy, which may not
// have been built.
std::string binary(const std::string& name = "norvane-simdata") {
    return norvane::testkit::build_program(name).string();
}

// The service, its output on our standard error; killed if a test leaves it running.
class Child : public norvane::testkit::Child {
  public:
    explicit Child(std::vector<std::string> args)
        : norvane::testkit::Child(norvane::testkit::build_command("norvane-simdata", std::move(args)),
                                  {.to_our_stderr = true}) {}
};

// True when another process holds a lockf lock on the file.
bool held_by_other_process(const fs::path& p) {
    // A file that cannot be opened counts as not held, so a false result alone does not show that
    // the marker exists.
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // lockf locks belong to a process, and F_TEST fails only when another process owns the lock.
    // The test itself takes none, so a failure here points to the service.
    bool held = ::lockf(fd, F_TEST, 0) != 0;
    ::close(fd);
    return held;
}

// Each test starts the real program in a temporary home. Those that need a connection read its
// address from the announcement, because the service picks an ephemeral port.
class SimdataProcess : public ::testing::Test {
  protected:
    void SetUp() override { testkit::set_short_wire(1000, 1000); }
    void TearDown() override { sim::reset_library(); }

    // Waits for the instance's zodata.cfg and reads it.
    Value announcement(const fs::path& instance) {
        // Stays a non-object if the wait runs out, which is why callers check is_object() before
        // they use the address. The service puts the locked marker in place before it writes
        // zodata.cfg, so a parsed file means that both are there.
        Value cfg;
        eventually([&] {
            if (!fs::exists(instance / "running_status")) return false;
            try {
                cfg = norvane::parse_json(slurp(instance / "zodata.cfg"));
                return true;
            } catch (const std::exception&) {
                // The file may not exist yet; that only means another try, not a failure.
                return false;
            }
        });
        return cfg;
    }
    std::shared_ptr<RPCClient> connect_to(const Value& cfg) {
        auto c = make_client();
        c->set_config_addr(cfg.value("ip", "") + ":" + std::to_string(cfg.value("port", 0)));
        auto r = c->connect();
        // An expectation rather than an assertion, since the function must still return a client;
        // the failure is recorded and the test goes on with it.
        EXPECT_EQ(r.code, 0) << r.message;
        return c;
    }
};

TEST_F(SimdataProcess, AnnouncesItselfHoldsItsMarkerLogsCallsAndCleansUpOnSigterm) {
    TempDir home;
    fs::path fixture = home.path() / "fixture.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child opens the file.
    std::ofstream(fixture)
        << R"({"service": {"downloadversion": 2, "server_tag": {"name": "sim", "build": 7}}})";
    fs::path log = home.path() / "calls.log";
    Child child({"--userprofile", home.path().string(), "--instance", "inst1", "--data-dir", "/opt/t/datadir",
                 "--app-dir", "/opt/t/bin", "--fixture", fixture.string(), "--port", "0", "--call-log",
                 log.string()});
    ASSERT_GT(child.pid(), 0);
    fs::path instance = home.path() / ".brovik" / "inst1";
    // The folders in the announcement come from --app-dir and --data-dir, which the service writes
    // over whatever the fixture says. The port is the one really bound, not the 0 that was asked
    // for.
    Value cfg = announcement(instance);
    ASSERT_TRUE(cfg.is_object()) << "no zodata.cfg";
    EXPECT_EQ(cfg["ip"], "127.0.0.1");
    EXPECT_GT(cfg.value("port", 0), 0);
    EXPECT_EQ(cfg["root_dir"], "/opt/t/bin");
    EXPECT_EQ(cfg["data_dir"], "/opt/t/datadir");
    EXPECT_TRUE(held_by_other_process(instance / "running_status"));

    auto client = connect_to(cfg);
    // The answer 2 comes from the fixture's "service" object, which shows that the file was read
    // and not merely accepted.
    EXPECT_EQ(from_bson(client->commonControl("getapiversion",
                                              to_bson(Value{{"from", "test"}})))["downloadversion"],
              2);
    EXPECT_EQ(client->get_data_dir(), "/opt/t/datadir");
    EXPECT_EQ(from_bson(client->get_server_tag())["build"], 7);
    client->shutdown();

    // The service blocks SIGTERM and collects it with sigwait, so the signal does not kill it: it
    // removes its two files and returns 0 from main.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(fs::exists(instance / "running_status"));
    EXPECT_FALSE(fs::exists(instance / "zodata.cfg"));  // withdrawn: a wait on it means this run

    // The log holds one JSON object per line, flushed as it is written. Reading it after the child
    // has exited means that no later line can still be on its way.
    std::vector<Value> lines;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) lines.push_back(norvane::parse_json(line));
    // Returns the first record that matches, or null. The pointer reaches into `lines`, which must
    // not grow after this point.
    auto find = [&](const std::string& iface, const std::string& name) -> const Value* {
        for (const auto& l : lines)
            if (l["interface"] == iface && l["name"] == name) return &l;
        return nullptr;
    };
    ASSERT_NE(find("RPCClient", "connect"), nullptr);
    const Value* api = find("commonControl", "getapiversion");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ((*api)["args"].dump(), R"({"param":{"from":"test"}})");  // the BSON decoded
    EXPECT_NE(find("RPCClient", "get_data_dir"), nullptr);
    EXPECT_NE(find("RPCClient", "shutdown"), nullptr);
}

TEST_F(SimdataProcess, KilledServiceFailsThePendingCallAndTheConnection) {
    TempDir home;
    Child child({"--userprofile", home.path().string(), "--instance", "k"});
    ASSERT_GT(child.pid(), 0);
    Value cfg = announcement(home.path() / ".brovik" / "k");
    ASSERT_TRUE(cfg.is_object());
    auto client = connect_to(cfg);
    std::atomic<bool> lost{false};
    std::atomic<int> answered{0};
    // Runs calls back to back until one throws. Only ConnectionLost sets `lost`; another exception
    // also ends the loop but leaves it false, so the check below tells the two apart.
    auto pending = std::async(std::launch::async, [&] {
        try {
            // Calls in flight when the process dies fail as lost, as do those after.
            for (;;) {
                client->get_app_dir();
                ++answered;
            }
        } catch (const ConnectionLost&) {
            lost = true;
        } catch (const std::exception&) {
        }
    });
    // Killed while the calls run: once some have been answered.
    EXPECT_TRUE(
        eventually([&] { return answered.load() > 0 || pending.wait_for(0s) == std::future_status::ready; }));
    // At least one answer has come by now, so the kill lands on a working connection rather than
    // on one still being set up. The service gets no chance to run its own clean-up.
    child.kill();
    // Bounded at five seconds, so a call that hangs on the dead connection shows as a failure
    // here.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(lost);
    EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
    // The marker of a killed service stays behind, unlocked: a stale marker.
    EXPECT_TRUE(fs::exists(home.path() / ".brovik" / "k" / "running_status"));
    // The kernel drops a process's locks when it dies, but nothing removes the file. The lock, not
    // the file's presence, therefore tells a running service from a dead one.
    EXPECT_FALSE(held_by_other_process(home.path() / ".brovik" / "k" / "running_status"));
}

TEST_F(SimdataProcess, RefusesBadOptionsAndFixtures) {
    TempDir home;
    fs::path bad = home.path() / "bad.json";
    // A misspelt section name: the fixture must be refused with an error rather than read as one
    // without bars.
    std::ofstream(bad) << R"({"bras": {}})";
    // The two fixture cases fail while the file is read, with status 1; the others are usage
    // errors, with status 2. 70000 is above 65535, "12x" parses as 12 but leaves a character over,
    // and "../escape" contains a slash.
    const std::vector<std::vector<std::string>> cases = {
        {"--fixture", bad.string()}, {"--fixture", (home.path() / "missing.json").string()},
        {"--port", "70000"},         {"--port", "12x"},
        {"--instance", "only"},      {"--userprofile", home.path().string(), "--instance", "../escape"},
        {"--unknown", "1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Child child(args);
        ASSERT_GT(child.pid(), 0);
        const auto status = child.wait();
        EXPECT_TRUE(status == 1 || status == 2) << (status ? std::to_string(*status) : "still running");
    }
    // Options and fixture are checked before the service creates its folder, so even the case with
    // a valid user profile must leave nothing behind.
    EXPECT_FALSE(fs::exists(home.path() / ".brovik"));
}

// A usage error says what was wrong on its first line, with status 2.
TEST_F(SimdataProcess, UsageErrorsNameTheirReason) {
    TempDir home;
    const fs::path err = home.path() / "err.txt";
    struct Case {
        std::vector<std::string> args;
        const char* first_line;
    };
    // A name is looked up before its value is asked for, so a trailing --verbose is reported as
    // unknown and not as lacking a value. In the second case "--port 0" is taken first and parsing
    // goes on to the bad option.
    const Case cases[] = {
        {{"--verbose"}, "norvane-simdata: unknown option --verbose"},
        {{"--port", "0", "--verbose"}, "norvane-simdata: unknown option --verbose"},
        {{"stray"}, "norvane-simdata: unexpected argument stray"},
        {{"--port"}, "norvane-simdata: missing value after --port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        norvane::testkit::Child run(norvane::testkit::build_command("norvane-simdata", c.args),
                                    {.err_file = err});
        EXPECT_EQ(run.wait(), 2);
        // The newline is part of the comparison, so the reason must fill the whole first line; the
        // usage text follows it.
        EXPECT_TRUE(slurp(err).starts_with(std::string(c.first_line) + "\n")) << slurp(err);
    }
}

// Numbers no whole int64 holds are refused with the field named; the service goes on serving.
TEST_F(SimdataProcess, NumbersBeyondInt64AreRefusedNamingTheField) {
    TempDir home;
    Child child({"--userprofile", home.path().string(), "--instance", "n"});
    ASSERT_GT(child.pid(), 0);
    Value cfg = announcement(home.path() / ".brovik" / "n");
    ASSERT_TRUE(cfg.is_object());
    auto client = connect_to(cfg);
    struct Case {
        Value start, end;
        const char* error;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 9223372036854775808.0 is 2^63, one more than the largest int64, and the unsigned maximum is
    // far beyond it. NaN and infinity get a message of their own, because they are not numbers of
    // the wrong size.
    const Case cases[] = {
        {1e300, "", "start is out of range: 1e+300"},
        {"", -1e300, "end is out of range: -1e+300"},
        {9223372036854775808.0, "", "start is out of range: 9.223372036854776e+18"},
        {std::nan(""), "", "start must be a finite number"},
        {inf, "", "start must be a finite number"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "", "start is out of range: 18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            // Reaching the next line means the service took the value, which is a failure in
            // itself; the catch below then checks that the message names the field.
            client->get_trading_dates_by_market("SH", c.start, c.end, -1);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // The strategy engine's reports, in a back-test of its own: an order's volume, a bar time.
    client->callFormula("_r", "initcomplete",
                        to_bson(Value{{"config", {{"quote_mode", "history"}, {"trade_mode", "backtest"}}},
                                      {"quote", {{"stock_code", "600000.SH"}, {"period", "1d"}}},
                                      {"trade", Value::object()},
                                      {"backtest", {{"asset", 100000}}}}));
    // The same rule for numbers inside a report: a volume, an order type and an element of a list.
    // 1e20 is whole but over ten times the largest int64, about 9.2e18.
    const std::pair<Value, const char*> reports[] = {
        {Value{{"func", "passorder"},
               {"optype", 23},
               {"ordercode", "600000.SH"},
               {"volume", 1e300},
               {"bartime", 0}},
         "volume is out of range: 1e+300"},
        {Value{{"func", "passorder"}, {"optype", 1e20}, {"ordercode", "600000.SH"}, {"volume", 100}},
         "optype is out of range: 1e+20"},
        {Value{{"func", "runbar"}, {"timelist", {std::nan("")}}}, "timelist must be a finite number"},
    };
    for (const auto& [doc, error] : reports) {
        SCOPED_TRACE(error);
        try {
            client->callFormula("_r", doc["func"], to_bson(doc));
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }
    // The largest whole numbers still count as bounds.
    EXPECT_EQ(client->get_trading_dates_by_market("SH", -9223372036854775808.0, "", -1), Value::array());
    // Uses the same client, so the refusals above must have ended neither the connection nor the
    // service.
    EXPECT_NO_THROW(client->get_app_dir());
    client->shutdown();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
}

// At the open-file limit a client is not served; once others have gone, a new one is, and the limit
// is logged once.
TEST_F(SimdataProcess, AtTheOpenFileLimitTheServiceWaitsAndThenServesAgain) {
    TempDir home;
    const fs::path err = home.path() / "simdata.err", calls = home.path() / "calls.jsonl";
    // prlimit sets the limit and then runs the service under it, so 40 open files apply to the
    // child only and this process can open as many clients as it needs.
    std::vector<std::string> args{"/usr/bin/prlimit", "--nofile=40", "--"};
    for (auto& a : norvane::testkit::build_command(
             "norvane-simdata",
             {"--userprofile", home.path().string(), "--instance", "f", "--call-log", calls.string()}))
        args.push_back(a);
    norvane::testkit::Child child(args, {.out_file = home.path() / "simdata.out", .err_file = err});
    ASSERT_TRUE(child.started());
    Value cfg = announcement(home.path() / ".brovik" / "f");
    ASSERT_TRUE(cfg.is_object());
    const std::string addr = cfg.value("ip", "") + ":" + std::to_string(cfg.value("port", 0));
    // A line logged first: the sanitizers check a logged object's type through a pipe the first time
    // they meet it, which at the limit fails and reads as a fault.
    int junk = norvane::testkit::dial_loopback(cfg.value("port", 0));
    ASSERT_GE(junk, 0);
    // These bytes get the connection dropped, which produces the log line waited for next.
    norvane::testkit::send_all(junk, std::string(16, '\xff'));
    ASSERT_TRUE(child.wait_for_stderr("dropped a client connection", 10s)) << child.err();
    ::close(junk);
    // And a client's session ended first, for the same reason.
    connect_to(cfg)->shutdown();
    // The call log shows when the service itself has seen the session end; the client's own return
    // would not prove that.
    ASSERT_TRUE(eventually([&] { return slurp(calls).find("shutdown") != std::string::npos; }, 10s));
    // Keeps the accepted clients alive, so that their connections go on using up the service's
    // descriptors.
    std::vector<std::shared_ptr<RPCClient>> held;
    bool refused = false;
    // Each connection costs the service at least one descriptor, so 64 attempts are more than a
    // limit of 40 can take. The loop stops at the first refusal.
    for (int i = 0; i < 64 && !refused; ++i) {
        auto c = make_client();
        c->set_config_addr(addr);
        if (c->connect().code == 0)
            held.push_back(c);
        else
            refused = true;
    }
    ASSERT_TRUE(refused) << "the limit was never reached";
    ASSERT_TRUE(child.wait_for_stderr("cannot accept a connection: Too many open files", 10s)) << child.err();
    // Frees a few connections and leaves the others open, so the service has to recover with most
    // of its load still there.
    for (std::size_t i = 0; i < 4 && !held.empty(); ++i) {
        held.back()->shutdown();
        held.pop_back();
    }
    std::shared_ptr<RPCClient> fresh;
    ASSERT_TRUE(eventually(
        [&] {
            // Each try starts with a new client, because the service may need a moment to notice
            // the closed connections and accept again.
            fresh = make_client();
            fresh->set_config_addr(addr);
            return fresh->connect().code == 0;
        },
        20s))
        << child.err();
    EXPECT_NO_THROW(fresh->get_app_dir());
    const std::string text = child.err();
    std::size_t logged = 0;
    // Counts the occurrences, moving one character past each match. The service may run into the
    // limit repeatedly while it waits, yet must report it a single time.
    for (auto at = text.find("cannot accept a connection"); at != std::string::npos;
         at = text.find("cannot accept a connection", at + 1))
        ++logged;
    EXPECT_EQ(logged, 1u) << text;
    fresh->shutdown();
    for (auto& c : held) c->shutdown();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
}

// A call whose argument is BSON nested through binary members, 13 bytes a level and 20,000 levels
// deep: the service records it and answers; it does not overflow its stack.
TEST_F(SimdataProcess, BsonNestedThroughBinaryMembersIsServed) {
    // The service reads the call on the thread that answers pings: the default keep-alive, not the
    // fixture's 100 ms, so a loaded sanitized run still hears from it in time.
    WireSettings ws = wire_settings();
    // Must come before connect_to, so that the client is made with the longer keep-alive.
    ws.keepalive_ms = WireSettings{}.keepalive_ms;
    set_wire_settings(ws);
    TempDir home;
    fs::path log = home.path() / "calls.log";
    Child child({"--userprofile", home.path().string(), "--instance", "b", "--call-log", log.string()});
    ASSERT_GT(child.pid(), 0);
    Value cfg = announcement(home.path() / ".brovik" / "b");
    ASSERT_TRUE(cfg.is_object());
    auto client = connect_to(cfg);
    const Bson nested = testkit::nested_through_binary(20000);
    // An empty document is 5 bytes. Each level adds 13: 5 for the document around it, 1 for the
    // type, 2 for a one-letter key with its terminator, 4 for the length and 1 for the subtype.
    // That makes 260,005 bytes, and the check shows that the nesting is really there.
    ASSERT_EQ(nested.size(), 5u + 13u * 20000u);
    EXPECT_EQ(from_bson(client->commonControl("getapiversion", nested))["apiversion"], "1.0");
    EXPECT_NO_THROW(client->get_app_dir());
    client->shutdown();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    // The log line shows that the service also got through writing the nested argument down, not
    // only through answering the call.
    EXPECT_NE(slurp(log).find("getapiversion"), std::string::npos);
}

// A minute back-test run by norvane-strategy against the service process, as a quant user runs
// one: an order at its own price fills, rounded to the cent, only inside its bar's range; shares
// bought on a market day sell from the next one; every record carries the account the script set.
TEST_F(SimdataProcess, BacktestFillsAMarketCouldGive) {
    if (!fs::exists(binary("norvane-strategy"))) GTEST_SKIP() << "norvane-strategy is not built";
    TempDir home;
    const std::int64_t open = 1704159000000;  // 2024-01-02 09:30 market time
    // Six bars, three an hour apart on each of two days, so positions 0 to 2 are the first day and
    // 3 to 5 the second. The first day ranges from 10.0 to 10.4 around 10.2; the second is one
    // higher throughout.
    Value bars = Value::array();
    for (int day = 0; day < 2; ++day)
        for (int hour = 0; hour < 3; ++hour)
            bars.push_back(Value{{"time", open + day * 86400000LL + hour * 3600000LL},
                                 {"open", 10.2 + day},
                                 {"low", 10.0 + day},
                                 {"high", 10.4 + day},
                                 {"close", 10.2 + day},
                                 {"volume", 1000000}});
    std::ofstream(home.path() / "fixture.json") << Value{{"bars", {{"600000.SH", {{"1m", bars}}}}}}.dump();
    Child service({"--userprofile", home.path().string(), "--instance", "plexo", "--fixture",
                   (home.path() / "fixture.json").string()});
    ASSERT_GT(service.pid(), 0);
    ASSERT_TRUE(announcement(home.path() / ".brovik" / "plexo").is_object());
    // On bar 0 the order at 9.99 lies under the low of 10.0 and is refused, while 10.376 rounds to
    // 10.38 and fills 300 shares. Selling on bar 1 is still the day of purchase and is refused;
    // bar 3 opens the next day, so those 300 shares can go.
    std::ofstream(home.path() / "strategy.py") << R"(
def init(C):
    C.set_account("55001234")
def handlebar(C):
    if C.barpos == 0:
        passorder(23, 1101, "55001234", "600000.SH", 11, 9.99, 100, "s", 1, "below the low", C)
        passorder(23, 1101, "55001234", "600000.SH", 11, 10.376, 300, "s", 1, "inside", C)
    if C.barpos == 1:
        passorder(24, 1101, "55001234", "600000.SH", 5, -1, 100, "s", 1, "same day", C)
    if C.barpos == 3:
        passorder(24, 1101, "55001234", "600000.SH", 5, -1, 300, "s", 1, "next day", C)
def on_backtest_finished(C):
    for o in get_trade_detail_data("55001234", "STOCK", "ORDER"):
        print("order|%s|%s|%s|%s|%s|%s" % (o.account_id, o.remark, o.status, o.traded_volume, o.price, o.status_msg))
    for d in get_trade_detail_data("55001234", "STOCK", "DEAL"):
        print("deal|%s|%s|%s" % (d.account_id, d.volume, d.price))
)";
    const fs::path out = home.path() / "out.txt", err = home.path() / "err.txt";
    // No address is passed: USERPROFILE points at the same home, where the service has announced
    // itself.
    norvane::testkit::Child run(
        {binary("norvane-strategy"), (home.path() / "strategy.py").string(), "--param",
         R"({"stock_code": "600000.SH", "period": "1m", "backtest": {"asset": 100000}})"},
        {.env = {{"USERPROFILE", home.path().string()}}, .out_file = out, .err_file = err});
    ASSERT_GT(run.pid(), 0);
    ASSERT_EQ(run.wait(60s), 0) << slurp(err);
    std::vector<std::string> lines;
    std::istringstream printed(slurp(out));
    // Only the lines the script marks are compared, so other output does not disturb the test.
    for (std::string line; std::getline(printed, line);)
        if (line.rfind("order|", 0) == 0 || line.rfind("deal|", 0) == 0) lines.push_back(line);
    // Four orders and only two deals: a refused order stays listed with zero volume and its reason
    // but makes no deal. The sale fills at 11.2, the second day's price.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "order|55001234|below the low|rejected|0|9.99|price 9.99 is outside the bar's range 10 to 10.4",
            "order|55001234|inside|filled|300|10.38|",
            "order|55001234|same day|rejected|0|10.2|available volume is not enough: shares bought "
            "today can be sold from the next market day",
            "order|55001234|next day|filled|300|11.2|",
            "deal|55001234|300|10.38",
            "deal|55001234|300|11.2",
        }))
        << slurp(out) << slurp(err);
}

}  // namespace
}  // namespace datacenter
