// Minute bars of market days as the strategy benchmarks serve them: the 240 bars of each weekday
// (09:31-11:30 and 13:01-15:00, market time) from 2024-01-02 on.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace bench_strategy {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kFirstDay = 1704124800000;  // 2024-01-02 00:00 market time, a Tuesday

// The 240 minute bars of a market day.
inline std::vector<std::int64_t> day_minutes(std::int64_t midnight) {
    std::vector<std::int64_t> out;
    for (int m = 1; m <= 120; ++m) out.push_back(midnight + (9 * 60 + 30 + m) * kMinute);
    for (int m = 1; m <= 120; ++m) out.push_back(midnight + (13 * 60 + m) * kMinute);
    return out;
}

// Bar times of `days` market days (weekdays) from the first day on.
inline std::vector<std::int64_t> bar_times(int days) {
    std::vector<std::int64_t> out;
    for (std::int64_t d = 0; days > 0; ++d) {
        const std::int64_t weekday = (2 + d) % 7;  // 0 Sunday; the first day is a Tuesday
        if (weekday == 0 || weekday == 6) continue;
        for (auto t : day_minutes(kFirstDay + d * kDay)) out.push_back(t);
        --days;
    }
    return out;
}

// One bar record around the price `p`.
inline norvane::Value bar_record(std::int64_t t, double p) {
    using norvane::Value;
    return Value{{"time", t},       {"open", p},         {"high", p + 0.05},
                 {"low", p - 0.03}, {"close", p + 0.01}, {"volume", 1000}};
}

// A fixture holding `days` market days of 1m bars of `code`.
inline norvane::Value minute_bars_fixture(const std::string& code, int days) {
    using norvane::Value;
    Value list = Value::array();
    std::int64_t i = 0;
    for (auto t : bar_times(days)) {
        list.push_back(bar_record(t, 10.0 + static_cast<double>(i++ % 97) * 0.01));
    }
    return Value{{"bars", {{code, {{"1m", std::move(list)}}}}}};
}

}  // namespace bench_strategy
