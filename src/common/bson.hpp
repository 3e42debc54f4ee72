// BSON documents into values in time linear in their size. The library's own reader inserts each
// key with a search of the keys before it, which makes a mapping of n keys cost n² (a strategy's
// painted values of every bar are such a mapping).
#pragma once
#include <cstdint>
#include <span>

#include "common/value.hpp"

namespace norvane {

// One whole document: the same values, key order and types as Value::from_bson(doc, true, false)
// (a repeated key keeps its first place and its last value); a malformed document, trailing bytes
// or nesting deeper than kMaxJsonDepth give a discarded value.
Value decode_bson(std::span<const std::uint8_t> doc);

// The same, with every binary member that is exactly one well-formed document decoded in its place,
// recursively: the depth (`depth` is that of `doc` itself) counts through binary members, and a binary
// member that would lie deeper than kMaxJsonDepth stays binary. Nested documents are read where they
// lie, never copied first, so memory stays linear in the size of `doc`.
Value decode_bson_nested(std::span<const std::uint8_t> doc, int depth = 1);

// The same, for callers of Value::from_bson(doc): a malformed document throws Value::parse_error.
Value parse_bson(std::span<const std::uint8_t> doc);

}  // namespace norvane
