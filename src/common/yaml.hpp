// YAML 1.1 bridge for configuration trees: safe load into Value and a block-style emitter whose
// output the loader reads back to the same tree.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace norvane::yaml {

// Bad YAML, more than one document, an unknown tag, or a value the emitter cannot write.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Loads one document with the YAML 1.1 core types: null/~, yes/no/on/off, ints (0x, 0o-style 0777,
// 0b, underscores, base 60), floats (.inf, .nan, base 60), merge keys "<<"; timestamps stay text;
// quoted and block scalars stay text. Scalar mapping keys become their text. An empty text (or one
// holding only comments) gives null. Throws Error.
Value load(std::string_view text);

// Block style, keys sorted by code point, non-ASCII written as is, every string quoted that would
// otherwise read back as another type. Throws Error for binary values or invalid UTF-8.
std::string dump(const Value& value);

}  // namespace norvane::yaml
