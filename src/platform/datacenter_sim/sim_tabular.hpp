#pragma once
// The simulated service's tabular tables: the commands "getmetatabledatas" (the fixture's "tables", as
// given) and "downloadmetatabledata", and builders for the terminal's files of those tables: the feather
// file EP/<table>_Xdat2/data.fe and the local BSON record files that "getdatafilepath" names.

#include <optional>
#include <string>
#include <vector>

#include "columnar/ipc.hpp"
#include "common/value.hpp"

namespace datacenter::sim {

using norvane::Value;

// The answer to one call, or none when the call is not one of the above.
std::optional<Value> answer_tabular(const Value& fixture, const std::string& interface,
                                    const std::string& name, const Value& args);

// Writes the feather file of `table` under `data_dir` (folders made as needed); returns its path.
std::string write_tabular_feather(const std::string& data_dir, const std::string& table,
                                  const norvane::columnar::Frame& frame,
                                  const norvane::columnar::WriteOptions& options = {});

// Writes one local record file (concatenated BSON documents) of a table period; returns its path.
std::string write_local_records(const std::string& data_dir, int metaid, long long period_ms,
                                const std::string& code, const std::vector<Value>& records);

// The kit's field-name table (metaid text -> {"fields": {key: {"desc": name}}}), the fields the service's
// table-period records carry.
const Value& table_fields();
// Writes the local record file of a table period from records given by field name (the table's names,
// "time" for "G", "stock" for "S"; mappings inside lists too), stored under the table's keys. A name the
// table lacks for that metaid throws Error, so records and table cannot drift apart.
std::string write_table_records(const std::string& data_dir, int metaid, long long period_ms,
                                const std::string& code, const std::vector<Value>& records);

}  // namespace datacenter::sim
