// Subscriptions and snapshots against the simulated service: the documents sent, pushes from the
// service's thread to the caller's callback, and the connection-status watch after a drop.
#include "brovik/subscribe/subscribe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brovik/subscribe/test_support.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::Inbox;
using brovik::testkit::MarketDataTest;

// Checks what the subscription calls send and what comes back, against a simulated service that
// records the calls it gets. A test makes a call, reads the newest recorded document through
// last_subscribe or last_command, and may then push data from the service side. Pushes arrive on
// another thread and collect in an Inbox, so a test waits with wait_for before it reads the items.
// The status watch and the client connection are reached through free functions and can outlast a
// test body, so TearDown resets both. The ThousandPrices test needs no service and checks the
// price conversion alone.
class Subscriptions : public MarketDataTest {
  protected:
    // The watch is cleared so that connections made by a later test do not register this test's
    // callback. The client disconnects before the base fixture takes down its own part.
    void TearDown() override {
        watch_brovik_status({});
        zodata::disconnect();
        MarketDataTest::TearDown();
    }
    // The three documents of the last subscribe_quote call.
    Value last_subscribe() const {
        // The newest call is the last one recorded. With none recorded the result is a null Value,
        // because back() on an empty list is undefined.
        auto calls = svc->calls("RPCClient", "subscribe_quote");
        return calls.empty() ? Value() : calls.back().args;
    }
    // Returns just the "param" part of the newest commonControl call of that name, so expected
    // documents below leave out the envelope around it.
    Value last_command(const std::string& name) const {
        auto calls = svc->calls("commonControl", name);
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

TEST_F(Subscriptions, QuoteDocumentsByPeriodAndCallback) {
    // A period given by name travels as text with metaid and periodnum at -1. A pair fills both
    // numbers, and its text is a name where one fits ([3001, 60000] gives "1m") or empty where
    // none does ([2012, 86400000]).
    struct Case {
        Value period;
        std::optional<std::string> dividend;
        bool with_callback;
        Value meta;
    } cases[] = {
        {"1d", std::nullopt, false,
         Value::parse(
             R"({"stockCode": "600000.SH", "period": "1d", "metaid": -1, "periodnum": -1, "dividendtype": null})")},
        {Value::array({3001, 60000}), "front", true,
         Value::parse(
             R"({"stockCode": "600000.SH", "period": "1m", "metaid": 3001, "periodnum": 60000, "dividendtype": "front"})")},
        {Value::array({2012, 86400000}), std::nullopt, true,
         Value::parse(
             R"({"stockCode": "600000.SH", "period": "", "metaid": 2012, "periodnum": 86400000, "dividendtype": null})")},
    };
    for (const auto& c : cases) {
        // A fresh inbox for each case. The subscription may outlive the loop turn, which is fine
        // because the callback shares ownership of the inbox state.
        Inbox inbox;
        auto n = subscribe_quote2("600000.SH", c.period, "20240102", "", 5, c.dividend,
                                  c.with_callback ? inbox.callback() : QuoteCallback{});
        Value call = last_subscribe();
        EXPECT_EQ(call["meta"], c.meta) << c.period.dump();
        EXPECT_EQ(call["region"], Value::parse(R"({"startTime": "20240102", "endTime": "", "count": 5})"));
        EXPECT_EQ(call["param"], (Value{{"needCallback", c.with_callback}}));
        EXPECT_EQ(call["token"].is_null(), !c.with_callback);  // no callback handed to the library
        EXPECT_GT(n, 0);
    }
    // A date-time start reaches the library as its millisecond time tag.
    subscribe_quote("600000.SH", "1m",
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(1704159000000)));
    // 1704159000000 is 2024-01-02 09:30:00 at UTC+8. It must arrive as a number, unlike the text
    // dates above, which pass through unchanged.
    EXPECT_EQ(last_subscribe()["region"]["startTime"], 1704159000000);
    EXPECT_EQ(last_subscribe()["meta"]["dividendtype"], nullptr);
}

TEST_F(Subscriptions, PushedBarsAndTicksReachTheCallbackUntilUnsubscribed) {
    Inbox bars, ticks;
    auto n = subscribe_quote("600000.SH", "1m", "", "", 0, bars.callback());
    subscribe_quote("600000.SH", "tick", "", "", 0, ticks.callback());
    Value bar = Value::parse(R"([{"time": 1704159060000, "close": 10.5, "volume": 300}])");
    // The push returns how many subscriptions it reached. Both subscriptions are on the same code,
    // so a count of 1 shows that the period keeps them apart.
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    EXPECT_EQ(
        datacenter::sim::push_quote(*svc, "600000.SH", "tick", Value::parse(R"([{"lastPrice": 10.6}])")), 1u);
    // ASSERT rather than EXPECT: if nothing arrived, items()[0] below would read past the end of
    // an empty vector.
    ASSERT_TRUE(bars.wait_for(1));
    ASSERT_TRUE(ticks.wait_for(1));
    EXPECT_EQ(bars.items()[0], (Value{{"600000.SH", bar}}));
    EXPECT_EQ(ticks.items()[0]["600000.SH"][0]["lastPrice"], 10.6);

    EXPECT_EQ(unsubscribe_quote(n), true);
    // Only the "1m" subscription was cancelled, through its number n, so the same push that
    // reached one subscriber before now reaches none.
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 0u);
}

TEST_F(Subscriptions, ConvertedAndBrokerQueuePeriodsWrapTheirCallbacks) {
    // Names field "1" of metaid 4011 as "iopv", which is how the pushed {"1": 3.9} can reach the
    // callback as {"iopv": 3.9}.
    kit.write_meta_info(Value::parse(R"({"4011": {"fields": {"1": {"desc": "iopv"}}}})"));
    // A local record that ties the name in field "0" to the broker numbers in field "1". From it
    // the pushed broker 1001 becomes the pair [1001, name].
    write_local(2038, 86401000, "XXXXXX.HK", {Value{{"G", 1}, {"0", "高盛"}, {"1", Value::array({1001})}}});
    Inbox iopv, brokers;
    subscribe_quote2("510300.SH", "etfiopv", "", "", 0, std::nullopt, iopv.callback());
    subscribe_quote2("00700.HK", "brokerqueue2", "", "", 0, std::nullopt, brokers.callback());
    // Both pushes use an empty period text: these subscriptions do not reach the service under the
    // names "etfiopv" and "brokerqueue2".
    datacenter::sim::push_quote(*svc, "510300.SH", "", Value::parse(R"([{"1": 3.9}])"));
    datacenter::sim::push_quote(
        *svc, "00700.HK", "",
        Value::parse(R"([{"askbrokerqueues": [{"price": 300.2, "brokers": [1001]}]}])"));
    ASSERT_TRUE(iopv.wait_for(1));
    ASSERT_TRUE(brokers.wait_for(1));
    EXPECT_EQ(iopv.items()[0], Value::parse(R"({"510300.SH": [{"iopv": 3.9}]})"));
    EXPECT_EQ(brokers.items()[0]["00700.HK"][0]["askbrokerqueues"][0]["brokers"],
              Value::parse(R"([[1001, "高盛"]])"));
}

TEST_F(Subscriptions, ThousandLevelDocuments) {
    // Without a gear number the document carries an explicit null for thousandGearNum instead of
    // leaving the key out.
    subscribe_l2thousand("600000.SH");
    EXPECT_EQ(
        last_subscribe()["meta"],
        Value::parse(R"({"stockCode": "600000.SH", "period": "l2thousand", "metaid": -1, "periodnum": -1})"));
    EXPECT_EQ(last_subscribe()["region"],
              Value::parse(R"({"thousandGearNum": null, "thousandDetailGear": 0, "thousandDetailNum": 0})"));
    subscribe_l2thousand("600000.SH", 5);
    EXPECT_EQ(last_subscribe()["region"]["thousandGearNum"], 5);

    // A price goes out in ten-thousandths and as a list even when single: 11.3 becomes [113000].
    // The gear that was not given is sent as 0.
    subscribe_l2thousand_queue("600000.SH", {}, std::nullopt, ThousandPrice::single(11.3));
    EXPECT_EQ(last_subscribe()["meta"], Value::parse(R"({"stockCode": "600000.SH", "isSubscribeByType": true,
        "gear": 0, "price": [113000], "period": "l2thousandqueue", "metaid": -1, "periodnum": -1})"));
    EXPECT_EQ(last_subscribe()["region"],
              Value::parse(R"({"thousandDetailGear": 1000, "thousandDetailNum": 1000})"));
    EXPECT_EQ(last_subscribe()["param"], (Value{{"needCallback", false}}));
    // The other way round: with a gear and no price, the price is sent as null, not as an empty
    // list.
    subscribe_l2thousand_queue("600000.SH", {}, 3);
    EXPECT_EQ(last_subscribe()["meta"]["gear"], 3);
    EXPECT_EQ(last_subscribe()["meta"]["price"], nullptr);

    // Gear and price exclude each other. The unchanged call count proves that the refusal comes
    // before anything is sent.
    const auto before = svc->calls("RPCClient", "subscribe_quote").size();
    EXPECT_EQ(error_of([] { subscribe_l2thousand_queue("600000.SH", {}, 3, ThousandPrice::single(11.3)); }),
              kGearAndPriceError);
    EXPECT_EQ(svc->calls("RPCClient", "subscribe_quote").size(), before);

    svc->script_reply("commonControl", "getl2thousandqueue",
                      Value::binary(datacenter::to_bson(Value::parse(R"({"result": [{"price": 113000}]})"))));
    // The range steps by 100, one hundredth of a currency unit, with both ends included: 11.3 to
    // 11.32 gives 113000, 113100 and 113200. The records come from the "result" key of the BSON
    // reply.
    EXPECT_EQ(get_l2thousand_queue("600000.SH", std::nullopt, ThousandPrice::range(11.3, 11.32)),
              Value::parse(R"([{"price": 113000}])"));
    EXPECT_EQ(
        last_command("getl2thousandqueue"),
        Value::parse(
            R"({"stockcode": "600000.SH", "period": "l2thousand", "gear": 0, "price": [113000, 113100, 113200]})"));
    // A reply without "result" gives null, so a caller can tell it from an empty list of records.
    svc->script_reply("commonControl", "getl2thousandqueue",
                      Value::binary(datacenter::to_bson(Value::object())));
    EXPECT_EQ(get_l2thousand_queue("600000.SH"), nullptr);
}

TEST(ThousandPrices, RoundedSortedAndCheckedBeforeSending) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(thousand_price_list(ThousandPrice::single(2.01)), V{20100});  // truncation would give 20099
    EXPECT_EQ(thousand_price_list(ThousandPrice::single(11.3)), V{113000});
    V eleven;
    // Both ends count, so 11.3 to 11.4 makes eleven prices, not ten.
    for (std::int64_t p = 113000; p <= 114000; p += 100) eleven.push_back(p);
    EXPECT_EQ(thousand_price_list(ThousandPrice::range(11.3, 11.4)), eleven);
    EXPECT_EQ(thousand_price_list(ThousandPrice::range(2.01, 2.01)), V{20100});
    // The list is given out of order on purpose; the result must be ascending.
    EXPECT_EQ(thousand_price_list(ThousandPrice::list({11.32, 2.01, 11.3})), (V{20100, 113000, 113200}));
    // A range whose low end is above its high end yields no prices and does not throw.
    EXPECT_EQ(thousand_price_list(ThousandPrice::range(11.4, 11.3)), V{});
    // Not a number, infinite, negative, and too large: 1e15 times 10000 is 1e19, beyond the 64-bit
    // limit of about 9.22e18.
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), -0.01, 1e15};
    for (double p : bad) {
        EXPECT_THROW(thousand_price_list(ThousandPrice::single(p)), std::invalid_argument) << p;
        // One bad price refuses the whole list, even next to a good one. The same holds for a bad
        // upper end of a range.
        EXPECT_THROW(thousand_price_list(ThousandPrice::list({1.0, p})), std::invalid_argument) << p;
        EXPECT_THROW(thousand_price_list(ThousandPrice::range(1.0, p)), std::invalid_argument) << p;
    }
    // Each end is valid alone, but steps of 100 from 0 to 1e10 would make 100,000,001 prices.
    EXPECT_THROW(thousand_price_list(ThousandPrice::range(0.0, 1e6)),
                 std::invalid_argument);  // too many steps
}

TEST_F(Subscriptions, WholeMarketPushesCarryTheSubscribedMarketsAndCodes) {
    Inbox sh, one;
    subscribe_whole_quote({"SH"}, sh.callback());
    subscribe_whole_quote({"000001.SZ"}, one.callback());
    auto calls = svc->calls("RPCClient", "subscribe_whole_quote");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["codes"], Value::parse(R"(["SH"])"));
    EXPECT_EQ(calls[0].args["param"], (Value{{"needCallback", true}}));
    Value ticks = Value::parse(R"({"600000.SH": {"lastPrice": 10.5}, "000001.SZ": {"lastPrice": 9.1},
                                   "000002.SZ": {"lastPrice": 7.0}})");
    // One document with three codes is split by subscription: "SH" takes the codes with that
    // suffix, the single code takes only itself, and 000002.SZ matches neither.
    EXPECT_EQ(datacenter::sim::push_whole_quote(*svc, ticks), 2u);
    ASSERT_TRUE(sh.wait_for(1));
    ASSERT_TRUE(one.wait_for(1));
    EXPECT_EQ(sh.items()[0], Value::parse(R"({"600000.SH": {"lastPrice": 10.5}})"));
    EXPECT_EQ(one.items()[0], Value::parse(R"({"000001.SZ": {"lastPrice": 9.1}})"));
}

TEST_F(Subscriptions, SubscriptionListsOfThisConnectionAndOfAllClients) {
    auto a = subscribe_quote("600000.SH", "1d");
    auto b = subscribe_l2thousand("600001.SH");
    // Another client of the same service.
    auto other = svc->make_client();
    // A distinct address lets the list of all clients show which entry belongs to this second
    // client.
    other->set_config_addr("127.0.0.1:41999");
    ASSERT_EQ(other->connect().code, 0);
    other->subscribe_whole_quote({"SZ"}, datacenter::to_bson(Value{{"needCallback", false}}), nullptr);

    // Holds two of the three subscriptions, since the other client's is not on this connection.
    // The name "1d" comes back as its length in milliseconds, 86400000.
    Value mine = get_current_connect_sub_info();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0], (Value{{"subId", a},
                              {"stockCode", "600000.SH"},
                              {"period", 86400000},
                              {"metaId", -1},
                              {"isSub", true}}));
    EXPECT_EQ(mine[1]["subId"], b);
    Value all = get_all_sub_info();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["addr"], "127.0.0.1:41999");
    other->shutdown();
    EXPECT_EQ(get_all_sub_info().size(), 2u);  // gone with its connection
    // Here a reply without a result becomes an empty array, not null, so callers can iterate over
    // it directly.
    svc->script_reply("commonControl", "getcurrentsubinfo",
                      Value::binary(datacenter::to_bson(Value::object())));
    EXPECT_EQ(get_current_connect_sub_info(), Value::array());
}

TEST_F(Subscriptions, OrderRankTimesAndIndicatorMirrors) {
    subscribe_l2thousand("600000.SH");
    // A date alone means midnight at UTC+8: "20240102" becomes 1704124800000.
    Value rank = get_order_rank("600000.SH", "20240102", "buy", 10.5, 300, 100);
    EXPECT_EQ(rank["pricerank"], 1);
    EXPECT_EQ(last_command("getorderrank"),
              Value::parse(R"({"stockcode": "600000.SH", "time": 1704124800000, "type": "buy", "price": 10.5,
                               "volume": 300, "leftvolume": 100})"));
    // Fourteen digits add the time of day: 09:30:00 is 34200000 ms after that midnight, hence
    // 1704159000000.
    get_order_rank("600000.SH", "20240102093000", "sell", 10.5, 1, 1);
    EXPECT_EQ(last_command("getorderrank")["time"], 1704159000000);
    get_order_rank("600000.SH", std::chrono::system_clock::time_point(std::chrono::milliseconds(5)), "sell",
                   1, 1, 1);
    EXPECT_EQ(last_command("getorderrank")["time"], 5);
    const auto sent = svc->calls("commonControl", "getorderrank").size();
    // Wrong lengths (7, 12 and 0 digits), dashes, 30 February and second 60. Each must throw
    // before a command goes out, which the count below confirms.
    for (const char* bad : {"2024010", "202401020930", "", "2024-01-02", "20240230", "20240102093060"})
        EXPECT_THROW(get_order_rank("600000.SH", bad, "buy", 1, 1, 1), std::invalid_argument) << bad;
    EXPECT_EQ(svc->calls("commonControl", "getorderrank").size(), sent);

    // Sent as the general command getindexmirrordata; only the period text tells this query from
    // other indicators.
    get_transactioncount({"SH", "600000.SH"});
    EXPECT_EQ(last_command("getindexmirrordata"),
              Value::parse(R"({"stocklist": ["SH", "600000.SH"], "period": "hftransactioncount"})"));
    EXPECT_EQ(get_fullspeed_orderbook({"600000.SH"}),
              Value::parse(R"({"600000.SH": {"period": "fullspeedorderbook"}})"));
}

TEST_F(Subscriptions, StatusWatchSeesTheDropOfConnectionsMadeAfterIt) {
    Inbox status;
    // Must come before get_client, because a connection registers the watch when it is made.
    watch_brovik_status(status.callback());
    auto client = get_client();
    // Waiting for "connected" before the drop fixes the order of the two items checked below.
    ASSERT_TRUE(status.wait_for(1));
    EXPECT_EQ(status.items()[0]["status"], "connected");
    svc->drop_clients();
    ASSERT_TRUE(status.wait_for(2));
    EXPECT_EQ(status.items()[1]["status"], "disconnected");
    EXPECT_EQ(status.items()[1]["address"], status.items()[0]["address"]);
    EXPECT_TRUE(status.items()[1]["address"].get<std::string>().find(':') != std::string::npos);

    // Cleared: a new connection registers nothing. A push to it, queued behind its "connected"
    // status on the same callback thread, tells when that status would have arrived.
    watch_brovik_status({});
    Inbox sync;
    subscribe_quote("600000.SH", "1d", "", "", 0, sync.callback());
    datacenter::sim::push_quote(*svc, "600000.SH", "1d", Value::array());
    ASSERT_TRUE(sync.wait_for(1));
    // Still the two items from the first connection. Without the sync push this could pass merely
    // because a third status had not arrived yet.
    EXPECT_EQ(status.items().size(), 2u);
}

}  // namespace
}  // namespace brovik::zodata
