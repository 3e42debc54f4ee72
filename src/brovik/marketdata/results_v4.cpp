// "v4" results: packed column bytes taken over as they are, one table per code.
#include <cstring>

#include "brovik/marketdata/results.hpp"

namespace brovik::zodata::results {

// ---- "v4" packed columns ----

std::optional<PackedType> packed_type(const std::string& dtype) {
    // Little-endian or byte-order-free forms, as the array descriptions name them.
    static const std::pair<const char*, PackedType> table[] = {
        {"<f8", {DataType::Float64, 8}}, {"float64", {DataType::Float64, 8}},
        {"<f4", {DataType::Float32, 4}}, {"float32", {DataType::Float32, 4}},
        {"<i8", {DataType::Int64, 8}},   {"int64", {DataType::Int64, 8}},
        {"<i4", {DataType::Int32, 4}},   {"int32", {DataType::Int32, 4}},
        {"<i2", {DataType::Int16, 2}},   {"int16", {DataType::Int16, 2}},
        {"|i1", {DataType::Int8, 1}},    {"int8", {DataType::Int8, 1}},
        {"<u8", {DataType::UInt64, 8}},  {"uint64", {DataType::UInt64, 8}},
        {"<u4", {DataType::UInt32, 4}},  {"uint32", {DataType::UInt32, 4}},
        {"<u2", {DataType::UInt16, 2}},  {"uint16", {DataType::UInt16, 2}},
        {"|u1", {DataType::UInt8, 1}},   {"uint8", {DataType::UInt8, 1}},
        {"|b1", {DataType::Bool, 1}},    {"bool", {DataType::Bool, 1}},
    };
    // An exact text match, so a big-endian form such as ">f8" finds nothing and the caller refuses
    // it.
    for (const auto& [name, t] : table)
        if (dtype == name) return t;
    return std::nullopt;
}

namespace {

// A packed column taken over as it is: the column keeps the bytes alive, nothing is converted.
Column adopt_column(const std::string& field, const std::string& dtype, Value::binary_t&& bytes,
                    std::size_t rows) {
    auto t = packed_type(dtype);
    if (!t) bad_reply("column \"" + field + "\" has an unknown element type \"" + dtype + "\"");
    // Both tests are needed: 17 bytes of "<f8" for 2 rows pass the division (17 / 8 = 2) and fail
    // only on the remainder. Dividing also avoids a rows * width product that could overflow.
    if (bytes.size() / t->width != rows || bytes.size() % t->width != 0)
        bad_reply("column \"" + field + "\" holds " + std::to_string(bytes.size()) + " bytes for " +
                  std::to_string(rows) + " rows of " + dtype);
    // Booleans are the exception to taking bytes over: they are unpacked one by one, and any
    // non-zero byte counts as true.
    if (t->type == DataType::Bool) {
        std::vector<bool> values(rows);
        for (std::size_t i = 0; i < rows; ++i) values[i] = bytes[i] != 0;
        return Column::booleans(values);
    }
    // The bytes move into a shared vector that the layout holds on to, so the raw values pointer
    // stays valid as long as the layout lives.
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    auto layout = std::make_shared<Column::Layout>();
    layout->type = t->type;
    layout->length = rows;
    // Has to be read before the next line, which moves the owner away and leaves the local pointer
    // null. The vector itself does not move, so the address still holds.
    layout->values = owner->data();
    layout->owner = std::move(owner);
    return Column(std::move(layout));
}

// Row labels: time tags packed as "<i8" bytes, or a list of time tags or texts.
Index index_of_labels(Value& labels) {
    if (labels.is_binary()) {
        const auto& b = labels.get_binary();
        // Each time tag takes 8 bytes; 20 bytes would leave half a tag and are refused.
        if (b.size() % 8 != 0) bad_reply("packed row labels hold " + std::to_string(b.size()) + " bytes");
        std::vector<std::int64_t> ms(b.size() / 8);
        if (!b.empty()) std::memcpy(ms.data(), b.data(), b.size());
        return Index::times(std::move(ms));
    }
    if (!labels.is_array()) bad_reply("row labels are not a list");
    // An empty list starts as false and ends as a text index of no rows, whereas empty packed
    // bytes give a time index of no rows.
    bool all_numbers = !labels.empty();
    for (const auto& l : labels) all_numbers = all_numbers && l.is_number_integer();
    if (all_numbers) {
        std::vector<std::int64_t> ms;
        ms.reserve(labels.size());
        for (const auto& l : labels) ms.push_back(l.get<std::int64_t>());
        return Index::times(std::move(ms));
    }
    std::vector<std::string> out;
    out.reserve(labels.size());
    for (auto& l : labels) {
        // Reached by mixed lists too: one text among numbers sends the whole list down this path,
        // where the first number throws.
        if (!l.is_string()) bad_reply("row labels must be texts or time tags");
        out.push_back(std::move(l.get_ref<std::string&>()));
    }
    return Index::labels(std::move(out));
}

}  // namespace

// Consumes the reply: labels and column bytes are moved out of it. A null reply gives no tables,
// while one malformed item throws and discards the tables already built.
FrameMap read_v4(Value&& data) {
    FrameMap out;
    if (data.is_null()) return out;
    if (!data.is_array()) bad_reply("\"v4\" result is not a list");
    for (auto& item : data) {
        if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[2].is_array())
            bad_reply("\"v4\" item is not (code, row labels, columns)");
        // The labels come first because their count is the row count every column of this code is
        // checked against.
        Index index = index_of_labels(item[1]);
        const std::size_t rows = index.size();
        Frame f;
        for (auto& col : item[2]) {
            if (!col.is_array() || col.size() != 3 || !col[0].is_string() || !col[1].is_string() ||
                !col[2].is_binary())
                bad_reply("\"v4\" column is not (field, element type, bytes)");
            f.set_column(col[0].get<std::string>(),
                         adopt_column(col[0].get<std::string>(), col[1].get<std::string>(),
                                      std::move(col[2].get_binary()), rows));
        }
        // Labels without columns would leave the table no rows for the index to describe, so a
        // "time" column of nulls supplies the row count.
        if (f.num_columns() == 0 && rows != 0) f.set_column("time", Column::nulls(rows));
        // With neither columns nor rows the code still gets an entry, holding a default table with
        // no index set.
        if (f.num_columns() != 0) f.set_index(std::move(index));
        out.emplace_back(item[0].get<std::string>(), std::move(f));
    }
    return out;
}

}  // namespace brovik::zodata::results
