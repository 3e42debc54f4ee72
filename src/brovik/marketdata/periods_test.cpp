/*
 * Checks the period lists against the functions that read them, then pins single results with
 * literal values. The first two tests walk the lists themselves, so a row added there is covered
 * without a change here. The parameterised cases and the last two tests spell out expected names,
 * metaids, lengths and refusals by hand, so a change to those values has to be made in both
 * places.
 */
#include "brovik/marketdata/periods.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brovik::zodata {
namespace {

// Every table period is found by its name, once, and none hides a bar period or the tick period.
TEST(Periods, EveryTablePeriodResolvesByItsOwnName) {
    const auto& table = TUPLE_PERIODS();
    // With an empty table the loop below would pass without checking anything.
    ASSERT_FALSE(table.empty());
    std::set<std::string_view> names;
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.name));
        // insert().second is false for a repeated name; the lookup returns the first matching row,
        // so a later one could not be reached.
        EXPECT_TRUE(names.insert(row.name).second) << "a second row of that name is never found";
        EXPECT_FALSE(is_local_period(row.name));
        // Compares name, metaid and length together through the defaulted operator== of
        // ValidatedPeriod.
        EXPECT_EQ(_validate_period(Value(std::string(row.name))),
                  (ValidatedPeriod{std::string(row.name), row.metaid, row.period_ms}));
        // Its pair is a table pair, never read as a bar.
        EXPECT_EQ(_validate_period(Value::array({row.metaid, row.period_ms})).name, "");
    }
}

// Each bar length of the bar metaid reads back as its bar name, which the library reads locally.
TEST(Periods, BarPairsReadAsTheirBarNames) {
    for (const auto& [ms, name] : STR_PERIODS()) {
        SCOPED_TRACE(std::string(name));
        // The lengths and the accepted bar names are two separate lists; this catches a name added
        // to the first but not to the second.
        EXPECT_TRUE(is_bar_period(name));
        EXPECT_EQ(_validate_period(Value::array({3001, ms})).name, name);
    }
}

struct ValidateCase {
    const char* what;
    Value period;
    ValidatedPeriod expected;
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, NameMetaidAndLength) { EXPECT_EQ(_validate_period(GetParam().period), GetParam().expected); }

// Test names come from the position in the list (case0, case1 and so on), because gtest names may
// not hold the spaces used in the descriptions. Inserting a row in the middle renumbers those
// after it.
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
    // A bare number, a one-element array, a pair whose first element is text, and null: each fails
    // the pair test and is not a string either.
    for (const Value& bad : {Value(5), Value::array({3001}), Value::array({"3001", 60000}), Value()})
        EXPECT_THROW(_validate_period(bad), std::invalid_argument) << bad.dump();
}

TEST(Periods, ConvertedPeriodsAndLocalReads) {
    EXPECT_EQ(_needconvert_period("snapshotindex"), 3004);
    EXPECT_EQ(_needconvert_period("etfiopv"), 4011);
    EXPECT_EQ(_needconvert_period("etfiopv1m"), std::nullopt);
    // A pair gives none even when it carries the very metaid that a name would be converted to.
    EXPECT_EQ(_needconvert_period(Value::array({3004, 0})), std::nullopt);
    // Repeats the bar names by hand: dropping one from the library's list fails here, while adding
    // one goes unnoticed until it is listed here too.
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
