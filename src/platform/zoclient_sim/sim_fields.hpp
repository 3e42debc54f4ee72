#pragma once
// Reading the fields of a request record as the simulated terminal does: a missing or mistyped field
// reads as empty or zero.
#include <cstdint>
#include <string>

#include "platform/zoclient/zoclient.hpp"

namespace zoclient::sim {

inline std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
inline double number_of(const Value& v) { return v.is_number() ? v.get<double>() : 0.0; }
inline std::int64_t int_of(const Value& v) {
    return v.is_number() ? static_cast<std::int64_t>(v.get<double>()) : 0;
}

// The same, for a field read in place from a request (a text or another value).
inline std::string text_of(const Request::Field& f) {
    return f.value ? text_of(*f.value) : std::string(f.text);
}
inline double number_of(const Request::Field& f) { return f.value ? number_of(*f.value) : 0.0; }
inline std::int64_t int_of(const Request::Field& f) { return f.value ? int_of(*f.value) : 0; }

}  // namespace zoclient::sim
