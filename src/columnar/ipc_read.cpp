#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <common/utf8.hpp>
#include <cstring>
#include <map>
#include <optional>

#include "columnar/codec.hpp"
#include "columnar/ipc.hpp"
#include "ipc_format_generated.h"

namespace norvane::columnar {

namespace fbs = norvane::columnar::fb;

namespace {

[[noreturn]] void fail(const std::string& msg) { throw ColumnarError(msg); }

uint64_t add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) fail("length overflows");
    return r;
}
uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) fail("length overflows");
    return r;
}
uint64_t nonneg(int64_t v, const char* what) {
    if (v < 0) fail(std::string("negative ") + what);
    return static_cast<uint64_t>(v);
}

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int64_t le64(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Struct vectors are only 4-byte aligned in a hostile buffer: copy each element out before reading it.
template <class S>
S element(const flatbuffers::Vector<const S*>* v, size_t i) {
    S s;
    std::memcpy(static_cast<void*>(&s), v->Data() + i * sizeof(S), sizeof(S));
    return s;
}

constexpr uint8_t kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr uint64_t kMaxBatchRows = uint64_t(1) << 31;

Metadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>* kvs) {
    Metadata md;
    if (!kvs) return md;
    for (const auto* kv : *kvs) {
        std::string key = kv->key() ? std::string(kv->key()->data(), kv->key()->size()) : std::string();
        std::string value =
            kv->value() ? std::string(kv->value()->data(), kv->value()->size()) : std::string();
        md.emplace_back(std::move(key), std::move(value));
    }
    return md;
}

const char* unit_text(fbs::TimeUnit u) {
    switch (u) {
        case fbs::TimeUnit::SECOND:
            return "s";
        case fbs::TimeUnit::MILLISECOND:
            return "ms";
        case fbs::TimeUnit::MICROSECOND:
            return "us";
        case fbs::TimeUnit::NANOSECOND:
            return "ns";
    }
    return "?";
}

std::string int_text(const fbs::Int* t) {
    if (!t) return "int32";
    return std::string(t->is_signed() ? "int" : "uint") + std::to_string(t->bit_width());
}

// The file's own words for a type: error messages and schema-only reads.
std::string field_name(const fbs::Field* f);

// A union tag without its table passes the verifier; nothing below may read such a type.
void check_type_present(const fbs::Field* f) {
    if (f->type_type() != fbs::Type::NONE && !f->type())
        throw ColumnarError("column '" + field_name(f) + "' has a damaged type");
}

std::string describe_type(const fbs::Field* f) {
    check_type_present(f);
    std::string base;
    switch (f->type_type()) {
        case fbs::Type::Null:
            base = "null";
            break;
        case fbs::Type::Int:
            base = int_text(f->type_as_Int());
            break;
        case fbs::Type::FloatingPoint: {
            auto p = f->type_as_FloatingPoint()->precision();
            base = p == fbs::Precision::HALF     ? "float16"
                   : p == fbs::Precision::SINGLE ? "float32"
                                                 : "float64";
            break;
        }
        case fbs::Type::Binary:
            base = "binary";
            break;
        case fbs::Type::Utf8:
            base = "utf8";
            break;
        case fbs::Type::Bool:
            base = "bool";
            break;
        case fbs::Type::Decimal:
            base = "decimal";
            break;
        case fbs::Type::Date:
            base = f->type_as_Date()->unit() == fbs::DateUnit::DAY ? "date32[day]" : "date64[ms]";
            break;
        case fbs::Type::Time:
            base = "time";
            break;
        case fbs::Type::Timestamp: {
            auto* t = f->type_as_Timestamp();
            base = std::string("timestamp[") + unit_text(t->unit());
            if (t->timezone()) base += ", " + t->timezone()->str();
            base += "]";
            break;
        }
        case fbs::Type::Interval:
            base = "interval";
            break;
        case fbs::Type::List:
            base = "list";
            break;
        case fbs::Type::Struct_:
            base = "struct";
            break;
        case fbs::Type::Union:
            base = "union";
            break;
        case fbs::Type::FixedSizeBinary:
            base = "fixed_size_binary";
            break;
        case fbs::Type::FixedSizeList:
            base = "fixed_size_list";
            break;
        case fbs::Type::Map:
            base = "map";
            break;
        case fbs::Type::Duration:
            base = "duration";
            break;
        case fbs::Type::LargeBinary:
            base = "large_binary";
            break;
        case fbs::Type::LargeUtf8:
            base = "large_utf8";
            break;
        case fbs::Type::LargeList:
            base = "large_list";
            break;
        case fbs::Type::RunEndEncoded:
            base = "run_end_encoded";
            break;
        case fbs::Type::BinaryView:
            base = "binary_view";
            break;
        case fbs::Type::Utf8View:
            base = "utf8_view";
            break;
        case fbs::Type::ListView:
            base = "list_view";
            break;
        case fbs::Type::LargeListView:
            base = "large_list_view";
            break;
        default:
            base = "unknown type " + std::to_string(static_cast<int>(f->type_type()));
            break;
    }
    if (f->dictionary()) return "dictionary<" + base + ", " + int_text(f->dictionary()->index_type()) + ">";
    return base;
}

std::string field_name(const fbs::Field* f) { return f->name() ? f->name()->str() : std::string(); }

enum class Conv : uint8_t { None, SecondsToMs, MicrosToMs, NanosToMs, DaysToMs };

// What one column of a record batch holds and how it becomes a Column.
struct FieldSpec {
    std::string name;
    DataType type = DataType::Null;
    size_t stored_width = 0;  // bytes per stored value (fixed width kinds)
    bool large = false;       // 64-bit offsets
    Conv conv = Conv::None;
    std::string timezone;
    bool dict = false;
    int64_t dict_id = 0;
    DataType index_type = DataType::Int32;
    Metadata metadata;
};

[[noreturn]] void refuse(const fbs::Field* f) {
    fail("column '" + field_name(f) + "' has type " + describe_type(f) + ", which is not supported");
}

DataType int_type(const fbs::Int* t, const fbs::Field* f) {
    int bits = t ? t->bit_width() : 32;
    bool s = t ? t->is_signed() : true;
    switch (bits) {
        case 8:
            return s ? DataType::Int8 : DataType::UInt8;
        case 16:
            return s ? DataType::Int16 : DataType::UInt16;
        case 32:
            return s ? DataType::Int32 : DataType::UInt32;
        case 64:
            return s ? DataType::Int64 : DataType::UInt64;
        default:
            refuse(f);
    }
}

FieldSpec field_spec(const fbs::Field* f) {
    check_type_present(f);
    FieldSpec s;
    s.name = field_name(f);
    s.metadata = read_metadata(f->custom_metadata());
    switch (f->type_type()) {
        case fbs::Type::Null:
            s.type = DataType::Null;
            break;
        case fbs::Type::Int:
            s.type = int_type(f->type_as_Int(), f);
            break;
        case fbs::Type::FloatingPoint: {
            auto p = f->type_as_FloatingPoint()->precision();
            if (p == fbs::Precision::SINGLE)
                s.type = DataType::Float32;
            else if (p == fbs::Precision::DOUBLE)
                s.type = DataType::Float64;
            else
                refuse(f);
            break;
        }
        case fbs::Type::Bool:
            s.type = DataType::Bool;
            break;
        case fbs::Type::Utf8:
            s.type = DataType::Utf8;
            break;
        case fbs::Type::LargeUtf8:
            s.type = DataType::Utf8, s.large = true;
            break;
        case fbs::Type::Binary:
            s.type = DataType::Binary;
            break;
        case fbs::Type::LargeBinary:
            s.type = DataType::Binary, s.large = true;
            break;
        case fbs::Type::Date:
            s.type = DataType::Timestamp;
            if (f->type_as_Date()->unit() == fbs::DateUnit::DAY) {
                s.stored_width = 4;
                s.conv = Conv::DaysToMs;
            }
            break;
        case fbs::Type::Timestamp: {
            auto* t = f->type_as_Timestamp();
            s.type = DataType::Timestamp;
            if (t->timezone()) s.timezone = t->timezone()->str();
            switch (t->unit()) {
                case fbs::TimeUnit::SECOND:
                    s.conv = Conv::SecondsToMs;
                    break;
                case fbs::TimeUnit::MILLISECOND:
                    break;
                case fbs::TimeUnit::MICROSECOND:
                    s.conv = Conv::MicrosToMs;
                    break;
                case fbs::TimeUnit::NANOSECOND:
                    s.conv = Conv::NanosToMs;
                    break;
                default:
                    refuse(f);
            }
            break;
        }
        default:
            refuse(f);
    }
    if (f->children() && f->children()->size() > 0) refuse(f);
    if (s.stored_width == 0) s.stored_width = fixed_width(s.type);
    if (auto* d = f->dictionary()) {
        if (s.type != DataType::Utf8 && s.type != DataType::Binary) refuse(f);
        s.dict = true;
        s.dict_id = d->id();
        s.index_type = int_type(d->index_type(), f);
    }
    return s;
}

struct Schema {
    std::vector<FieldSpec> fields;
    Metadata metadata;
};

Schema parse_schema(const fbs::Schema* schema) {
    if (!schema) fail("the file has no schema");
    if (schema->endianness() != fbs::Endianness::Little) fail("big-endian files are not supported");
    Schema out;
    out.metadata = read_metadata(schema->custom_metadata());
    if (schema->fields())
        for (const auto* f : *schema->fields()) {
            if (!f) fail("damaged schema field");
            out.fields.push_back(field_spec(f));
        }
    for (size_t i = 0; i < out.fields.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (out.fields[i].name == out.fields[j].name)
                fail("duplicate column name '" + out.fields[i].name + "'");
    return out;
}

SchemaInfo schema_info(const fbs::Schema* schema) {
    if (!schema) fail("the file has no schema");
    SchemaInfo out;
    out.metadata = read_metadata(schema->custom_metadata());
    if (schema->fields())
        for (const auto* f : *schema->fields()) {
            if (!f) fail("damaged schema field");
            out.fields.push_back(
                {field_name(f), describe_type(f), f->nullable(), read_metadata(f->custom_metadata())});
        }
    return out;
}

// Verified flatbuffer of a message; copied when it is not 8-byte aligned in memory.
struct MessageView {
    const fbs::Message* message = nullptr;
    BytesPtr aligned_copy;
    const uint8_t* body = nullptr;
    uint64_t body_length = 0;
    uint64_t end = 0;  // position after the body
};

flatbuffers::Verifier::Options verifier_options() {
    flatbuffers::Verifier::Options o;
    o.max_depth = 64;
    o.max_tables = 1u << 20;
    return o;
}

void check_version(fbs::MetadataVersion v) {
    if (v != fbs::MetadataVersion::V4 && v != fbs::MetadataVersion::V5)
        fail("metadata version " + std::to_string(static_cast<int>(v) + 1) +
             " is not supported (V4 and V5 are)");
}

// Reads the message at `pos` of data[0, limit). False at the end-of-stream marker or the end of the data.
bool read_message(const uint8_t* data, uint64_t limit, uint64_t pos, MessageView& out) {
    if (pos == limit) return false;
    if (add(pos, 4) > limit) fail("truncated message length");
    uint32_t first = le32(data + pos);
    uint64_t meta_start;
    uint32_t len;
    if (first == 0xFFFFFFFFu) {
        if (add(pos, 8) > limit) fail("truncated message length");
        len = le32(data + pos + 4);
        meta_start = pos + 8;
    } else {
        len = first;  // older form without the continuation marker
        meta_start = pos + 4;
    }
    if (len == 0) return false;
    if (len > uint32_t(INT32_MAX)) fail("bad message length");
    if (add(meta_start, len) > limit) fail("truncated message");
    const uint8_t* meta = data + meta_start;
    out.aligned_copy.reset();
    if (reinterpret_cast<uintptr_t>(meta) % 8 != 0) {
        auto copy = std::make_shared<Bytes>(len);
        std::memcpy(copy->data(), meta, len);
        meta = copy->data();
        out.aligned_copy = copy;
    }
    flatbuffers::Verifier v(meta, len, verifier_options());
    if (!v.VerifyBuffer<fbs::Message>(nullptr)) fail("damaged message metadata");
    out.message = flatbuffers::GetRoot<fbs::Message>(meta);
    check_version(out.message->version());
    out.body_length = nonneg(out.message->body_length(), "body length");
    uint64_t body_start = meta_start + len;
    if (add(body_start, out.body_length) > limit) fail("truncated message body");
    out.body = data + body_start;
    out.end = body_start + out.body_length;
    return true;
}

// Keeps every buffer that columns of one read point into.
struct Owners {
    std::vector<BytesPtr> list;
};

class BatchDecoder {
  public:
    BatchDecoder(BytesPtr file, const ReadOptions& options) : _file(std::move(file)), _options(options) {}

    std::vector<Column> decode(const fbs::RecordBatch* rb, const uint8_t* body, uint64_t body_length,
                               const std::vector<FieldSpec>& fields, const std::map<int64_t, Column>& dicts,
                               uint64_t* rows_out) {
        if (!rb) fail("damaged record batch");
        uint64_t rows = nonneg(rb->length(), "row count");
        if (rows > kMaxBatchRows) fail("record batch has too many rows");
        *rows_out = rows;
        _rb = rb;
        _body = body;
        _body_length = body_length;
        _node = 0;
        _buffer = 0;
        _codec = Compression::None;
        if (auto* c = rb->compression()) {
            if (c->method() != fbs::BodyCompressionMethod::BUFFER) fail("unknown body compression method");
            if (c->codec() == fbs::CompressionType::LZ4_FRAME)
                _codec = Compression::Lz4Frame;
            else if (c->codec() == fbs::CompressionType::ZSTD)
                _codec = Compression::Zstd;
            else
                fail("unknown compression codec");
        }
        _owners = std::make_shared<Owners>();
        _owners->list.push_back(_file);
        std::vector<Column> out;
        for (const auto& f : fields) out.push_back(column(f, rows, dicts));
        count_rows(rows);
        return out;
    }

  private:
    struct Buf {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
    };

    // Every column but the null type holds at least one bit per row in a buffer of the input or of
    // what was decompressed from it; more rows than that are a damaged count.
    void count_rows(uint64_t rows) {
        _rows = add(_rows, rows);
        if (_rows > _options.max_rows)
            fail("the data claims " + std::to_string(_rows) + " rows, more than the limit of " +
                 std::to_string(_options.max_rows));
        const uint64_t bytes = add(_file->size(), _decompressed);
        if (bytes <= UINT64_MAX / 8 && _rows > bytes * 8)
            fail("the data claims " + std::to_string(_rows) + " rows, more than its " +
                 std::to_string(bytes) + " bytes can hold");
    }

    fbs::FieldNode next_node(const FieldSpec& f) {
        if (!_rb->nodes() || _node >= _rb->nodes()->size())
            fail("record batch lacks the node of column '" + f.name + "'");
        return element(_rb->nodes(), _node++);
    }

    Buf next_buffer(const FieldSpec& f) {
        if (!_rb->buffers() || _buffer >= _rb->buffers()->size())
            fail("record batch lacks a buffer of column '" + f.name + "'");
        const fbs::Buffer b = element(_rb->buffers(), _buffer++);
        uint64_t off = nonneg(b.offset(), "buffer offset"), len = nonneg(b.length(), "buffer length");
        if (add(off, len) > _body_length) fail("buffer of column '" + f.name + "' lies outside the body");
        Buf raw{_body + off, len};
        if (_codec == Compression::None || len == 0) return raw;
        if (len < 8) fail("compressed buffer of column '" + f.name + "' lacks its length");
        int64_t stated = le64(raw.data);
        Buf rest{raw.data + 8, len - 8};
        if (stated == -1) return rest;
        uint64_t size = nonneg(stated, "decompressed length");
        if (size > _options.max_decompressed_bytes || _decompressed > _options.max_decompressed_bytes - size)
            fail("column '" + f.name + "' decompresses beyond the limit of " +
                 std::to_string(_options.max_decompressed_bytes) + " bytes");
        if (size > detail::decompressed_bound(_codec, {rest.data, rest.size}))
            fail("column '" + f.name + "' states more decompressed bytes than its data can hold");
        _decompressed += size;
        auto out = std::make_shared<Bytes>(size);
        if (size > 0 || rest.size > 0) detail::decompress(_codec, {rest.data, rest.size}, out->data(), size);
        _owners->list.push_back(out);
        return {out->data(), size};
    }

    // Typed access needs natural alignment; a buffer that lacks it is copied.
    const uint8_t* aligned(Buf b, size_t align) {
        if (align <= 1 || reinterpret_cast<uintptr_t>(b.data) % align == 0) return b.data;
        auto copy = std::make_shared<Bytes>(b.size);
        std::memcpy(copy->data(), b.data, b.size);
        _owners->list.push_back(copy);
        return copy->data();
    }

    std::shared_ptr<Column::Layout> base(const FieldSpec& f, uint64_t rows, const fbs::FieldNode& node) {
        uint64_t n = nonneg(node.length(), "column length"), nulls = nonneg(node.null_count(), "null count");
        if (n != rows)
            fail("column '" + f.name + "' has " + std::to_string(n) + " rows, its batch " +
                 std::to_string(rows));
        if (nulls > n) fail("column '" + f.name + "' has more nulls than rows");
        auto l = std::make_shared<Column::Layout>();
        l->type = f.type;
        l->length = n;
        l->null_count = nulls;
        l->owner = _owners;
        l->timezone = f.timezone;
        return l;
    }

    void validity(const FieldSpec& f, Column::Layout& l) {
        Buf v = next_buffer(f);
        if (l.null_count == 0) return;  // a bitmap may be present; all values are valid anyway
        if (v.size < (l.length + 7) / 8) fail("validity bitmap of column '" + f.name + "' is too short");
        l.validity = v.data;
    }

    Column column(const FieldSpec& f, uint64_t rows, const std::map<int64_t, Column>& dicts) {
        const auto node = next_node(f);
        auto l = base(f, rows, node);
        if (f.type == DataType::Null) {
            l->null_count = l->length;
            return Column(std::move(l));
        }
        validity(f, *l);
        if (f.dict) return dictionary_column(f, std::move(l), dicts);
        if (f.type == DataType::Bool) {
            Buf b = next_buffer(f);
            if (b.size < (l->length + 7) / 8) fail("values of column '" + f.name + "' are too short");
            l->values = b.data;
            return Column(std::move(l));
        }
        if (f.type == DataType::Utf8 || f.type == DataType::Binary) return text_column(f, std::move(l));
        Buf b = next_buffer(f);
        if (b.size < mul(l->length, f.stored_width)) fail("values of column '" + f.name + "' are too short");
        l->values = aligned(b, f.stored_width);
        if (f.conv != Conv::None) convert_times(f, *l);
        return Column(std::move(l));
    }

    void convert_times(const FieldSpec& f, Column::Layout& l) {
        auto out = std::make_shared<Bytes>(mul(l.length, 8));
        auto* dst = reinterpret_cast<int64_t*>(out->data());
        for (size_t i = 0; i < l.length; ++i) {
            int64_t v;
            if (f.conv == Conv::DaysToMs) {
                int32_t d;
                std::memcpy(&d, l.values + i * 4, 4);
                v = int64_t(d) * 86400000;
            } else {
                std::memcpy(&v, l.values + i * 8, 8);
                bool valid = !l.validity || ((l.validity[i >> 3] >> (i & 7)) & 1);
                if (f.conv == Conv::SecondsToMs) {
                    if (__builtin_mul_overflow(v, int64_t(1000), &v)) {
                        if (valid) fail("time in column '" + f.name + "' is out of range");
                        v = 0;
                    }
                } else {
                    int64_t div = f.conv == Conv::MicrosToMs ? 1000 : 1000000;
                    int64_t q = v / div;
                    if (v % div < 0) --q;  // floor: earlier instants stay earlier
                    v = q;
                }
            }
            dst[i] = v;
        }
        _owners->list.push_back(out);
        l.values = out->data();
    }

    Column text_column(const FieldSpec& f, std::shared_ptr<Column::Layout> l) {
        Buf offs = next_buffer(f);
        Buf chars = next_buffer(f);
        size_t w = f.large ? 8 : 4;
        if (l->length == 0) {  // offsets may be absent; give the column one zero offset of its own
            static const int64_t zero = 0;
            l->offsets = reinterpret_cast<const uint8_t*>(&zero);
            l->large_offsets = true;
            l->chars = chars.data;
            return Column(std::move(l));
        }
        if (offs.size < mul(add(l->length, 1), w)) fail("offsets of column '" + f.name + "' are too short");
        const uint8_t* o = aligned(offs, w);
        auto at = [&](size_t i) -> int64_t {
            if (w == 8) return le64(o + i * 8);
            int32_t v;
            std::memcpy(&v, o + i * 4, 4);
            return v;
        };
        int64_t first = at(0), prev = first;
        if (first < 0) fail("offsets of column '" + f.name + "' are negative");
        for (size_t i = 1; i <= l->length; ++i) {
            int64_t cur = at(i);
            if (cur < prev) fail("offsets of column '" + f.name + "' are not in order");
            prev = cur;
        }
        if (static_cast<uint64_t>(prev) > chars.size)
            fail("offsets of column '" + f.name + "' point past its data");
        if (f.type == DataType::Utf8) {
            // A valid whole with every offset at the start of a character makes every text valid.
            std::string_view all(reinterpret_cast<const char*>(chars.data) + first,
                                 static_cast<size_t>(prev - first));
            if (!utf8::is_valid(all)) fail("column '" + f.name + "' holds text that is not valid UTF-8");
            for (size_t i = 0; i <= l->length; ++i) {
                int64_t cur = at(i);
                if (cur < prev && (chars.data[cur] & 0xC0) == 0x80)
                    fail("column '" + f.name + "' holds text that is not valid UTF-8");
            }
        }
        l->offsets = o;
        l->large_offsets = f.large;
        l->chars = chars.data;
        return Column(std::move(l));
    }

    Column dictionary_column(const FieldSpec& f, std::shared_ptr<Column::Layout> l,
                             const std::map<int64_t, Column>& dicts) {
        auto it = dicts.find(f.dict_id);
        if (it == dicts.end())
            fail("column '" + f.name + "' uses dictionary " + std::to_string(f.dict_id) +
                 ", which the data lacks");
        const Column& dict = it->second;
        size_t w = fixed_width(f.index_type);
        Buf b = next_buffer(f);
        if (b.size < mul(l->length, w)) fail("indices of column '" + f.name + "' are too short");
        l->values = aligned(b, w);
        l->index_type = f.index_type;
        l->dictionary = std::make_shared<Column::Layout>(dict.layout());
        check_indices(f, *l, dict.size());
        return Column(std::move(l));
    }

    template <class T>
    static bool indices_ok(const T* idx, size_t n, const uint8_t* validity, uint64_t limit) {
        if (!validity) {
            T bad = 0;
            for (size_t i = 0; i < n; ++i) bad |= static_cast<T>(static_cast<uint64_t>(idx[i]) >= limit);
            return bad == 0;
        }
        for (size_t i = 0; i < n; ++i)
            if (((validity[i >> 3] >> (i & 7)) & 1) && static_cast<uint64_t>(idx[i]) >= limit) return false;
        return true;
    }

    void check_indices(const FieldSpec& f, const Column::Layout& l, size_t dict_size) {
        bool ok = true;
        const uint8_t* p = l.values;
        // A negative signed index turns into a huge unsigned one and fails the bound.
        switch (f.index_type) {
            case DataType::Int8:
                ok = indices_ok(reinterpret_cast<const int8_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::Int16:
                ok = indices_ok(reinterpret_cast<const int16_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::Int32:
                ok = indices_ok(reinterpret_cast<const int32_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::Int64:
                ok = indices_ok(reinterpret_cast<const int64_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::UInt8:
                ok = indices_ok(reinterpret_cast<const uint8_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::UInt16:
                ok = indices_ok(reinterpret_cast<const uint16_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::UInt32:
                ok = indices_ok(reinterpret_cast<const uint32_t*>(p), l.length, l.validity, dict_size);
                break;
            case DataType::UInt64:
                ok = indices_ok(reinterpret_cast<const uint64_t*>(p), l.length, l.validity, dict_size);
                break;
            default:
                ok = false;
        }
        if (!ok) fail("column '" + f.name + "' has a dictionary index out of range");
    }

    BytesPtr _file;
    const ReadOptions& _options;
    uint64_t _decompressed = 0;
    uint64_t _rows = 0;  // of every batch and dictionary decoded so far
    const fbs::RecordBatch* _rb = nullptr;
    const uint8_t* _body = nullptr;
    uint64_t _body_length = 0;
    size_t _node = 0, _buffer = 0;
    Compression _codec = Compression::None;
    std::shared_ptr<Owners> _owners;
};

Column empty_column(const FieldSpec& f) {
    if (f.type == DataType::Utf8 || f.type == DataType::Binary) return Column::texts({}, {}, f.type);
    if (f.type == DataType::Bool) return Column::booleans({});
    if (f.type == DataType::Timestamp) return Column::timestamps({}, f.timezone);
    switch (f.type) {
        case DataType::Int8:
            return Column::of<int8_t>(f.type, {});
        case DataType::Int16:
            return Column::of<int16_t>(f.type, {});
        case DataType::Int32:
            return Column::of<int32_t>(f.type, {});
        case DataType::Int64:
            return Column::of<int64_t>(f.type, {});
        case DataType::UInt8:
            return Column::of<uint8_t>(f.type, {});
        case DataType::UInt16:
            return Column::of<uint16_t>(f.type, {});
        case DataType::UInt32:
            return Column::of<uint32_t>(f.type, {});
        case DataType::UInt64:
            return Column::of<uint64_t>(f.type, {});
        case DataType::Float32:
            return Column::of<float>(f.type, {});
        case DataType::Float64:
            return Column::of<double>(f.type, {});
        default:
            return Column::nulls(0);
    }
}

// Gathers dictionaries and batches of one read into a frame.
class Assembler {
  public:
    Assembler(Schema schema, BytesPtr file, const ReadOptions& options)
        : _schema(std::move(schema)), _decoder(std::move(file), options) {
        for (const auto& f : _schema.fields)
            if (f.dict) _dict_specs.emplace(f.dict_id, f);
    }

    void dictionary(const fbs::DictionaryBatch* db, const uint8_t* body, uint64_t body_length) {
        if (!db) fail("damaged dictionary batch");
        auto it = _dict_specs.find(db->id());
        if (it == _dict_specs.end()) fail("dictionary " + std::to_string(db->id()) + " belongs to no column");
        FieldSpec value_spec = it->second;
        value_spec.dict = false;
        uint64_t rows = 0;
        auto cols = _decoder.decode(db->data(), body, body_length, {value_spec}, _dicts, &rows);
        Column entries = cols.front();
        auto existing = _dicts.find(db->id());
        if (db->is_delta()) {
            if (existing == _dicts.end())
                fail("delta for dictionary " + std::to_string(db->id()) + ", which has none yet");
            std::vector<Column> parts{existing->second, entries};
            existing->second = Column::concat(parts);
        } else {
            _dicts[db->id()] = entries;
        }
    }

    void batch(const fbs::RecordBatch* rb, const uint8_t* body, uint64_t body_length) {
        uint64_t rows = 0;
        auto cols = _decoder.decode(rb, body, body_length, _schema.fields, _dicts, &rows);
        Frame f;
        for (size_t i = 0; i < cols.size(); ++i) f.set_column(_schema.fields[i].name, std::move(cols[i]));
        if (cols.empty()) f.set_index(Index::range(rows));
        _batches.push_back(std::move(f));
    }

    Frame finish() {
        Frame out;
        if (_batches.empty()) {
            for (const auto& f : _schema.fields) out.set_column(f.name, empty_column(f));
        } else {
            out = Frame::stack(_batches);
        }
        Frame named;
        for (size_t i = 0; i < _schema.fields.size(); ++i)
            named.set_column(_schema.fields[i].name, out.column(i), _schema.fields[i].metadata);
        if (_schema.fields.empty()) named.set_index(Index::range(out.num_rows()));
        named.set_metadata(_schema.metadata);
        return named;
    }

  private:
    Schema _schema;
    BatchDecoder _decoder;
    std::map<int64_t, FieldSpec> _dict_specs;
    std::map<int64_t, Column> _dicts;
    std::vector<Frame> _batches;
};

Frame read_stream_impl(BytesPtr bytes, const ReadOptions& options) {
    const uint8_t* data = bytes->data();
    uint64_t size = bytes->size();
    MessageView m;
    if (!read_message(data, size, 0, m)) fail("the stream holds no schema");
    if (m.message->header_type() != fbs::MessageHeader::Schema)
        fail("the stream does not begin with a schema");
    Assembler a(parse_schema(m.message->header_as_Schema()), bytes, options);
    uint64_t pos = m.end;
    MessageView next;
    while (read_message(data, size, pos, next)) {
        switch (next.message->header_type()) {
            case fbs::MessageHeader::DictionaryBatch:
                a.dictionary(next.message->header_as_DictionaryBatch(), next.body, next.body_length);
                break;
            case fbs::MessageHeader::RecordBatch:
                a.batch(next.message->header_as_RecordBatch(), next.body, next.body_length);
                break;
            case fbs::MessageHeader::Schema:
                fail("a second schema in the stream");
            default:
                fail("unsupported message in the stream");
        }
        pos = next.end;
    }
    return a.finish();
}

struct Footer {
    const fbs::Footer* footer = nullptr;
    uint64_t start = 0;  // where the footer begins; messages end before it
};

void check_file_ends(const uint8_t* head, size_t head_size, const uint8_t* tail10, uint64_t size) {
    if (head_size >= 4 && std::memcmp(head, "FEA1", 4) == 0)
        fail("feather version 1 files are not supported (only the IPC file form is)");
    if (size < 8 + 10 || std::memcmp(head, kMagic, 6) != 0) fail("not a column file (no leading magic)");
    if (std::memcmp(tail10 + 4, kMagic, 6) != 0) fail("truncated column file (no trailing magic)");
}

uint64_t footer_length(const uint8_t* tail10, uint64_t size) {
    uint32_t len = le32(tail10);
    if (len == 0 || len > uint32_t(INT32_MAX) || uint64_t(len) + 8 + 10 > size) fail("bad footer length");
    return len;
}

const fbs::Footer* verify_footer(const uint8_t* p, uint64_t len) {
    flatbuffers::Verifier v(p, len, verifier_options());
    if (!v.VerifyBuffer<fbs::Footer>(nullptr)) fail("damaged footer");
    const auto* footer = flatbuffers::GetRoot<fbs::Footer>(p);
    if (!footer->schema()) fail("the footer has no schema");
    return footer;
}

Frame read_file_impl(BytesPtr bytes, const ReadOptions& options) {
    const uint8_t* data = bytes->data();
    uint64_t size = bytes->size();
    if (size < 18) {
        if (size >= 4 && std::memcmp(data, "FEA1", 4) == 0) check_file_ends(data, size, data, size);
        fail("not a column file (too short)");
    }
    check_file_ends(data, size, data + size - 10, size);
    uint64_t flen = footer_length(data + size - 10, size);
    uint64_t fstart = size - 10 - flen;
    const uint8_t* fp = data + fstart;
    BytesPtr fcopy;
    if (reinterpret_cast<uintptr_t>(fp) % 8 != 0) {
        auto c = std::make_shared<Bytes>(flen);
        std::memcpy(c->data(), fp, flen);
        fp = c->data();
        fcopy = c;
    }
    const fbs::Footer* footer = verify_footer(fp, flen);
    check_version(footer->version());
    Assembler a(parse_schema(footer->schema()), bytes, options);
    auto read_block = [&](const fbs::Block& b, fbs::MessageHeader want) {
        uint64_t off = nonneg(b.offset(), "block offset");
        uint64_t meta = nonneg(b.meta_data_length(), "block metadata length");
        uint64_t body = nonneg(b.body_length(), "block body length");
        if (off < 8 || add(add(off, meta), body) > fstart) fail("block lies outside the file");
        MessageView m;
        if (!read_message(data, fstart, off, m)) fail("block points at the end of the stream");
        if (m.message->header_type() != want) fail("block points at an unexpected message");
        if (m.end > add(add(off, meta), body)) fail("message is larger than its block");
        if (want == fbs::MessageHeader::DictionaryBatch)
            a.dictionary(m.message->header_as_DictionaryBatch(), m.body, m.body_length);
        else
            a.batch(m.message->header_as_RecordBatch(), m.body, m.body_length);
    };
    if (auto* v = footer->dictionaries())
        for (size_t i = 0; i < v->size(); ++i) read_block(element(v, i), fbs::MessageHeader::DictionaryBatch);
    if (auto* v = footer->record_batches())
        for (size_t i = 0; i < v->size(); ++i) read_block(element(v, i), fbs::MessageHeader::RecordBatch);
    return a.finish();
}

struct Fd {
    int fd;
    explicit Fd(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) fail("cannot open " + p.string() + ": " + std::strerror(errno));
    }
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    uint64_t size(const std::filesystem::path& p) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail("cannot read " + p.string() + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) fail(p.string() + " is not a regular file");
        return static_cast<uint64_t>(st.st_size);
    }
    void read_at(uint8_t* out, uint64_t n, uint64_t off, const std::filesystem::path& p) const {
        while (n > 0) {
            ssize_t r = ::pread(fd, out, n, static_cast<off_t>(off));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail("cannot read " + p.string() + ": " + std::strerror(errno));
            if (r == 0) fail("cannot read " + p.string() + ": the file became shorter while being read");
            out += r;
            off += static_cast<uint64_t>(r);
            n -= static_cast<uint64_t>(r);
        }
    }
};

BytesPtr read_whole(const std::filesystem::path& path) {
    Fd f(path);
    uint64_t size = f.size(path);
    auto b = std::make_shared<Bytes>(size);
    f.read_at(b->data(), size, 0, path);
    return b;
}

std::string where(const std::filesystem::path& p, const ColumnarError& e) {
    return p.string() + ": " + e.what();
}

}  // namespace

BytesPtr make_bytes(std::span<const uint8_t> data) {
    auto b = std::make_shared<Bytes>(data.size());
    if (!data.empty()) std::memcpy(b->data(), data.data(), data.size());
    return b;
}

Frame read_file(BytesPtr bytes, const ReadOptions& options) {
    return read_file_impl(std::move(bytes), options);
}

Frame read_file(const std::filesystem::path& path, const ReadOptions& options) {
    auto bytes = read_whole(path);
    try {
        return read_file_impl(std::move(bytes), options);
    } catch (const ColumnarError& e) {
        throw ColumnarError(where(path, e));
    }
}

Frame read_stream(BytesPtr bytes, const ReadOptions& options) {
    return read_stream_impl(std::move(bytes), options);
}

Frame read_stream(std::span<const uint8_t> bytes, const ReadOptions& options) {
    return read_stream_impl(make_bytes(bytes), options);
}

SchemaInfo read_file_schema(BytesPtr bytes) {
    const uint8_t* data = bytes->data();
    uint64_t size = bytes->size();
    if (size < 18) {
        if (size >= 4 && std::memcmp(data, "FEA1", 4) == 0) check_file_ends(data, size, data, size);
        fail("not a column file (too short)");
    }
    check_file_ends(data, size, data + size - 10, size);
    uint64_t flen = footer_length(data + size - 10, size);
    auto copy = make_bytes({data + size - 10 - flen, flen});
    return schema_info(verify_footer(copy->data(), flen)->schema());
}

SchemaInfo read_file_schema(const std::filesystem::path& path) {
    try {
        Fd f(path);
        uint64_t size = f.size(path);
        uint8_t head[8] = {}, tail[10] = {};
        if (size < 18) return read_file_schema(read_whole(path));
        f.read_at(head, 8, 0, path);
        f.read_at(tail, 10, size - 10, path);
        check_file_ends(head, 8, tail, size);
        uint64_t flen = footer_length(tail, size);
        auto footer = std::make_shared<Bytes>(flen);
        f.read_at(footer->data(), flen, size - 10 - flen, path);
        return schema_info(verify_footer(footer->data(), flen)->schema());
    } catch (const ColumnarError& e) {
        throw ColumnarError(where(path, e));
    }
}

namespace detail {

std::vector<BodyBuffer> compressed_buffers(const BytesPtr& file, Compression* codec) {
    std::vector<BodyBuffer> out;
    const uint8_t* data = file->data();
    uint64_t size = file->size();
    uint64_t pos = 8;
    MessageView m;
    *codec = Compression::None;
    while (pos < size && read_message(data, size, pos, m)) {
        const fbs::RecordBatch* rb = nullptr;
        if (m.message->header_type() == fbs::MessageHeader::RecordBatch)
            rb = m.message->header_as_RecordBatch();
        if (auto* db = m.message->header_as_DictionaryBatch()) rb = db->data();
        if (rb && rb->compression() && rb->buffers()) {
            *codec = rb->compression()->codec() == fbs::CompressionType::ZSTD ? Compression::Zstd
                                                                              : Compression::Lz4Frame;
            for (size_t i = 0; i < rb->buffers()->size(); ++i) {
                const fbs::Buffer b = element(rb->buffers(), i);
                if (b.length() < 8 || b.offset() < 0 ||
                    uint64_t(b.offset()) + uint64_t(b.length()) > m.body_length)
                    continue;
                const uint8_t* p = m.body + b.offset();
                int64_t stated = le64(p);
                if (stated < 0) continue;
                out.push_back({{p + 8, static_cast<size_t>(b.length() - 8)}, static_cast<size_t>(stated)});
            }
        }
        pos = m.end;
    }
    return out;
}

}  // namespace detail

}  // namespace norvane::columnar
