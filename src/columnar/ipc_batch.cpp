// Record and dictionary batches into columns, checked against the buffers they point into.
#include "columnar/internal/ipc_batch.hpp"

#include <common/utf8.hpp>
#include <cstring>
#include <map>

#include "columnar/codec.hpp"

namespace norvane::columnar::internal {

namespace {

// Keeps every buffer that columns of one read point into.
struct Owners {
    // Holds shared pointers only to keep memory alive; columns read through raw pointers into
    // these buffers, so an entry must stay as long as one of them is in use.
    std::vector<BytesPtr> list;
};

}  // namespace

// One decoder serves a whole read. decode() resets the per-batch state (cursors, codec, owners),
// while _decompressed and _rows keep growing from call to call, so the limits in ReadOptions bound
// the read and not the single batch.
class BatchDecoder {
  public:
    // The options are kept by reference and must outlive the decoder; the file bytes are shared
    // and so stay alive by themselves.
    BatchDecoder(BytesPtr file, const ReadOptions& options) : _file(std::move(file)), _options(options) {}

    // The format lists nodes and buffers flat, without naming their columns. Each field therefore
    // takes its share from two running cursors, and `fields` must be in schema order, or buffers
    // end up with the wrong column.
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
        // Both cursors index into the arrays of this one batch and have to start at zero each
        // time.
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
        // A fresh list per batch: its columns keep the input and their own buffers alive, but not
        // what was decompressed for other batches.
        _owners = std::make_shared<Owners>();
        _owners->list.push_back(_file);
        std::vector<Column> out;
        for (const auto& f : fields) out.push_back(column(f, rows, dicts));
        // Counted after the columns are decoded, because the bytes they decompressed raise the
        // number of rows that is believable.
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
        // The sum runs over dictionaries too, so many small batches cannot add up past the limit
        // unnoticed.
        _rows = add(_rows, rows);
        if (_rows > _options.max_rows)
            fail("the data claims " + std::to_string(_rows) + " rows, more than the limit of " +
                 std::to_string(_options.max_rows));
        const uint64_t bytes = add(_file->size(), _decompressed);
        // The first test keeps bytes * 8 from wrapping around. A 1000-byte input that decompressed
        // nothing may claim 8000 rows; 8001 are refused.
        if (bytes <= UINT64_MAX / 8 && _rows > bytes * 8)
            fail("the data claims " + std::to_string(_rows) + " rows, more than its " +
                 std::to_string(bytes) + " bytes can hold");
    }

    // Takes one node per field, also for null columns, which have a node although they own no
    // buffers.
    fbs::FieldNode next_node(const FieldSpec& f) {
        if (!_rb->nodes() || _node >= _rb->nodes()->size())
            fail("record batch lacks the node of column '" + f.name + "'");
        return element(_rb->nodes(), _node++);
    }

    // Returns the next buffer as plain bytes, decompressed if the batch is compressed. The result
    // borrows from the body or from a buffer held by _owners, and it need not be aligned for its
    // type.
    Buf next_buffer(const FieldSpec& f) {
        if (!_rb->buffers() || _buffer >= _rb->buffers()->size())
            fail("record batch lacks a buffer of column '" + f.name + "'");
        const fbs::Buffer b = element(_rb->buffers(), _buffer++);
        uint64_t off = nonneg(b.offset(), "buffer offset"), len = nonneg(b.length(), "buffer length");
        // Must come before the pointer is formed, since offset and length are taken from the file
        // as they stand.
        if (add(off, len) > _body_length) fail("buffer of column '" + f.name + "' lies outside the body");
        Buf raw{_body + off, len};
        // An empty buffer carries no length prefix even in a compressed batch, so it leaves before
        // the prefix is looked for.
        if (_codec == Compression::None || len == 0) return raw;
        if (len < 8) fail("compressed buffer of column '" + f.name + "' lacks its length");
        // A compressed buffer begins with its decompressed length in eight little-endian bytes; -1
        // there means that the rest was stored uncompressed.
        int64_t stated = le64(raw.data);
        Buf rest{raw.data + 8, len - 8};
        if (stated == -1) return rest;
        uint64_t size = nonneg(stated, "decompressed length");
        // Written as a subtraction so that no sum can overflow; the first half guarantees that the
        // subtraction does not go below zero. With a limit of 100 and 80 already used, a size of
        // 30 fails because 80 > 70.
        if (size > _options.max_decompressed_bytes || _decompressed > _options.max_decompressed_bytes - size)
            fail("column '" + f.name + "' decompresses beyond the limit of " +
                 std::to_string(_options.max_decompressed_bytes) + " bytes");
        // Checked before the allocation below, so that a few bytes stating a huge size do not
        // reserve that memory.
        if (size > detail::decompressed_bound(_codec, {rest.data, rest.size}))
            fail("column '" + f.name + "' states more decompressed bytes than its data can hold");
        _decompressed += size;
        auto out = std::make_shared<Bytes>(size);
        // Skipped only when both sides are empty. Input bytes that claim to yield nothing still go
        // through the codec.
        if (size > 0 || rest.size > 0) detail::decompress(_codec, {rest.data, rest.size}, out->data(), size);
        // The returned Buf is a bare pointer, so the list has to take over the memory before `out`
        // goes out of scope.
        _owners->list.push_back(out);
        return {out->data(), size};
    }

    // Typed access needs natural alignment; a buffer that lacks it is copied.
    const uint8_t* aligned(Buf b, size_t align) {
        // A buffer of int64 values at an address that is 4 past a multiple of 8 is copied; at a
        // multiple of 8 it is used in place.
        if (align <= 1 || reinterpret_cast<uintptr_t>(b.data) % align == 0) return b.data;
        auto copy = std::make_shared<Bytes>(b.size);
        std::memcpy(copy->data(), b.data, b.size);
        _owners->list.push_back(copy);
        return copy->data();
    }

    // Fills the parts of a layout that do not depend on buffers. The null count is the file's own
    // statement and is checked only against the row count, not against the bitmap.
    std::shared_ptr<Column::Layout> base(const FieldSpec& f, uint64_t rows, const fbs::FieldNode& node) {
        uint64_t n = nonneg(node.length(), "column length"), nulls = nonneg(node.null_count(), "null count");
        // Later size checks use l->length, so a column that disagrees with its batch has to stop
        // here; it would also give columns of unequal length.
        if (n != rows)
            fail("column '" + f.name + "' has " + std::to_string(n) + " rows, its batch " +
                 std::to_string(rows));
        if (nulls > n) fail("column '" + f.name + "' has more nulls than rows");
        auto l = std::make_shared<Column::Layout>();
        l->type = f.type;
        l->length = n;
        l->null_count = nulls;
        // The layout shares the list itself, so buffers that are appended to _owners later in the
        // same batch are kept alive as well.
        l->owner = _owners;
        l->timezone = f.timezone;
        return l;
    }

    // The buffer is taken even when there are no nulls: it has a slot in the batch either way, and
    // leaving it would shift every later buffer by one.
    void validity(const FieldSpec& f, Column::Layout& l) {
        Buf v = next_buffer(f);
        if (l.null_count == 0) return;  // a bitmap may be present; all values are valid anyway
        // One bit per row, rounded up to whole bytes: 10 rows need (10 + 7) / 8 = 2 bytes.
        if (v.size < (l.length + 7) / 8) fail("validity bitmap of column '" + f.name + "' is too short");
        l.validity = v.data;
    }

    Column column(const FieldSpec& f, uint64_t rows, const std::map<int64_t, Column>& dicts) {
        const auto node = next_node(f);
        auto l = base(f, rows, node);
        // Has to leave before validity() runs, since the null type has no slot in the buffer list,
        // not even for a bitmap.
        if (f.type == DataType::Null) {
            l->null_count = l->length;
            return Column(std::move(l));
        }
        validity(f, *l);
        // Tested before the value type: f.type describes the dictionary's entries, whereas the
        // buffer that follows here holds indices.
        if (f.dict) return dictionary_column(f, std::move(l), dicts);
        if (f.type == DataType::Bool) {
            Buf b = next_buffer(f);
            if (b.size < (l->length + 7) / 8) fail("values of column '" + f.name + "' are too short");
            l->values = b.data;
            return Column(std::move(l));
        }
        if (f.type == DataType::Utf8 || f.type == DataType::Binary) return text_column(f, std::move(l));
        Buf b = next_buffer(f);
        // Measured in the width the file uses, which can differ from the result: day dates take 4
        // bytes per row here and 8 after conversion.
        if (b.size < mul(l->length, f.stored_width)) fail("values of column '" + f.name + "' are too short");
        l->values = aligned(b, f.stored_width);
        if (f.conv != Conv::None) convert_times(f, *l);
        return Column(std::move(l));
    }

    // Writes milliseconds into a new buffer and points the layout at it. The source may lie in the
    // shared input, and day dates would not fit in place anyway.
    void convert_times(const FieldSpec& f, Column::Layout& l) {
        auto out = std::make_shared<Bytes>(mul(l.length, 8));
        auto* dst = reinterpret_cast<int64_t*>(out->data());
        for (size_t i = 0; i < l.length; ++i) {
            int64_t v;
            if (f.conv == Conv::DaysToMs) {
                int32_t d;
                std::memcpy(&d, l.values + i * 4, 4);
                // Cannot overflow: the largest 32-bit day count times 86400000 is about 1.9e17,
                // far below the int64 limit of about 9.2e18.
                v = int64_t(d) * 86400000;
            } else {
                std::memcpy(&v, l.values + i * 8, 8);
                // Bits count from the lowest: row 10 is bit 2 of byte 1. The slot of a null may
                // hold arbitrary bytes, so an overflow there becomes 0 and does not refuse the
                // file.
                bool valid = !l.validity || ((l.validity[i >> 3] >> (i & 7)) & 1);
                if (f.conv == Conv::SecondsToMs) {
                    if (__builtin_mul_overflow(v, int64_t(1000), &v)) {
                        if (valid) fail("time in column '" + f.name + "' is out of range");
                        v = 0;
                    }
                } else {
                    int64_t div = f.conv == Conv::MicrosToMs ? 1000 : 1000000;
                    // Integer division rounds toward zero, which is wrong before 1970: -1500 us
                    // gives -1 with remainder -500, and the correction makes it -2 ms.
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

    // Checks the offsets once for the whole column, so that each text can later be cut out without
    // a further check. Both buffers are taken first, also for zero rows, to keep the cursor right.
    Column text_column(const FieldSpec& f, std::shared_ptr<Column::Layout> l) {
        Buf offs = next_buffer(f);
        Buf chars = next_buffer(f);
        size_t w = f.large ? 8 : 4;
        if (l->length == 0) {  // offsets may be absent; give the column one zero offset of its own
            // Static, so it needs no owner; it is eight bytes wide, hence large_offsets is set
            // whatever the field says.
            static const int64_t zero = 0;
            l->offsets = reinterpret_cast<const uint8_t*>(&zero);
            l->large_offsets = true;
            l->chars = chars.data;
            return Column(std::move(l));
        }
        // n texts need n + 1 offsets: three rows with 4-byte offsets take at least 16 bytes.
        if (offs.size < mul(add(l->length, 1), w)) fail("offsets of column '" + f.name + "' are too short");
        const uint8_t* o = aligned(offs, w);
        auto at = [&](size_t i) -> int64_t {
            if (w == 8) return le64(o + i * 8);
            int32_t v;
            std::memcpy(&v, o + i * 4, 4);
            return v;
        };
        // The first offset may be above zero, as in a column cut from a longer one; the bytes
        // before it belong to no row and are not checked.
        int64_t first = at(0), prev = first;
        if (first < 0) fail("offsets of column '" + f.name + "' are negative");
        // With a first offset of at least zero and no step backwards, the last offset is the
        // largest, so comparing that one with the data size covers them all.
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
                // prev is the last offset here; an offset equal to it has no byte to look at. A
                // byte of the form 10xxxxxx continues a character: with the bytes C3 A9, an offset
                // of 1 would split one and is refused.
                if (cur < prev && (chars.data[cur] & 0xC0) == 0x80)
                    fail("column '" + f.name + "' holds text that is not valid UTF-8");
            }
        }
        l->offsets = o;
        l->large_offsets = f.large;
        l->chars = chars.data;
        return Column(std::move(l));
    }

    // The dictionary must have been decoded already; it is looked up now, not when the frame is
    // finished.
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
        // The column gets a layout of its own, so a later batch that replaces or extends the map
        // entry leaves this column with the entries its indices were checked against.
        l->dictionary = std::make_shared<Column::Layout>(dict.layout());
        check_indices(f, *l, dict.size());
        return Column(std::move(l));
    }

    template <class T>
    static bool indices_ok(const T* idx, size_t n, const uint8_t* validity, uint64_t limit) {
        // Without nulls every index counts, and the loop collects failures without a branch per
        // row. With a bitmap, indices under nulls are ignored, so an all-null column passes even
        // with an empty dictionary.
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
        const bool known = visit_integer(f.index_type, [&](auto t) {
            ok = indices_ok(reinterpret_cast<const decltype(t)*>(p), l.length, l.validity, dict_size);
        });
        if (!known) ok = false;
        if (!ok) fail("column '" + f.name + "' has a dictionary index out of range");
    }

    BytesPtr _file;
    const ReadOptions& _options;
    uint64_t _decompressed = 0;
    uint64_t _rows = 0;  // of every batch and dictionary decoded so far
    // Set by decode() and borrowed from the message being read; not to be used once that call has
    // returned.
    const fbs::RecordBatch* _rb = nullptr;
    const uint8_t* _body = nullptr;
    uint64_t _body_length = 0;
    size_t _node = 0, _buffer = 0;
    Compression _codec = Compression::None;
    std::shared_ptr<Owners> _owners;
};

namespace {

// Gives a read without batches columns of the right type. A dictionary field becomes a plain text
// column here, and a type that none of the cases match stays a null column.
Column empty_column(const FieldSpec& f) {
    if (f.type == DataType::Utf8 || f.type == DataType::Binary) return Column::texts({}, {}, f.type);
    if (f.type == DataType::Bool) return Column::booleans({});
    if (f.type == DataType::Timestamp) return Column::timestamps({}, f.timezone);
    if (f.type == DataType::Float32) return Column::of<float>(f.type, {});
    if (f.type == DataType::Float64) return Column::of<double>(f.type, {});
    Column out = Column::nulls(0);
    visit_integer(f.type, [&](auto t) { out = Column::of<decltype(t)>(f.type, {}); });
    return out;
}

}  // namespace

// Several fields may share one dictionary id; emplace keeps the first of them, whose value type
// then decodes that dictionary.
Assembler::Assembler(Schema schema, BytesPtr file, const ReadOptions& options)
    : _schema(std::move(schema)), _decoder(std::make_unique<BatchDecoder>(std::move(file), options)) {
    for (const auto& f : _schema.fields)
        if (f.dict) _dict_specs.emplace(f.dict_id, f);
}

// Defined here because destroying the decoder's unique_ptr needs the complete BatchDecoder.
Assembler::~Assembler() = default;

// A dictionary is stored as a record batch of one column, so it goes through the same decoder and
// counts toward the same limits.
void Assembler::dictionary(const fbs::DictionaryBatch* db, const uint8_t* body, uint64_t body_length) {
    if (!db) fail("damaged dictionary batch");
    auto it = _dict_specs.find(db->id());
    if (it == _dict_specs.end()) fail("dictionary " + std::to_string(db->id()) + " belongs to no column");
    FieldSpec value_spec = it->second;
    // With the flag still set, column() would read the entries as indices into a dictionary.
    value_spec.dict = false;
    uint64_t rows = 0;
    auto cols = _decoder->decode(db->data(), body, body_length, {value_spec}, _dicts, &rows);
    Column entries = cols.front();
    auto existing = _dicts.find(db->id());
    // A delta is appended behind the old entries, so old indices keep their meaning: after 3
    // entries, the first new one has index 3. Otherwise the batch replaces the dictionary.
    if (db->is_delta()) {
        if (existing == _dicts.end())
            fail("delta for dictionary " + std::to_string(db->id()) + ", which has none yet");
        std::vector<Column> parts{existing->second, entries};
        existing->second = Column::concat(parts);
    } else {
        _dicts[db->id()] = entries;
    }
}

void Assembler::batch(const fbs::RecordBatch* rb, const uint8_t* body, uint64_t body_length) {
    uint64_t rows = 0;
    auto cols = _decoder->decode(rb, body, body_length, _schema.fields, _dicts, &rows);
    Frame f;
    for (size_t i = 0; i < cols.size(); ++i) f.set_column(_schema.fields[i].name, std::move(cols[i]));
    // Without columns nothing else in the frame carries the row count.
    if (cols.empty()) f.set_index(Index::range(rows));
    _batches.push_back(std::move(f));
}

// Stacks the batches and then rebuilds the frame column by column, since the batches were stored
// without the metadata of fields and schema.
Frame Assembler::finish() {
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

}  // namespace norvane::columnar::internal
