// Value checks and texts the desk's own source files share (not part of the desk's public header).
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "trade/broker_desk/desk_support.hpp"

namespace norvane::trade::desk_values {

inline bool value_is_zero(const Value& v) {
    auto d = as_number(v);
    return d && *d == 0;
}

inline std::string list_text(const std::vector<std::string>& items) {
    Value arr = Value::array();
    for (const auto& s : items) arr.push_back(s);
    return to_text(arr);
}

inline const Value& require_list(const Value& v) {
    if (!v.is_array()) throw std::invalid_argument("'" + type_name(v) + "' object is not iterable");
    return v;
}

}  // namespace norvane::trade::desk_values
