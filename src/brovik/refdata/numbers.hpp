// Numbers of the service's records: integers may arrive as doubles (20240101.0, market 1.0).
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace brovik::zodata::detail {

// The integer a number stands for: an integer, or a double with no fraction inside the int64 range.
inline std::optional<std::int64_t> integral(const norvane::Value& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A text member, or none when it is absent or not a text.
inline std::string text_or_empty(const norvane::Value& record, const char* key) {
    const norvane::Value* v = norvane::find_key(record, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace brovik::zodata::detail
