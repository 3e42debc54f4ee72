// The module functions' backend registry: a registered backend takes the module functions and
// the clients over from the simulator, and without any backend the library has no data service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/datacenter/backend.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/files.hpp"

namespace datacenter {
namespace {

// A backend that keeps what it was given and answers with marks of its own.
class Keeping final : public Backend {
  public:
    // Entries stay in call order, so the test can check both the order and the arguments by index.
    // Calls without an argument are stored with a null value.
    std::vector<std::pair<std::string, Value>> settings;
    std::shared_ptr<RPCClient> client;

    // The results here differ from what the library gives by itself (0 or -1 from rpc_init further
    // down), so a 3 proves that the call reached this backend.
    int rpc_init(const std::string&) override { return 3; }
    int get_local_server_port() override { return 4321; }
    // The module's setters all arrive through this one method, told apart by function name. A list
    // argument becomes one Value array: {"SH", "SZ"} is kept as a single entry, not two.
    void setting(const std::string& function, Value value) override {
        settings.emplace_back(function, std::move(value));
    }
    void log_init() override { settings.emplace_back("log_init", nullptr); }
    void start_init_quote() override { settings.emplace_back("start_init_quote", nullptr); }
    Value get_status() override { return Value{{"init_done", true}, {"by", "keeping"}}; }
    Value fetch_auth_markets() override { return Value{{"done", 1}, {"markets", {"SH"}}}; }
    std::vector<std::pair<std::string, Bson>> fetch_init_result(
        const std::vector<std::string>& keys) override {
        std::vector<std::pair<std::string, Bson>> out;
        for (const auto& k : keys) out.emplace_back(k, Bson{1, 2});
        return out;
    }
    Bson fetch_server_list_status() override { return Bson{9}; }
    std::pair<std::string, int> listen(const std::string& ip, int first_port, int) override {
        // One above the lower bound, so the answer cannot be mistaken for an echoed argument: 5000
        // gives 5001.
        return {ip, first_port + 1};
    }
    void shutdown() override { settings.emplace_back("shutdown", nullptr); }
    // Hands out the same pointer each time, which lets the test compare clients by identity.
    std::shared_ptr<RPCClient> make_client() override { return client; }
};

class BackendTest : public ::testing::Test {
  protected:
    // The registry is process-wide, so a backend left in it would answer for later tests. Removing
    // a name that was not registered does nothing, as in the second test.
    void TearDown() override {
        register_backend("keeping", nullptr);
        sim::reset_library();
    }
};

TEST_F(BackendTest, ARegisteredBackendTakesTheModuleFunctionsAndTheClientsOver) {
    auto keeping = std::make_shared<Keeping>();
    keeping->client = SimDataService::create()->make_client();
    register_backend("keeping", keeping);
    EXPECT_EQ(current_backend(), keeping);

    EXPECT_EQ(rpc_init("/nowhere"), 3);
    set_token("secret");  // an adapter gets the credential itself; only the simulator's record masks it
    set_watch_market_list({"SH", "SZ"});
    start_init_quote();
    EXPECT_EQ(get_status(), (Value{{"init_done", true}, {"by", "keeping"}}));
    EXPECT_EQ(fetch_auth_markets()["markets"], Value({"SH"}));
    ASSERT_EQ(fetch_init_result({"0_SH_L1"}).size(), 1u);
    EXPECT_EQ(fetch_server_list_status(), Bson{9});
    EXPECT_EQ(listen("127.0.0.1", 5000, 5010), (std::pair<std::string, int>{"127.0.0.1", 5001}));
    EXPECT_EQ(get_local_server_port(), 4321);
    shutdown();
    // Four entries: two setters, start_init_quote and shutdown. The queries made in between are
    // answered by the backend but not recorded, so they do not count.
    ASSERT_EQ(keeping->settings.size(), 4u);
    EXPECT_EQ(keeping->settings[0], (std::pair<std::string, Value>{"set_token", "secret"}));
    EXPECT_EQ(keeping->settings[1], (std::pair<std::string, Value>{"set_watch_market_list", {"SH", "SZ"}}));
    EXPECT_EQ(keeping->settings[2].first, "start_init_quote");
    EXPECT_EQ(keeping->settings[3].first, "shutdown");
    EXPECT_EQ(make_client(), keeping->client);

    // A test's client factory still comes first.
    auto own = SimDataService::create()->make_client();
    // The lambda holds its own reference to the client, and while this factory is set it hides the
    // backend's client.
    set_client_factory([own] { return own; });
    EXPECT_EQ(make_client(), own);
    set_client_factory(nullptr);

    // Removed, the simulator serves again, and records what it is given.
    register_backend("keeping", nullptr);
    set_token("secret");
    auto calls = sim::service()->calls("datacenter", "set_token");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["value"], "***");
    // 0 instead of 3: the answer no longer comes from the removed backend.
    EXPECT_EQ(rpc_init(""), 0);
}

TEST_F(BackendTest, WithoutABackendThereIsNoDataServiceInThisProcess) {
    auto simulator = current_backend();
    ASSERT_TRUE(simulator);  // the simulator registered itself when its library was loaded
    // The pointer taken above keeps the simulator alive while it is out of the registry, so the
    // same object can go back in at the end.
    register_backend("sim", nullptr);
    ASSERT_FALSE(current_backend());

    norvane::testkit::TempDir dir;
    // A plain file where a folder is expected makes the config path unusable, which gives -1. The
    // folder around it gives 0.
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(rpc_init((dir / "file").string()), -1);
    EXPECT_EQ(rpc_init(dir.path().string()), 0);
    // Settings and the log are accepted even with no data service; starting one is the call that
    // raises. The queries after it report "nothing there" through their values instead.
    set_token("secret");
    log_init();
    EXPECT_THROW(start_init_quote(), Error);
    EXPECT_EQ(get_status(), (Value{{"init_done", false}}));
    EXPECT_EQ(fetch_auth_markets()["done"], 0);
    EXPECT_TRUE(fetch_init_result({"0_SH_L1"}).empty());
    EXPECT_EQ(listen("127.0.0.1", 0, 0).second, 0);
    EXPECT_EQ(get_local_server_port(), 0);
    EXPECT_NO_THROW(shutdown());

    // The simulator registers itself only when its library is loaded, so later tests in this
    // process would find no backend without this.
    register_backend("sim", simulator);
    EXPECT_EQ(current_backend(), simulator);
}

}  // namespace
}  // namespace datacenter
