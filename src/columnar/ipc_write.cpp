/*
 * Serializes a Frame into the Arrow IPC stream or file form in memory, and can put the file form
 * on disk through a temporary file and a rename. The schema message goes out first, then a
 * dictionary batch for each dictionary column, then the rows in record batches, then an end
 * marker. For each batch the columns are laid into a Body, whose node and buffer lists go into the
 * flatbuffer header, and header and body are then appended to one output vector. The file form
 * wraps the same messages in magic bytes and a footer of block positions, so the leading magic
 * must be in the vector before the messages are.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "columnar/codec.hpp"
#include "columnar/ipc.hpp"
#include "ipc_format_generated.h"

namespace norvane::columnar {

namespace fbs = norvane::columnar::fb;

namespace {

[[noreturn]] void refuse_write(const std::string& msg) { throw ColumnarError(msg); }

// Adds 7 and clears the low three bits: 13 becomes 20, then 16, while 16 becomes 23 and then 16
// again.
size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

// Copies the value in host byte order. The schema declares little-endian data, so this relies on a
// little-endian host.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}
// Signed because the prefix of a buffer under compression can be -1, the mark for bytes stored as
// they are.
void put64(std::vector<uint8_t>& out, int64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

int index_bits(DataType t) { return static_cast<int>(fixed_width(t) * 8); }
// All types but these four count as unsigned, so it is meaningful only for integer types.
bool index_signed(DataType t) {
    return t == DataType::Int8 || t == DataType::Int16 || t == DataType::Int32 || t == DataType::Int64;
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>> metadata(
    flatbuffers::FlatBufferBuilder& b, const Metadata& md) {
    // Offset 0 makes flatbuffers leave the field out, so a reader finds no metadata instead of an
    // empty list.
    if (md.empty()) return 0;
    std::vector<flatbuffers::Offset<fbs::KeyValue>> kvs;
    for (const auto& [k, v] : md) {
        auto key = b.CreateString(k.data(), k.size());
        auto value = b.CreateString(v.data(), v.size());  // raw bytes: binary values pass unchanged
        kvs.push_back(fbs::CreateKeyValue(b, key, value));
    }
    return b.CreateVector(kvs);
}

// Returns the union tag together with the offset of its table. Both must go into the same Field,
// since the tag tells a reader how to read the table. For a dictionary column this is the type of
// the decoded values; schema() describes the index type separately.
std::pair<fbs::Type, flatbuffers::Offset<void>> value_type(flatbuffers::FlatBufferBuilder& b,
                                                           const Frame::Entry& e) {
    const auto& l = e.column.layout();
    switch (l.type) {
        case DataType::Null:
            return {fbs::Type::Null, fbs::CreateNull(b).Union()};
        case DataType::Bool:
            return {fbs::Type::Bool, fbs::CreateBool(b).Union()};
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            return {fbs::Type::Int, fbs::CreateInt(b, index_bits(l.type), index_signed(l.type)).Union()};
        case DataType::Float32:
            return {fbs::Type::FloatingPoint, fbs::CreateFloatingPoint(b, fbs::Precision::SINGLE).Union()};
        case DataType::Float64:
            return {fbs::Type::FloatingPoint, fbs::CreateFloatingPoint(b, fbs::Precision::DOUBLE).Union()};
        case DataType::Utf8: {
            // The body of a dictionary column holds only indices, so the offset width to declare
            // is that of the dictionary's own strings.
            bool large = l.dictionary ? l.dictionary->large_offsets : l.large_offsets;
            if (large) return {fbs::Type::LargeUtf8, fbs::CreateLargeUtf8(b).Union()};
            return {fbs::Type::Utf8, fbs::CreateUtf8(b).Union()};
        }
        case DataType::Binary: {
            bool large = l.dictionary ? l.dictionary->large_offsets : l.large_offsets;
            if (large) return {fbs::Type::LargeBinary, fbs::CreateLargeBinary(b).Union()};
            return {fbs::Type::Binary, fbs::CreateBinary(b).Union()};
        }
        case DataType::Timestamp: {
            // Without a zone the field is left out, which Arrow reads as a timestamp with no time
            // zone.
            auto tz = l.timezone.empty() ? 0 : b.CreateString(l.timezone);
            return {fbs::Type::Timestamp, fbs::CreateTimestamp(b, fbs::TimeUnit::MILLISECOND, tz).Union()};
        }
        case DataType::Object:
            break;
    }
    // Object breaks out of the switch to here. refuse_write does not return, so the function needs
    // no value after it.
    refuse_write("column '" + e.name + "' has type object, which cannot be written");
}

// A FlatBufferBuilder cannot start a table or string inside another, so the children of each field
// are finished before CreateField is called.
flatbuffers::Offset<fbs::Schema> schema(flatbuffers::FlatBufferBuilder& b, const Frame& frame) {
    std::vector<flatbuffers::Offset<fbs::Field>> fields;
    // Counts all columns, not only dictionary ones, exactly as write_messages does. The two must
    // stay in step, or a dictionary batch would name the wrong field: for plain, dictionary,
    // dictionary the ids used are 1 and 2.
    int64_t id = 0;
    for (const auto& e : frame.entries()) {
        auto name = b.CreateString(e.name);
        auto [tt, tv] = value_type(b, e);
        flatbuffers::Offset<fbs::DictionaryEncoding> dict = 0;
        if (e.column.is_dictionary()) {
            DataType it = e.column.layout().index_type;
            auto index = fbs::CreateInt(b, index_bits(it), index_signed(it));
            dict = fbs::CreateDictionaryEncoding(b, id, index, false);
        }
        ++id;
        auto md = metadata(b, e.metadata);
        // Each field is declared nullable whether or not it holds nulls now. The 0 stands for no
        // child fields.
        fields.push_back(fbs::CreateField(b, name, true, tt, tv, dict, 0, md));
    }
    auto fv = b.CreateVector(fields);
    return fbs::CreateSchema(b, fbs::Endianness::Little, fv, metadata(b, frame.metadata()));
}

// The buffers of one record batch's body as they are laid out, each padded to 8 bytes.
class Body {
  public:
    explicit Body(const WriteOptions& o) : _o(o) {}

    void node(int64_t length, int64_t nulls) { _nodes.emplace_back(length, nulls); }

    void buffer(const uint8_t* data, size_t size) {
        // A multiple of 8, because each buffer before this one was padded after it was added.
        size_t start = _bytes.size();
        // An empty buffer still takes an entry, since readers match buffers to columns by
        // position. It gets no length prefix, even under compression, and `data` may be null.
        if (size == 0) {
            _buffers.emplace_back(static_cast<int64_t>(start), 0);
            return;
        }
        if (_o.compression == Compression::None) {
            _bytes.insert(_bytes.end(), data, data + size);
        } else {
            auto packed = detail::compress(_o.compression, {data, size}, _o.zstd_level);
            // Both forms carry the same 8-byte prefix, so comparing the payloads is enough: 100
            // bytes packed into 95 take 103 instead of 108.
            if (!packed.empty() && packed.size() < size) {
                put64(_bytes, static_cast<int64_t>(size));
                _bytes.insert(_bytes.end(), packed.begin(), packed.end());
            } else {  // does not shrink: stored as it is
                put64(_bytes, -1);
                _bytes.insert(_bytes.end(), data, data + size);
            }
        }
        // The recorded size includes the prefix but not the padding, so it must be taken before
        // the resize. Without compression, 13 bytes at offset 0 are recorded as (0, 13) and the
        // next buffer starts at 16.
        _buffers.emplace_back(static_cast<int64_t>(start), static_cast<int64_t>(_bytes.size() - start));
        _bytes.resize(pad8(_bytes.size()), 0);
    }
    void buffer(const std::vector<uint8_t>& v) { buffer(v.data(), v.size()); }

    // Call it after the last column is in. The header copies the lists as they stand, and their
    // offsets count from the start of bytes(), which must follow the header as the message body.
    flatbuffers::Offset<fbs::RecordBatch> record_batch(flatbuffers::FlatBufferBuilder& b,
                                                       int64_t rows) const {
        auto nodes = b.CreateVectorOfStructs(_nodes);
        auto bufs = b.CreateVectorOfStructs(_buffers);
        flatbuffers::Offset<fbs::BodyCompression> comp = 0;
        // With the field left out, readers take the buffers as uncompressed and expect no length
        // prefixes.
        if (_o.compression != Compression::None)
            comp = fbs::CreateBodyCompression(b,
                                              _o.compression == Compression::Zstd
                                                  ? fbs::CompressionType::ZSTD
                                                  : fbs::CompressionType::LZ4_FRAME,
                                              fbs::BodyCompressionMethod::BUFFER);
        return fbs::CreateRecordBatch(b, rows, nodes, bufs, comp);
    }
    const std::vector<uint8_t>& bytes() const { return _bytes; }

  private:
    // A reference, so the options must outlive the Body.
    const WriteOptions& _o;
    std::vector<fbs::FieldNode> _nodes;
    std::vector<fbs::Buffer> _buffers;
    std::vector<uint8_t> _bytes;
};

// Bits count from the least significant: row 10 is bit 2 of byte 1. Without a bitmap every row is
// valid.
bool valid_at(const Column::Layout& l, size_t i) {
    return !l.validity || ((l.validity[i >> 3] >> (i & 7)) & 1);
}

// Bits [start, start+n) of a bitmap, moved to bit 0.
std::vector<uint8_t> bits(const uint8_t* src, size_t start, size_t n) {
    std::vector<uint8_t> out((n + 7) / 8, 0);
    // Returns before src is read, so it may be null when there are no rows.
    if (n == 0) return out;
    if (start % 8 == 0) {
        std::memcpy(out.data(), src + start / 8, out.size());
        // The last byte copied may also hold rows after the slice. For n = 10 the mask is 3, which
        // keeps two bits of the second byte and clears the rest.
        if (n % 8) out.back() &= uint8_t((1u << (n % 8)) - 1);
        return out;
    }
    // The slice starts inside a byte, as when batch_rows is not a multiple of 8, so each bit moves
    // singly: with start = 3, source bit 3 becomes output bit 0.
    for (size_t i = 0; i < n; ++i)
        if ((src[(start + i) >> 3] >> ((start + i) & 7)) & 1) out[i >> 3] |= uint8_t(1u << (i & 7));
    return out;
}

// One column's rows [start, start+n) into the body: node, validity, then its values.
void put_column(Body& body, const Column::Layout& l, size_t start, size_t n) {
    // A Null column has a node but no buffers at all, not even an empty validity entry. An extra
    // entry would shift the buffers of the columns after it.
    if (l.type == DataType::Null) {
        body.node(static_cast<int64_t>(n), static_cast<int64_t>(n));
        return;
    }
    // Counted over this slice only, so a batch without nulls gets an empty validity buffer even if
    // the column has nulls elsewhere.
    size_t nulls = 0;
    if (l.validity)
        for (size_t i = 0; i < n; ++i) nulls += !valid_at(l, start + i);
    body.node(static_cast<int64_t>(n), static_cast<int64_t>(nulls));
    if (nulls > 0)
        body.buffer(bits(l.validity, start, n));
    else
        body.buffer(nullptr, 0);
    if (l.dictionary) {
        // The rows are indices here. The values they point to went out earlier, in the dictionary
        // batch.
        size_t w = fixed_width(l.index_type);
        body.buffer(l.values + start * w, n * w);
        return;
    }
    if (l.type == DataType::Bool) {
        body.buffer(bits(l.values, start, n));
        return;
    }
    if (l.type == DataType::Utf8 || l.type == DataType::Binary) {
        size_t w = l.large_offsets ? 8 : 4;
        // Reads through memcpy, so the offsets need no particular alignment, and widens both
        // widths to 64 bits.
        auto at = [&](size_t i) -> int64_t {
            if (w == 8) {
                int64_t v;
                std::memcpy(&v, l.offsets + i * 8, 8);
                return v;
            }
            int32_t v;
            std::memcpy(&v, l.offsets + i * 4, 4);
            return v;
        };
        // n rows are bounded by n + 1 offsets. One offset is read even when n is 0, so the layout
        // must hold at least one.
        int64_t first = at(start), last = at(start + n);
        // Holds for rows at the start of the text, and also for a later slice if all rows before
        // it are empty. The offsets can then be copied unchanged.
        if (first == 0) {
            body.buffer(l.offsets + start * w, (n + 1) * w);
        } else {  // offsets start again at 0
            std::vector<uint8_t> offs((n + 1) * w);
            for (size_t i = 0; i <= n; ++i) {
                // Offsets 10, 14, 20 become 0, 4, 10, which fits the text below, written from
                // `first` on.
                int64_t v = at(start + i) - first;
                if (w == 8)
                    std::memcpy(offs.data() + i * 8, &v, 8);
                else {
                    auto v32 = static_cast<int32_t>(v);
                    std::memcpy(offs.data() + i * 4, &v32, 4);
                }
            }
            body.buffer(offs);
        }
        body.buffer(l.chars + first, static_cast<size_t>(last - first));
        return;
    }
    size_t w = fixed_width(l.type);
    body.buffer(l.values + start * w, n * w);
}

// Continuation marker, metadata length, flatbuffer padded to 8, body.
void frame_message(std::vector<uint8_t>& out, flatbuffers::FlatBufferBuilder& b,
                   const std::vector<uint8_t>* body, int64_t* meta_len) {
    size_t fb_size = b.GetSize();
    // The marker and length take 8 bytes and count towards the alignment. A flatbuffer of 100
    // bytes gives pad8(108) - 8 = 104, so the body starts 112 bytes into the message.
    size_t padded = pad8(fb_size + 8) - 8;
    put32(out, 0xFFFFFFFFu);
    put32(out, static_cast<uint32_t>(padded));
    out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + fb_size);
    out.resize(out.size() + (padded - fb_size), 0);
    // Footer blocks count the 8 bytes of marker and length, while the length field written above
    // leaves them out.
    if (meta_len) *meta_len = static_cast<int64_t>(padded + 8);
    if (body) out.insert(out.end(), body->begin(), body->end());
}

// Position, header length and body length of each batch message, kept for the file footer so that
// a reader can go straight to a batch.
struct Written {
    std::vector<fbs::Block> dictionaries, batches;
};

// Appends to `out` and takes block offsets from its size, so bytes already there count in them. A
// stream has no footer and passes null for `blocks`.
void write_messages(std::vector<uint8_t>& out, const Frame& frame, const WriteOptions& o, Written* blocks) {
    // Checked before the first message, so this refusal leaves `out` untouched.
    for (const auto& e : frame.entries())
        if (e.column.type() == DataType::Object)
            refuse_write("column '" + e.name + "' has type object, which cannot be written");
    {
        flatbuffers::FlatBufferBuilder b;
        auto s = schema(b, frame);
        b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::Schema, s.Union(), 0));
        frame_message(out, b, nullptr, nullptr);
    }
    int64_t id = 0;
    for (const auto& e : frame.entries()) {
        if (e.column.is_dictionary()) {
            const auto& d = *e.column.layout().dictionary;
            Body body(o);
            // The dictionary goes out whole and once, before the record batches whose indices
            // refer to it.
            put_column(body, d, 0, d.length);
            flatbuffers::FlatBufferBuilder b;
            auto rb = body.record_batch(b, static_cast<int64_t>(d.length));
            auto db = fbs::CreateDictionaryBatch(b, id, rb, false);
            b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::DictionaryBatch,
                                        db.Union(), static_cast<int64_t>(body.bytes().size())));
            // Taken before the message is appended, so that it points at the continuation marker.
            int64_t offset = static_cast<int64_t>(out.size()), meta = 0;
            frame_message(out, b, &body.bytes(), &meta);
            if (blocks)
                blocks->dictionaries.emplace_back(offset, static_cast<int32_t>(meta),
                                                  static_cast<int64_t>(body.bytes().size()));
        }
        // Advances for plain columns too, to match the ids given out in schema().
        ++id;
    }
    size_t rows = frame.num_rows();
    size_t step = o.batch_rows == 0 ? rows : o.batch_rows;
    // With 250 rows and a step of 100 the batches start at 0, 100 and 200 and hold 100, 100 and 50
    // rows. A frame with columns but no rows still gets one empty batch; one with neither gets
    // none.
    for (size_t start = 0; start < rows || (start == 0 && rows == 0 && !frame.entries().empty());
         start += step) {
        size_t n = std::min(step, rows - start);
        Body body(o);
        for (const auto& e : frame.entries()) put_column(body, e.column.layout(), start, n);
        flatbuffers::FlatBufferBuilder b;
        auto rb = body.record_batch(b, static_cast<int64_t>(n));
        b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::RecordBatch, rb.Union(),
                                    static_cast<int64_t>(body.bytes().size())));
        int64_t offset = static_cast<int64_t>(out.size()), meta = 0;
        frame_message(out, b, &body.bytes(), &meta);
        if (blocks)
            blocks->batches.emplace_back(offset, static_cast<int32_t>(meta),
                                         static_cast<int64_t>(body.bytes().size()));
        // With no rows the step can be 0 as well, and start would then stay 0 with the condition
        // true for good.
        if (rows == 0) break;
    }
    put32(out, 0xFFFFFFFFu);  // end of stream
    put32(out, 0);
}

}  // namespace

std::vector<uint8_t> write_stream_bytes(const Frame& frame, const WriteOptions& options) {
    std::vector<uint8_t> out;
    write_messages(out, frame, options, nullptr);
    return out;
}

std::vector<uint8_t> write_file_bytes(const Frame& frame, const WriteOptions& options) {
    // The two zeros bring the magic to 8 bytes, so the messages start aligned. It must be in place
    // before write_messages takes its offsets.
    std::vector<uint8_t> out = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
    Written blocks;
    write_messages(out, frame, options, &blocks);
    flatbuffers::FlatBufferBuilder b;
    // The footer repeats the schema. It is built anew because offsets belong to the builder that
    // made them.
    auto s = schema(b, frame);
    auto dicts = b.CreateVectorOfStructs(blocks.dictionaries);
    auto batches = b.CreateVectorOfStructs(blocks.batches);
    b.Finish(fbs::CreateFooter(b, fbs::MetadataVersion::V5, s, dicts, batches));
    out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    // A reader finds the footer from the end: the last 10 bytes are this length and the 6 bytes of
    // magic.
    put32(out, static_cast<uint32_t>(b.GetSize()));
    out.insert(out.end(), {'A', 'R', 'R', 'O', 'W', '1'});
    return out;
}

// The bytes are complete before a file is created, so a refused frame leaves nothing on disk. The
// temporary file lies beside the target, and the rename replaces the target in one step, so a
// reader opening the path finds either the old content or the new.
void write_file(const std::filesystem::path& path, const Frame& frame, const WriteOptions& options) {
    auto bytes = write_file_bytes(frame, options);
    auto tmp = path;
    static std::atomic<unsigned> counter{0};  // two threads writing one path must not share a temporary file
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) refuse_write("cannot write " + path.string() + ": " + std::strerror(errno));
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // May take only part of the bytes, so the pointer and the count advance by what was
        // written.
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            // Saved first, because close and unlink can overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            refuse_write("cannot write " + path.string() + ": " + std::strerror(err));
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Close can report a write error that came late. In that case the rename is skipped, and the
    // target keeps its old content.
    if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        refuse_write("cannot write " + path.string() + ": " + std::strerror(err));
    }
}

}  // namespace norvane::columnar
