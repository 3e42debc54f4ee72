// Numbers of the service's records: integers may arrive as doubles (20240101.0, market 1.0).
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace brovik::zodata::detail {

// The integer a double stands for: no fraction, inside the int64 range (NaN and infinities are not).
inline std::optional<std::int64_t> integral(double d) {
    if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
        return static_cast<std::int64_t>(d);
    return std::nullopt;
}

// The integer a number stands for: an integer (an unsigned one only inside the int64 range), or a
// double as above.
inline std::optional<std::int64_t> integral(const norvane::Value& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return integral(v.get<double>());
    return std::nullopt;
}

// A text member, or none when it is absent or not a text.
inline std::string text_or_empty(const norvane::Value& record, const char* key) {
    const norvane::Value* v = norvane::find_key(record, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace brovik::zodata::detail
