// The module functions against the library's in-process data service: init, config folder, listen.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter_sim/fixture.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/files.hpp"
#include "testing/ports.hpp"
#include "testing/waiting.hpp"

namespace datacenter {
namespace {

using norvane::testkit::eventually;
using norvane::testkit::HeldPort;
using norvane::testkit::TempDir;
using namespace testkit;

// The tests drive free functions that share library-wide state: an installed service, an init
// stage and a listening port. Tests that need data install a service built from a fixture, make
// the calls in order, then check the results through the getters, the service's record of calls or
// a client connected over loopback. TearDown resets the library after each test, so the next one
// starts afresh.
class ModuleTest : public ::testing::Test {
  protected:
    void TearDown() override { sim::reset_library(); }
};

TEST_F(ModuleTest, InitSequenceFromTheFixture) {
    Value fixture{
        {"init",
         {{"status", Value::array({{{"init_done", false}}, {{"init_done", false}}, {{"init_done", true}}})},
          {"auth_markets", {{"done", 1}, {"markets", {"SH", "SZ"}}}},
          {"init_results",
           {{"0_SH_L1",
             {{"done", 1},
              {"errorcode", 0},
              {"resultcode", 0},
              {"loginparam", {{"ip", "10.0.0.1"}, {"port", 55300}}}}},
            {"0_SZ_L1", {{"done", 1}, {"errorcode", 5}, {"boerror", "login refused"}}}}},
          {"server_list_status",
           {{"10.0.0.1:55300", {{"errorcode", 0}, {"resultcode", 0}, {"resultdesc", "ok"}}}}}}}};
    sim::install_service(SimDataService::create(fixture));
    TempDir config;
    EXPECT_EQ(rpc_init(config.path().string()), 0);
    set_token("secret-token");
    set_kline_mirror_enabled({"SH", "SZ"});
    log_init();
    EXPECT_EQ(get_status()["init_done"], false);  // not started yet
    start_init_quote();
    std::vector<bool> polls;
    // Four polls over three fixture statuses: false, false, true, then the last entry again. The
    // poll made before start_init_quote used up no entry, or this would read false, true, true,
    // true.
    for (int i = 0; i < 4; ++i) polls.push_back(get_status()["init_done"].get<bool>());
    EXPECT_EQ(polls, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(fetch_auth_markets()["markets"], Value::array({"SH", "SZ"}));
    // Answers come back in the order asked, one for each key. 0_BJ_L1 is not in the fixture but
    // still gets an entry, hence the size of 3.
    auto results = fetch_init_result({"0_SH_L1", "0_SZ_L1", "0_BJ_L1"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].first, "0_SH_L1");
    EXPECT_EQ(decode(results[0].second)["loginparam"]["port"], 55300);
    EXPECT_EQ(decode(results[1].second)["boerror"], "login refused");
    EXPECT_EQ(decode(results[2].second)["done"], 0);  // a market without a connection
    EXPECT_EQ(decode(fetch_server_list_status())["10.0.0.1:55300"]["resultdesc"], "ok");

    auto calls = sim::service()->calls();
    std::vector<std::string> names;
    for (const auto& c : calls)
        if (c.interface == "datacenter") names.push_back(c.name);
    EXPECT_EQ(names.front(), "rpc_init");
    auto token = sim::service()->calls("datacenter", "set_token");
    ASSERT_EQ(token.size(), 1u);
    // Searching the dump of all the arguments finds the token under any key or nesting.
    EXPECT_EQ(token[0].args.dump().find("secret-token"), std::string::npos);  // never recorded in the clear
    EXPECT_EQ(sim::service()->calls("datacenter", "set_kline_mirror_enabled")[0].args["value"],
              Value::array({"SH", "SZ"}));
}

TEST_F(ModuleTest, RpcInitRefusesAFileAsConfigFolder) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the file exists before rpc_init
    // sees its path.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_LT(rpc_init((dir.path() / "file").string()), 0);
    EXPECT_EQ(rpc_init(dir.path().string()), 0);
    // The forced code wins even for a folder accepted just above.
    sim::set_rpc_init_result(-7);
    EXPECT_EQ(rpc_init(dir.path().string()), -7);
}

TEST_F(ModuleTest, ListenServesTheInProcessServiceOnTheFirstFreePortOfTheRange) {
    sim::install_service(SimDataService::create(Value{{"service", {{"downloadversion", 1}}}}));
    // A port of 0 in the returned pair means nothing is listening.
    EXPECT_EQ(listen("127.0.0.1", 1, 1).second, 0);  // before start_init_quote
    EXPECT_EQ(get_local_server_port(), 0);
    start_init_quote();

    // Three consecutive loopback ports: the first two taken by someone else.
    std::unique_ptr<HeldPort> a, b;
    int base = 0;
    for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
        // The new holder is built before the old one is released, so a retry cannot get the same
        // port again.
        a = std::make_unique<HeldPort>();
        b = std::make_unique<HeldPort>(a->port() + 1);
        // Held only within the iteration, so the third port is free again for listen. With base
        // 40000, 40000 and 40001 stay held and listen must return 40002.
        HeldPort c(a->port() + 2);
        if (a->ok() && b->ok() && c.ok() && a->port() + 2 <= 65535) base = a->port();
    }
    ASSERT_NE(base, 0);
    auto [ip, port] = listen("127.0.0.1", base, base + 2);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, base + 2);
    EXPECT_EQ(get_local_server_port(), base + 2);
    // This failed call leaves the earlier listener in place: the client below still connects to
    // its port.
    EXPECT_EQ(listen("127.0.0.1", base, base + 1).second, 0);  // the whole range busy

    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(get_local_server_port()));
    ASSERT_EQ(client->connect().code, 0);
    EXPECT_EQ(decode(client->commonControl("getapiversion", encode(Value::object())))["downloadversion"], 1);

    shutdown();
    EXPECT_EQ(get_local_server_port(), 0);
    // The client may notice the closed connection a little later, so this waits instead of
    // checking once.
    EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
}

}  // namespace
}  // namespace datacenter
