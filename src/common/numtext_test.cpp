// Number texts and number reading, also under a comma-decimal process locale.
#include "common/numtext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/numtext_testing.hpp"

namespace norvane {
namespace {

void expect_reading(const char* where) {
    struct Case {
        const char* text;
        bool special;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"1.5", true, 1.5},           {"-0.25", true, -0.25},      {"+3", true, 3.0},
        {".5", false, 0.5},           {"2.", false, 2.0},          {"1e3", false, 1000.0},
        {"-1.5E-2", false, -0.015},   {"1e400", false, inf},       {"-1e400", false, -inf},
        {"1e-400", false, 0.0},       {"inf", true, inf},          {"-Infinity", true, -inf},
        {"inf", false, std::nullopt}, {"1,5", true, std::nullopt}, {"", true, std::nullopt},
        {"+", true, std::nullopt},    {"--1", true, std::nullopt}, {"+-1", true, std::nullopt},
        {" 1", true, std::nullopt},   {"1 ", true, std::nullopt},  {"0x10", true, std::nullopt},
        {"1.5e", true, std::nullopt}, {"abc", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_double(c.text, c.special);
        EXPECT_EQ(got, c.value) << where << ": '" << c.text << "'";
    }
    EXPECT_TRUE(std::isnan(*parse_double("nan")));
    EXPECT_EQ(parse_int64("42"), 42);
    EXPECT_EQ(parse_int64("+42"), 42);
    EXPECT_EQ(parse_int64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_int64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_int64("+-1"), std::nullopt);
    EXPECT_EQ(parse_int64("1.0"), std::nullopt);
    // Texts made here read back the same.
    EXPECT_EQ(round2(2.675), 2.67) << where;  // the binary value lies below the half
    EXPECT_EQ(round2(0.125), 0.12) << where;  // an exact half goes to even
    EXPECT_EQ(round2(-1.005), -1.0) << where;
    EXPECT_EQ(fixed2(1234.5), "1234.50") << where;
    EXPECT_EQ(float_repr(1.5), "1.5") << where;
    EXPECT_EQ(float_repr(1e16), "1e+16") << where;
}

TEST(NumberText, ReadsWholeDecimalTextsOnly) { expect_reading("C locale"); }

TEST(NumberText, ReadsTheSameUnderACommaDecimalLocale) {
    testkit::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why_not();
    // The locale is in force: the C library itself now stops at the point.
    EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);
    expect_reading("de_DE.UTF-8");
}

}  // namespace
}  // namespace norvane
