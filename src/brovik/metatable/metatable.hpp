// The package's public names: descriptions, and the feather readers under the names get_tabular_data and
// get_tabular_bson. The local BSON readers are in get_bson.hpp.
#pragma once
#include "brovik/metatable/get_arrow.hpp"
#include "brovik/metatable/meta_config.hpp"

namespace brovik::metatable {

inline Frame get_tabular_data(const std::vector<std::string>& codes, const std::vector<std::string>& fields,
                              const Value& period = "", const std::string& start_time = "",
                              const std::string& end_time = "", const Value& count = -1,
                              const Value& extra = Value::object()) {
    return get_tabular_fe_data(codes, fields, period, start_time, end_time, count, extra);
}

inline std::vector<Value> get_tabular_bson(const std::vector<std::string>& codes,
                                           const std::vector<std::string>& fields, const Value& period = "",
                                           const std::string& start_time = "",
                                           const std::string& end_time = "", const Value& count = -1,
                                           const Value& extra = Value::object()) {
    return get_tabular_fe_bson(codes, fields, period, start_time, end_time, count, extra);
}

}  // namespace brovik::metatable
