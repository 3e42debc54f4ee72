#pragma once
// BSON documents as the library's calls and replies carry them.

#include "platform/datacenter/datacenter.hpp"

namespace datacenter {

// A BSON binary value inside a Value decoded for records and logs: every binary that is exactly
// one well-formed BSON document becomes that mapping, recursively; other values stay.
Value decode_bson_values(const Value& v);

// Encodes a mapping as one BSON document.
Bson to_bson(const Value& mapping);
// Decodes one BSON document; throws Error on malformed input.
Value from_bson(const Bson& doc);

}  // namespace datacenter
