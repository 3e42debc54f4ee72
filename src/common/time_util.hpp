// Wall-clock helpers in machine-local time (localtime_r/mktime), for the user's own clock. The market's
// time (UTC+8) is in market_time.hpp.
#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace norvane::timeutil {

using SystemClock = std::chrono::system_clock;

std::tm local_tm(std::time_t t);

// strftime of a broken-down time.
std::string format(const std::tm& tm, const char* fmt);
// Local time of a system_clock point, "%Y-%m-%d %H:%M:%S".
std::string format_local(SystemClock::time_point tp, const char* fmt = "%Y-%m-%d %H:%M:%S");
// ISO form of local time like datetime.isoformat(): microseconds only when they are not 0.
std::string iso_local(SystemClock::time_point tp);

// Parses `text` with strptime format `fmt`, the whole text; local time via mktime.
std::optional<std::time_t> parse_local(const std::string& text, const char* fmt);

double unix_seconds(SystemClock::time_point tp = SystemClock::now());

}  // namespace norvane::timeutil
