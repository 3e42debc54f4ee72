#include "platform/datacenter/bson_documents.hpp"

#include <cstdint>

#include "common/bson.hpp"

namespace datacenter {

Bson to_bson(const Value& mapping) {
    if (!mapping.is_object()) throw Error("a BSON document must be a mapping");
    return Value::to_bson(mapping);
}

Value from_bson(const Bson& doc) {
    Value v = norvane::decode_bson(doc);
    if (v.is_discarded() || !v.is_object()) throw Error("malformed BSON document");
    return v;
}

namespace {

bool one_bson_document(const Value::binary_t& b) {
    if (b.size() < 5 || b.back() != 0) return false;
    std::uint32_t n = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
                      (std::uint32_t{b[3]} << 24);
    return n == b.size();
}

}  // namespace

namespace {

// `depth` is that of `v`; it counts through binary members as through mappings and lists.
Value decode_bson_values(const Value& v, int depth) {
    if (v.is_binary()) {
        // The document takes the binary's place, at its depth.
        if (!one_bson_document(v.get_binary())) return v;
        Value d = norvane::decode_bson_nested(v.get_binary(), depth);
        return d.is_discarded() ? v : d;
    }
    if (v.is_object()) {
        // Keys are already unique: append rather than look each one up.
        Value out = Value::object();
        auto& entries = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
        entries.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            entries.emplace_back(it.key(), decode_bson_values(it.value(), depth + 1));
        return out;
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(decode_bson_values(e, depth + 1));
        return out;
    }
    return v;
}

}  // namespace

Value decode_bson_values(const Value& v) { return decode_bson_values(v, 1); }

}  // namespace datacenter
