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

}  // namespace zoclient::sim
