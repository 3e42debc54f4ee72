#include "brovik/zodata_core/timetag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "testing/terminal_folders.hpp"

namespace brovik::zodata {
namespace {

// The zone is a process-wide setting: each test pins its own and restores it.
class Zone {
  public:
    explicit Zone(const char* tz) : _env("TZ", std::string(tz)) { ::tzset(); }
    ~Zone() { ::tzset(); }

  private:
    norvane::testkit::ScopedEnv _env;
};

constexpr double kMidnight20240102 = 1704124800000.0;  // 2024-01-02 00:00 at UTC+8

// Texts are market time (UTC+8) whatever the machine's zone.
class TimeTags : public ::testing::TestWithParam<const char*> {};

TEST_P(TimeTags, EightDigitDateIsMarketMidnightWhateverTheFormat) {
    Zone z(GetParam());
    EXPECT_EQ(datetime_to_timetag("20240102"), kMidnight20240102);
    EXPECT_EQ(datetime_to_timetag("20240102", "%Y-%m-%d"), kMidnight20240102);
    EXPECT_EQ(datetime_to_timetag("20240102093000"), kMidnight20240102 + 9.5 * 3600 * 1000);
    EXPECT_EQ(datetime_to_timetag("2024-01-02 09:30", "%Y-%m-%d %H:%M"),
              kMidnight20240102 + 9.5 * 3600 * 1000);
}

TEST_P(TimeTags, TimetagBackToText) {
    Zone z(GetParam());
    const double t = kMidnight20240102 + 9.5 * 3600 * 1000 + 999;  // sub-second part dropped
    EXPECT_EQ(timetag_to_datetime(t), "20240102093000");
    EXPECT_EQ(t2d(t, "%Y-%m-%d %H:%M:%S"), "2024-01-02 09:30:00");
    EXPECT_EQ(timetagToDateTime(t, "%Y%m%d"), "20240102");
    EXPECT_EQ(timetag_to_datetime(kMidnight20240102), "20240102000000");
    // Just before the epoch second: floor, not truncation toward zero.
    EXPECT_EQ(timetag_to_datetime(kMidnight20240102 - 1), "20240101235959");
}

// strptime takes day 31 of any month; such a date is refused, not moved to the next month.
TEST_P(TimeTags, ImpossibleDatesAreErrors) {
    Zone z(GetParam());
    for (const char* bad : {"20170230", "20240230", "20241131", "20230229"})
        EXPECT_THROW(datetime_to_timetag(bad), std::invalid_argument) << bad;
    EXPECT_THROW(datetime_to_timetag("20240230093000"), std::invalid_argument);
    EXPECT_EQ(datetime_to_timetag("20240229"), kMidnight20240102 + 58 * 86400000.0);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeTags, ::testing::Values("Asia/Shanghai", "UTC"), [](const auto& info) {
    return std::string(info.param[0] == 'U' ? "UTC" : "Shanghai");
});

TEST(TimeTags, ValuesThatCannotBeConvertedGiveNone) {
    Zone z("Asia/Shanghai");
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 1e300, -1e300, 1e18, 253402300800000.0 * 2})
        EXPECT_EQ(timetag_to_datetime(bad), std::nullopt) << bad;
    EXPECT_NE(timetag_to_datetime(0), std::nullopt);
}

TEST(TimeTags, TextNotMatchingTheFormatIsAnError) {
    Zone z("UTC");
    EXPECT_THROW(datetime_to_timetag("2024-01-02"), std::invalid_argument);
    EXPECT_THROW(datetime_to_timetag("20240102093000x"), std::invalid_argument);
    EXPECT_THROW(datetime_to_timetag("2024010a"), std::invalid_argument);
}

}  // namespace
}  // namespace brovik::zodata
