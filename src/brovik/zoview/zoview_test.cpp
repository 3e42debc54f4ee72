// zoview over the simulated data service: its own connection, views, schedules, custom view data and
// panels, checked in the documents the service receives and in the service's answers.
#include "brovik/zoview/zoview.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "brovik/zodata_core/test_support.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace brovik::zoview {
namespace {

// Gives each test a module without a client or remembered address. The state in zoview.cpp is
// shared by the whole process, so without the resets one test's connection would carry over into
// the next.
class ZoviewTest : public brovik::testkit::ZodataTest {
  protected:
    void SetUp() override {
        ZodataTest::SetUp();
        // reset also restores the default fallback port, so the test port must be set after it.
        testkit::reset();
        testkit::set_fallback_port(kFallbackPort);
    }
    void TearDown() override {
        // The module's client is shut before the base fixture is torn down, the reverse of the
        // order in SetUp.
        testkit::reset();
        ZodataTest::TearDown();
    }
    // The "param" document of the latest matching call, or null when there was none, so a missing
    // request shows up as a failed comparison.
    Value last_param(const std::string& interface, const std::string& name) const {
        auto calls = svc->calls(interface, name);
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

// ---- connection ----

TEST_F(ZoviewTest, IntegerPortIsTheOnlyAddress) {
    auto c = connect("", 58700);
    EXPECT_TRUE(c->is_connected());
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"localhost:58700"});
    // The second connect returns before building an address list, which is why the number of
    // attempts stays at one.
    EXPECT_EQ(connect("", 58700), c);  // a connected client as it is
    EXPECT_EQ(connect_attempts().size(), 1u);
}

// Only the fallback address is reachable, so both attempts are recorded: the discovered one first,
// then the local one that succeeds.
TEST_F(ZoviewTest, WithoutAPortTheDiscoveredAddressesThenTheFixedOne) {
    profile.add_instance("a", Value{{"ip", "127.0.0.1"}, {"port", 58801}});
    auto held = profile.held_marker("a");
    svc->set_reachable_addresses({"localhost:1"});
    connect();
    EXPECT_EQ(connect_attempts(), (std::vector<std::string>{"127.0.0.1:58801", "localhost:1"}));
}

TEST_F(ZoviewTest, APairOfPortsLimitsTheDiscoveredAddresses) {
    profile.add_instance("a", Value{{"ip", "127.0.0.1"}, {"port", 58801}});
    profile.add_instance("b", Value{{"ip", "127.0.0.1"}, {"port", 58901}});
    auto ha = profile.held_marker("a");
    auto hb = profile.held_marker("b");
    svc->set_reachable_addresses({"127.0.0.1:58901"});
    // The bounds are given high first on purpose. After the swap the range is 58900 to 58950, so
    // 58801 is never attempted and 58901 connects.
    connect("", Value::array({58950, 58900}));
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"127.0.0.1:58901"});
}

// The failed connect remembers nothing, so get_client falls back to discovery and the local port,
// which are unreachable as well. Both calls report the same error, and no session is left behind.
TEST_F(ZoviewTest, NoServiceRaisesAndLeavesNoClient) {
    svc->set_reachable_addresses({"nowhere:1"});
    EXPECT_EQ(error_of([] { connect("", 58700); }), zodata::kNoServiceError);
    EXPECT_EQ(error_of([] { get_client(); }), zodata::kNoServiceError);
    EXPECT_EQ(svc->session_count(), 0u);
}

// The module and zodata each hold a client, even for the same address. The rest follows the
// remembered address through a lost connection and through a reconnect that asks not to be
// remembered.
TEST_F(ZoviewTest, OwnClientBesideZodatasAndLazyReconnection) {
    auto mine = connect("", 58700);
    auto shared = zodata::connect("", 58700);
    EXPECT_NE(mine, shared);
    EXPECT_EQ(svc->session_count(), 2u);

    svc->drop_clients();  // both lost
    // Clearing the log here makes the next attempts list show only the reconnection.
    svc->clear_calls();
    auto again = get_client();
    EXPECT_NE(again, mine);
    EXPECT_TRUE(again->is_connected());
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"localhost:58700"});  // the remembered address

    auto fresh = reconnect("", 58701, /*remember_if_success=*/false);
    EXPECT_NE(fresh, again);
    EXPECT_FALSE(again->is_connected());  // dropped first
    svc->drop_clients();
    svc->clear_calls();
    get_client();
    // The last connection was to 58701, but 58700 is tried, because only the first connect stored
    // its address.
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"localhost:58700"});  // not remembered
}

// All four threads may find the client lost at once. One connects while the others wait for
// `connecting`, then they pick up its client, hence equal pointers and a single session.
TEST_F(ZoviewTest, ConcurrentGetClientMakesOneClient) {
    connect("", 58700);
    svc->drop_clients();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never moves.
    // The elements are read only after the joins.
    std::vector<ClientPtr> got(4);
    for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = get_client(); });
    for (auto& t : threads) t.join();
    for (const auto& c : got) EXPECT_EQ(c, got[0]);
    EXPECT_EQ(svc->session_count(), 1u);
}

// ---- views ----

TEST_F(ZoviewTest, ViewsCreatePushClose) {
    connect("", 58700);
    EXPECT_EQ(create_view("v1", 1, "MACD", 0), true);
    EXPECT_EQ(create_view("v1", 1, "MACD", 0), false);
    Value datas{{"timetags", {1704153600000, 1704240000000}},
                {"outputs", {{"dif", {0.5, 0.25}}}},
                {"overwrite", "full"}};
    Value reply = push_view_data("v1", datas);
    EXPECT_EQ(reply["result"], true);
    EXPECT_EQ(reply["count"], 2);
    // Taken before the push to "v2", so exactly one call is expected. Its data equals the original
    // document, which shows that the encoding loses nothing.
    auto pushes = svc->calls("RPCClient", "pushViewData");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].args["kind"], "index");
    EXPECT_EQ(pushes[0].args["data"], datas);
    // No view "v2" was created; the refusal arrives in the decoded reply, not as an exception.
    EXPECT_EQ(push_view_data("v2", datas)["result"], false);
    EXPECT_EQ(close_view("v1"), true);
    EXPECT_EQ(close_view("v1"), false);
}

TEST_F(ZoviewTest, SwitchGraphView) {
    connect("", 58700);
    // Omitted arguments are sent as explicit nulls, so the four keys are present in each request.
    switch_graph_view();
    EXPECT_EQ(
        last_param("commonControl", "switchgraphview"),
        (Value{
            {"stockcode", nullptr}, {"period", nullptr}, {"dividendtype", nullptr}, {"graphtype", nullptr}}));
    switch_graph_view("600000.SH", "1d", "front", 1);
    EXPECT_EQ(
        last_param("commonControl", "switchgraphview"),
        (Value{{"stockcode", "600000.SH"}, {"period", "1d"}, {"dividendtype", "front"}, {"graphtype", 1}}));
}

// ---- schedules ----

TEST_F(ZoviewTest, ScheduleDocuments) {
    connect("", 58700);
    // "090000" loses its leading zero as a number, and 86400 seconds become 86400000. The finish
    // time "153000" leaves no trace: endtime is -1.
    add_schedule("daily", "090000", "153000", 86400);
    EXPECT_EQ(last_param("commonControl", "addschedule"), (Value{{"name", "daily"},
                                                                 {"starttime", 90000},
                                                                 {"endtime", -1},
                                                                 {"interval", 86400000},
                                                                 {"run", false},
                                                                 {"onlyworkdate", false},
                                                                 {"alwaysrun", false}}));
    add_schedule("now");
    EXPECT_EQ(last_param("commonControl", "addschedule")["starttime"], -1);
    EXPECT_EQ(last_param("commonControl", "addschedule")["interval"], 60000);
    modify_schedule_task("daily", "", "", 30, true, true, true);
    EXPECT_EQ(last_param("commonControl", "modifyschedule"), (Value{{"name", "daily"},
                                                                    {"starttime", -1},
                                                                    {"endtime", -1},
                                                                    {"interval", 30000},
                                                                    {"run", true},
                                                                    {"onlyworkdate", true},
                                                                    {"alwaysrun", true}}));
    EXPECT_THROW(add_schedule("bad", "9am"), std::invalid_argument);
    // Still the two good calls: the bad begin time throws while the document is being built,
    // before the request goes out.
    EXPECT_EQ(svc->calls("commonControl", "addschedule").size(), 2u);
}

TEST_F(ZoviewTest, DownloadTaskGroupsCodesByMarket) {
    connect("", 58700);
    add_schedule("daily");
    // `lists` pairs with `markets` by index: the nth list holds the codes of the nth market, in
    // order of first appearance.
    struct Case {
        std::vector<std::string> codes;
        Value markets;
        Value lists;
    };
    // The third and fourth cases differ only in order. A market name after its code empties the
    // list, while a code after the market name is added to it, leaving ["600000"].
    const Case cases[] = {
        {{"600000.SH", "000001.SZ", "600001.SH"}, {"SH", "SZ"}, {{"600000", "600001"}, {"000001"}}},
        {{"SH"}, {"SH"}, Value::array({Value::array()})},
        {{"600000.SH", "SH"}, {"SH"}, Value::array({Value::array()})},
        {{"SH", "600000.SH"}, {"SH"}, {{"600000"}}},
        {{"a.b.c", "IF2406.IF"}, {"a.b.c", "IF"}, {Value::array(), {"IF2406"}}},
        {{}, Value::array(), Value::array()},
    };
    for (const auto& c : cases) {
        add_schedule_download_task("daily", c.codes, "1d");
        Value p = last_param("commonControl", "addscheduledownloadtask");
        EXPECT_EQ(p["market"], c.markets) << c.markets.dump();
        EXPECT_EQ(p["stockcode"], c.lists) << c.markets.dump();
    }
    add_schedule_download_task("daily", {"600000.SH"}, "1m", 5, "20240101", "20240102093000", true);
    EXPECT_EQ(last_param("commonControl", "addscheduledownloadtask"), (Value{{"name", "daily"},
                                                                             {"market", {"SH"}},
                                                                             {"stockcode", {{"600000"}}},
                                                                             {"period", "1m"},
                                                                             {"recentday", 5},
                                                                             {"starttime", "20240101"},
                                                                             {"endtime", "20240102093000"},
                                                                             {"incrementally", true}}));
}

// Task ids are taken from the service's own answer and passed back for removal, so the test
// depends on no particular id format.
TEST_F(ZoviewTest, QueryAndRemoveSchedules) {
    connect("", 58700);
    EXPECT_EQ(query_schedule_task(), Value::array());
    add_schedule("a", "093000");
    add_schedule("b");
    add_schedule_download_task("a", {"600000.SH"}, "1d");
    add_schedule_download_task("a", {"SZ"}, "1d");
    Value list = query_schedule_task();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "a");
    EXPECT_EQ(list[0]["starttime"], 93000);
    ASSERT_EQ(list[0]["tasks"].size(), 2u);
    remove_schedule_download_task("a", Value::array({list[0]["tasks"][0]["taskid"]}));
    EXPECT_EQ(query_schedule_task()[0]["tasks"].size(), 1u);
    EXPECT_EQ(last_param("commonControl", "removescheduledownloadtask"),
              (Value{{"name", "a"}, {"taskids", {list[0]["tasks"][0]["taskid"]}}}));
    remove_schedule("b");
    EXPECT_EQ(last_param("commonControl", "removeschedule"), (Value{{"name", "b"}}));
    EXPECT_EQ(query_schedule_task().size(), 1u);

    // An empty document has no "result" key, which query_schedule_task turns into an empty list.
    // The earlier check of an empty service passed through the ordinary reply.
    svc->script_reply("commonControl", "queryschedule", Value::binary(datacenter::to_bson(Value::object())));
    EXPECT_EQ(query_schedule_task(), Value::array());
}

// ---- custom view data ----

TEST_F(ZoviewTest, CustomViewDataTypes) {
    connect("", 58700);
    // With a single time tag, the tag and each value are wrapped into one-element lists. "close"
    // is numeric and gets type 0, "signal" is text and gets type 3.
    push_zoview_data(7, 1704153600000, Value{{"close", 10.5}, {"signal", "buy"}});
    EXPECT_EQ(last_param("custom_data_control", "pushzoviewdata"), (Value{{"dataType", 7},
                                                                          {"timetags", {1704153600000}},
                                                                          {"names", {"close", "signal"}},
                                                                          {"types", {0, 3}},
                                                                          {"numericDatas", {{10.5}}},
                                                                          {"stringDatas", {{"buy"}}}}));
    // The text entry comes first among the names, yet the numeric lists hold only n and m, in that
    // order. A reader has to walk `types` to match lists to names.
    push_zoview_data("k", Value::array({1, 2}), Value{{"s", {"x", "y"}}, {"n", {1, 2}}, {"m", {3.5, 4}}});
    Value p = last_param("custom_data_control", "pushzoviewdata");
    EXPECT_EQ(p["timetags"], Value::array({1, 2}));
    EXPECT_EQ(p["names"], Value::array({"s", "n", "m"}));
    EXPECT_EQ(p["types"], Value::array({3, 0, 0}));
    EXPECT_EQ(p["numericDatas"], (Value::array({{1, 2}, {3.5, 4}})));
    EXPECT_EQ(p["stringDatas"], (Value::array({{"x", "y"}})));

    // Counted before the bad inputs, so the final check proves that each was refused before
    // anything was sent.
    const size_t sent = svc->calls("custom_data_control", "pushzoviewdata").size();
    struct Bad {
        Value time;
        Value datas;
    };
    const Bad bad[] = {
        {"20240102", Value{{"a", 1}}},                      // time neither integer nor list
        {1.5, Value{{"a", 1}}},                             //
        {Value::array({1}), Value{{"a", 1}}},               // a list time needs list values
        {Value::array({1}), Value{{"a", Value::array()}}},  // no first value
        {1, Value::array({1})},                             // not a mapping
    };
    for (const auto& b : bad)
        EXPECT_THROW(push_zoview_data(0, b.time, b.datas), std::invalid_argument) << b.time;
    EXPECT_EQ(svc->calls("custom_data_control", "pushzoviewdata").size(), sent);
}

// ---- panels ----

TEST_F(ZoviewTest, PanelsInAttributeOrder) {
    connect("", 58700);
    UIPanel plain("600000.SH");
    EXPECT_EQ(
        plain.to_value().dump(),
        R"({"code":"600000.SH","period":"1d","figures":[],"startX":-1,"startY":-1,"width":-1,"height":-1})");
    UIPanel placed("000001.SZ", "5m", Value::array({Value{{"MACD", {{"short", 12}, {"long", 26}}}}}), 0, 10,
                   800, 600);
    apply_ui_panel_control({plain, placed});
    Value p = last_param("commonControl", "applyuipanelcontrol");
    ASSERT_EQ(p["data"].size(), 2u);
    EXPECT_EQ(p["data"][0], plain.to_value());
    EXPECT_EQ(
        p["data"][1].dump(),
        R"({"code":"000001.SZ","period":"5m","figures":[{"MACD":{"short":12,"long":26}}],"startX":0,"startY":10,"width":800,"height":600})");
}

}  // namespace
}  // namespace brovik::zoview
