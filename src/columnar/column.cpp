// Data type names and widths, column builders, cell access, take and concat.
#include "columnar/column.hpp"

#include <algorithm>
#include <common/utf8.hpp>
#include <cstring>
#include <map>

namespace norvane::columnar {

// The switch has no default, so a compiler can warn when a new type is left out; a value outside
// the enum gives "?". The unit is part of the timestamp name, the timezone is not.
std::string_view type_text(DataType t) noexcept {
    switch (t) {
        case DataType::Null:
            return "null";
        case DataType::Bool:
            return "bool";
        case DataType::Int8:
            return "int8";
        case DataType::Int16:
            return "int16";
        case DataType::Int32:
            return "int32";
        case DataType::Int64:
            return "int64";
        case DataType::UInt8:
            return "uint8";
        case DataType::UInt16:
            return "uint16";
        case DataType::UInt32:
            return "uint32";
        case DataType::UInt64:
            return "uint64";
        case DataType::Float32:
            return "float32";
        case DataType::Float64:
            return "float64";
        case DataType::Utf8:
            return "utf8";
        case DataType::Binary:
            return "binary";
        case DataType::Timestamp:
            return "timestamp[ms]";
        case DataType::Object:
            return "object";
    }
    return "?";
}

// Zero stands for types without a whole number of bytes per row: Null, Bool, Utf8, Binary and
// Object. Column::values and Column::of compare this with sizeof(T), which is at least 1, so those
// types are refused there.
size_t fixed_width(DataType t) noexcept {
    switch (t) {
        case DataType::Int8:
        case DataType::UInt8:
            return 1;
        case DataType::Int16:
        case DataType::UInt16:
            return 2;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
            return 4;
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Float64:
        case DataType::Timestamp:
            return 8;
        default:
            return 0;
    }
}

// The first match wins when a key is repeated. The pointer leads into md, so it is good only while
// md lives unchanged.
const std::string* find_metadata(const Metadata& md, std::string_view key) noexcept {
    for (const auto& [k, v] : md)
        if (k == key) return &v;
    return nullptr;
}

namespace {

using Layout = Column::Layout;

// Bits are numbered from the lowest of each byte: row 10 is byte 10 >> 3 = 1, bit 10 & 7 = 2. The
// builders below write in the same order.
bool bit(const uint8_t* bits, size_t i) noexcept { return (bits[i >> 3] >> (i & 7)) & 1; }

// Owns growing storage for building a column, then hands its bytes to a Layout.
struct Builder {
    // Byte vectors rather than typed ones let one struct serve each column type; offsets may hold
    // 4-byte or 8-byte entries.
    std::vector<uint8_t> validity, values, offsets, chars;
};

// Turns built storage into a Layout. An empty valid list means no nulls; otherwise it needs one
// entry per row. The layout comes back non-const so that callers can still set what is not known
// here: offset width, timezone or dictionary.
std::shared_ptr<Layout> finish(DataType type, size_t n, Builder&& b, const std::vector<bool>& valid) {
    auto layout = std::make_shared<Layout>();
    layout->type = type;
    layout->length = n;
    if (!valid.empty()) {
        if (valid.size() != n) throw ColumnarError("validity list length differs from the values");
        b.validity.assign((n + 7) / 8, 0);
        for (size_t i = 0; i < n; ++i) {
            if (valid[i])
                b.validity[i >> 3] |= uint8_t(1u << (i & 7));
            else
                ++layout->null_count;
        }
        // Without a bitmap, layout_null can skip the bit test, so one that marks no nulls is
        // dropped.
        if (layout->null_count == 0) b.validity.clear();
    }
    // The raw pointers are taken after the move to the heap, from the object that will own the
    // bytes. Storing it in owner keeps them valid for as long as the layout lives, so the vectors
    // must not be resized after this.
    auto store = std::make_shared<Builder>(std::move(b));
    layout->validity = store->validity.empty() ? nullptr : store->validity.data();
    layout->values = store->values.data();
    layout->offsets = store->offsets.empty() ? nullptr : store->offsets.data();
    layout->chars = store->chars.data();
    layout->owner = store;
    return layout;
}

// Maps a C++ type to its column type, with Null for types that have none. Timestamp shares int64_t
// with Int64 and cannot be told apart here, so Column::values allows for it separately.
template <class T>
constexpr DataType natural_type() {
    if constexpr (std::is_same_v<T, int8_t>) return DataType::Int8;
    if constexpr (std::is_same_v<T, int16_t>) return DataType::Int16;
    if constexpr (std::is_same_v<T, int32_t>) return DataType::Int32;
    if constexpr (std::is_same_v<T, int64_t>) return DataType::Int64;
    if constexpr (std::is_same_v<T, uint8_t>) return DataType::UInt8;
    if constexpr (std::is_same_v<T, uint16_t>) return DataType::UInt16;
    if constexpr (std::is_same_v<T, uint32_t>) return DataType::UInt32;
    if constexpr (std::is_same_v<T, uint64_t>) return DataType::UInt64;
    if constexpr (std::is_same_v<T, float>) return DataType::Float32;
    if constexpr (std::is_same_v<T, double>) return DataType::Float64;
    return DataType::Null;
}

// Copying through memcpy makes the read valid even where p is not aligned for T.
template <class T>
T load(const uint8_t* p, size_t i) noexcept {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}

// Reads a dictionary index in whichever integer width index_type names, widened to int64_t. No
// range check happens here; Column::dictionary checks its indices when it builds a column.
int64_t index_at(const Layout& l, size_t row) noexcept {
    int64_t out = 0;
    visit_integer(l.index_type,
                  [&](auto t) { out = static_cast<int64_t>(load<decltype(t)>(l.values, row)); });
    return out;
}

// A row can be null in its own bitmap, or through a valid index that leads to a null dictionary
// entry. The bitmap must be tested first, since the index stored under a null row need not point
// to an entry. Object columns keep nulls in the values themselves.
bool layout_null(const Layout& l, size_t row) noexcept {
    if (l.type == DataType::Null) return true;
    if (l.validity && !bit(l.validity, row)) return true;
    if (l.dictionary) return layout_null(*l.dictionary, static_cast<size_t>(index_at(l, row)));
    if (l.type == DataType::Object) return (*l.objects)[row].is_null();
    return false;
}

// Row i spans offsets i to i + 1, so n rows need n + 1 offsets. With offsets 0, 3, 3, 5, row 1 is
// empty and row 2 is the two bytes from 3. A dictionary row is looked up by its index first. Nulls
// are not checked, and the view points into the column's storage.
std::string_view layout_bytes(const Layout& l, size_t row) noexcept {
    if (l.dictionary) return layout_bytes(*l.dictionary, static_cast<size_t>(index_at(l, row)));
    int64_t a, b;
    if (l.large_offsets) {
        a = load<int64_t>(l.offsets, row);
        b = load<int64_t>(l.offsets, row + 1);
    } else {
        a = load<int32_t>(l.offsets, row);
        b = load<int32_t>(l.offsets, row + 1);
    }
    return {reinterpret_cast<const char*>(l.chars) + a, static_cast<size_t>(b - a)};
}

// Nulls are settled first, so the cases below can read storage directly. A dictionary column
// carries the type of its entries, Utf8 or Binary, and layout_bytes follows the index. Timestamps
// come out as plain integers without their timezone.
Value layout_value(const Layout& l, size_t row) {
    if (layout_null(l, row)) return nullptr;
    switch (l.type) {
        case DataType::Null:
            return nullptr;
        case DataType::Bool:
            return bit(l.values, row);
        case DataType::Int8:
            return load<int8_t>(l.values, row);
        case DataType::Int16:
            return load<int16_t>(l.values, row);
        case DataType::Int32:
            return load<int32_t>(l.values, row);
        case DataType::Int64:
        case DataType::Timestamp:
            return load<int64_t>(l.values, row);
        case DataType::UInt8:
            return load<uint8_t>(l.values, row);
        case DataType::UInt16:
            return load<uint16_t>(l.values, row);
        case DataType::UInt32:
            return load<uint32_t>(l.values, row);
        case DataType::UInt64:
            return load<uint64_t>(l.values, row);
        case DataType::Float32:
            return static_cast<double>(load<float>(l.values, row));
        case DataType::Float64:
            return load<double>(l.values, row);
        case DataType::Utf8:
            return std::string(layout_bytes(l, row));
        case DataType::Binary: {
            auto s = layout_bytes(l, row);
            return Value::binary(std::vector<uint8_t>(s.begin(), s.end()));
        }
        case DataType::Object:
            return (*l.objects)[row];
    }
    return nullptr;
}

}  // namespace

Column::Column() : _layout(std::make_shared<Layout>()) {}
Column::Column(std::shared_ptr<const Layout> layout) : _layout(std::move(layout)) {}

DataType Column::type() const noexcept { return _layout->type; }
size_t Column::size() const noexcept { return _layout->length; }
// The stored count covers just the column's own bitmap. Dictionary columns may also point to null
// entries, and Object columns keep nulls in their values, so both are counted row by row, at a
// cost that grows with the length.
size_t Column::null_count() const noexcept {
    if (_layout->type == DataType::Null) return _layout->length;
    if (!_layout->dictionary && _layout->type != DataType::Object) return _layout->null_count;
    size_t n = 0;
    for (size_t i = 0; i < _layout->length; ++i) n += layout_null(*_layout, i);
    return n;
}
bool Column::is_null(size_t row) const noexcept { return layout_null(*_layout, row); }
bool Column::is_dictionary() const noexcept { return _layout->dictionary != nullptr; }
const std::string& Column::timezone() const noexcept { return _layout->timezone; }

// Gives direct access without copying, so the span lasts only as long as the column's storage.
// Width alone would let float read an Int32 column, hence the second test on the type. Null rows
// are not marked in the span; ask is_null for them.
template <class T>
std::span<const T> Column::values() const {
    bool ok = fixed_width(type()) == sizeof(T) && !is_dictionary() &&
              (natural_type<T>() == type() || (type() == DataType::Timestamp && std::is_same_v<T, int64_t>));
    if (!ok)
        throw ColumnarError("column of type " + std::string(type_text(type())) + " read as another type");
    return {reinterpret_cast<const T*>(_layout->values), _layout->length};
}

// Neither the row's range nor its null state is checked here.
bool Column::bool_at(size_t row) const {
    if (type() != DataType::Bool) throw ColumnarError("not a bool column");
    return bit(_layout->values, row);
}

// A null row gives an empty view, just as an empty text does, so is_null is needed to tell them
// apart. The row must be in range.
std::string_view Column::bytes_at(size_t row) const {
    if (type() != DataType::Utf8 && type() != DataType::Binary)
        throw ColumnarError("not a text or binary column");
    if (layout_null(*_layout, row)) return {};
    return layout_bytes(*_layout, row);
}

const Value& Column::object_at(size_t row) const {
    if (type() != DataType::Object) throw ColumnarError("not an object column");
    return (*_layout->objects)[row];
}

// Unlike the typed accessors above, this one checks the row before reading.
Value Column::value(size_t row) const {
    if (row >= size()) throw ColumnarError("row out of range");
    return layout_value(*_layout, row);
}

// Only the width is compared, which lets int64_t values fill a Timestamp column as well as an
// Int64 one.
template <class T>
Column Column::of(DataType type, std::vector<T> values, std::vector<bool> valid) {
    if (fixed_width(type) != sizeof(T)) throw ColumnarError("value width does not fit the column type");
    Builder b;
    b.values.resize(values.size() * sizeof(T));
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (!values.empty()) std::memcpy(b.values.data(), values.data(), b.values.size());
    return Column(finish(type, values.size(), std::move(b), valid));
}

// The template bodies live in this source file, so other source files can link only against the
// types instantiated here. A new element type needs a line below as well as a case in
// natural_type.
#define NORVANE_COLUMN_TYPE(T)                             \
    template std::span<const T> Column::values<T>() const; \
    template Column Column::of<T>(DataType, std::vector<T>, std::vector<bool>);
NORVANE_COLUMN_TYPE(int8_t)
NORVANE_COLUMN_TYPE(int16_t)
NORVANE_COLUMN_TYPE(int32_t)
NORVANE_COLUMN_TYPE(int64_t)
NORVANE_COLUMN_TYPE(uint8_t)
NORVANE_COLUMN_TYPE(uint16_t)
NORVANE_COLUMN_TYPE(uint32_t)
NORVANE_COLUMN_TYPE(uint64_t)
NORVANE_COLUMN_TYPE(float)
NORVANE_COLUMN_TYPE(double)
#undef NORVANE_COLUMN_TYPE

Column Column::booleans(const std::vector<bool>& values, std::vector<bool> valid) {
    Builder b;
    // Rounds up to whole bytes, so 10 values take (10 + 7) / 8 = 2. The bytes must start at zero
    // because the loop only sets bits.
    b.values.assign((values.size() + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i]) b.values[i >> 3] |= uint8_t(1u << (i & 7));
    return Column(finish(DataType::Bool, values.size(), std::move(b), valid));
}

// Joins all values into one run of characters with offsets between them. A null row keeps its
// place and whatever text it was given, hidden by the bitmap.
Column Column::texts(const std::vector<std::string>& values, std::vector<bool> valid, DataType type) {
    if (type != DataType::Utf8 && type != DataType::Binary)
        throw ColumnarError("texts need a utf8 or binary type");
    Builder b;
    size_t total = 0;
    for (const auto& s : values) {
        // Null rows are checked too, so their placeholder text must also be valid UTF-8. Binary
        // values may hold any bytes.
        if (type == DataType::Utf8 && !utf8::is_valid(s)) throw ColumnarError("text is not valid UTF-8");
        total += s.size();
    }
    // The last offset equals the total length, so this one test decides whether every offset fits
    // in 32 bits.
    bool large = total > size_t(INT32_MAX);
    size_t w = large ? 8 : 4;
    b.offsets.resize((values.size() + 1) * w);
    b.chars.reserve(total);
    auto put = [&](size_t i, int64_t off) {
        if (large)
            std::memcpy(b.offsets.data() + i * 8, &off, 8);
        else {
            auto o = static_cast<int32_t>(off);
            std::memcpy(b.offsets.data() + i * 4, &o, 4);
        }
    };
    // The leading zero gives row 0 its start, and each row then adds its end: "ab", "", "c" give
    // 0, 2, 2, 3.
    put(0, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        b.chars.insert(b.chars.end(), values[i].begin(), values[i].end());
        put(i + 1, static_cast<int64_t>(b.chars.size()));
    }
    auto layout = finish(type, values.size(), std::move(b), valid);
    // layout_bytes picks the offset width by this flag; a wrong value would make it misread every
    // offset.
    layout->large_offsets = large;
    return Column(std::move(layout));
}

Column Column::timestamps(std::vector<int64_t> ms, std::string timezone, std::vector<bool> valid) {
    Builder b;
    b.values.resize(ms.size() * 8);
    if (!ms.empty()) std::memcpy(b.values.data(), ms.data(), b.values.size());
    auto layout = finish(DataType::Timestamp, ms.size(), std::move(b), valid);
    layout->timezone = std::move(timezone);
    return Column(std::move(layout));
}

// No bitmap is built: a null is a null Value, which layout_null and null_count look for in the
// values.
Column Column::objects(std::vector<Value> values) {
    auto layout = std::make_shared<Layout>();
    layout->type = DataType::Object;
    layout->length = values.size();
    auto store = std::make_shared<const std::vector<Value>>(std::move(values));
    layout->objects = store;
    layout->owner = store;
    return Column(std::move(layout));
}

// Sets no type and no storage, so it relies on a fresh Layout being of type Null. Code that reads
// values must test for that type first, as concat does.
Column Column::nulls(size_t n) {
    auto layout = std::make_shared<Layout>();
    layout->length = n;
    layout->null_count = n;
    return Column(std::move(layout));
}

// An index of -1 marks a null row. With two entries, indices 1, -1, 0 are stored as 1, 0, 0 with
// row 1 null in the bitmap. Any other index outside the dictionary throws. The 0 is a filler and
// is not followed, so a column of nulls works even with an empty dictionary.
Column Column::dictionary(std::vector<int32_t> indices, Column dictionary) {
    if (dictionary.type() != DataType::Utf8 && dictionary.type() != DataType::Binary)
        throw ColumnarError("a dictionary holds utf8 or binary values");
    if (dictionary.is_dictionary()) throw ColumnarError("a dictionary cannot itself be dictionary-encoded");
    std::vector<bool> valid(indices.size(), true);
    bool any_null = false;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] == -1) {
            valid[i] = false;
            indices[i] = 0;
            any_null = true;
        } else if (indices[i] < 0 || static_cast<size_t>(indices[i]) >= dictionary.size()) {
            throw ColumnarError("dictionary index out of range");
        }
    }
    Builder b;
    b.values.resize(indices.size() * 4);
    if (!indices.empty()) std::memcpy(b.values.data(), indices.data(), b.values.size());
    auto layout =
        finish(dictionary.type(), indices.size(), std::move(b), any_null ? valid : std::vector<bool>{});
    // The entries are shared with the given column, not copied.
    layout->dictionary = dictionary._layout;
    layout->index_type = DataType::Int32;
    return Column(std::move(layout));
}

// Picks one column type that holds all non-null values, and falls back to Object when none does.
// Each flag starts true and is cleared by the first value that breaks it. So 1, null, 2.5 clears
// all_int but not all_num, and gives Float64 with row 1 null.
Column Column::from_values(std::span<const Value> values) {
    bool any = false, all_int = true, all_num = true, all_bool = true, all_text = true, all_bin = true;
    std::vector<bool> valid(values.size(), true);
    for (size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        if (v.is_null()) {
            valid[i] = false;
            continue;
        }
        any = true;
        all_int = all_int && v.is_number_integer();
        all_num = all_num && v.is_number();
        all_bool = all_bool && v.is_boolean();
        all_text = all_text && v.is_string();
        all_bin = all_bin && v.is_binary();
    }
    size_t n = values.size();
    // Must come before the type tests: with no values seen, all flags are still true and the
    // column would become Bool.
    if (!any) return nulls(n);
    if (all_bool) {
        std::vector<bool> out(n, false);
        for (size_t i = 0; i < n; ++i) out[i] = valid[i] && values[i].get<bool>();
        return booleans(out, valid);
    }
    // Int64 is preferred, and UInt64 is used only when some value exceeds the int64 maximum. So 1
    // and 2^63 give UInt64, while -1 and 2^63 fit neither.
    if (all_int) {
        bool fits = true;
        for (const auto& v : values)
            if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) fits = false;
        if (!fits) {
            std::vector<uint64_t> out(n, 0);
            bool neg = false;
            for (size_t i = 0; i < n; ++i) {
                if (!valid[i]) continue;
                if (values[i].is_number_unsigned())
                    out[i] = values[i].get<uint64_t>();
                else if (values[i].get<int64_t>() >= 0)
                    out[i] = static_cast<uint64_t>(values[i].get<int64_t>());
                else
                    neg = true;  // beyond int64 and below 0: no integer column holds both
            }
            // With a negative value present, control falls past the text test to the Object column
            // at the end. That keeps the integers exact, which double could not do at this size.
            if (!neg) return of<uint64_t>(DataType::UInt64, std::move(out), valid);
        } else {
            std::vector<int64_t> out(n, 0);
            for (size_t i = 0; i < n; ++i)
                if (valid[i]) out[i] = values[i].get<int64_t>();
            return of<int64_t>(DataType::Int64, std::move(out), valid);
        }
    } else if (all_num) {
        std::vector<double> out(n, 0.0);
        for (size_t i = 0; i < n; ++i)
            if (valid[i]) out[i] = values[i].get<double>();
        return of<double>(DataType::Float64, std::move(out), valid);
    }
    if (all_text || all_bin) {
        std::vector<std::string> out(n);
        for (size_t i = 0; i < n; ++i) {
            if (!valid[i]) continue;
            if (all_text) {
                out[i] = values[i].get_ref<const std::string&>();
            } else {
                const auto& bin = values[i].get_binary();
                out[i].assign(bin.begin(), bin.end());
            }
        }
        return texts(out, valid, all_text ? DataType::Utf8 : DataType::Binary);
    }
    return objects(std::vector<Value>(values.begin(), values.end()));
}

// Builds a new column from the given rows, which may repeat and come in any order. All are checked
// before anything is read, so the loops below need no checks of their own.
Column Column::take(std::span<const size_t> rows) const {
    const Layout& l = *_layout;
    for (size_t r : rows)
        if (r >= l.length) throw ColumnarError("row out of range");
    size_t n = rows.size();
    std::vector<bool> valid(n, true);
    bool nulls_seen = false;
    if (l.validity)
        for (size_t i = 0; i < n; ++i)
            if (!bit(l.validity, rows[i])) valid[i] = false, nulls_seen = true;
    // An empty list tells finish that there are no nulls, and saves it building a bitmap.
    if (!nulls_seen) valid.clear();
    if (l.type == DataType::Null) return nulls(n);
    if (l.type == DataType::Object) {
        std::vector<Value> out;
        out.reserve(n);
        for (size_t r : rows) out.push_back((*l.objects)[r]);
        return objects(std::move(out));
    }
    // Keeps the encoding: only indices are copied, and the entries stay shared. Null rows go in as
    // -1, which dictionary() turns back into nulls. The new indices are int32 whatever width the
    // source used.
    if (l.dictionary) {
        std::vector<int32_t> idx(n);
        for (size_t i = 0; i < n; ++i)
            idx[i] = (!valid.empty() && !valid[i]) ? -1 : static_cast<int32_t>(index_at(l, rows[i]));
        return dictionary(std::move(idx), Column(l.dictionary));
    }
    if (l.type == DataType::Bool) {
        std::vector<bool> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = bit(l.values, rows[i]);
        return booleans(out, std::move(valid));
    }
    if (l.type == DataType::Utf8 || l.type == DataType::Binary) {
        std::vector<std::string> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = std::string(layout_bytes(l, rows[i]));
        return texts(out, std::move(valid), l.type);
    }
    size_t w = fixed_width(l.type);
    Builder b;
    b.values.resize(n * w);
    // Copies by width without knowing the type. For an Int32 column, rows 2, 0 copy bytes 8 to 11
    // and then 0 to 3.
    for (size_t i = 0; i < n; ++i) std::memcpy(b.values.data() + i * w, l.values + rows[i] * w, w);
    auto layout = finish(l.type, n, std::move(b), valid);
    layout->timezone = l.timezone;
    return Column(std::move(layout));
}

// A single part is returned as it is, sharing storage and keeping any dictionary. Several parts
// are copied into new storage, and dictionary columns among them become plain text or binary.
Column Column::concat(std::span<const Column> parts) {
    if (parts.empty()) return Column();
    if (parts.size() == 1) return parts[0];
    // The common type: Null parts join anything; other disagreements make an Object column.
    DataType type = DataType::Null;
    bool mixed = false;
    std::string zone;
    size_t total = 0;
    for (const auto& p : parts) {
        // Null parts are counted before they are skipped, since their rows still appear in the
        // result. A Null part and an Int32 part give Int32; Int32 and Int64 give Object, as do
        // timestamps with different timezones.
        total += p.size();
        if (p.type() == DataType::Null) continue;
        if (type == DataType::Null) {
            type = p.type();
            zone = p.timezone();
        } else if (type != p.type() || zone != p.timezone()) {
            mixed = true;
        }
    }
    if (type == DataType::Null) return nulls(total);
    std::vector<bool> valid;
    valid.reserve(total);
    // Asking is_null also catches null dictionary entries, which would otherwise be lost once the
    // dictionary is gone.
    for (const auto& p : parts)
        for (size_t i = 0; i < p.size(); ++i) valid.push_back(!p.is_null(i));
    if (mixed || type == DataType::Object) {
        std::vector<Value> out;
        out.reserve(total);
        for (const auto& p : parts)
            for (size_t i = 0; i < p.size(); ++i) out.push_back(p.value(i));
        return objects(std::move(out));
    }
    if (type == DataType::Bool) {
        std::vector<bool> out;
        out.reserve(total);
        // The type test comes before the bit is read because a Null part has no value storage.
        for (const auto& p : parts)
            for (size_t i = 0; i < p.size(); ++i)
                out.push_back(p.type() == DataType::Bool && bit(p._layout->values, i));
        return booleans(out, std::move(valid));
    }
    if (type == DataType::Utf8 || type == DataType::Binary) {
        std::vector<std::string> out;
        out.reserve(total);
        // bytes_at throws on a Null part, so its rows get an empty text here and the bitmap marks
        // them null.
        for (const auto& p : parts)
            for (size_t i = 0; i < p.size(); ++i)
                out.emplace_back(p.type() == DataType::Null ? "" : p.bytes_at(i));
        return texts(out, std::move(valid), type);
    }
    size_t w = fixed_width(type);
    Builder b;
    // Rows from Null parts are not written below, so the zeros give them a defined value.
    b.values.assign(total * w, 0);
    size_t at = 0;
    for (const auto& p : parts) {
        // Copying whole blocks works because parts that reach this point are either Null or of the
        // one common type. Dictionary parts hold text or binary and have returned above.
        if (p.type() != DataType::Null && p.size() > 0)
            std::memcpy(b.values.data() + at, p._layout->values, p.size() * w);
        // Moves on for Null parts too. With Int32, parts of 2 rows, 3 Null rows and 1 row put the
        // last one at byte 5 * 4 = 20.
        at += p.size() * w;
    }
    auto layout = finish(type, total, std::move(b), valid);
    layout->timezone = zone;
    return Column(std::move(layout));
}

}  // namespace norvane::columnar
