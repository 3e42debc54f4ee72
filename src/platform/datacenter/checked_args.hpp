#pragma once
// Whole numbers read from a peer (call arguments, replies): the conversion refuses what the target
// type cannot hold (not finite, out of range) with a reason naming the field, where a cast would be
// undefined. Fractions are cut toward zero, as the casts they replace did.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace datacenter {

template <class T>
T checked_integer(const norvane::Value& v, std::string_view field) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    using Lim = std::numeric_limits<T>;
    auto out_of_range = [&](const std::string& shown) {
        return Error(std::string(field) + " is out of range: " + shown);
    };
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(Lim::max())) throw out_of_range(std::to_string(u));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < Lim::min() || i > Lim::max()) throw out_of_range(std::to_string(i));
        return static_cast<T>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw Error(std::string(field) + " must be a finite number");
        // -2^k <= d < 2^k, both bounds exact in a double.
        const double limit = std::ldexp(1.0, Lim::digits);
        if (!(d >= -limit && d < limit)) throw out_of_range(norvane::Value(d).dump());
        return static_cast<T>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw Error(std::string(field) + " must be a number");
}

inline std::int64_t checked_int64(const norvane::Value& v, std::string_view field) {
    return checked_integer<std::int64_t>(v, field);
}

// A member of a mapping as a whole number; `fallback` when the member is absent.
template <class T = std::int64_t>
T int_arg(const norvane::Value& args, const char* field, T fallback) {
    if (!args.is_object()) return fallback;
    const auto it = args.find(field);
    return it == args.end() ? fallback : checked_integer<T>(*it, field);
}

// t + d, held at the ends of the range instead of overflowing.
inline std::int64_t saturating_add(std::int64_t t, std::int64_t d) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(t, d, &r))
        return d > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace datacenter
