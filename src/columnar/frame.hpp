// A column table: named columns of equal length, an index and schema metadata. A Frame is a value:
// copies share their columns' buffers, and a frame is read from several threads without locks.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/column.hpp"
#include "columnar/index.hpp"

namespace norvane::columnar {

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
