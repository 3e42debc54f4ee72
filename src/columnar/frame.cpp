// Frames: columns by name, selection, row order, stacking, records and the table value.
#include "columnar/frame.hpp"

#include <algorithm>
#include <map>

namespace norvane::columnar {

std::vector<std::string> Frame::column_names() const {
    std::vector<std::string> out;
    for (const auto& e : _entries) out.push_back(e.name);
    return out;
}

// A linear scan in column order, so the first match wins. Every lookup by name in this file goes
// through it.
std::ptrdiff_t Frame::find(std::string_view name) const noexcept {
    for (size_t i = 0; i < _entries.size(); ++i)
        if (_entries[i].name == name) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// The reference points into the frame's own entries, so adding a column later can leave it
// dangling; copy the Column to keep it, which only shares buffers.
const Column& Frame::column(std::string_view name) const {
    auto i = find(name);
    if (i < 0) throw ColumnarError("no column named " + std::string(name));
    return _entries[static_cast<size_t>(i)].column;
}

void Frame::set_column(std::string name, Column column, Metadata metadata) {
    // Only a frame with no columns and an empty Range index takes its row count from the column.
    // If set_index came first with three times, the count is already 3 and the first column must
    // have three rows too.
    if (_entries.empty() && _index.kind() == Index::Kind::Range && _index.size() == 0) {
        _rows = column.size();
        _index = Index::range(_rows);
    } else if (column.size() != _rows) {
        throw ColumnarError("column " + name + " has " + std::to_string(column.size()) + " rows, the frame " +
                            std::to_string(_rows));
    }
    auto i = find(name);
    // Replacing keeps the column's position but swaps its metadata as well, so a call that passes
    // none clears what was there.
    if (i >= 0) {
        _entries[static_cast<size_t>(i)].column = std::move(column);
        _entries[static_cast<size_t>(i)].metadata = std::move(metadata);
    } else {
        _entries.push_back({std::move(name), std::move(column), std::move(metadata)});
    }
}

// An index past the last column throws std::out_of_range from at(), not ColumnarError.
void Frame::rename(size_t i, std::string name) { _entries.at(i).name = std::move(name); }

void Frame::set_index(Index index) {
    // With no columns yet, the index decides the row count and the check below passes. Once
    // columns exist the sizes must agree: a two-row frame refuses three labels.
    if (_entries.empty() && index.size() != _rows) _rows = index.size();
    if (index.size() != _rows)
        throw ColumnarError("index has " + std::to_string(index.size()) + " labels, the frame " +
                            std::to_string(_rows) + " rows");
    _index = std::move(index);
}

Frame Frame::select(const std::vector<std::string>& names) const {
    Frame out;
    // Row count and index carry over before any column is looked at, so selecting no names still
    // gives a frame with all its rows.
    out._rows = _rows;
    out._index = _index;
    out._metadata = _metadata;
    for (const auto& name : names) {
        auto i = find(name);
        // A repeated name is kept once, at its first place: code, open, code gives code, open.
        if (out.find(name) >= 0) continue;
        if (i >= 0)
            out._entries.push_back(_entries[static_cast<size_t>(i)]);
        else
            out._entries.push_back({name, Column::nulls(_rows), {}});
    }
    return out;
}

Frame Frame::take(std::span<const size_t> rows) const {
    // Checked here for all parts at once, because taking from a Range index uses only the number
    // of rows and would not notice a bad one. Repeated rows are allowed.
    for (size_t r : rows)
        if (r >= _rows) throw ColumnarError("row " + std::to_string(r) + " out of range");
    Frame out;
    out._rows = rows.size();
    // Times and labels follow their rows, but a Range index is renumbered: rows 2, 0 become
    // positions 0, 1.
    out._index = _index.take(rows);
    out._metadata = _metadata;
    for (const auto& e : _entries) out._entries.push_back({e.name, e.column.take(rows), e.metadata});
    return out;
}

Frame Frame::stack(std::span<const Frame> frames) {
    // A single frame comes back as it is, with its buffers shared and no concatenation.
    if (frames.size() == 1) return frames[0];
    Frame out;
    std::vector<std::string> names;
    for (const auto& f : frames)
        for (const auto& e : f._entries)
            if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
    std::vector<Index> indexes;
    for (const auto& f : frames) {
        out._rows += f._rows;
        indexes.push_back(f._index);
    }
    for (const auto& name : names) {
        std::vector<Column> parts;
        Metadata md;
        bool md_set = false;
        for (const auto& f : frames) {
            auto i = f.find(name);
            if (i < 0) {
                // The filler has this frame's row count, which keeps later parts on their right
                // rows. Being of type Null, it leaves the type of the joined column to the other
                // parts.
                parts.push_back(Column::nulls(f._rows));
            } else {
                parts.push_back(f._entries[static_cast<size_t>(i)].column);
                // The first frame that has the column supplies its metadata, even when that is
                // empty; the flag tells an empty choice from no choice yet.
                if (!md_set) md = f._entries[static_cast<size_t>(i)].metadata, md_set = true;
            }
        }
        out._entries.push_back({name, Column::concat(parts), std::move(md)});
    }
    out._index = Index::concat(indexes);
    // Frame metadata comes from the first frame alone. With no frames at all, the result is an
    // empty frame with a Range index of size 0.
    if (!frames.empty()) out._metadata = frames[0]._metadata;
    return out;
}

Frame Frame::from_records(const Value& records) {
    if (!records.is_array()) throw ColumnarError("records must be a list of mappings");
    // Names are gathered over all records first, since a later record may bring a new key and
    // every column needs a cell for each record.
    std::vector<std::string> names;
    for (const auto& r : records) {
        if (!r.is_object()) throw ColumnarError("records must be a list of mappings");
        for (const auto& [k, v] : r.items())
            if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
    }
    Frame out;
    out._rows = records.size();
    out._index = Index::range(out._rows);
    // One buffer serves every column; each pass overwrites all of its cells, so nothing is left
    // over from the column before.
    std::vector<Value> cells(records.size());
    for (const auto& name : names) {
        for (size_t i = 0; i < records.size(); ++i) {
            const Value* v = find_key(records[i], name);
            // An absent key and an explicit null both end up as a null cell.
            cells[i] = v ? *v : Value(nullptr);
        }
        out._entries.push_back({name, Column::from_values(cells), {}});
    }
    return out;
}

Value Frame::to_value() const {
    Value index = Value::array(), columns = Value::array(), data = Value::array();
    for (size_t r = 0; r < _rows; ++r) index.push_back(_index.value(r));
    for (const auto& e : _entries) columns.push_back(e.name);
    // Columns are stored one by one but the table is written row by row. A frame with rows but no
    // columns gives one empty list per row.
    for (size_t r = 0; r < _rows; ++r) {
        Value row = Value::array();
        for (const auto& e : _entries) row.push_back(e.column.value(r));
        data.push_back(std::move(row));
    }
    Value out = Value::object();
    out["index"] = std::move(index);
    out["columns"] = std::move(columns);
    out["data"] = std::move(data);
    return out;
}

// The index labels are not part of the records; to_value is the form that keeps them.
Value Frame::to_records() const {
    Value out = Value::array();
    for (size_t r = 0; r < _rows; ++r) {
        Value row = Value::object();
        for (const auto& e : _entries) row[e.name] = e.column.value(r);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace norvane::columnar
