/*
 * Exercises the data-service wrapper against a simulated service: a test scripts the replies
 * (use_service, set_rpc_init_result), runs import_module, init, listen or a setter, and compares
 * error texts and the calls recorded in svc. Import is covered first, then the messages init
 * builds from the service status, its bounded wait, and listening on real loopback ports. The
 * service belongs to the process, so the fixture shuts it down after a test. Order matters within
 * tests too: settings are stored before init, and listen is refused until init has completed.
 */
#include "brovik/zodata_core/zodatacenter.hpp"

#include <unistd.h>

#include "brovik/zodata/zodata_api.hpp"
#include "brovik/zodata_core/init_status.hpp"
#include "brovik/zodata_core/test_support.hpp"
#include "brovik/zodata_core/zoconn.hpp"
#include "common/module_loader.hpp"
#include "testing/build_dir.hpp"
#include "testing/ports.hpp"

namespace brovik::zodatacenter {
namespace {
using namespace std::chrono_literals;
using brovik::testkit::ZodataTest;

class DataCenter : public ZodataTest {
  protected:
    // Shutdown comes before the base teardown, so that a service a test left listening is stopped
    // while the rest of the fixture still stands.
    void TearDown() override {
        datacenter::shutdown();
        ZodataTest::TearDown();
    }
};

// A failed import must leave the process not imported, so that the next call runs rpc_init again.
// The recorded calls show it: one failed, one successful, and still two after the third
// import_module.
TEST_F(DataCenter, ImportFailureNamesCodeAndFolderAndIsRetried) {
    datacenter::sim::set_rpc_init_result(-3);
    EXPECT_EQ(error_of([] { import_module(); }),
              "rpc init failed, error_code:-3, configdir:" + (kit.path() / "config").string());
    EXPECT_FALSE(imported());
    // With no forced result the simulated rpc_init succeeds.
    datacenter::sim::set_rpc_init_result(std::nullopt);
    import_module();
    EXPECT_TRUE(imported());
    auto calls = svc->calls("datacenter", "rpc_init");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args["config_dir"], (kit.path() / "config").string());
    import_module();  // once per process
    EXPECT_EQ(svc->calls("datacenter", "rpc_init").size(), 2u);
}

using norvane::testkit::build_lib;

// Loading the module runs the import step, so a failing rpc_init surfaces as ModuleNotFound. The
// failure must not stick: once the forced result is cleared, the same load succeeds and hands out
// the API.
TEST_F(DataCenter, ModuleLoadFailsWhenTheLibraryCannotStart) {
    norvane::modules::testkit::reset();
    norvane::modules::set_search_path({build_lib()});
    datacenter::sim::set_rpc_init_result(-1);
    EXPECT_THROW(norvane::modules::load(zodata::kModuleName), norvane::modules::ModuleNotFound);

    datacenter::sim::set_rpc_init_result(std::nullopt);
    auto m = norvane::modules::load(zodata::kModuleName);
    auto* api = m->entry<zodata::EntryFn>(zodata::kEntrySymbol)();
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(imported());
    EXPECT_TRUE(api->get_instrument_detail("600000.SH", false).is_null());  // unknown to the service
    EXPECT_TRUE(api->get_full_tick({"600000.SH"}).is_object());  // answered by the market-data reads
    norvane::modules::testkit::reset();
}

// Two servers failing in different ways: the first has errorcode 0 but a non-zero resultcode, so
// its text is built from resultdesc and reason; the second has errorcode 12, so boerror is shown.
const Value kServerList = Value::parse(R"({
    "10.0.0.1:5000": {"loginparam": {"ip": "10.0.0.1", "port": 5000}, "errorcode": 0, "resultcode": 3,
                      "resultdesc": "拒绝", "reason": "无权限"},
    "10.0.0.2:6000": {"loginparam": {"ip": "10.0.0.2", "port": 6000}, "errorcode": 12, "boerror": "超时",
                      "resultcode": 0}
})");
const std::string kStatusText = "{'10.0.0.1:5000': '拒绝, 无权限', '10.0.0.2:6000': '超时'}";

// A login port from the service is shown as the whole number it is, whatever its type; one no whole
// number holds is shown as sent, never cast.
TEST(LoginAddress, PortsOfEveryKindAreShownWithoutACast) {
    // 5000.0 is whole and is shown without a fraction. 1e300 is beyond the range of the integer
    // types, and casting it, or NaN, would be undefined behaviour. The text "5000" is taken as it
    // stands.
    const std::pair<Value, const char*> cases[] = {
        {5000, "10.0.0.1:5000"},        {5000.0, "10.0.0.1:5000"}, {1e300, "10.0.0.1:1e+300"},
        {std::nan(""), "10.0.0.1:nan"}, {"5000", "10.0.0.1:5000"},
    };
    for (const auto& [port, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(login_address(Value{{"loginparam", {{"ip", "10.0.0.1"}, {"port", port}}}}), shown);
    }
}

// One scripted outcome: auth and results become the service's auth_markets and init_results, and
// error is the whole message init must throw.
struct InitCase {
    const char* name;
    Value auth;
    Value results;
    std::string error;
};

class InitErrors : public DataCenter, public ::testing::WithParamInterface<InitCase> {};

// In these cases the service does report init_done, so the error comes from judging rights and
// results and not from the wait running out. A failed init must also leave init_complete false.
TEST_P(InitErrors, TextFromTheServiceStatus) {
    const auto& c = GetParam();
    // The status replies are handed out in order: the first poll sees init_done false, the second
    // sees true.
    use_service(Value{{"init",
                       {{"status", Value::array({Value{{"init_done", false}}, Value{{"init_done", true}}})},
                        {"auth_markets", c.auth},
                        {"init_results", c.results},
                        {"server_list_status", kServerList}}}});
    // The empty functions select the real clock and sleep; a 1 ms poll brings the second status
    // almost at once.
    set_init_wait({1ms, 5s, {}, {}});
    EXPECT_EQ(error_of([] { init(false); }), c.error);
    EXPECT_FALSE(init_complete());
    EXPECT_EQ(svc->calls("datacenter", "get_status").size(), 2u);
}

const Value kLogin{{"ip", "10.0.0.9"}, {"port", 7000}};

// The first two cases lack rights, through an empty market list or through done being false
// although SH is listed. A non-zero errorcode is reported with the result's key and boerror; a
// refusal gives resultdesc and reason without the key, and the good SH result beside it must not
// hide it. In the last case SZ has rights, but its only result is not done.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitErrors,
    ::testing::Values(
        InitCase{"no market rights", Value{{"done", 0}, {"markets", Value::array()}}, Value::object(),
                 "行情连接初始化异常, 未获取到市场权限, 当前连接状态:" + kStatusText},
        InitCase{"market rights not done", Value{{"done", false}, {"markets", {"SH"}}}, Value::object(),
                 "行情连接初始化异常, 未获取到市场权限, 当前连接状态:" + kStatusText},
        InitCase{"login error", Value{{"done", 1}, {"markets", {"SH"}}},
                 Value{{"0_SH_L1",
                        {{"done", 1}, {"errorcode", 5}, {"boerror", "登录失败"}, {"loginparam", kLogin}}}},
                 "行情连接初始化异常 0_SH_L1, 10.0.0.9:7000 登录失败"},
        InitCase{
            "result refused", Value{{"done", 1}, {"markets", {"SH", "SZ"}}},
            Value{{"0_SH_L1", {{"done", 1}, {"errorcode", 0}, {"resultcode", 0}, {"loginparam", kLogin}}},
                  {"0_SZ_L1",
                   {{"done", 1},
                    {"errorcode", 0},
                    {"resultcode", 2},
                    {"resultdesc", "拒绝"},
                    {"reason", "过期"},
                    {"loginparam", kLogin}}}},
            "行情连接初始化异常 10.0.0.9:7000 拒绝 过期"},
        InitCase{"market not served", Value{{"done", 1}, {"markets", {"SZ"}}},
                 Value{{"0_SZ_L1", {{"done", 0}, {"loginparam", kLogin}}}},
                 "行情连接初始化异常 0_SZ_L1, 未找到支持该市场的连接, 当前连接状态:" + kStatusText}),
    [](const auto& info) {
        // GoogleTest wants parameter names of letters, digits and underscores, so "no market
        // rights" becomes no_market_rights.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The single scripted status, init_done false, answers every poll, so only the bound can end the
// wait.
TEST_F(DataCenter, InitWaitIsBoundedOnItsClock) {
    use_service(Value{
        {"init",
         {{"status", Value::array({Value{{"init_done", false}}})}, {"server_list_status", kServerList}}}});
    // A clock that moves only when init sleeps.
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    // Clock and sleep share t, so 60 sleeps of 500 ms reach the 30 s bound without real waiting.
    // Both lambdas own t through the shared_ptr, because the stored wait can outlive this test
    // body.
    set_init_wait({500ms, 30s, [t] { return *t; }, [t](std::chrono::milliseconds d) { *t += d; }});
    EXPECT_EQ(error_of([] { init(); }),
              "行情连接初始化超时, 30秒内未完成初始化, 当前连接状态:" + kStatusText);
    EXPECT_EQ(svc->calls("datacenter", "get_status").size(), 61u);  // at 0, 0.5 s, ... 30 s
    EXPECT_FALSE(init_complete());
}

TEST_F(DataCenter, InitPassesTheStoredSettingsThenListensLocally) {
    use_service(Value{
        {"init",
         {{"auth_markets", {{"done", 1}, {"markets", {"SH"}}}},
          {"init_results",
           {{"0_SH_L1", {{"done", 1}, {"errorcode", 0}, {"resultcode", 0}, {"loginparam", kLogin}}}}}}}});
    set_token("tok");
    set_data_home_dir("/tmp/dh");
    testkit::set_local_service_port(0);  // an ephemeral port instead of the fixed one
    // Stored settings alone do not make the service ready; listen is still refused until init has
    // run.
    EXPECT_EQ(error_of([] { listen(); }), "尚未初始化, 请优先调用init进行初始化");
    init();
    EXPECT_TRUE(init_complete());
    // The recorded token is masked, so this shows that the call was made, not which value it
    // carried.
    EXPECT_EQ(svc->calls("datacenter", "set_token")[0].args.dump(), R"({"value":"***"})");
    EXPECT_EQ(svc->calls("datacenter", "set_data_home_dir")[0].args.dump(), R"({"value":"/tmp/dh"})");
    // No set_config_dir was called, so init falls back to the kit's config folder.
    EXPECT_EQ(svc->calls("datacenter", "set_config_dir")[0].args["value"], (kit.path() / "config").string());
    auto listens = svc->calls("datacenter", "listen");
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].args["ip"], "127.0.0.1");
    // Port 0 was requested, so the port actually opened has to be read back.
    int port = datacenter::get_local_server_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(zoconn::get_internal_server_addr(), "127.0.0.1:" + std::to_string(port));

    // Another client reaches it over the loopback wire, found as the in-process service.
    datacenter::set_client_factory(nullptr);
    auto client = zodata::connect();
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->get_peer_addr(), "127.0.0.1:" + std::to_string(port));
}

using norvane::testkit::HeldPort;

TEST_F(DataCenter, ListenReportsABusyRangeAndTakesTheFirstFreePort) {
    // Meets the precondition of listen without opening the local service port.
    init(false);
    HeldPort a;
    ASSERT_GT(a.port(), 0);
    EXPECT_EQ(error_of([&] { listen("127.0.0.1", a.port()); }),
              "监听端口失败: " + std::to_string(a.port()) + ", 请检查端口是否被占用");
    // A range that names the busy port twice has nothing to open; the message then shows the pair
    // in parentheses, where a single port is shown as a plain number.
    EXPECT_EQ(error_of([&] {
                  listen("127.0.0.1", Value::array({a.port(), a.port()}));
              }),
              "监听端口失败: (" + std::to_string(a.port()) + ", " + std::to_string(a.port()) +
                  "), 请检查端口是否被占用");
    try {
        listen("127.0.0.1", a.port());
    } catch (const OsError&) {
    }
    // A range whose first port is taken: the next free one is opened.
    int next = 0;
    // Looks at up to 49 ports above the held one, within the valid range. The probe is destroyed
    // at the end of each pass, also on break, so the port found is released again for listen.
    for (int p = a.port() + 1; p < a.port() + 50 && p < 65536; ++p) {
        HeldPort probe(p);
        if (probe.ok()) {
            next = p;
            break;
        }
    }
    ASSERT_NE(next, 0);
    auto [ip, port] = listen("127.0.0.1", Value::array({a.port(), next}));
    EXPECT_EQ(ip, "127.0.0.1");
    // Checked as bounds and not as equality with next, since a port in between that was busy
    // during probing may have become free.
    EXPECT_GT(port, a.port());
    EXPECT_LE(port, next);
}

TEST_F(DataCenter, SettingsReachTheLibrary) {
    // The switch is translated into a market list: true sends the default markets, false sends an
    // empty list.
    set_kline_mirror_enabled(true);
    set_kline_mirror_enabled(false);
    set_index_mirror_enabled(true);
    // Reaches the library as set_watch_market_list, just as set_quote_time_mode_v2 arrives as
    // set_quote_time_version.
    set_init_markets({"SH"});
    set_quote_time_mode_v2(true);
    set_kline_cutting_mode("fixed");
    // Gathers the arguments of all recorded calls of one name into a JSON array, so a comparison
    // covers their number and order as well as their values.
    auto args = [&](const char* name) {
        Value out = Value::array();
        for (const auto& c : svc->calls("datacenter", name)) out.push_back(c.args);
        return out.dump();
    };
    EXPECT_EQ(args("set_kline_mirror_enabled"), R"([{"value":["SH","SZ"]},{"value":[]}])");
    EXPECT_EQ(args("set_index_mirror_enabled"),
              R"([{"value":["SH","SZ","SHO","SZO","IF","DF","SF","ZF","GF","INE"]}])");
    EXPECT_EQ(args("set_watch_market_list"), R"([{"value":["SH"]}])");
    EXPECT_EQ(args("set_quote_time_version"), R"([{"value":true}])");
    EXPECT_EQ(args("set_kline_cutting_mode"), R"([{"value":"fixed"}])");
    // Stored only, for init.
    set_token("x");
    EXPECT_TRUE(svc->calls("datacenter", "set_token").empty());
}

}  // namespace
}  // namespace brovik::zodatacenter
