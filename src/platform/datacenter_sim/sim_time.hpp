#pragma once
// Market time of the simulated service (UTC+8): civil dates and the service's time bounds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace datacenter::sim {

inline constexpr std::int64_t kDayMs = 86400000;

// Time tag of "YYYYMMDD" or "YYYYMMDDhhmmss" in market time; none for any other text and for a text
// that names no real day or time.
std::optional<std::int64_t> market_time_tag(const std::string& text);

// Market-time text of a time tag: "YYYYMMDD" when `day`, else "YYYYMMDDhhmmss"; "" out of range.
std::string market_text(std::int64_t ms, bool day);

// The texts of many time tags as a list of strings.
norvane::Value market_texts(std::span<const std::int64_t> ms, bool day);

// A request's bound: none (null or ""), a time tag, or a market-time text; anything else throws.
std::optional<std::int64_t> time_bound(const norvane::Value& v, std::string_view field = "time bound");

}  // namespace datacenter::sim
