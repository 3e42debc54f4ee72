// Reading and writing column files (IPC file form, also called feather v2) and IPC streams.
// Input is untrusted: every damage ends in a ColumnarError, never in a crash or a huge allocation.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "columnar/frame.hpp"

namespace norvane::columnar {

struct ReadOptions {
    // Bound on the bytes that the buffers of one read may decompress to, in total.
    uint64_t max_decompressed_bytes = uint64_t(4) << 30;
    // Bound on the rows of one read (record batches and dictionaries together). A read is refused
    // too when it claims more rows than its bytes can hold, one bit per row of the input and of what
    // it decompressed: columns of the null type need no buffers, so only this keeps a tiny damaged
    // file from claiming billions of rows.
    uint64_t max_rows = uint64_t(1) << 32;
};

enum class Compression : uint8_t { None, Lz4Frame, Zstd };

struct WriteOptions {
    Compression compression = Compression::None;
    size_t batch_rows = 0;  // rows per record batch; 0 = the whole frame in one batch
    int zstd_level = 1;
};

// Field types as the file states them, for schema-only reads.
struct FieldInfo {
    std::string name;
    std::string type;  // e.g. "int64", "utf8", "timestamp[ns, UTC]", "dictionary<utf8, int8>"
    bool nullable = true;
    Metadata metadata;
};

struct SchemaInfo {
    std::vector<FieldInfo> fields;
    Metadata metadata;
};

// The file form: the schema (and its metadata) is taken from the footer. Files are read, not mapped,
// since the terminal may rewrite them while we read.
Frame read_file(const std::filesystem::path& path, const ReadOptions& options = {});
Frame read_file(BytesPtr bytes, const ReadOptions& options = {});
// Only the footer and its schema: a few small reads at the end of the file.
SchemaInfo read_file_schema(const std::filesystem::path& path);
SchemaInfo read_file_schema(BytesPtr bytes);

// The stream form, with or without continuation markers before each message.
Frame read_stream(BytesPtr bytes, const ReadOptions& options = {});
Frame read_stream(std::span<const uint8_t> bytes, const ReadOptions& options = {});

// Writers: format V5, 8-byte alignment; the frame's metadata becomes the schema's metadata.
// The index is not written. Object columns cannot be written.
std::vector<uint8_t> write_file_bytes(const Frame& frame, const WriteOptions& options = {});
std::vector<uint8_t> write_stream_bytes(const Frame& frame, const WriteOptions& options = {});
// Written to a temporary file beside `path`, then renamed over it: a reader never sees half a file.
void write_file(const std::filesystem::path& path, const Frame& frame, const WriteOptions& options = {});

// Copies bytes into an aligned buffer.
BytesPtr make_bytes(std::span<const uint8_t> data);

}  // namespace norvane::columnar
