// Numbers read from outside (a peer's frame, a file) into a fixed-width type. A cast of a double the
// type cannot hold is undefined behaviour, so every such number goes through here: what is not finite
// or not within the target type is refused, with a reason naming the field. A fraction is cut toward
// zero, as the cast would.
#pragma once
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/numtext.hpp"
#include "common/value.hpp"

namespace norvane {

// A number refused by a checked conversion; what() names the field.
class NumberRefused : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)constexpr const char* integer_type_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1)
            return "int8";
        else if constexpr (sizeof(T) == 2)
            return "int16";
        else if constexpr (sizeof(T) == 4)
            return "int32";
        else
            return "int64";
    } else {
        if constexpr (sizeof(T) == 1)
            return "uint8";
        else if constexpr (sizeof(T) == 2)
            return "uint16";
        else if constexpr (sizeof(T) == 4)
            return "uint32";
        else
            return "uint64";
    }
}

// The whole part of `x` when T holds it; none for NaN, infinities and what lies outside T.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)std::optional<T> checked_integer(double x) noexcept {
    if (!std::isfinite(x)) return std::nullopt;
    const double whole = std::trunc(x);
    // Both bounds are powers of two (or zero), so they are exact as doubles.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    const double past_highest = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (whole < lowest || whole >= past_highest) return std::nullopt;
    return static_cast<T>(whole);
}

// A number value as T (an integer member exactly, a float as above); none for what T cannot hold
// and for a value that is no number.
template <class T>
requires std::integral<T> &&
    (!std::same_as<T, bool>)std::optional<T> checked_integer(const Value& v) noexcept {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (!std::in_range<T>(i)) return std::nullopt;
        return static_cast<T>(i);
    }
    if (v.is_number_float()) return checked_integer<T>(v.get<double>());
    return std::nullopt;
}

// Why `v` is refused as a T in `field`, e.g. "m_nOrderVolume: 1e+300 is not within int64".
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)std::string
    number_refusal(const Value& v, std::string_view field) {
    std::string shown = v.is_number_float() ? float_repr(v.get<double>()) : v.dump();
    return std::string(field) + ": " + shown + " is not within " + integer_type_name<T>();
}

// A number member as T; throws NumberRefused naming `field` when T cannot hold it. A value that is no
// number is the caller's to judge: it throws as well, unless `other` is given, which it then reads as.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)T
    checked_integer(const Value& v, std::string_view field, std::optional<T> other = std::nullopt) {
    if (!v.is_number()) {
        if (other) return *other;
        throw NumberRefused(std::string(field) + ": not a number");
    }
    if (auto got = checked_integer<T>(v)) return *got;
    throw NumberRefused(number_refusal<T>(v, field));
}

// A finite number member as a double; throws NumberRefused naming `field` for NaN and infinities (and,
// unless `other` is given, for a value that is no number).
inline double checked_finite(const Value& v, std::string_view field,
                             std::optional<double> other = std::nullopt) {
    if (!v.is_number()) {
        if (other) return *other;
        throw NumberRefused(std::string(field) + ": not a number");
    }
    const double x = v.get<double>();
    if (!std::isfinite(x)) throw NumberRefused(std::string(field) + ": " + float_repr(x) + " is not finite");
    return x;
}

}  // namespace norvane
