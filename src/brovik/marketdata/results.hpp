// The data service's market-data results, one reader per result version ("v4" packed columns, "v3"
// records, "v2" arrays), and the small helpers the reads share. Internal to the market-data reads.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brovik/marketdata/marketdata.hpp"

namespace brovik::zodata::results {

using norvane::columnar::Column;
using norvane::columnar::DataType;
using norvane::columnar::Index;

[[noreturn]] inline void bad_reply(const std::string& what) {
    throw std::runtime_error("malformed market data from the data service: " + what);
}

inline std::vector<std::string> strings_of(const Value& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : norvane::to_text(v));
    return out;
}

inline Value list_of(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

struct PackedType {
    DataType type;
    std::size_t width;
};

// The column type and width of an array's element type; nullopt for one the reads do not take.
std::optional<PackedType> packed_type(const std::string& dtype);

// "v4": columns packed as bytes, one table per code.
FrameMap read_v4(Value&& data);

// "v3": the fields asked of the service for a read of `fields`.
std::vector<std::string> query_fields(const std::vector<std::string>& fields);
// Market time (time + 8 h, kept as a time of no zone), when every row has a usable time.
std::optional<Index> market_time_index(const Frame& f);
// Records into a table: columns in order of first appearance, a key a record lacks is null there.
Frame records_table(Value&& records);
// One table per code of a "v3" reply; `translate` gives table periods their named columns.
FrameMap tables_from_v3(Value&& data, const std::vector<std::string>& fields, const Value& period,
                        bool translate);
// One table per code of a mapping code -> records.
FrameMap frames_from_records(Value&& by_code);

// "v2": the array of a reply, and one table per field (rows codes, one column per time label).
std::shared_ptr<const Array> as_array(const datacenter::NdArray& a);
Frame field_table(const Array& a, const std::vector<std::string>& codes,
                  const std::vector<std::string>& labels);

}  // namespace brovik::zodata::results
