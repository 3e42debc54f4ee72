#include "columnar/frame.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <common/utf8.hpp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace norvane::columnar {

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

const std::string* find_metadata(const Metadata& md, std::string_view key) noexcept {
    for (const auto& [k, v] : md)
        if (k == key) return &v;
    return nullptr;
}

// Large buffers: a fresh page costs a fault (far more than copying into it), so big blocks ask for huge pages
// and released ones are kept for the next read, up to a bound.
namespace {

constexpr size_t kLargeBlock = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

struct Pool {
    std::mutex mutex;
    std::multimap<size_t, uint8_t*> free;  // capacity -> kept block
    std::map<uint8_t*, size_t> capacity;   // every large block, live or kept
    size_t kept = 0;
    size_t limit = size_t(256) << 20;

    void drop_smallest() {
        auto it = free.begin();
        kept -= it->first;
        capacity.erase(it->second);
        std::free(it->second);
        free.erase(it);
    }
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: buffers may outlive static destruction
    return *p;
}

uint8_t* take_large(size_t size) {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        auto it = p.free.lower_bound(size);
        if (it != p.free.end() && it->first <= 2 * size + kHugePage) {  // at most half of it unused
            uint8_t* block = it->second;
            p.kept -= it->first;
            p.free.erase(it);
            return block;
        }
    }
    size_t cap = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, cap);
    if (!block) throw std::bad_alloc();
    ::madvise(block, cap, MADV_HUGEPAGE);
    std::lock_guard lock(p.mutex);
    p.capacity[static_cast<uint8_t*>(block)] = cap;
    return static_cast<uint8_t*>(block);
}

void give_large(uint8_t* block) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    size_t cap = p.capacity.at(block);
    while (p.kept + cap > p.limit && !p.free.empty()) p.drop_smallest();
    if (p.kept + cap > p.limit) {
        p.capacity.erase(block);
        std::free(block);
        return;
    }
    p.free.emplace(cap, block);
    p.kept += cap;
}

}  // namespace

void set_buffer_pool_limit(size_t bytes) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.limit = bytes;
    while (p.kept > p.limit && !p.free.empty()) p.drop_smallest();
}

Bytes::Bytes(size_t size)
    : _data(size >= kLargeBlock
                ? take_large(size)
                : static_cast<uint8_t*>(::operator new (size == 0 ? 1 : size, std::align_val_t{64}))),
      _size(size) {}

Bytes::~Bytes() {
    if (_size >= kLargeBlock)
        give_large(_data);
    else
        ::operator delete (_data, std::align_val_t{64});
}

namespace {

using Layout = Column::Layout;

bool bit(const uint8_t* bits, size_t i) noexcept { return (bits[i >> 3] >> (i & 7)) & 1; }

// Owns growing storage for building a column, then hands its bytes to a Layout.
struct Builder {
    std::vector<uint8_t> validity, values, offsets, chars;
};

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
        if (layout->null_count == 0) b.validity.clear();
    }
    auto store = std::make_shared<Builder>(std::move(b));
    layout->validity = store->validity.empty() ? nullptr : store->validity.data();
    layout->values = store->values.data();
    layout->offsets = store->offsets.empty() ? nullptr : store->offsets.data();
    layout->chars = store->chars.data();
    layout->owner = store;
    return layout;
}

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

template <class T>
T load(const uint8_t* p, size_t i) noexcept {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}

int64_t index_at(const Layout& l, size_t row) noexcept {
    switch (l.index_type) {
        case DataType::Int8:
            return load<int8_t>(l.values, row);
        case DataType::Int16:
            return load<int16_t>(l.values, row);
        case DataType::Int32:
            return load<int32_t>(l.values, row);
        case DataType::Int64:
            return load<int64_t>(l.values, row);
        case DataType::UInt8:
            return load<uint8_t>(l.values, row);
        case DataType::UInt16:
            return load<uint16_t>(l.values, row);
        case DataType::UInt32:
            return load<uint32_t>(l.values, row);
        case DataType::UInt64:
            return static_cast<int64_t>(load<uint64_t>(l.values, row));
        default:
            return 0;
    }
}

bool layout_null(const Layout& l, size_t row) noexcept {
    if (l.type == DataType::Null) return true;
    if (l.validity && !bit(l.validity, row)) return true;
    if (l.dictionary) return layout_null(*l.dictionary, static_cast<size_t>(index_at(l, row)));
    if (l.type == DataType::Object) return (*l.objects)[row].is_null();
    return false;
}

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

template <class T>
std::span<const T> Column::values() const {
    bool ok = fixed_width(type()) == sizeof(T) && !is_dictionary() &&
              (natural_type<T>() == type() || (type() == DataType::Timestamp && std::is_same_v<T, int64_t>));
    if (!ok)
        throw ColumnarError("column of type " + std::string(type_text(type())) + " read as another type");
    return {reinterpret_cast<const T*>(_layout->values), _layout->length};
}

bool Column::bool_at(size_t row) const {
    if (type() != DataType::Bool) throw ColumnarError("not a bool column");
    return bit(_layout->values, row);
}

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

Value Column::value(size_t row) const {
    if (row >= size()) throw ColumnarError("row out of range");
    return layout_value(*_layout, row);
}

template <class T>
Column Column::of(DataType type, std::vector<T> values, std::vector<bool> valid) {
    if (fixed_width(type) != sizeof(T)) throw ColumnarError("value width does not fit the column type");
    Builder b;
    b.values.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(b.values.data(), values.data(), b.values.size());
    return Column(finish(type, values.size(), std::move(b), valid));
}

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
    b.values.assign((values.size() + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i]) b.values[i >> 3] |= uint8_t(1u << (i & 7));
    return Column(finish(DataType::Bool, values.size(), std::move(b), valid));
}

Column Column::texts(const std::vector<std::string>& values, std::vector<bool> valid, DataType type) {
    if (type != DataType::Utf8 && type != DataType::Binary)
        throw ColumnarError("texts need a utf8 or binary type");
    Builder b;
    size_t total = 0;
    for (const auto& s : values) {
        if (type == DataType::Utf8 && !utf8::is_valid(s)) throw ColumnarError("text is not valid UTF-8");
        total += s.size();
    }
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
    put(0, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        b.chars.insert(b.chars.end(), values[i].begin(), values[i].end());
        put(i + 1, static_cast<int64_t>(b.chars.size()));
    }
    auto layout = finish(type, values.size(), std::move(b), valid);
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

Column Column::objects(std::vector<Value> values) {
    auto layout = std::make_shared<Layout>();
    layout->type = DataType::Object;
    layout->length = values.size();
    auto store = std::make_shared<const std::vector<Value>>(std::move(values));
    layout->objects = store;
    layout->owner = store;
    return Column(std::move(layout));
}

Column Column::nulls(size_t n) {
    auto layout = std::make_shared<Layout>();
    layout->length = n;
    layout->null_count = n;
    return Column(std::move(layout));
}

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
    layout->dictionary = dictionary._layout;
    layout->index_type = DataType::Int32;
    return Column(std::move(layout));
}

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
    if (!any) return nulls(n);
    if (all_bool) {
        std::vector<bool> out(n, false);
        for (size_t i = 0; i < n; ++i) out[i] = valid[i] && values[i].get<bool>();
        return booleans(out, valid);
    }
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
    if (!nulls_seen) valid.clear();
    if (l.type == DataType::Null) return nulls(n);
    if (l.type == DataType::Object) {
        std::vector<Value> out;
        out.reserve(n);
        for (size_t r : rows) out.push_back((*l.objects)[r]);
        return objects(std::move(out));
    }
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
    for (size_t i = 0; i < n; ++i) std::memcpy(b.values.data() + i * w, l.values + rows[i] * w, w);
    auto layout = finish(l.type, n, std::move(b), valid);
    layout->timezone = l.timezone;
    return Column(std::move(layout));
}

Column Column::concat(std::span<const Column> parts) {
    if (parts.empty()) return Column();
    if (parts.size() == 1) return parts[0];
    // The common type: Null parts join anything; other disagreements make an Object column.
    DataType type = DataType::Null;
    bool mixed = false;
    std::string zone;
    size_t total = 0;
    for (const auto& p : parts) {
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
        for (const auto& p : parts)
            for (size_t i = 0; i < p.size(); ++i)
                out.push_back(p.type() == DataType::Bool && bit(p._layout->values, i));
        return booleans(out, std::move(valid));
    }
    if (type == DataType::Utf8 || type == DataType::Binary) {
        std::vector<std::string> out;
        out.reserve(total);
        for (const auto& p : parts)
            for (size_t i = 0; i < p.size(); ++i)
                out.emplace_back(p.type() == DataType::Null ? "" : p.bytes_at(i));
        return texts(out, std::move(valid), type);
    }
    size_t w = fixed_width(type);
    Builder b;
    b.values.assign(total * w, 0);
    size_t at = 0;
    for (const auto& p : parts) {
        if (p.type() != DataType::Null && p.size() > 0)
            std::memcpy(b.values.data() + at, p._layout->values, p.size() * w);
        at += p.size() * w;
    }
    auto layout = finish(type, total, std::move(b), valid);
    layout->timezone = zone;
    return Column(std::move(layout));
}

// --- Index ---

Index Index::range(size_t n) {
    Index i;
    i._size = n;
    return i;
}

Index Index::labels(std::vector<std::string> labels) {
    Index i;
    i._kind = Kind::Labels;
    i._size = labels.size();
    i._labels = std::move(labels);
    return i;
}

Index Index::labels(std::vector<std::string> labels, std::vector<bool> valid) {
    if (valid.size() != labels.size()) throw ColumnarError("label validity must match the labels");
    Index i = Index::labels(std::move(labels));
    if (std::find(valid.begin(), valid.end(), false) != valid.end()) i._valid = std::move(valid);
    return i;
}

Index Index::times(std::vector<int64_t> ms) {
    Index i;
    i._kind = Kind::Time;
    i._size = ms.size();
    i._times = std::move(ms);
    return i;
}

size_t Index::size() const noexcept { return _size; }

Value Index::value(size_t row) const {
    switch (_kind) {
        case Kind::Range:
            return row;
        case Kind::Labels:
            if (!label_valid(row)) return nullptr;
            return _labels.at(row);
        case Kind::Time:
            return _times.at(row);
    }
    return nullptr;
}

Index Index::take(std::span<const size_t> rows) const {
    switch (_kind) {
        case Kind::Range:
            return range(rows.size());
        case Kind::Labels: {
            std::vector<std::string> out;
            std::vector<bool> valid;
            for (size_t r : rows) {
                out.push_back(_labels.at(r));
                valid.push_back(label_valid(r));
            }
            return labels(std::move(out), std::move(valid));
        }
        case Kind::Time: {
            std::vector<int64_t> out;
            for (size_t r : rows) out.push_back(_times.at(r));
            return times(std::move(out));
        }
    }
    return {};
}

Index Index::concat(std::span<const Index> parts) {
    // Labels or times stack when every part has that kind; otherwise positions start again at 0.
    size_t total = 0;
    bool all_labels = !parts.empty(), all_times = !parts.empty();
    for (const auto& p : parts) {
        total += p.size();
        all_labels = all_labels && p._kind == Kind::Labels;
        all_times = all_times && p._kind == Kind::Time;
    }
    if (all_labels) {
        std::vector<std::string> out;
        std::vector<bool> valid;
        for (const auto& p : parts) {
            out.insert(out.end(), p._labels.begin(), p._labels.end());
            for (size_t r = 0; r < p.size(); ++r) valid.push_back(p.label_valid(r));
        }
        return labels(std::move(out), std::move(valid));
    }
    if (all_times) {
        std::vector<int64_t> out;
        for (const auto& p : parts) out.insert(out.end(), p._times.begin(), p._times.end());
        return times(std::move(out));
    }
    return range(total);
}

// --- Frame ---

std::vector<std::string> Frame::column_names() const {
    std::vector<std::string> out;
    for (const auto& e : _entries) out.push_back(e.name);
    return out;
}

std::ptrdiff_t Frame::find(std::string_view name) const noexcept {
    for (size_t i = 0; i < _entries.size(); ++i)
        if (_entries[i].name == name) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

const Column& Frame::column(std::string_view name) const {
    auto i = find(name);
    if (i < 0) throw ColumnarError("no column named " + std::string(name));
    return _entries[static_cast<size_t>(i)].column;
}

void Frame::set_column(std::string name, Column column, Metadata metadata) {
    if (_entries.empty() && _index.kind() == Index::Kind::Range && _index.size() == 0) {
        _rows = column.size();
        _index = Index::range(_rows);
    } else if (column.size() != _rows) {
        throw ColumnarError("column " + name + " has " + std::to_string(column.size()) + " rows, the frame " +
                            std::to_string(_rows));
    }
    auto i = find(name);
    if (i >= 0) {
        _entries[static_cast<size_t>(i)].column = std::move(column);
        _entries[static_cast<size_t>(i)].metadata = std::move(metadata);
    } else {
        _entries.push_back({std::move(name), std::move(column), std::move(metadata)});
    }
}

void Frame::rename(size_t i, std::string name) { _entries.at(i).name = std::move(name); }

void Frame::set_index(Index index) {
    if (_entries.empty() && index.size() != _rows) _rows = index.size();
    if (index.size() != _rows)
        throw ColumnarError("index has " + std::to_string(index.size()) + " labels, the frame " +
                            std::to_string(_rows) + " rows");
    _index = std::move(index);
}

Frame Frame::select(const std::vector<std::string>& names) const {
    Frame out;
    out._rows = _rows;
    out._index = _index;
    out._metadata = _metadata;
    for (const auto& name : names) {
        auto i = find(name);
        if (out.find(name) >= 0) continue;
        if (i >= 0)
            out._entries.push_back(_entries[static_cast<size_t>(i)]);
        else
            out._entries.push_back({name, Column::nulls(_rows), {}});
    }
    return out;
}

Frame Frame::take(std::span<const size_t> rows) const {
    for (size_t r : rows)
        if (r >= _rows) throw ColumnarError("row " + std::to_string(r) + " out of range");
    Frame out;
    out._rows = rows.size();
    out._index = _index.take(rows);
    out._metadata = _metadata;
    for (const auto& e : _entries) out._entries.push_back({e.name, e.column.take(rows), e.metadata});
    return out;
}

Frame Frame::stack(std::span<const Frame> frames) {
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
                parts.push_back(Column::nulls(f._rows));
            } else {
                parts.push_back(f._entries[static_cast<size_t>(i)].column);
                if (!md_set) md = f._entries[static_cast<size_t>(i)].metadata, md_set = true;
            }
        }
        out._entries.push_back({name, Column::concat(parts), std::move(md)});
    }
    out._index = Index::concat(indexes);
    if (!frames.empty()) out._metadata = frames[0]._metadata;
    return out;
}

Frame Frame::from_records(const Value& records) {
    if (!records.is_array()) throw ColumnarError("records must be a list of mappings");
    std::vector<std::string> names;
    for (const auto& r : records) {
        if (!r.is_object()) throw ColumnarError("records must be a list of mappings");
        for (const auto& [k, v] : r.items())
            if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
    }
    Frame out;
    out._rows = records.size();
    out._index = Index::range(out._rows);
    std::vector<Value> cells(records.size());
    for (const auto& name : names) {
        for (size_t i = 0; i < records.size(); ++i) {
            const Value* v = find_key(records[i], name);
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
