// Tabular tables read from the terminal's feather files, EP/<table>_Xdat2/data.fe under the data folder:
// as one table (columns "<table>.<field code>") or as BSON-form documents led by the head document.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "brovik/metatable/meta_config.hpp"

namespace brovik::metatable {

// `codes` empty = all codes; `fields` the field request (tables alone or "<table>.<field code>");
// `period` a name of TABULAR_PERIODS (else "Unsupported period"); times "YYYYMMDD", "YYYYMMDDhhmmss" or
// "" in market time (UTC+8); `count` -1 (or 0, or not an integer) for all, n for the last n rows of each
// table. `extra` takes further keyword arguments, which are ignored. Unknown tables and fields and missing
// files are skipped; an empty table when nothing was read.
Frame get_tabular_fe_data(const std::vector<std::string>& codes, const std::vector<std::string>& fields,
                          const Value& period = "", const std::string& start_time = "",
                          const std::string& end_time = "", const Value& count = -1,
                          const Value& extra = Value::object());

// For each table: the head document of the request, then one mapping per row (field key -> value).
std::vector<Value> get_tabular_fe_bson(const std::vector<std::string>& codes,
                                       const std::vector<std::string>& fields, const Value& period = "",
                                       const std::string& start_time = "", const std::string& end_time = "",
                                       const Value& count = -1, const Value& extra = Value::object());

// The feather file of a table under `data_dir`; empty when the name is not one path component.
std::filesystem::path tabular_file(const std::string& data_dir, const std::string& table);

}  // namespace brovik::metatable
