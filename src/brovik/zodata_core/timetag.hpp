// Time tags (milliseconds since the Unix epoch) and their text forms, read and written in market time
// (UTC+8) whatever the machine's zone.
#pragma once
#include <optional>
#include <string>

namespace brovik::zodata {

inline constexpr const char* kDefaultTimeFormat = "%Y%m%d%H%M%S";

// A text of exactly eight characters is read as "%Y%m%d" whatever `format` says. The result is whole
// milliseconds. Throws std::invalid_argument when the text does not match the format or names no real
// day (20240230) or time.
double datetime_to_timetag(const std::string& datetime, const std::string& format = kDefaultTimeFormat);

// The market time of `timetag` in `format`; none for a value that cannot be converted (NaN, infinities,
// outside years 1 to 9999).
std::optional<std::string> timetag_to_datetime(double timetag,
                                               const std::string& format = kDefaultTimeFormat);
std::optional<std::string> t2d(double timetag, const std::string& format = kDefaultTimeFormat);
std::optional<std::string> timetagToDateTime(double timetag, const std::string& format = kDefaultTimeFormat);

}  // namespace brovik::zodata
