// Tabular tables read from the data service's local BSON record files (one per code, one more for the
// whole table under "XXXXXX.XX"), as one table or as head-led documents; and the head document itself.
#pragma once
#include <string>
#include <vector>

#include "brovik/metatable/meta_config.hpp"

namespace brovik::metatable::get_bson {

// Arguments as the feather readers take them; times are handed to the service as given. A table given
// alone must be known (else LookupError); unknown fields are skipped. Columns: a table's fields as
// "<table code>.<field code>", a field under the text requested, in request order; keys that no record
// has are filled with their type's default.
Frame get_tabular_data(const std::vector<std::string>& codes, const std::vector<std::string>& fields,
                       const Value& period = "", const std::string& start_time = "",
                       const std::string& end_time = "", const Value& count = -1,
                       const Value& extra = Value::object());

// For each table: the head document of the request, then its records reduced to the requested keys.
std::vector<Value> get_tabular_bson(const std::vector<std::string>& codes,
                                    const std::vector<std::string>& fields, const Value& period = "",
                                    const std::string& start_time = "", const std::string& end_time = "",
                                    const Value& count = -1, const Value& extra = Value::object());

// {modelName, tableNameCn, fields: [{key, fieldNameCn, modelName, type, unit}], metaId (when known)}.
Value get_tabular_bson_head(const std::vector<std::string>& fields);

}  // namespace brovik::metatable::get_bson
