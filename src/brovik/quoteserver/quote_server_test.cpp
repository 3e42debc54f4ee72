// Quote servers against the simulated data service: the commands, the status forms and pushes, and
// the choice of servers from a real zoquoterconfig.xml.
#include "brovik/quoteserver/quote_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>

#include "brovik/quoteserver/quoter_config_builder.hpp"
#include "brovik/zodata_core/test_support.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace brovik::zodata {
namespace {
namespace fs = std::filesystem;
using testkit::QuoterEntry;
using testkit::write_quoter_config;

// Fixture whose helpers check what reached the simulated service: told() and param_of_last() read
// the calls it recorded, so a test sees the commands as sent, not just what a call returned.
class QuoteServerTest : public brovik::testkit::ZodataTest {
  protected:
    // Stands in for the terminal's folder. GoogleTest builds a new fixture per test, so a file
    // written by one test is not seen by the next; a second write within a test replaces the
    // first.
    norvane::testkit::TempDir root;

    // A server description of the fixture.
    static Value server(std::vector<std::string> keys, double load, double delay, bool accessible) {
        // The keys are given bare, as "SH_L1". The "0_" in front of the keys told later comes from
        // the quotertype of the file's entry.
        return Value{
            {"username", "u"}, {"keys", keys}, {"load", load}, {"delay", delay}, {"accessible", accessible}};
    }
    // extra holds what stands beside "servers", such as "config" and "status". It is taken by
    // value because "servers" is added to it before the whole goes under service.quote_servers.
    void use_servers(Value servers, Value extra = Value::object()) {
        Value qs = std::move(extra);
        qs["servers"] = std::move(servers);
        use_service(Value{{"service", {{"quote_servers", qs}}}});
    }
    // The (address, keys) of every "quoteserversetkey" sent, in order.
    std::vector<std::pair<std::string, Value>> told() const {
        // A vector rather than a map, so that the order of the commands and a server told twice
        // stay visible to the comparison.
        std::vector<std::pair<std::string, Value>> out;
        for (const auto& c : svc->calls("commonControl", "quoteserversetkey")) {
            const Value& p = c.args["param"];
            out.emplace_back(p["ip"].get<std::string>() + ":" + std::to_string(p["port"].get<int>()),
                             p["keys"]);
        }
        return out;
    }
    Value param_of_last(const std::string& name) const {
        auto calls = svc->calls("commonControl", name);
        // A command that was not sent gives a null Value, which fails the caller's comparison;
        // back() on an empty list would be undefined.
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

TEST_F(QuoteServerTest, InvalidAddressNamesWhatIsMissing) {
    struct Case {
        Value info;
        const char* error;
    };
    // Absent and empty are told apart: a missing field prints None, an empty string prints
    // nothing, and port 0 is refused but printed as 0. The last case also has a password, which
    // must not show up in the message.
    const Case cases[] = {
        {Value::object(), "invalid address, ip:None, port:None"},
        {Value{{"ip", "10.0.0.1"}}, "invalid address, ip:10.0.0.1, port:None"},
        {Value{{"ip", ""}, {"port", 8000}}, "invalid address, ip:, port:8000"},
        {Value{{"ip", "10.0.0.1"}, {"port", 0}}, "invalid address, ip:10.0.0.1, port:0"},
        {Value{{"ip", "10.0.0.1"}, {"port", ""}, {"pwd", "s3cret"}}, "invalid address, ip:10.0.0.1, port:"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { QuoteServer s(c.info); }), c.error) << c.info.dump();
}

TEST_F(QuoteServerTest, TextFormNeverShowsThePassword) {
    QuoteServer s(Value{{"ip", "10.0.0.1"}, {"port", 8000}, {"username", "trader"}, {"pwd", "s3cret"}});
    EXPECT_EQ(s.text(), "{'ip': '10.0.0.1', 'port': 8000, 'username': 'trader', 'pwd': '******'}");
    EXPECT_EQ(s.info()["pwd"], "s3cret");  // the service still gets it
    // Without a login the text has no username or pwd entry at all, not a masked empty one.
    QuoteServer open(Value{{"ip", "10.0.0.2"}, {"port", 8001}});
    EXPECT_EQ(open.text(), "{'ip': '10.0.0.2', 'port': 8001}");
}

TEST_F(QuoteServerTest, CommandsCarryTheAddressAndInformation) {
    Value a = server({"SH_L1", "SZ_L1"}, 3, 12, true);
    // The simulated service compares the login with this password: "right" gives result true, and
    // "wrong" further down gives false.
    a["pwd"] = "right";
    // One key here against two in "keys", so the result of get_available_quote_key shows which of
    // the two lists was read.
    a["available_keys"] = Value::array({"SH_L1"});
    use_servers(Value{{"10.0.0.1:8000", a}});
    QuoteServer s(Value{{"ip", "10.0.0.1"}, {"port", 8000}, {"username", "u"}, {"pwd", "right"}});

    EXPECT_EQ(s.connect()["result"], true);
    Value p = param_of_last("quoteserverconnect");
    // The information goes along whole, password included, although it repeats the ip and port
    // that stand beside it.
    EXPECT_EQ(p, (Value{{"ip", "10.0.0.1"}, {"port", 8000}, {"info", s.info()}, {"operation", "login"}}));
    // Logging out is the same command as logging in; only the operation differs.
    s.disconnect();
    EXPECT_EQ(param_of_last("quoteserverconnect")["operation"], "logout");
    QuoteServer wrong(Value{{"ip", "10.0.0.1"}, {"port", 8000}, {"pwd", "wrong"}});
    EXPECT_EQ(wrong.connect()["result"], false);

    s.set_key({"0_SH_L1"});
    EXPECT_EQ(param_of_last("quoteserversetkey")["keys"], Value::array({"0_SH_L1"}));
    // Without an argument the command is still sent, with an empty array for the keys and not with
    // the field left out.
    s.set_key();
    EXPECT_EQ(param_of_last("quoteserversetkey")["keys"], Value::array());

    EXPECT_EQ(s.test_load(), (Value{{"load", 3}, {"delay", 12}, {"accessible", true}}));
    EXPECT_EQ(s.get_available_quote_key(), Value::array({"SH_L1"}));
    // A server the service does not know gives an empty list, not an error.
    EXPECT_EQ(QuoteServer(Value{{"ip", "10.9.9.9"}, {"port", 1}}).get_available_quote_key(), Value::array());
}

TEST_F(QuoteServerTest, ServerListsAndStatus) {
    // "config" and "status" name servers by address only; the details come from the descriptions
    // in "servers". The status lists SZ before SH so that a sorted result would be noticed.
    use_servers(Value{{"10.0.0.1:8000", server({"SH_L1"}, 1, 5, true)},
                      {"10.0.0.2:8000", server({"SZ_L1"}, 1, 5, true)}},
                Value{{"config", {"10.0.0.2:8000"}},
                      {"status", {{"0_SZ_L1", "10.0.0.2:8000"}, {"0_SH_L1", "10.0.0.1:8000"}}}});
    auto config = get_quote_server_config();
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0].ip(), "10.0.0.2");
    EXPECT_EQ(config[0].info()["keys"], Value::array({"SZ_L1"}));

    auto group = config[0].get_server_list();
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(group[0].port(), 8000);

    auto status = get_quote_server_status();
    ASSERT_EQ(status.size(), 2u);
    // The service's own order is kept: SZ was given first and stays first.
    EXPECT_EQ(status[0].first, "0_SZ_L1");
    EXPECT_EQ(status[0].second.ip(), "10.0.0.2");
    EXPECT_EQ(show_quote_server_status(),
              (Value{{"0_SZ_L1", "10.0.0.2:8000"}, {"0_SH_L1", "10.0.0.1:8000"}}));

    // A choice made with set_key shows in the status from then on.
    group[0].set_key({"0_SH_L1"});
    EXPECT_EQ(show_quote_server_status()["0_SH_L1"], "10.0.0.2:8000");
}

TEST_F(QuoteServerTest, IncompleteEntriesOfTheService) {
    // Scripted replies replace the raw answer, so they are encoded as BSON the way the service
    // would send them.
    auto reply = [](const Value& v) { return Value::binary(datacenter::to_bson(v)); };
    svc->script_reply("commonControl", "getquoteserverstatus",
                      reply(Value{{"result", {Value{{"key", "0_SH_L1"}, {"info", {{"ip", "10.0.0.1"}}}}}}}));
    // The text form puts ip and port together without building a QuoteServer, so a missing port
    // leaves the part after the colon empty. The next call gets the same scripted reply but does
    // build one, and raises.
    EXPECT_EQ(show_quote_server_status(), (Value{{"0_SH_L1", "10.0.0.1:"}}));
    EXPECT_EQ(error_of([] { get_quote_server_status(); }), "invalid address, ip:10.0.0.1, port:None");

    // One bad entry fails the whole list.
    svc->script_reply("commonControl", "getquoteserverconfig",
                      reply(Value{{"result", {Value{{"ip", "10.0.0.1"}, {"port", 1}}, Value{{"port", 2}}}}}));
    EXPECT_EQ(error_of([] { get_quote_server_config(); }), "invalid address, ip:None, port:2");
    // A reply without "result" counts as an empty list, unlike a list that holds a bad entry.
    svc->script_reply("commonControl", "getquoteserverconfig", reply(Value::object()));
    EXPECT_TRUE(get_quote_server_config().empty());
}

TEST_F(QuoteServerTest, StatusPushesArriveDecodedOnTheLibraryThread) {
    use_servers(Value{{"10.0.0.1:8000", server({"SH_L1"}, 1, 5, true)}},
                Value{{"status", {{"0_SH_L1", "10.0.0.1:8000"}}}});
    // The handler runs on another thread, so this mutex guards seen and throw_first against the
    // test's own reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Value> seen;
    // The first call throws on purpose: the second push must still arrive, which shows that an
    // exception in a handler does not end the watch.
    bool throw_first = true;
    // The service's own push may arrive as soon as the watch is registered: capture from before.
    ::testing::internal::CaptureStdout();
    watch_quote_server_status([&](const Value& status) {
        std::lock_guard lock(m);
        // Stored and notified before the throw, so the failing call counts towards the two that
        // the test waits for. The lock is released as the exception leaves the handler.
        seen.push_back(status);
        cv.notify_all();
        if (std::exchange(throw_first, false)) throw std::runtime_error("handler failed");
    });
    svc->push_control("watchquoteserverstatus",
                      Value{{"address", "10.0.0.1:8000"}, {"status", "disconnected"}});
    {
        // The inner block ends this lock before the mutex is taken again further down; locking a
        // std::mutex twice on one thread is undefined.
        std::unique_lock lock(m);
        // The predicate is checked before the first wait, so pushes that came in before this point
        // are not missed. Two are expected: the service's own and the one sent above.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; }));
    }
    svc->drop_clients();  // no more pushes while the output is read
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("subscribe callback error:"), std::string::npos) << out;
    EXPECT_NE(out.find("handler failed"), std::string::npos) << out;
    std::lock_guard lock(m);
    EXPECT_EQ(seen[0],
              (Value{{"address", "10.0.0.1:8000"}, {"status", "connected"}}));  // the service's own, as BSON
    EXPECT_EQ(seen[1], (Value{{"address", "10.0.0.1:8000"}, {"status", "disconnected"}}));
    // The exception in the handler did not lead to a second registration.
    EXPECT_EQ(svc->calls("commonControl", "watchquoteserverstatus").size(), 1u);
}

TEST_F(QuoteServerTest, EmptyCallbackUnregisters) {
    // An empty function is no error: the registration is sent again under the same name, this time
    // with callback false.
    watch_quote_server_status(nullptr);
    auto regs = svc->calls("RPCClient", "registerCommonControlCallback");
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(regs.back().args["name"], "watchquoteserverstatus");
    EXPECT_EQ(regs.back().args["callback"], false);
}

// ---- choosing from the terminal's file ----

struct ChoiceCase {
    // Printed when a check fails, to tell which case it was.
    const char* what;
    Value b_server;  // the faster one, delay 10 unless changed
    // What told() must return after the fetch: the chosen server with the keys sent to it.
    std::vector<std::pair<std::string, Value>> want;
};

TEST_F(QuoteServerTest, FetchTellsTheFastestReachableServerPerKey) {
    // The other server stays the same in these cases, with load 1 and delay 30. With delay 10 the
    // server given here wins; once it is not accessible, or its load or delay is unknown, the
    // slower one is told instead.
    const ChoiceCase cases[] = {
        {"fastest accessible",
         server({"SH_L1"}, 2, 10, true),
         {{"10.0.0.2:9000", Value::array({"0_SH_L1"})}}},
        {"fastest not accessible",
         server({"SH_L1"}, 2, 10, false),
         {{"10.0.0.1:9000", Value::array({"0_SH_L1"})}}},
        {"fastest load unknown",
         server({"SH_L1"}, kUnknownLoad, 10, true),
         {{"10.0.0.1:9000", Value::array({"0_SH_L1"})}}},
        {"fastest delay unknown sorts last",
         server({"SH_L1"}, 2, kUnknownLoad, true),
         {{"10.0.0.1:9000", Value::array({"0_SH_L1"})}}},
    };
    for (const auto& c : cases) {
        disconnect();  // a client of the previous case's service
        use_servers(Value{{"10.0.0.1:9000", server({"SH_L1"}, 1, 30, true)},
                          {"10.0.0.2:9000", c.b_server},
                          {"10.0.0.9:9000", Value{{"group", {"10.0.0.1:9000", "10.0.0.2:9000"}}}}});
        write_quoter_config(root.path(), {QuoterEntry{"0", "10.0.0.9", "9000"}});
        fetch_quote_server_from_config(root.path().string(), {"0_SH_L1"});
        // Just the winner gets a command; the losing server is not sent an empty key list.
        EXPECT_EQ(told(), c.want) << c.what;
        EXPECT_EQ(svc->calls("commonControl", "testload").size(), 2u) << c.what;
    }
}

TEST_F(QuoteServerTest, FetchOverSeveralKeysTypesAndRecords) {
    use_servers(Value{
        {"10.0.0.1:9000", server({"SH_L1", "SZ_L1", "SH_L2"}, 1, 30, true)},
        {"10.0.0.2:9000", server({"SZ_L1"}, 1, 10, true)},
        {"10.0.0.3:9000", server({"HK_L1"}, 1, 1, true)},  // serves no wanted key: never load-tested
        {"10.0.0.8:9000", Value{{"group", {"10.0.0.1:9000", "10.0.0.3:9000"}}}},
        {"10.0.0.9:9000", Value{{"group", {"10.0.0.2:9000", "10.0.0.1:9000"}}}},
        {"10.0.0.7:9000", Value{{"group", {"10.0.0.3:9000"}}}},
    });
    write_quoter_config(root.path(),
                        {QuoterEntry{"0", "10.0.0.8", "9000"}, QuoterEntry{"1", "10.0.0.7", "9000"},
                         QuoterEntry{"0", "10.0.0.9", "9000"}});
    // Both wanted keys begin with "0_", so an entry of type "1" has nothing to offer.
    fetch_quote_server_from_config(root.path().string(), {"0_SH_L1", "0_SZ_L1"});
    // Keys in order of first listing (10.0.0.1 was recorded first, with SH then SZ); SH_L2 not wanted.
    EXPECT_EQ(told(),
              (std::vector<std::pair<std::string, Value>>{{"10.0.0.1:9000", Value::array({"0_SH_L1"})},
                                                          {"10.0.0.2:9000", Value::array({"0_SZ_L1"})}}));
    // 10.0.0.1 appeared in two groups and was tested once; the type-1 entry was never asked.
    auto tests = svc->calls("commonControl", "testload");
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].args["param"]["ip"], "10.0.0.1");
    // The server's keys were narrowed to the wanted ones and given the type prefix before the load
    // test was sent.
    EXPECT_EQ(tests[0].args["param"]["info"]["keys"], Value::array({"0_SH_L1", "0_SZ_L1"}));
    for (const auto& c : svc->calls("commonControl", "getserverlist"))
        EXPECT_NE(c.args["param"]["ip"], "10.0.0.7");
    // The file's password went to the service only as the login information.
    EXPECT_EQ(svc->calls("commonControl", "getserverlist")[0].args["param"]["info"]["pwd"], "secret");
}

TEST_F(QuoteServerTest, FetchMergesTheWholeLoadTestReply) {
    use_servers(Value{{"10.0.0.1:9000", server({"SH_L1"}, 1, 5, true)}});
    // "region" is in no server description, so it can reach the later command only through this
    // reply.
    svc->script_reply("commonControl", "testload",
                      Value::binary(datacenter::to_bson(
                          Value{{"load", 1}, {"delay", 5}, {"accessible", true}, {"region", "east"}})));
    write_quoter_config(root.path(), {QuoterEntry{"0", "10.0.0.1", "9000"}});
    fetch_quote_server_from_config(root.path().string(), {"0_SH_L1"});
    // The information sent with the keys is looked at, since it shows what the fetch had gathered
    // about the server by then.
    const Value told_info = param_of_last("quoteserversetkey")["info"];
    EXPECT_EQ(told_info["region"], "east");
    EXPECT_EQ(told_info["delay"], 5);
}

TEST_F(QuoteServerTest, PortThatIsNoWholeNumberIsNone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN, the infinities and values beyond the range of int have no defined conversion to int,
    // and 8000.5 must not be cut to 8000. The constructor accepts them and port() gives 0.
    for (double bad : {nan, std::numeric_limits<double>::infinity(), 1e300, -1e300, 8000.5})
        EXPECT_EQ(QuoteServer(Value{{"ip", "10.0.0.1"}, {"port", bad}}).port(), 0) << bad;
    // A float with a whole value is a proper port, as numbers may arrive as doubles.
    EXPECT_EQ(QuoteServer(Value{{"ip", "10.0.0.1"}, {"port", 8000.0}}).port(), 8000);
}

TEST_F(QuoteServerTest, FetchWithoutTheFileSendsOnlyTheFolder) {
    // A relative path goes in and the absolute one is expected in the command, since the service
    // need not share this process's working folder.
    const fs::path relative = fs::relative(root.path(), fs::current_path());
    fetch_quote_server_from_config(relative.string(), {"0_SH_L1"});
    EXPECT_EQ(param_of_last("fetchquote"), (Value{{"dir", root.path().string()}}));
    // No file was written, so there are no entries to ask about and the choice is left to the
    // service.
    EXPECT_TRUE(svc->calls("commonControl", "getserverlist").empty());
}

TEST_F(QuoteServerTest, FetchRaisesOnABadFile) {
    // The delay is left out for the load-test case further down.
    use_servers(Value{{"10.0.0.1:9000", Value{{"keys", {"SH_L1"}}, {"load", 1}, {"accessible", true}}}});
    // Each of the four attributes missing in turn.
    for (int missing = 0; missing < 4; ++missing) {
        QuoterEntry e{"0", "10.0.0.1", "9000"};
        // Pointers to the fields let the loop clear one by index. The entry is built anew on each
        // pass, so exactly one attribute is missing; quotertype is not among the four.
        std::optional<std::string>* fields[] = {&e.address, &e.port, &e.username, &e.password};
        fields[missing]->reset();
        write_quoter_config(root.path(), {e});
        EXPECT_THROW(fetch_quote_server_from_config(root.path().string(), {"0_SH_L1"}), std::runtime_error)
            << missing;
    }
    // A lenient parse would stop at the x and take this for port 90; the whole text has to be a
    // number.
    write_quoter_config(root.path(), {QuoterEntry{"0", "10.0.0.1", "90x0"}});
    EXPECT_THROW(fetch_quote_server_from_config(root.path().string(), {"0_SH_L1"}), std::runtime_error);
    // A load test without delay.
    write_quoter_config(root.path(), {QuoterEntry{"0", "10.0.0.1", "9000"}});
    // The message names the server and the field, so it is compared in full here.
    EXPECT_EQ(error_of([&] { fetch_quote_server_from_config(root.path().string(), {"0_SH_L1"}); }),
              "load test of 10.0.0.1:9000 gave no delay");
    // Cut off before the closing tags, which is a parse error in XML and not an empty list.
    norvane::testkit::write_file(testkit::quoter_config_path(root.path()), "<QuoterConfig><QuoterServers>");
    EXPECT_THROW(fetch_quote_server_from_config(root.path().string(), {"0_SH_L1"}), std::runtime_error);
    // None of the failures above came after a server had been told its keys.
    EXPECT_TRUE(told().empty());
}

}  // namespace
}  // namespace brovik::zodata
