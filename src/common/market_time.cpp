/*
 * Converts between Unix time and calendar fields at one fixed offset from UTC, independent of the
 * process's time zone. to_tm adds the offset and reads the result as UTC; from_tm counts the days
 * itself and takes the offset off again. format and parse put milliseconds and text on top of
 * these. Years 1 to 9999 are covered, and values outside them or impossible fields give nullopt,
 * which parse turns into std::invalid_argument.
 */
#include "common/market_time.hpp"

#include <cmath>
#include <stdexcept>

#include "common/time_util.hpp"

namespace norvane::market_time {
namespace {

constexpr std::int64_t kOffsetSeconds = kOffsetMs / 1000;

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, so a leap day
// falls at the end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m0 counts from 0 as tm_mon does, so 1 is February. The caller must have checked its range.
int days_in_month(long y, int m0) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m0 == 1 && leap(y) ? 29 : kDays[m0];
}

// Unix seconds of years 1 and 10000, Jan 1st, 00:00 market time.
constexpr std::int64_t kFirstSecond = -62135596800 - kOffsetSeconds;
// Exclusive: the last second accepted is the one before it.
constexpr std::int64_t kEndSecond = 253402300800 - kOffsetSeconds;

}  // namespace

std::optional<std::tm> to_tm(std::int64_t unix_seconds) {
    if (unix_seconds < kFirstSecond || unix_seconds >= kEndSecond) return std::nullopt;
    const std::time_t shifted = static_cast<std::time_t>(unix_seconds + kOffsetSeconds);
    std::tm tm{};
    if (!gmtime_r(&shifted, &tm)) return std::nullopt;
    tm.tm_isdst = 0;
    // gmtime_r has filled these in for UTC, so they are replaced to match the shifted fields.
    tm.tm_gmtoff = kOffsetSeconds;
    tm.tm_zone = "CST";
    return tm;
}

// Strict where mktime would normalise: February 30th gives nullopt, not a day in March. The
// weekday, day of the year and offset in tm are ignored.
std::optional<std::int64_t> from_tm(const std::tm& tm) {
    const long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999 || tm.tm_mon < 0 || tm.tm_mon > 11) return std::nullopt;
    if (tm.tm_mday < 1 || tm.tm_mday > days_in_month(year, tm.tm_mon)) return std::nullopt;
    if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
        tm.tm_sec > 59)
        return std::nullopt;
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec - kOffsetSeconds;
}

std::optional<std::string> format(double timetag_ms, const char* fmt) {
    if (!std::isfinite(timetag_ms)) return std::nullopt;
    // Floor and not truncation, so -1 ms belongs to second -1 and not to second 0.
    const double seconds = std::floor(timetag_ms / 1000.0);
    // Checked as a double first so that the cast stays defined.
    if (seconds < static_cast<double>(kFirstSecond) || seconds >= static_cast<double>(kEndSecond))
        return std::nullopt;
    const auto tm = to_tm(static_cast<std::int64_t>(seconds));
    if (!tm) return std::nullopt;
    return timeutil::format(*tm, fmt);
}

std::optional<std::int64_t> try_parse(const std::string& text, const std::string& fmt) {
    try {
        return parse(text, fmt);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::int64_t parse(const std::string& text, const std::string& fmt) {
    std::tm tm{};  // tm_mday 0: strptime never sets it to 0, so 0 afterwards means "no day in the pattern"
    const char* end = ::strptime(text.c_str(), fmt.c_str(), &tm);
    // strptime sees a C string and would stop at an embedded NUL, so text behind one has to be
    // refused separately.
    if (!end || *end != '\0' || text.find('\0') != std::string::npos)
        throw std::invalid_argument("time data '" + text + "' does not match format '" + fmt + "'");
    if (tm.tm_mday == 0) tm.tm_mday = 1;
    // strptime takes day 31 of any month and second 60; such a text names no real time.
    const auto secs = from_tm(tm);
    if (!secs) throw std::invalid_argument("time data '" + text + "' names no real day or time");
    return *secs * 1000;
}

}  // namespace norvane::market_time
