// The schema and its fields as the file states them, and the message frame of files and streams.
#include "columnar/internal/ipc_schema.hpp"

namespace norvane::columnar::internal {

// Keeps the file's order and also repeated keys. A missing key or value becomes an empty string,
// and the explicit sizes preserve zero bytes inside a text.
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

namespace {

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
    // Reached for a unit outside the enum, since the verifier does not check enum values. It
    // yields a text and no failure, because this also words the messages of refusals.
    return "?";
}

std::string int_text(const fbs::Int* t) {
    // A dictionary may leave out its index type, which the format defines as signed 32-bit.
    if (!t) return "int32";
    return std::string(t->is_signed() ? "int" : "uint") + std::to_string(t->bit_width());
}

// The file's own words for a type: error messages and schema-only reads.
std::string field_name(const fbs::Field* f);

// A union tag without its table passes the verifier; nothing below may read such a type.
void check_type_present(const fbs::Field* f) {
    // NONE has no table to miss; it passes here and is handled by the default cases of the two
    // switches below.
    if (f->type_type() != fbs::Type::NONE && !f->type())
        throw ColumnarError("column '" + field_name(f) + "' has a damaged type");
}

// Covers more types than field_spec() can read and must not call refuse(), which itself calls this
// function for its message.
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
            // The zone is added only when the file states one: "timestamp[ms]" without,
            // "timestamp[ms, UTC]" with it.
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
            // A type tag this code does not know is shown by its number, so a schema-only read
            // still succeeds.
            base = "unknown type " + std::to_string(static_cast<int>(f->type_type()));
            break;
    }
    // The field's type is that of the dictionary's entries; the type of the stored indices is kept
    // separately and added as the second part.
    if (f->dictionary()) return "dictionary<" + base + ", " + int_text(f->dictionary()->index_type()) + ">";
    return base;
}

std::string field_name(const fbs::Field* f) { return f->name() ? f->name()->str() : std::string(); }

// Does not return, which lets the switches below use it as the end of a case without a value.
[[noreturn]] void refuse(const fbs::Field* f) {
    fail("column '" + field_name(f) + "' has type " + describe_type(f) + ", which is not supported");
}

// Serves both integer columns and dictionary indices; `f` is needed only for the message. A width
// such as 24 bits is refused.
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

// Turns a field into what the decoder needs: the column type of the result, the width in the file
// and the conversion between the two. A type that is not handled is refused here, before a batch
// is decoded.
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
            // The flag makes the decoder read 8-byte offsets where it would read 4-byte ones; the
            // resulting column type is the same.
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
            // Only day dates need work: they are 4 bytes wide and get multiplied up. The other
            // unit is already milliseconds in 8 bytes.
            if (f->type_as_Date()->unit() == fbs::DateUnit::DAY) {
                s.stored_width = 4;
                s.conv = Conv::DaysToMs;
            }
            break;
        case fbs::Type::Timestamp: {
            auto* t = f->type_as_Timestamp();
            s.type = DataType::Timestamp;
            if (t->timezone()) s.timezone = t->timezone()->str();
            // Timestamps end up in milliseconds, so that unit needs no conversion and the others
            // name theirs. Finer units lose what lies below a millisecond.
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
    // Children would bring nodes and buffers of their own, which the decoder does not take; the
    // columns after this one would then read the wrong ones.
    if (f->children() && f->children()->size() > 0) refuse(f);
    // Zero means that no case above set a width, so the file stores values as wide as the column
    // type. Day dates keep their 4.
    if (s.stored_width == 0) s.stored_width = fixed_width(s.type);
    if (auto* d = f->dictionary()) {
        // Dictionaries are supported for text and binary entries only; a dictionary of integers,
        // say, is refused.
        if (s.type != DataType::Utf8 && s.type != DataType::Binary) refuse(f);
        s.dict = true;
        s.dict_id = d->id();
        // A missing index type becomes Int32 in int_type().
        s.index_type = int_type(d->index_type(), f);
    }
    return s;
}

}  // namespace

// The strict path, for reads that go on to decode data: the first field that cannot be read
// refuses the whole schema, even if no batch follows.
Schema parse_schema(const fbs::Schema* schema) {
    if (!schema) fail("the file has no schema");
    // Values are used as they lie in the file, without swapping bytes.
    if (schema->endianness() != fbs::Endianness::Little) fail("big-endian files are not supported");
    Schema out;
    out.metadata = read_metadata(schema->custom_metadata());
    if (schema->fields())
        for (const auto* f : *schema->fields()) {
            if (!f) fail("damaged schema field");
            out.fields.push_back(field_spec(f));
        }
    // Compares each name with those before it. Columns are put into frames by name and taken out
    // by position, so the two must match one to one.
    for (size_t i = 0; i < out.fields.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (out.fields[i].name == out.fields[j].name)
                fail("duplicate column name '" + out.fields[i].name + "'");
    return out;
}

// The lenient counterpart of parse_schema(): it describes unsupported types and lets repeated
// names pass, so it can list files that a full read refuses.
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

// Used for footers and messages alike. The caps bound the work that deeply nested or very numerous
// tables can cause during verification.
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

// Reads the message at `pos` and leaves its end in out.end, where the next one starts. False means
// a regular end; anything cut off or damaged fails. `limit` is where messages must stop: the data
// size or the start of a footer.
bool read_message(const uint8_t* data, uint64_t limit, uint64_t pos, MessageView& out) {
    // Only an exact hit is an end; one to three bytes left over fail as a truncated length.
    if (pos == limit) return false;
    if (add(pos, 4) > limit) fail("truncated message length");
    uint32_t first = le32(data + pos);
    uint64_t meta_start;
    uint32_t len;
    // The marker is not a possible length, as lengths stop at INT32_MAX, so four bytes suffice to
    // tell the two forms apart.
    if (first == 0xFFFFFFFFu) {
        if (add(pos, 8) > limit) fail("truncated message length");
        len = le32(data + pos + 4);
        meta_start = pos + 8;
    } else {
        len = first;  // older form without the continuation marker
        meta_start = pos + 4;
    }
    // The end marker of a stream, in either form: a zero length alone or after the continuation
    // marker.
    if (len == 0) return false;
    if (len > uint32_t(INT32_MAX)) fail("bad message length");
    if (add(meta_start, len) > limit) fail("truncated message");
    const uint8_t* meta = data + meta_start;
    // Drops the copy of an earlier message, so pointers taken from `out` before this call are no
    // longer valid.
    out.aligned_copy.reset();
    // Flatbuffers reads its fields in place and needs them aligned. The copy is kept in `out`,
    // because out.message points into it.
    if (reinterpret_cast<uintptr_t>(meta) % 8 != 0) {
        auto copy = std::make_shared<Bytes>(len);
        std::memcpy(copy->data(), meta, len);
        meta = copy->data();
        out.aligned_copy = copy;
    }
    flatbuffers::Verifier v(meta, len, verifier_options());
    // Must pass before any field is read, since the accessors follow offsets without checking
    // them.
    if (!v.VerifyBuffer<fbs::Message>(nullptr)) fail("damaged message metadata");
    out.message = flatbuffers::GetRoot<fbs::Message>(meta);
    check_version(out.message->version());
    out.body_length = nonneg(out.message->body_length(), "body length");
    // The body follows the metadata directly. With a marker at 8 and a length of 240, the metadata
    // starts at 16 and the body at 256; a body of 1024 bytes puts the end at 1280.
    uint64_t body_start = meta_start + len;
    if (add(body_start, out.body_length) > limit) fail("truncated message body");
    // Not necessarily aligned, even when the metadata was copied; the batch decoder realigns
    // single buffers where it needs to.
    out.body = data + body_start;
    out.end = body_start + out.body_length;
    return true;
}

}  // namespace norvane::columnar::internal
