// A column table: typed nullable columns over shared buffers, an index and schema metadata.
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

// Ordered key -> raw bytes (values may be binary, e.g. BSON).
using Metadata = std::vector<std::pair<std::string, std::string>>;
const std::string* find_metadata(const Metadata& md, std::string_view key) noexcept;

// Immutable bytes that columns point into; one per file read or buffer built.
class Bytes {
  public:
    explicit Bytes(size_t size);  // uninitialised, 64-byte aligned
    ~Bytes();
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    uint8_t* data() noexcept { return _data; }
    const uint8_t* data() const noexcept { return _data; }
    size_t size() const noexcept { return _size; }

  private:
    uint8_t* _data;
    size_t _size;
};
using BytesPtr = std::shared_ptr<const Bytes>;

// Released buffers of 1 MiB and more are kept for reuse up to this many bytes (default 256 MiB; 0 keeps
// none).
void set_buffer_pool_limit(size_t bytes);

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

// Row labels: positions 0..n-1, texts, or times in ms.
class Index {
  public:
    enum class Kind : uint8_t { Range, Labels, Time };
    Index() = default;
    static Index range(size_t n);
    static Index labels(std::vector<std::string> labels);
    // Labels some of which are missing (`valid` false): those rows read as null.
    static Index labels(std::vector<std::string> labels, std::vector<bool> valid);
    static Index times(std::vector<int64_t> ms);

    Kind kind() const noexcept { return _kind; }
    size_t size() const noexcept;
    const std::vector<std::string>& label_list() const noexcept { return _labels; }
    bool label_valid(size_t row) const noexcept { return _valid.empty() || _valid[row]; }
    const std::vector<int64_t>& time_list() const noexcept { return _times; }
    Value value(size_t row) const;
    Index take(std::span<const size_t> rows) const;
    static Index concat(std::span<const Index> parts);

  private:
    Kind _kind = Kind::Range;
    size_t _size = 0;
    std::vector<std::string> _labels;
    std::vector<bool> _valid;  // Labels only; empty = every label present
    std::vector<int64_t> _times;
};

class Frame {
  public:
    struct Entry {
        std::string name;
        Column column;
        Metadata metadata;  // the field's own metadata
    };

    Frame() = default;

    size_t num_rows() const noexcept { return _rows; }
    size_t num_columns() const noexcept { return _entries.size(); }
    const std::vector<Entry>& entries() const noexcept { return _entries; }
    std::vector<std::string> column_names() const;
    // Position of a column, or -1.
    std::ptrdiff_t find(std::string_view name) const noexcept;
    const Column& column(size_t i) const { return _entries.at(i).column; }
    const Column& column(std::string_view name) const;  // throws ColumnarError when absent

    // Adds or replaces; the first column fixes the row count (a Range index follows it).
    void set_column(std::string name, Column column, Metadata metadata = {});
    void rename(size_t i, std::string name);

    const Index& index() const noexcept { return _index; }
    void set_index(Index index);  // size must equal the row count

    const Metadata& metadata() const noexcept { return _metadata; }
    void set_metadata(Metadata md) { _metadata = std::move(md); }

    // Columns in the caller's order; a name the frame lacks gives a column of nulls.
    Frame select(const std::vector<std::string>& names) const;
    // Rows in the given order (filters, last n rows).
    Frame take(std::span<const size_t> rows) const;
    // Rows of the frames one below the other: columns in order of first appearance, missing cells null.
    static Frame stack(std::span<const Frame> frames);
    // From a list of mappings: columns in order of first appearance, missing keys null.
    static Frame from_records(const Value& records);

    // {"index": [labels], "columns": [names], "data": [[row values], ...]}
    Value to_value() const;
    // One mapping per row, column name -> value.
    Value to_records() const;

  private:
    std::vector<Entry> _entries;
    size_t _rows = 0;
    Index _index;
    Metadata _metadata;
};

}  // namespace norvane::columnar
