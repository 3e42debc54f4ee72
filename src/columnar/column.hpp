// A typed nullable column over shared buffers: the data types, the column and its buffer layout, and
// the one dispatch over the integer types. A Column is immutable; copies share buffers across threads.
#pragma once
#include <common/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/bytes.hpp"

namespace norvane::columnar {

// Every failure of this layer: bad input, damaged files, unsupported types.
class ColumnarError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class DataType : uint8_t {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Utf8,
    Binary,
    Timestamp,  // int64 milliseconds since the epoch, with an optional zone name
    Object,     // any Value (lists such as bid/ask arrays); kept in memory only
};

std::string_view type_text(DataType t) noexcept;
size_t fixed_width(DataType t) noexcept;  // bytes per value, 0 for bool, text, binary, object, null

// Calls f(T{}) with the C++ type of an integer data type (Int8 ... UInt64) and returns true; false for
// any other type.
template <class F>
bool visit_integer(DataType t, F&& f) {
    switch (t) {
        case DataType::Int8:
            f(int8_t{});
            return true;
        case DataType::Int16:
            f(int16_t{});
            return true;
        case DataType::Int32:
            f(int32_t{});
            return true;
        case DataType::Int64:
            f(int64_t{});
            return true;
        case DataType::UInt8:
            f(uint8_t{});
            return true;
        case DataType::UInt16:
            f(uint16_t{});
            return true;
        case DataType::UInt32:
            f(uint32_t{});
            return true;
        case DataType::UInt64:
            f(uint64_t{});
            return true;
        default:
            return false;
    }
}

// Ordered key -> raw bytes (values may be binary, e.g. BSON).
using Metadata = std::vector<std::pair<std::string, std::string>>;
const std::string* find_metadata(const Metadata& md, std::string_view key) noexcept;

// One column. Copies share the same buffers.
class Column {
  public:
    struct Layout;  // buffers and their owner; built by the builders below and by the file reader

    Column();  // an empty Null column
    explicit Column(std::shared_ptr<const Layout> layout);

    DataType type() const noexcept;
    size_t size() const noexcept;
    size_t null_count() const noexcept;
    bool is_null(size_t row) const noexcept;
    bool is_dictionary() const noexcept;  // text or binary held as indices into a dictionary
    const std::string& timezone() const noexcept;

    // Fixed-width values (T must match the type: int64_t for Timestamp, uint8_t-sized bool is not offered).
    template <class T>
    std::span<const T> values() const;
    bool bool_at(size_t row) const;
    std::string_view bytes_at(size_t row) const;  // Utf8 or Binary, dictionary or not
    const Value& object_at(size_t row) const;

    // The cell as a Value: null, bool, integer, float, text, binary (Binary), ms integer (Timestamp).
    Value value(size_t row) const;

    // Rows in the given order (copies).
    Column take(std::span<const size_t> rows) const;
    // Columns one after the other; types must agree (Null joins any type, other mixes become Object).
    static Column concat(std::span<const Column> parts);

    // Builders. `valid` empty = no nulls; otherwise one entry per value.
    template <class T>
    static Column of(DataType type, std::vector<T> values, std::vector<bool> valid = {});
    static Column booleans(const std::vector<bool>& values, std::vector<bool> valid = {});
    static Column texts(const std::vector<std::string>& values, std::vector<bool> valid = {},
                        DataType type = DataType::Utf8);
    static Column timestamps(std::vector<int64_t> ms, std::string timezone = {},
                             std::vector<bool> valid = {});
    static Column objects(std::vector<Value> values);
    static Column nulls(size_t n);
    // indices into `dictionary` (a Utf8 or Binary column); -1 = null.
    static Column dictionary(std::vector<int32_t> indices, Column dictionary);
    // The narrowest fitting column for a list of Values (ints, floats, bools, texts, binaries, else Object).
    static Column from_values(std::span<const Value> values);

    const Layout& layout() const noexcept { return *_layout; }

  private:
    std::shared_ptr<const Layout> _layout;
};

struct Column::Layout {
    DataType type = DataType::Null;
    size_t length = 0;
    size_t null_count = 0;
    std::shared_ptr<const void> owner;  // keeps the pointers below alive
    const uint8_t* validity = nullptr;  // LSB-first bits; nullptr = all valid (or all null for Null)
    const uint8_t* values = nullptr;    // fixed width / bool bits / dictionary indices
    const uint8_t* offsets = nullptr;   // Utf8 / Binary: length + 1 offsets
    bool large_offsets = false;         // 64-bit offsets
    const uint8_t* chars = nullptr;
    // Dictionary: `values` holds indices of `index_type` (checked in range), `dictionary` the entries.
    std::shared_ptr<const Layout> dictionary;
    DataType index_type = DataType::Int32;
    std::string timezone;
    std::shared_ptr<const std::vector<Value>> objects;
};

}  // namespace norvane::columnar
