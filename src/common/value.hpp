// The one dynamic value of the system: messages, records, configuration trees.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace norvane {

using Value = nlohmann::ordered_json;

// Truthiness of the dynamic language: null, false, 0, 0.0, "", [] and {} are false.
bool is_truthy(const Value& v) noexcept;

// Plain text form (str()): texts as they are, None/True/False, floats in repr form,
// containers in their repr form with single-quoted texts.
std::string to_text(const Value& v);
// The same text appended to `out`.
void append_text(const Value& v, std::string& out);

// repr(): like to_text, but texts are quoted.
std::string repr_text(const Value& v);

inline constexpr int kMaxJsonDepth = 512;

// Parses JSON text strictly: a UTF-8 BOM is refused (nlohmann would skip it),
// as is invalid UTF-8, as is nesting deeper than kMaxJsonDepth. Throws nlohmann::json::parse_error or
// std::invalid_argument. Time linear in the text, however many keys an object has (a repeated key
// keeps its first place and its last value).
Value parse_json(std::string_view text);

// One whole CBOR document, as Value::from_cbor(first, last, true, false) reads it, in time linear in
// its size; a count is never trusted beyond the bytes there are. A malformed document, trailing bytes,
// a tag or nesting deeper than kMaxJsonDepth give a discarded value; never throws but for memory.
Value decode_cbor(const std::uint8_t* first, const std::uint8_t* last);

// Compact JSON text; NaN and infinities are written as NaN, Infinity and -Infinity (which parse_json
// reads back), invalid UTF-8 is replaced.
std::string json_text(const Value& v);

// The dynamic language's type name of a value: "NoneType", "bool", "int", "float", "str", "list", "dict",
// "bytes".
std::string type_name(const Value& v);

// A value at a key of an object, or nullptr when v is not an object or lacks the key.
const Value* find_key(const Value& v, std::string_view key) noexcept;

// The member at `key`, or `fallback` when v is not an object or lacks the key (a present null stays
// null). No copy is made; a temporary fallback is refused, since the result may refer to it.
inline const Value& member_or(const Value& v, std::string_view key, const Value& fallback) noexcept {
    const Value* found = find_key(v, key);
    return found ? *found : fallback;
}
const Value& member_or(const Value& v, std::string_view key, Value&& fallback) = delete;

// Empties a container in place, member by member. Destroying a container whole first moves every
// member into a work list of its own (an allocation and a move per member); records made and freed
// for every order go this way instead. A nested member still goes the library's way, so no depth
// of nesting recurses here.
inline void clear_members(Value& v) noexcept {
    if (v.is_object())
        v.get_ref<Value::object_t&>().clear();
    else if (v.is_array())
        v.get_ref<Value::array_t&>().clear();
}

}  // namespace norvane
