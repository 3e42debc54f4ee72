// Table descriptions: the lazy load and its bad items, the lookups, the description forms, the type
// and period tables, and first uses from several threads at once.
#include "brovik/metatable/meta_config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "brovik/metatable/test_support.hpp"

namespace brovik::metatable {
namespace {
using brovik::testkit::TabularTest;

// Uses the shared fixture as it is; its descriptions include deliberately bad items.
class MetaConfig : public TabularTest {};

TEST_F(MetaConfig, LoadsOnceOnFirstUseAndSkipsItemsThatFail) {
    // Nothing has been loaded by the setup, so the load counted below is caused by the first
    // lookup.
    EXPECT_EQ(description_loads(), 0u);
    ::testing::internal::CaptureStdout();
    const Value list = get_metatable_list();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(description_loads(), 1u);
    // In load order; the item without an id and the non-mapping are gone, a table without a code is
    // listed under its id, and one whose field failed keeps what came before the failure.
    EXPECT_EQ(list, Value::parse(R"({"bond_call_info": "可转债赎回", "bond_rating": "债券评级",
        "half_table": "", "2004": "", "weird": "", "escape": "../bond_call_info"})"));
    // Each kind of failure leaves its message in the output, so a skipped description can be
    // noticed.
    EXPECT_NE(printed.find("without I"), std::string::npos) << printed;
    EXPECT_NE(printed.find("has no code"), std::string::npos) << printed;

    // Further lookups, by list or by table, reuse the published maps and cause no second load.
    get_metatable_list();
    get_metatable_config("bond_rating");
    EXPECT_EQ(description_loads(), 1u);

    const MapsPtr maps = current_maps();
    // The field before the failing one stays registered, as register_item does not undo its work.
    EXPECT_TRUE(maps->fields.count("half_table.a"));
    EXPECT_FALSE(maps->fields.count("half_table.c"));  // after the failing field
    EXPECT_EQ(maps->fields.at("bond_call_info.call_price"),
              (std::pair<std::int64_t, std::string>{2001, "0"}));
    EXPECT_EQ(maps->tables.at("可转债赎回"), 2001);
    EXPECT_FALSE(maps->tables.count(""));  // empty Chinese names are not registered
}

// An empty table list leaves the info map empty, which loaded_maps cannot tell from "not loaded
// yet". Two lookups therefore cause two loads.
TEST_F(MetaConfig, LoadIsRepeatedWhileTheMapsStayEmpty) {
    serve_tables(Value::array());
    EXPECT_EQ(get_metatable_list(), Value::object());
    EXPECT_EQ(get_metatable_list(), Value::object());
    EXPECT_EQ(description_loads(), 2u);
}

// A failed first load must not stick: the maps remain empty, so the next lookup tries again and
// succeeds once the service can be reached.
TEST_F(MetaConfig, FirstUseWithoutServiceRaisesAndLoadsLater) {
    svc->set_reachable_addresses({"none:0"});
    EXPECT_EQ(error_of([] { get_metatable_list(); }), zodata::kNoServiceError);
    svc->set_reachable_addresses({});
    EXPECT_EQ(get_metatable_config("bond_rating")["I"], 2002);
}

TEST_F(MetaConfig, ReplyWithoutResultRaises) {
    // The reply decodes well but has "error" in place of the result list, which must raise instead
    // of passing for an empty table list.
    svc->script_reply("commonControl", "getmetatabledatas",
                      Value::binary(datacenter::to_bson(Value{{"error", "busy"}})));
    EXPECT_NE(error_of([] { get_metatable_list(); }).find("no result"), std::string::npos);
}

TEST_F(MetaConfig, ConfigByCodeOrChineseNameAndUnknownTables) {
    EXPECT_EQ(get_metatable_config("bond_call_info")["I"], 2001);
    EXPECT_EQ(get_metatable_config("可转债赎回")["I"], 2001);
    // None of these is a table: an unknown name, the empty text that is deliberately not
    // registered, and a field name, which is kept in a different map.
    for (const std::string name : {"nope", "", "bond_call_info.call_price"}) {
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(get_metatable_config(name), LookupError) << name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] Unknown table " + name + "\n");
    }
}

// The types shown are those of the default values, so a "binary" field appears as "bytes" and a
// "double" as "float". The table is asked for by its Chinese name to cover that path too.
TEST_F(MetaConfig, InfoAndFieldsGiveValueTypes) {
    const Value info = get_metatable_info("债券评级");
    EXPECT_EQ(info, Value::parse(R"({"code": "bond_rating", "name": "债券评级", "desc": "",
        "fields": [{"code": "time", "name": "时间", "type": "int"},
                   {"code": "code", "name": "代码", "type": "str"},
                   {"code": "rating", "name": "评级", "type": "str"},
                   {"code": "score", "name": "得分", "type": "int"},
                   {"code": "blob", "name": "附件", "type": "bytes"}]})"));
    EXPECT_EQ(get_metatable_info("bond_call_info")["fields"][2]["type"], "float");

    const Frame f = get_metatable_fields("bond_rating");
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"code", "name", "type"}));
    // One row per field, in the order in which the description lists them.
    ASSERT_EQ(f.num_rows(), 5u);
    EXPECT_EQ(f.column("code").value(2), "rating");
    EXPECT_EQ(f.column("type").value(4), "bytes");

    // "weird" loads without trouble, because registering does not look at types. Its unsupported
    // type surfaces only when the value types are worked out.
    EXPECT_EQ(error_of([] { get_metatable_info("weird"); }), "Unsupported type:decimal");
    EXPECT_EQ(error_of([] { get_metatable_fields("weird"); }), "Unsupported type:decimal");
}

TEST_F(MetaConfig, TypeDefaultsAndPeriods) {
    EXPECT_EQ(META_TYPECONV("int"), 0);
    EXPECT_EQ(META_TYPECONV("long"), 0);
    // Checks the kind of number and not just its value, since field_value_type derives its answer
    // from the kind.
    EXPECT_TRUE(META_TYPECONV("double").is_number_float());
    EXPECT_EQ(META_TYPECONV("string"), "");
    EXPECT_EQ(META_TYPECONV("binary"), Value::binary({}));
    // "float" names a value type, not a field type, so it is rejected.
    EXPECT_THROW(META_TYPECONV("float"), std::invalid_argument);

    EXPECT_EQ(TABULAR_PERIODS().size(), 13u);
    // Covers the empty period, two names with the same length ("1h" and "60m"), and lengths beyond
    // the 32-bit range, such as 2592000000.
    const std::pair<Value, std::int64_t> ok[] = {{"", 0},
                                                 {"1m", 60000},
                                                 {"1h", 3600000},
                                                 {"60m", 3600000},
                                                 {"1mon", 2592000000LL},
                                                 {"1hy", 15552000000LL},
                                                 {"1y", 31536000000LL}};
    for (const auto& [p, ms] : ok) EXPECT_EQ(tabular_period_ms(p), ms) << p;
    // An unknown name, a wrong letter case, a length given as a number, and null must all fail
    // with the same message.
    for (const Value& bad : {Value("tick"), Value("1M"), Value(86400000), Value()})
        EXPECT_EQ(error_of([&] { tabular_period_ms(bad); }), "Unsupported period") << bad;
}

// The maps are loaded first, so that the final count of 1 shows that the download neither reloaded
// nor emptied them.
TEST_F(MetaConfig, DownloadAsksTheServiceAndDoesNotReload) {
    get_metatable_list();
    EXPECT_EQ(download_metatable_data(), (Value{{"done", true}}));
    auto calls = svc->calls("commonControl", "downloadmetatabledata");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["param"], Value::object());
    get_metatable_list();
    EXPECT_EQ(description_loads(), 1u);
}

TEST_F(MetaConfig, FirstUsesFromSeveralThreadsAgree) {
    // Connected first: the shared client's own first connect from several threads is the core's business.
    zodata::get_client();
    ::testing::internal::CaptureStdout();
    // Sized before the threads start: each thread writes its own element and the vector is not
    // resized, so no lock is needed.
    std::vector<Value> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = get_metatable_config("bond_rating")["modelName"]; });
    // All threads must have finished before their results are read.
    for (auto& t : threads) t.join();
    ::testing::internal::GetCapturedStdout();
    for (const auto& v : seen) EXPECT_EQ(v, "bond_rating");
    // No exact count is expected, because threads that find the maps empty at the same moment may
    // each load them.
    EXPECT_GE(description_loads(), 1u);
}

}  // namespace
}  // namespace brovik::metatable
