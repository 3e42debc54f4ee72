/*
 * Checks that reading and writing market time gives the same answers whatever TZ the process runs
 * under. A parameterised fixture switches the zone before each case and puts the old one back
 * afterwards, so the cases differ only in the zone name. Expected values are built from one fixed
 * midnight plus offsets in milliseconds, which lets a wrong zone show up as a shift of whole
 * hours.
 */
#include "common/market_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvane::market_time {
namespace {

// The machine's zone must not matter: each case runs under several zones, restoring the one it found.
class AnyZone : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // Copied before setenv, which may invalidate the pointer getenv returned. An unset TZ
        // leaves _saved empty, and TearDown then removes the variable instead of setting it to an
        // empty text.
        if (const char* tz = std::getenv("TZ")) _saved = tz;
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    void TearDown() override {
        if (_saved)
            ::setenv("TZ", _saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> _saved;
};

// 2024-01-02 00:00 UTC is 1704153600000; taking off the 28800000 of UTC+8 gives this value.
constexpr std::int64_t kMidnight20240102 = 1704124800000;  // 2024-01-02 00:00 at UTC+8

TEST_P(AnyZone, TextsAreMarketTime) {
    EXPECT_EQ(parse("20240102", "%Y%m%d"), kMidnight20240102);
    // 34200000 ms is 9.5 hours, hence 09:30.
    EXPECT_EQ(parse("20240102093000", "%Y%m%d%H%M%S"), kMidnight20240102 + 34200000);
    EXPECT_EQ(parse("2024-01-02 09:30", "%Y-%m-%d %H:%M"), kMidnight20240102 + 34200000);
    EXPECT_EQ(format(kMidnight20240102, "%Y%m%d"), "20240102");
    EXPECT_EQ(format(kMidnight20240102 - 1, "%Y%m%d%H%M%S"), "20240101235959");  // floor, not toward zero
    // The extra 999 ms must vanish, not round up to 09:30:01.
    EXPECT_EQ(format(kMidnight20240102 + 34200999, "%Y-%m-%d %H:%M:%S %z"), "2024-01-02 09:30:00 +0800");
    EXPECT_EQ(format(0, "%Y-%m-%d %H:%M:%S"), "1970-01-01 08:00:00");
    // 1988: China kept daylight saving then, market time does not.
    EXPECT_EQ(parse("19880601", "%Y%m%d"), 581126400000 - 28800000);
    EXPECT_EQ(format(581126400000 - 28800000, "%Y%m%d%H%M%S"), "19880601000000");
}

// These texts fit their patterns digit by digit, so the refusal has to come from the calendar
// check. 1900 is no leap year (divisible by 100 but not by 400), while 2000 is one; year 0 and
// second 60 are refused too.
TEST_P(AnyZone, ImpossibleDaysAndTimesAreRefused) {
    struct Case {
        const char* text;
        const char* fmt;
    };
    for (const Case& c : {Case{"20170230", "%Y%m%d"}, Case{"20240230", "%Y%m%d"}, Case{"20241131", "%Y%m%d"},
                          Case{"20230229", "%Y%m%d"}, Case{"19000229", "%Y%m%d"}, Case{"00000101", "%Y%m%d"},
                          Case{"20240102093060", "%Y%m%d%H%M%S"}}) {
        EXPECT_FALSE(try_parse(c.text, c.fmt)) << c.text;
        try {
            parse(c.text, c.fmt);
            // Reached only when parse did not throw; the loop goes on to the remaining cases.
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "time data '" + std::string(c.text) + "' names no real day or time");
        }
    }
    // Real month ends must lie exactly one day before the next first. An empty optional compares
    // unequal, so a refusal fails the check.
    EXPECT_EQ(try_parse("20240229", "%Y%m%d"), parse("20240301", "%Y%m%d") - kDayMs);
    EXPECT_EQ(try_parse("20000229", "%Y%m%d"), parse("20000301", "%Y%m%d") - kDayMs);
    EXPECT_EQ(try_parse("20241231", "%Y%m%d"), parse("20250101", "%Y%m%d") - kDayMs);
}

TEST_P(AnyZone, MismatchesAndValuesOutOfRange) {
    EXPECT_THROW(parse("2024-01-02", "%Y%m%d"), std::invalid_argument);
    EXPECT_THROW(parse("20240102x", "%Y%m%d"), std::invalid_argument);
    EXPECT_THROW(parse("", "%Y%m%d"), std::invalid_argument);
    // Fields the pattern lacks: 1900-01-01 00:00:00.
    EXPECT_EQ(format(static_cast<double>(parse("0930", "%H%M")), "%Y%m%d%H%M%S"), "19000101093000");
    // 253402300800000 is midnight UTC starting year 10000, already 08:00 in market time.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -1e300, 1e300, 253402300800000.0})
        EXPECT_EQ(format(bad, "%Y"), std::nullopt) << bad;
    // The last accepted millisecond: 8 hours earlier for the offset, then 1 ms back into year
    // 9999.
    EXPECT_EQ(format(253402300800000.0 - 28800000 - 1, "%Y%m%d%H%M%S"), "99991231235959");
    // The first accepted instant, midnight of 0001-01-01 in market time. The expected year has no
    // leading zeros; one millisecond less falls in year 0.
    EXPECT_EQ(format(-62135596800000.0 - 28800000, "%Y-%m-%d"), "1-01-01");
    EXPECT_EQ(format(-62135596800000.0 - 28800000 - 1, "%Y%m%d"), std::nullopt);
}

// Cases are named by index because test names may not contain the slash of a zone name.
INSTANTIATE_TEST_SUITE_P(Zones, AnyZone, ::testing::Values("Asia/Shanghai", "UTC", "America/New_York"),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace norvane::market_time
