// Checked conversions of numbers read from outside: every value a cast would make undefined is refused.
#include "common/checked_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(CheckedNumber, DoublesAtAndBeyondTheBoundsOfEachType) {
    // Each row gives one double and the answer expected for three target types; an empty optional
    // means that the conversion is refused.
    struct Case {
        double x;
        std::optional<std::int64_t> as_int64;
        std::optional<int> as_int;
        std::optional<std::uint64_t> as_uint64;
    };
    // The rows sit on both sides of each bound. For int the refusal starts at ldexp(1.0, 31), so
    // 2147483647 passes and 2147483648 does not. Next to 2^63 neighbouring doubles are 1024 apart
    // below it and 2048 above, which is why the closest values are 9223372036854774784 and, on the
    // negative side, -9223372036854777856. The row -0.5 is accepted even as unsigned: it is cut to
    // -0.0 before the compare, and -0.0 is not less than 0.
    const Case cases[] = {
        {0.0, 0, 0, 0u},
        {-0.0, 0, 0, 0u},
        {100.9, 100, 100, 100u},
        {-100.9, -100, -100, std::nullopt},
        {-0.5, 0, 0, 0u},  // cut toward zero, as the cast would
        {2147483647.0, 2147483647, 2147483647, 2147483647u},
        {2147483648.0, 2147483648, std::nullopt, 2147483648u},
        {-2147483648.0, -2147483648LL, std::numeric_limits<int>::min(), std::nullopt},
        {-2147483649.0, -2147483649LL, std::nullopt, std::nullopt},
        {9223372036854774784.0, 9223372036854774784LL, std::nullopt, 9223372036854774784u},  // below 2^63
        {9223372036854775808.0, std::nullopt, std::nullopt, 9223372036854775808u},           // 2^63
        {-9223372036854775808.0, kMin64, std::nullopt, std::nullopt},
        {-9223372036854777856.0, std::nullopt, std::nullopt, std::nullopt},  // the next below -2^63
        {18446744073709549568.0, std::nullopt, std::nullopt, 18446744073709549568u},
        {18446744073709551616.0, std::nullopt, std::nullopt, std::nullopt},  // 2^64
        {1e20, std::nullopt, std::nullopt, std::nullopt},
        {1e300, std::nullopt, std::nullopt, std::nullopt},
        {-1e300, std::nullopt, std::nullopt, std::nullopt},
        {kInf, std::nullopt, std::nullopt, std::nullopt},
        {-kInf, std::nullopt, std::nullopt, std::nullopt},
        {kNan, std::nullopt, std::nullopt, std::nullopt},
        {1e-300, 0, 0, 0u},
    };
    for (const Case& c : cases) {
        // The rows share the checks below, so the trace is what tells in a failure which double
        // was being read.
        SCOPED_TRACE(c.x);
        EXPECT_EQ(checked_integer<std::int64_t>(c.x), c.as_int64);
        EXPECT_EQ(checked_integer<int>(c.x), c.as_int);
        EXPECT_EQ(checked_integer<std::uint64_t>(c.x), c.as_uint64);
        // The same through a value holding the double.
        EXPECT_EQ(checked_integer<std::int64_t>(Value(c.x)), c.as_int64);
    }
}

// Integers go past the double path, which could not carry them: 2^63 - 1 as a double rounds up to
// 2^63 and would be refused as int64. A stored -1 is held against the range of uint64 while still
// signed, where a cast would turn it into 18446744073709551615. Text and booleans are no numbers
// here, so "7" and true give nothing.
TEST(CheckedNumber, IntegerMembersAreTakenExactlyAndOnlyWhenTheyFit) {
    const auto u64max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(checked_integer<std::int64_t>(Value(kMax64)), kMax64);
    EXPECT_EQ(checked_integer<std::int64_t>(Value(kMin64)), kMin64);
    EXPECT_EQ(checked_integer<std::int64_t>(Value(u64max)), std::nullopt);
    EXPECT_EQ(checked_integer<std::uint64_t>(Value(u64max)), u64max);
    EXPECT_EQ(checked_integer<std::uint64_t>(Value(-1)), std::nullopt);
    EXPECT_EQ(checked_integer<int>(Value(std::int64_t{1} << 40)), std::nullopt);
    EXPECT_EQ(checked_integer<int>(Value(-7)), -7);
    EXPECT_EQ(checked_integer<int>(Value("7")), std::nullopt);
    EXPECT_EQ(checked_integer<int>(Value(true)), std::nullopt);
}

TEST(CheckedNumber, RefusalsNameTheFieldAndWhatItHeld) {
    // Returns the refusal's message. A read that passes yields "accepted", which matches none of
    // the expected texts, and an exception of another type is not caught and fails the test.
    auto refusal = [](auto read) -> std::string {
        try {
            read();
        } catch (const NumberRefused& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(refusal([] { checked_integer<std::int64_t>(Value(1e300), "m_nOrderVolume"); }),
              "m_nOrderVolume: 1e+300 is not within int64");
    EXPECT_EQ(refusal([] { checked_integer<int>(Value(kNan), "m_nOrderType"); }),
              "m_nOrderType: nan is not within int32");
    EXPECT_EQ(
        refusal([] { checked_integer<std::int64_t>(Value(std::numeric_limits<std::uint64_t>::max()), "v"); }),
        "v: 18446744073709551615 is not within int64");
    EXPECT_EQ(refusal([] { checked_integer<int>(Value("x"), "n"); }), "n: not a number");
    EXPECT_EQ(refusal([] { checked_finite(Value(-kInf), "m_dPrice"); }), "m_dPrice: -inf is not finite");
    // A value that is no number reads as the fallback when one is given.
    EXPECT_EQ(checked_integer<int>(Value("x"), "n", 0), 0);
    // The fallback is for what is no number; a NaN or an infinity is refused even when one is
    // given.
    EXPECT_EQ(checked_finite(Value(nullptr), "p", 1.5), 1.5);
    EXPECT_EQ(checked_finite(Value(2), "p"), 2.0);
}

}  // namespace
}  // namespace norvane
