// Helpers shared by the calendar, contract and option reads.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "brovik/zodata_core/zodata.hpp"

namespace brovik::zodata::internal {

// Options on these index underlyings are listed on the financial futures exchange.
inline bool is_index_underlying(const std::string& code) {
    return code == "000016" || code == "000300" || code == "000852" || code == "000905";
}

// A time tag of a reply: none for anything but a whole number in range (text, NaN, infinities, huge).
std::optional<std::int64_t> tag_of(const Value& v);
// The local calendar day of a time tag.
std::chrono::sys_days day_of_tag(std::int64_t tag);
// "YYYYMMDD" -> day; throws std::invalid_argument (the module's date-parsing error) otherwise.
std::chrono::sys_days parse_day(const std::string& text);
std::string day_text(std::chrono::sys_days day);
// Market midnight of a "YYYYMMDD" text, in ms.
std::int64_t local_midnight(const std::string& text);

}  // namespace brovik::zodata::internal
