// The column-file and stream readers: find the schema and the messages, hand the batches to the
// assembler, and the public read functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "columnar/codec.hpp"
#include "columnar/internal/ipc_batch.hpp"
#include "columnar/internal/ipc_schema.hpp"
#include "columnar/ipc.hpp"

namespace norvane::columnar {

using namespace internal;

namespace {

// Messages are handled strictly in order, so a dictionary has to arrive before the first batch
// that uses it. The shared bytes go to the assembler, whose columns may point into them.
Frame read_stream_impl(BytesPtr bytes, const ReadOptions& options) {
    const uint8_t* data = bytes->data();
    uint64_t size = bytes->size();
    MessageView m;
    if (!read_message(data, size, 0, m)) fail("the stream holds no schema");
    if (m.message->header_type() != fbs::MessageHeader::Schema)
        fail("the stream does not begin with a schema");
    Assembler a(parse_schema(m.message->header_as_Schema()), bytes, options);
    uint64_t pos = m.end;
    // Reused for each message: reading the next one drops the aligned copy of the last, so nothing
    // may hold on to a message beyond its turn of the loop.
    MessageView next;
    // Ends at the last byte or at a zero length marker, so a stream without a marker is accepted
    // too.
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

// tail10 is the last ten bytes of the file: four for the footer length, then six of magic.
void check_file_ends(const uint8_t* head, size_t head_size, const uint8_t* tail10, uint64_t size) {
    // Comes first so that the older format gets its own message and not the one about missing
    // magic.
    if (head_size >= 4 && std::memcmp(head, "FEA1", 4) == 0)
        fail("feather version 1 files are not supported (only the IPC file form is)");
    // The smallest size is the 8 leading bytes, magic with its padding, plus the 10 at the end.
    if (size < 8 + 10 || std::memcmp(head, kMagic, 6) != 0) fail("not a column file (no leading magic)");
    if (std::memcmp(tail10 + 4, kMagic, 6) != 0) fail("truncated column file (no trailing magic)");
}

// The footer sits directly before the last ten bytes: in a file of 1000 bytes a length of 200 puts
// its start at 790.
uint64_t footer_length(const uint8_t* tail10, uint64_t size) {
    uint32_t len = le32(tail10);
    // Computed in 64 bits, so the sum cannot wrap; once it holds, size - 10 - len is at least 8
    // and the footer stays clear of the leading magic.
    if (len == 0 || len > uint32_t(INT32_MAX) || uint64_t(len) + 8 + 10 > size) fail("bad footer length");
    return len;
}

// The footer length of a whole file in memory, once its size, magic and end have been checked.
uint64_t checked_footer_length(const uint8_t* data, uint64_t size) {
    if (size < 18) {
        // Passing `data` as the tail is harmless, because with this prefix the call fails at its
        // first test, before the tail is looked at.
        if (size >= 4 && std::memcmp(data, "FEA1", 4) == 0) check_file_ends(data, size, data, size);
        fail("not a column file (too short)");
    }
    check_file_ends(data, size, data + size - 10, size);
    return footer_length(data + size - 10, size);
}

// The returned footer points into `p`, which must stay alive and be aligned for flatbuffers. No
// file identifier is expected, hence the null argument.
const fbs::Footer* verify_footer(const uint8_t* p, uint64_t len) {
    flatbuffers::Verifier v(p, len, verifier_options());
    if (!v.VerifyBuffer<fbs::Footer>(nullptr)) fail("damaged footer");
    const auto* footer = flatbuffers::GetRoot<fbs::Footer>(p);
    // The verifier accepts a table without this field, and callers use the schema without a
    // further test.
    if (!footer->schema()) fail("the footer has no schema");
    return footer;
}

// Works from the footer: schema first, then the blocks it lists. What lies between blocks is not
// looked at, and the schema message at the head of the file is not used.
Frame read_file_impl(BytesPtr bytes, const ReadOptions& options) {
    const uint8_t* data = bytes->data();
    uint64_t size = bytes->size();
    uint64_t flen = checked_footer_length(data, size);
    uint64_t fstart = size - 10 - flen;
    const uint8_t* fp = data + fstart;
    // Keeps a realigned footer alive to the end of the function; `footer` points into it while the
    // blocks are read.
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
    // The block gives the place and the message there gives the content; both must agree before
    // anything is decoded.
    auto read_block = [&](const fbs::Block& b, fbs::MessageHeader want) {
        uint64_t off = nonneg(b.offset(), "block offset");
        uint64_t meta = nonneg(b.meta_data_length(), "block metadata length");
        uint64_t body = nonneg(b.body_length(), "block body length");
        // Offsets below 8 would fall into the leading magic, and a block may not reach into the
        // footer.
        if (off < 8 || add(add(off, meta), body) > fstart) fail("block lies outside the file");
        MessageView m;
        // The limit is the start of the footer, not the file size, so a damaged message length
        // cannot run into the footer. False means an end marker where a message should be.
        if (!read_message(data, fstart, off, m)) fail("block points at the end of the stream");
        if (m.message->header_type() != want) fail("block points at an unexpected message");
        // A message may be shorter than its block, but not longer.
        if (m.end > add(add(off, meta), body)) fail("message is larger than its block");
        if (want == fbs::MessageHeader::DictionaryBatch)
            a.dictionary(m.message->header_as_DictionaryBatch(), m.body, m.body_length);
        else
            a.batch(m.message->header_as_RecordBatch(), m.body, m.body_length);
    };
    // All dictionaries go before all record batches, whatever their order in the file, because a
    // batch looks its dictionaries up while it is decoded.
    if (auto* v = footer->dictionaries())
        for (size_t i = 0; i < v->size(); ++i) read_block(element(v, i), fbs::MessageHeader::DictionaryBatch);
    if (auto* v = footer->record_batches())
        for (size_t i = 0; i < v->size(); ++i) read_block(element(v, i), fbs::MessageHeader::RecordBatch);
    return a.finish();
}

// Owns the descriptor. Copying is off, since two owners would close the same number twice.
struct Fd {
    int fd;
    explicit Fd(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        // When the constructor throws, the destructor does not run, so close() is not called with
        // -1.
        if (fd < 0) fail("cannot open " + p.string() + ": " + std::strerror(errno));
    }
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    uint64_t size(const std::filesystem::path& p) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail("cannot read " + p.string() + ": " + std::strerror(errno));
        // Only for regular files is st_size the number of bytes that can be read.
        if (!S_ISREG(st.st_mode)) fail(p.string() + " is not a regular file");
        return static_cast<uint64_t>(st.st_size);
    }
    // Fills the whole range or fails. pread may return less than asked for, so the loop moves on
    // by what it got; it does not touch the file position.
    void read_at(uint8_t* out, uint64_t n, uint64_t off, const std::filesystem::path& p) const {
        while (n > 0) {
            ssize_t r = ::pread(fd, out, n, static_cast<off_t>(off));
            // A signal interrupted the call before it read anything; the same range is asked for
            // again.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail("cannot read " + p.string() + ": " + std::strerror(errno));
            if (r == 0) fail("cannot read " + p.string() + ": the file became shorter while being read");
            out += r;
            off += static_cast<uint64_t>(r);
            n -= static_cast<uint64_t>(r);
        }
    }
};

// The size is fixed once, right after opening: bytes added later are ignored, and a file cut short
// meanwhile fails in read_at.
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
    // The pointer of an empty span may be null, which memcpy does not allow even for zero bytes.
    if (!data.empty()) std::memcpy(b->data(), data.data(), data.size());
    return b;
}

Frame read_file(BytesPtr bytes, const ReadOptions& options) {
    return read_file_impl(std::move(bytes), options);
}

Frame read_file(const std::filesystem::path& path, const ReadOptions& options) {
    // Outside the try block because these errors already name the path; those from parsing know
    // only the bytes and get it added below.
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
    // Copies first, since the columns of the frame point into the bytes and may outlive the
    // caller's span.
    return read_stream_impl(make_bytes(bytes), options);
}

SchemaInfo read_file_schema(BytesPtr bytes) {
    const uint8_t* data = bytes->data();
    uint64_t size = bytes->size();
    uint64_t flen = checked_footer_length(data, size);
    // The copy gives the footer the alignment flatbuffers needs. It may go away on return, as
    // SchemaInfo holds strings of its own.
    auto copy = make_bytes({data + size - 10 - flen, flen});
    return schema_info(verify_footer(copy->data(), flen)->schema());
}

SchemaInfo read_file_schema(const std::filesystem::path& path) {
    try {
        Fd f(path);
        uint64_t size = f.size(path);
        uint8_t head[8] = {}, tail[10] = {};
        // Below 18 bytes the two reads at the ends would not fit, and size - 10 could wrap around.
        // The in-memory version then words the error.
        if (size < 18) return read_file_schema(read_whole(path));
        f.read_at(head, 8, 0, path);
        f.read_at(tail, 10, size - 10, path);
        check_file_ends(head, 8, tail, size);
        uint64_t flen = footer_length(tail, size);
        auto footer = std::make_shared<Bytes>(flen);
        // The length was checked against the size, so the offset cannot wrap. Only the 8 bytes at
        // the head, the 10 at the end and the footer are read.
        f.read_at(footer->data(), flen, size - 10 - flen, path);
        return schema_info(verify_footer(footer->data(), flen)->schema());
    } catch (const ColumnarError& e) {
        throw ColumnarError(where(path, e));
    }
}

namespace detail {

// Walks the messages from the front without the footer. The spans it returns point into `file` and
// are valid only while that lives; if batches differ in codec, the last compressed one decides.
std::vector<BodyBuffer> compressed_buffers(const BytesPtr& file, Compression* codec) {
    std::vector<BodyBuffer> out;
    const uint8_t* data = file->data();
    uint64_t size = file->size();
    // The first message follows the magic and its padding, 8 bytes together.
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
                // Skips what a compressed buffer cannot be: shorter than its 8-byte prefix, or
                // outside the body. The sum cannot wrap, as both parts are non-negative int64
                // values by then.
                if (b.length() < 8 || b.offset() < 0 ||
                    uint64_t(b.offset()) + uint64_t(b.length()) > m.body_length)
                    continue;
                const uint8_t* p = m.body + b.offset();
                int64_t stated = le64(p);
                // A negative length, -1 in the format, marks a buffer that was stored
                // uncompressed.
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
