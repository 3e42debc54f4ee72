// The reading side's shared parts: checked arithmetic, the schema and its fields as the batch decoder
// needs them, and the message frame of files and streams. Internal to the column-file reader.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "columnar/ipc.hpp"
#include "ipc_format_generated.h"

namespace norvane::columnar::internal {

namespace fbs = norvane::columnar::fb;

inline constexpr uint8_t kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
inline constexpr uint64_t kMaxBatchRows = uint64_t(1) << 31;

[[noreturn]] inline void fail(const std::string& msg) { throw ColumnarError(msg); }

inline uint64_t add(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) fail("length overflows");
    return r;
}
inline uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) fail("length overflows");
    return r;
}
inline uint64_t nonneg(int64_t v, const char* what) {
    if (v < 0) fail(std::string("negative ") + what);
    return static_cast<uint64_t>(v);
}

inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline int64_t le64(const uint8_t* p) {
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

Metadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>* kvs);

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

struct Schema {
    std::vector<FieldSpec> fields;
    Metadata metadata;
};

// The columns the batches hold; refuses types this reader does not support.
Schema parse_schema(const fbs::Schema* schema);
// The file's own words for every field (schema-only reads).
SchemaInfo schema_info(const fbs::Schema* schema);

// Verified flatbuffer of a message; copied when it is not 8-byte aligned in memory.
struct MessageView {
    const fbs::Message* message = nullptr;
    BytesPtr aligned_copy;
    const uint8_t* body = nullptr;
    uint64_t body_length = 0;
    uint64_t end = 0;  // position after the body
};

// The verifier's bounds for a message or footer of hostile input.
flatbuffers::Verifier::Options verifier_options();
// Refuses metadata versions other than V4 and V5.
void check_version(fbs::MetadataVersion v);

// Reads the message at `pos` of data[0, limit). False at the end-of-stream marker or the end of the data.
bool read_message(const uint8_t* data, uint64_t limit, uint64_t pos, MessageView& out);

}  // namespace norvane::columnar::internal
