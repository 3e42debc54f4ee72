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

// The same, for callers of Value::from_bson(doc): a malformed document throws Value::parse_error.
Value parse_bson(std::span<const std::uint8_t> doc);

}  // namespace norvane
