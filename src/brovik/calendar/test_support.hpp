// Set-up shared by the calendar and option tests: the market-data test state plus helpers for day
// time tags (market midnight, whatever the machine's zone) and service fixtures.
#pragma once
#include <string>
#include <vector>

#include "brovik/calendar/calendar.hpp"
#include "brovik/marketdata/test_support.hpp"

namespace brovik::testkit {

inline std::int64_t day_tag(const std::string& day) {
    return static_cast<std::int64_t>(zodata::datetime_to_timetag(day, "%Y%m%d"));
}

inline Value day_tags(const std::vector<std::string>& days) {
    Value out = Value::array();
    for (const auto& d : days) out.push_back(day_tag(d));
    return out;
}

using CalendarTest = MarketDataTest;

}  // namespace brovik::testkit
