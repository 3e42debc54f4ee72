// Buffers of concatenated BSON documents, as the data service hands out instrument records and local data.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "common/value.hpp"

namespace brovik::zoutil {

using norvane::Value;

// Walks the buffer document by document. A document that fails to decode is dropped and the walk goes
// on after it; a declared length below 5, or one that runs past the end of the buffer, ends the walk.
std::vector<Value> read_from_bson_buffer(std::span<const std::uint8_t> buffer);

// The BSON encodings of the mappings, one after the other. Throws std::invalid_argument for an item
// that is not a mapping.
std::vector<std::uint8_t> write_to_bson_buffer(const std::vector<Value>& data_list);

// One mapping as one BSON document, and back. decode throws std::invalid_argument on a malformed
// document.
std::vector<std::uint8_t> encode_document(const Value& mapping);
Value decode_document(std::span<const std::uint8_t> document);

}  // namespace brovik::zoutil
