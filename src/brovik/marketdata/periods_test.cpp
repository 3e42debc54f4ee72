#include "brovik/marketdata/periods.hpp"

#include <gtest/gtest.h>

namespace brovik::zodata {
namespace {

TEST(Periods, TablePeriodsAsTheTerminalNamesThem) {
    struct Row {
        const char* name;
        int metaid;
        std::int64_t ms;
        const char* desc;
    };
    const Row expected[] = {
        {"warehousereceipt", 4015, 86400000, ""},
        {"futureholderrank", 5008, 86400000, ""},
        {"interactiveqa", 7011, 86400000, ""},
        {"dividendplaninfo", 2025, 86401000, ""},
        {"etfredemptionlist", 2004, 86401000, ""},
        {"historymaincontract", 5004, 86400000, ""},
        {"brokerqueue", 1820, 0, "港股委托经纪人队列"},
        {"brokerqueue2", 1820, 0, "港股委托经纪人队列(对结果进行转换)"},
        {"brokerinfo", 2038, 86401000, ""},
        {"delistchangebond", 4020, 86401000, ""},
        {"replacechangebond", 4021, 86401000, ""},
        {"optionhistorycontract", 9502, 86400000, ""},
        {"etfiopv1m", 4011, 60000, ""},
        {"etfiopv1d", 4011, 86400000, ""},
        {"announcement", 9000, 86400000, ""},
        {"hktdetails", 2033, 86400000, ""},
        {"stocklistchange", 2012, 86400000, ""},
        {"riskfreerate", 2032, 86400000, ""},
        {"etfstatistics", 3030, 0, ""},
        {"hfetfstatistics", 1830, 0, ""},
        {"northfinancechange1m", 3006, 60000, ""},
        {"northfinancechange1d", 3006, 86400000, ""},
        {"stoppricedata", 9506, 86400000, ""},
    };
    const auto& table = TUPLE_PERIODS();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].metaid, expected[i].metaid);
        EXPECT_EQ(table[i].period_ms, expected[i].ms);
        EXPECT_EQ(table[i].desc, expected[i].desc);
    }
}

struct ValidateCase {
    const char* what;
    Value period;
    ValidatedPeriod expected;
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, NameMetaidAndLength) { EXPECT_EQ(_validate_period(GetParam().period), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(
        ValidateCase{"hour bar pair is 1h, not 60m", Value::array({3001, 3600000}), {"1h", 3001, 3600000}},
        ValidateCase{"minute bar pair", Value::array({3001, 60000}), {"1m", 3001, 60000}},
        ValidateCase{"day bar pair", Value::array({3001, 86400000}), {"1d", 3001, 86400000}},
        ValidateCase{"bar pair of no bar name", Value::array({3001, 120000}), {"", 3001, 120000}},
        ValidateCase{"table pair", Value::array({2038, 86401000}), {"", 2038, 86401000}},
        ValidateCase{"a day and a second is not a day", Value::array({3001, 86401000}), {"", 3001, 86401000}},
        ValidateCase{"bar name", Value("1d"), {"1d", -1, -1}},
        ValidateCase{"table name", Value("brokerqueue"), {"brokerqueue", 1820, 0}},
        ValidateCase{"table name with its odd length", Value("brokerinfo"), {"brokerinfo", 2038, 86401000}},
        ValidateCase{"other text", Value("l2quote"), {"l2quote", -1, -1}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Periods, NeitherNameNorPairIsRefused) {
    for (const Value& bad : {Value(5), Value::array({3001}), Value::array({"3001", 60000}), Value()})
        EXPECT_THROW(_validate_period(bad), std::invalid_argument) << bad.dump();
}

TEST(Periods, ConvertedPeriodsAndLocalReads) {
    EXPECT_EQ(_needconvert_period("snapshotindex"), 3004);
    EXPECT_EQ(_needconvert_period("etfiopv"), 4011);
    EXPECT_EQ(_needconvert_period("etfiopv1m"), std::nullopt);
    EXPECT_EQ(_needconvert_period(Value::array({3004, 0})), std::nullopt);
    for (const char* p : {"1m", "5m", "15m", "30m", "1h", "60m", "1d", "1w", "1mon", "1q", "1hy", "1y"}) {
        EXPECT_TRUE(is_bar_period(p)) << p;
        EXPECT_TRUE(is_local_period(p)) << p;
    }
    EXPECT_FALSE(is_bar_period("tick"));
    EXPECT_TRUE(is_local_period("tick"));
    EXPECT_FALSE(is_local_period("l2quote"));
}

}  // namespace
}  // namespace brovik::zodata
