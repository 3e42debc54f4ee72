#pragma once
// Market time of the simulated service (UTC+8): civil dates and the service's time bounds.
#include <cstdint>
#include <optional>

#include "common/value.hpp"

namespace datacenter::sim {

inline constexpr std::int64_t kDayMs = 86400000;
inline constexpr std::int64_t kMarketOffsetMs = 8 * 3600 * 1000;

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

// Time tag of "YYYYMMDD" or "YYYYMMDDhhmmss" in market time; none for any other text.
std::optional<std::int64_t> market_time_tag(const std::string& text);

// A request's bound: none (null or ""), a time tag, or a market-time text; anything else throws.
std::optional<std::int64_t> time_bound(const norvane::Value& v);

}  // namespace datacenter::sim
