// Descriptions of the terminal's tabular tables: fetched from the data service once per process and kept
// in three lookup maps (table id -> description, table code / Chinese name -> id, field name -> (id, key)).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columnar/frame.hpp"
#include "common/value.hpp"

namespace brovik::metatable {

using norvane::Value;
using norvane::columnar::Frame;

// An unknown table named alone where it must be known.
class LookupError : public std::out_of_range {
  public:
    using std::out_of_range::out_of_range;
};

// Period name -> milliseconds; "" stands for the table's own period.
const std::vector<std::pair<std::string_view, std::int64_t>>& TABULAR_PERIODS();
// Milliseconds of a period name; throws std::invalid_argument("Unsupported period") for any other
// value (also a non-text).
std::int64_t tabular_period_ms(const Value& period);

// Default value of a field type ("int", "long" 0; "double" 0.0; "string" ""; "binary" empty bytes).
// Throws std::invalid_argument("Unsupported type:<name>").
Value META_TYPECONV(const std::string& type);
// The value type of a field type, as the dynamic language names it: "int", "float", "str", "bytes".
std::string field_value_type(const std::string& type);

// The three lookup maps. A snapshot is never changed once published.
struct MetaMaps {
    std::map<std::int64_t, Value> info;                    // META_INFO
    std::vector<std::int64_t> order;                       // ids in the order the service gave them
    std::unordered_map<std::string, std::int64_t> tables;  // META_TABLES
    std::unordered_map<std::string, std::pair<std::int64_t, std::string>> fields;  // META_FIELDS

    const Value* description(std::int64_t id) const;
    // Table code of a description: its modelName, else the id in decimal.
    static std::string table_code(const Value& desc, std::int64_t id);
};
using MapsPtr = std::shared_ptr<const MetaMaps>;

// The current maps (empty before the first load); never loads.
MapsPtr current_maps();
// Loads the descriptions from the service (connecting first) and publishes them. A reply without a
// `result` list throws; an item that fails is printed and skipped.
void _init_metainfos();
// The maps, loaded first when META_INFO (for_fields false) or META_FIELDS (for_fields true) is empty.
MapsPtr loaded_maps(bool for_fields);

// The decoded reply of "downloadmetatabledata"; the maps are not reloaded.
Value download_metatable_data();
// Table code (or id in decimal) -> Chinese name ("" when absent), in load order.
Value get_metatable_list();
// The description of a table code or Chinese name. Unknown: prints "[ERROR] Unknown table <name>" and
// throws LookupError.
Value get_metatable_config(const std::string& table);
// {code, name, desc, fields: [{code, name, type}]} with type as field_value_type gives it.
Value get_metatable_info(const std::string& table);
// Columns code, name, type; one row per field.
Frame get_metatable_fields(const std::string& table);

namespace testkit {
// Empties the maps (a fresh process).
void reset();
}  // namespace testkit

}  // namespace brovik::metatable
