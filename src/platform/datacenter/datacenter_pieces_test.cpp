// The pieces on their own: fixture checks, BSON decoding in records, the config file's sections.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "common/market_time.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter_sim/fixture.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_time.hpp"
#include "testing/files.hpp"

namespace datacenter {
namespace {

using norvane::testkit::TempDir;
using testkit::encode;

TEST(Fixture, MalformedDocumentsAreRefused) {
    const std::pair<const char*, Value> cases[] = {
        {"not a mapping", Value::array()},
        {"unknown section", Value{{"bar", Value::object()}}},
        {"section of the wrong kind", Value{{"tables", Value::object()}}},
        {"folder not a text", Value{{"folders", {{"data_dir", 3}}}}},
        {"status not a list", Value{{"init", {{"status", Value::object()}}}}},
        {"sector without a member list", Value{{"sectors", {{"沪深A股", "600000.SH"}}}}},
        {"generator count no series can hold", Value{{"generator", {{"count", 1e300}}}}},
        {"generator count beyond memory", Value{{"generator", {{"count", 300000000}}}}},
        {"negative generator count", Value{{"generator", {{"count", -1}}}}},
        {"generator start as a text", Value{{"generator", {{"start", "2024"}}}}},
        {"generator start past any market", Value{{"generator", {{"start", std::int64_t{1} << 62}}}}},
    };
    for (const auto& [name, doc] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(check_fixture(doc), std::invalid_argument);
        EXPECT_THROW(SimDataService::create(doc), std::invalid_argument);
    }
    EXPECT_NO_THROW(
        check_fixture(Value{{"sectors", {{"沪深A股", {"600000.SH"}}}}, {"tables", Value::array()}}));
    EXPECT_NO_THROW(check_fixture(Value{{"generator", {{"count", kMaxGeneratedRows}, {"seed", -3}}}}));
    // The refusal names the section, the key and the value.
    try {
        check_fixture(Value{{"generator", {{"count", 1e300}}}});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "fixture: generator.count must be an integer from 0 to 1000000, not 1e+300");
    }
}

// The service's own label writer gives the kit's market-time texts for every instant it can name:
// around midnight and the epoch, before 1970, leap days, fractions of a second, the first and last
// years, and nothing outside them; also when calls alternate between days.
TEST(MarketText, IsTheKitsMarketTimeText) {
    const std::int64_t first = -62135596800000 - 28800000, end = 253402300800000 - 28800000;
    const std::int64_t tags[] = {0,
                                 -1,
                                 -999,
                                 -1000,
                                 -28800000,
                                 -28800001,
                                 1704124800000,
                                 1704124799999,
                                 1709136000000,
                                 951782400000,
                                 -2208988800001,
                                 1704159000500,
                                 first,
                                 first + 999,
                                 end - 1,
                                 first - 1,
                                 end,
                                 1704159000000,
                                 1704124800000,
                                 1704159000000,
                                 first,
                                 std::numeric_limits<std::int64_t>::max(),
                                 end - 1,
                                 std::numeric_limits<std::int64_t>::min(),
                                 1704159000000};
    for (bool day : {false, true}) {
        // The list form keeps a day between items: the same texts in this order.
        const Value list = sim::market_texts(tags, day);
        ASSERT_EQ(list.size(), std::size(tags));
        for (std::size_t i = 0; i < std::size(tags); ++i) {
            const std::int64_t t = tags[i];
            SCOPED_TRACE(std::to_string(t) + (day ? " day" : ""));
            const auto want =
                norvane::market_time::format(static_cast<double>(t), day ? "%Y%m%d" : "%Y%m%d%H%M%S");
            EXPECT_EQ(sim::market_text(t, day), want.value_or(""));
            EXPECT_EQ(list[i], want.value_or(""));
        }
    }
    std::vector<std::int64_t> run;  // a day's minutes and seconds in turn, as a bar read gives them
    for (std::int64_t t = -86400000LL * 800; t < 86400000LL * 800; t += 86400000LL * 7 + 3600000 + 61001) {
        ASSERT_EQ(sim::market_text(t, false),
                  norvane::market_time::format(static_cast<double>(t), "%Y%m%d%H%M%S").value_or(""))
            << t;
        for (std::int64_t s = 0; s < 3; ++s) run.push_back(t + s * 29999);
    }
    const Value texts = sim::market_texts(run, false);
    for (std::size_t i = 0; i < run.size(); ++i)
        ASSERT_EQ(texts[i],
                  norvane::market_time::format(static_cast<double>(run[i]), "%Y%m%d%H%M%S").value_or(""))
            << run[i];
}

TEST(Bson, OnlyWellFormedDocumentsAreDecodedInRecords) {
    Bson doc = encode(Value{{"k", "v"}});
    Bson truncated(doc.begin(), doc.end() - 1);
    Value v{
        {"doc", Value::binary(doc)}, {"cut", Value::binary(truncated)}, {"raw", Value::binary({1, 2, 3})}};
    Value d = decode_bson_values(v);
    EXPECT_EQ(d["doc"], (Value{{"k", "v"}}));
    EXPECT_TRUE(d["cut"].is_binary());
    EXPECT_TRUE(d["raw"].is_binary());
    EXPECT_THROW(from_bson(truncated), Error);
}

// The record of calls is bounded by bytes as well as by count: a large call is kept as a summary
// (prefixes and sizes), and the oldest records go when the kept ones hold too much; the call sink
// still sees every call whole.
TEST(CallRecord, LargeCallsAreSummarisedAndTheRecordIsBoundedByBytes) {
    auto svc = SimDataService::create();
    std::size_t sink_bytes = 0;
    svc->set_call_sink([&](const CallRecord& rec) {
        const Value param = rec.args.value("param", Value());
        if (const Value* blob = norvane::find_key(param, "blob")) sink_bytes += blob->get_binary().size();
    });
    auto client = svc->make_client();
    ASSERT_EQ(client->connect().code, 0);
    const std::size_t big = 4u << 20;
    const std::string text(big, 'x');
    for (int i = 0; i < 20; ++i)
        client->commonControl(
            "getapiversion",
            encode(
                Value{{"blob", Value::binary(std::vector<std::uint8_t>(big, 7))}, {"text", text}, {"n", i}}));
    EXPECT_EQ(sink_bytes, 20 * big);
    auto recs = svc->calls("commonControl", "getapiversion");
    ASSERT_EQ(recs.size(), 20u);
    const Value& last = recs.back().args["param"];
    EXPECT_EQ(last["n"], 19);
    EXPECT_EQ(last["blob"]["binary_bytes"], big);
    EXPECT_EQ(last["blob"]["prefix"].get_binary().size(), SimDataService::kRecordPrefixBytes);
    EXPECT_EQ(last["text"], std::string(SimDataService::kRecordPrefixBytes, 'x') + "... (4194304 bytes)");

    // Calls under the summary's size, kept whole until the kept ones hold more than the bound.
    svc->clear_calls();
    svc->set_record_limit(1000, 1u << 20);
    for (int i = 0; i < 100; ++i)
        client->commonControl("getapiversion", encode(Value{{"text", std::string(50000, 'y')}, {"n", i}}));
    recs = svc->calls("commonControl", "getapiversion");
    ASSERT_GE(recs.size(), 15u);
    ASSERT_LE(recs.size(), 21u);
    EXPECT_EQ(recs.back().args["param"]["n"], 99);
    EXPECT_EQ(recs.back().args["param"]["text"].get_ref<const std::string&>().size(), 50000u);
}

// A text cut inside a character keeps whole characters.
TEST(CallRecord, SummariesCutTextsAtCharacterBoundaries) {
    auto svc = SimDataService::create();
    auto client = svc->make_client();
    ASSERT_EQ(client->connect().code, 0);
    std::string text = "a";
    while (text.size() < 100000) text += "行";
    client->commonControl("getapiversion", encode(Value{{"text", text}}));
    const std::string kept = svc->calls("commonControl", "getapiversion").back().args["param"]["text"];
    EXPECT_TRUE(kept.starts_with("a行"));
    EXPECT_TRUE(kept.ends_with("行... (" + std::to_string(text.size()) + " bytes)")) << kept;
    EXPECT_NO_THROW((void)Value(kept).dump());  // valid UTF-8
}

TEST(LoadConfig, SectionMustBePresent) {
    TempDir dir;
    auto ini = dir.path() / "zodata.ini";
    std::ofstream(ini) << "[other]\nx=1\n[client_zodata]\r\nport=58610\n";
    auto svc = SimDataService::create();
    auto c = svc->make_client();
    EXPECT_EQ(c->load_config(ini.string(), "client_zodata"), 0);
    EXPECT_LT(c->load_config(ini.string(), "missing"), 0);
    EXPECT_LT(c->load_config((dir.path() / "none.ini").string(), "client_zodata"), 0);
}

}  // namespace
}  // namespace datacenter
