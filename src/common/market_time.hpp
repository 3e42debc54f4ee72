// Market time: the exchange's wall clock, UTC+8 whatever the machine's zone. Every text form of a
// time tag that the broker kit and the data service read or write goes through here, so the same
// text names the same instant on every machine. UTC+8 has kept no daylight saving since 1991; older
// dates are read as plain UTC+8 too (the machine's own zone rules for China would shift some of them
// by an hour).
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace norvane::market_time {

inline constexpr std::int64_t kOffsetMs = 28800000;  // UTC+8
inline constexpr std::int64_t kDayMs = 86400000;

// Broken-down market time of a Unix second; none outside the years 1 to 9999.
std::optional<std::tm> to_tm(std::int64_t unix_seconds);

// Unix second of a broken-down market time (year, month, day, hour, minute, second are read, nothing
// is normalised); none when the fields name no real day or time, such as 30 February or second 60.
std::optional<std::int64_t> from_tm(const std::tm& tm);

// strftime of the market time of a time tag in ms (the fraction of a second dropped); none for a
// value outside the years 1 to 9999 (NaN and infinities included).
std::optional<std::string> format(double timetag_ms, const char* fmt);

// Reads the whole `text` with the strptime pattern `fmt` as market time and gives its time tag in
// whole milliseconds. Throws std::invalid_argument when the text does not match the pattern or names
// no real day or time. Fields the pattern lacks default to 1900-01-01 00:00:00.
std::int64_t parse(const std::string& text, const std::string& fmt);
std::optional<std::int64_t> try_parse(const std::string& text, const std::string& fmt);

}  // namespace norvane::market_time
