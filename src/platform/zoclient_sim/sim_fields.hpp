#pragma once
// Reading the fields of a request record as the simulated terminal does: a missing or mistyped field
// reads as empty or zero; a number its field cannot hold (not finite, beyond the type) is refused with
// norvane::NumberRefused naming the field, for the handler to answer with.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/checked_number.hpp"
#include "platform/zoclient/zoclient.hpp"

namespace zoclient::sim {

inline std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
inline double number_of(const Value& v, std::string_view field) {
    return norvane::checked_finite(v, field, 0.0);
}
template <class T = std::int64_t>
T int_of(const Value& v, std::string_view field) {
    return norvane::checked_integer<T>(v, field, T{0});
}

// The same, for a field read in place from a request (a text or another value).
inline std::string text_of(const Request::Field& f) {
    return f.value ? text_of(*f.value) : std::string(f.text);
}
inline double number_of(const Request::Field& f) { return f.value ? number_of(*f.value, f.name) : 0.0; }
template <class T = std::int64_t>
T int_of(const Request::Field& f) {
    return f.value ? int_of<T>(*f.value, f.name) : T{0};
}

}  // namespace zoclient::sim
