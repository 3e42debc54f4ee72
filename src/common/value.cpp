/*
 * Gives a Value its text forms, truth value and type name, reads it from JSON and CBOR, and writes
 * it as JSON. parse_json scans the text first, to bound the nesting and to swap NaN, infinities
 * and oversized numbers for marked strings; parse_text then runs Builder over the library's
 * events, and restore_nonfinite turns the marks into doubles. json_text goes the reverse way with
 * the same marker, so a change to the marker touches both directions. decode_cbor shares Builder
 * but reports failure with a discarded value where the JSON path throws.
 */
#include "common/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/numtext.hpp"
#include "common/ordered_keys.hpp"
#include "common/utf8.hpp"

namespace norvane {

bool is_truthy(const Value& v) noexcept {
    switch (v.type()) {
        case Value::value_t::null:
            return false;
        case Value::value_t::boolean:
            return v.get<bool>();
        case Value::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Value::value_t::number_float:
            // NaN compares unequal to 0.0 and so counts as true.
            return v.get<double>() != 0.0;
        case Value::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object:
            return !v.empty();
        case Value::value_t::binary:
            return !v.get_binary().empty();
        default:
            return false;
    }
}

namespace {

std::string quote_text(const std::string& s) {
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    // Double quotes are chosen only when they save escaping: it's becomes "it's", while a text
    // holding both kinds gets single quotes with the inner single ones escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable and
                    // is not escaped byte by byte.
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

template <class Int>
void append_int(Int n, std::string& out) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// `quoted` matters only for a text at the top level; the recursive calls pass true, so texts
// inside containers are quoted in both forms. The text a gives a, but the list holding it gives
// ['a'].
void write(const Value& v, bool quoted, std::string& out) {
    switch (v.type()) {
        case Value::value_t::null:
            out += "None";
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "True" : "False";
            return;
        case Value::value_t::number_integer:
            append_int(v.get<std::int64_t>(), out);
            return;
        case Value::value_t::number_unsigned:
            append_int(v.get<std::uint64_t>(), out);
            return;
        case Value::value_t::number_float:
            out += float_repr(v.get<double>());
            return;
        case Value::value_t::string:
            // Two statements, not a conditional: its mixed operands would copy the text.
            if (quoted)
                out += quote_text(v.get_ref<const std::string&>());
            else
                out += v.get_ref<const std::string&>();
            return;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write(e, true, out);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += quote_text(it.key());
                out += ": ";
                write(it.value(), true, out);
            }
            out += '}';
            return;
        }
        case Value::value_t::binary: {
            out += "b'";
            for (auto b : v.get_binary()) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                out += buf;
            }
            out += '\'';
            return;
        }
        default:
            out += "None";
            return;
    }
}

}  // namespace

std::string to_text(const Value& v) {
    std::string out;
    write(v, false, out);
    return out;
}

void append_text(const Value& v, std::string& out) { write(v, false, out); }

std::string repr_text(const Value& v) {
    std::string out;
    write(v, true, out);
    return out;
}

namespace {

// The relay's JSON writer sends NaN, Infinity and -Infinity, and numbers beyond the double range
// stand for infinities, as the dynamic language's reader takes them. nlohmann refuses all of these, so
// such tokens become marked strings before parsing and doubles afterwards.
constexpr std::string_view kMarkEscaped = "\\u0001nf:";
// The same marker as it looks once the parser has decoded the escape. JSON forbids a raw control
// character inside a string, so this byte can only have come from an escape.
constexpr std::string_view kMark = "\x01nf:";

// Checks the whole token against the JSON number grammar. "01" fails because a leading zero must
// stand alone, and "1." fails because a point needs digits after it.
bool is_json_number(std::string_view t) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// "Infinity" / "-Infinity" for a number token too large for a double, else empty.
std::string_view overflow_name(std::string_view t) {
    // Without an exponent only a number of more than 309 digits can leave the double range.
    if (t.size() <= 309 && std::none_of(t.begin(), t.end(), [](char ch) { return ch == 'e' || ch == 'E'; }))
        return {};
    // A malformed token is left in the text, so that the parser reports it instead of having it
    // hidden behind a mark.
    if (!is_json_number(t)) return {};
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec != std::errc::result_out_of_range) return {};
    // Out of range either way: the decimal magnitude tells overflow from underflow.
    bool negative = t.front() == '-';
    size_t i = negative ? 1 : 0;
    // Counts the digits before the decimal point without leading zeros, then adds the exponent.
    // "1e400" gives 1 + 400 = 401, an overflow; "0.1e-400" gives 0 - 400, an underflow.
    long long magnitude = 0;
    bool leading = true;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') break;
        if (leading && t[i] == '0') continue;
        leading = false;
        ++magnitude;
    }
    if (auto e = t.find_first_of("eE"); e != std::string_view::npos) {
        long long exp = 0;
        // from_chars accepts a minus sign but no plus, so a plus is stepped over.
        std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp);
        magnitude += exp;
    }
    // An underflow is no infinity; the token stays as written for the parser.
    if (magnitude <= 0) return {};
    return negative ? "-Infinity" : "Infinity";
}

// Undoes the marking after the parse. The recursion is bounded because Builder has already refused
// trees deeper than kMaxJsonDepth.
void restore_nonfinite(Value& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.rfind(kMark, 0) != 0) return;
        // This view points into v's own string, so the name must be compared before the assignment
        // replaces v, as the statements below do.
        std::string_view name = std::string_view(s).substr(kMark.size());
        if (name == "NaN")
            v = std::numeric_limits<double>::quiet_NaN();
        else
            v = name == "Infinity" ? std::numeric_limits<double>::infinity()
                                   : -std::numeric_limits<double>::infinity();
    } else if (v.is_array()) {
        for (auto& e : v) restore_nonfinite(e);
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // A bare NaN or number in the place of a key was rewritten into a string, which the
            // parser accepts as a key. Throwing here keeps {NaN: 1} an error.
            if (it.key().rfind(kMark, 0) == 0)
                throw std::invalid_argument("Expecting property name enclosed in double quotes");
            restore_nonfinite(it.value());
        }
    }
}

// Builds a value from the library's parse events, as its own DOM builder does, but fills objects
// through a hash of their keys and refuses nesting deeper than a limit (the binary readers recurse
// once per level) and counts larger than the whole input.
class Builder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // input_size caps the element counts a document may announce. throw_errors separates the two
    // users: JSON text lets the library's exception out, CBOR turns it into a plain false.
    Builder(Value& root, std::size_t input_size, bool throw_errors)
        : _root(root), _input_size(input_size), _throw(throw_errors) {}

    bool null() { return put(nullptr), true; }
    bool boolean(bool v) { return put(v), true; }
    bool number_integer(number_integer_t v) { return put(v), true; }
    bool number_unsigned(number_unsigned_t v) { return put(v), true; }
    bool number_float(number_float_t v, const string_t&) { return put(v), true; }
    // The parser hands over its buffer by mutable reference, so the text can be moved instead of
    // copied.
    bool string(string_t& v) { return put(std::move(v)), true; }
    bool binary(binary_t& v) { return put(Value(std::move(v))), true; }

    bool start_object(std::size_t elements) { return open(Value::object(), elements); }
    // Only remembers the slot. The value event that follows writes through _member, and nothing
    // else may be added to the object in between.
    bool key(string_t& k) {
        _member = &_stack.back().fill.member(std::move(k));
        return true;
    }
    bool end_object() {
        _stack.back().fill.finish();
        _stack.pop_back();
        return true;
    }
    bool start_array(std::size_t elements) { return open(Value::array(), elements); }
    bool end_array() { return _stack.pop_back(), true; }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        if (_throw) throw ex;
        // Returning false tells the library to stop, which makes sax_parse return false as well.
        return false;
    }

  private:
    struct Open {
        Value* value;
        detail::ObjectFill fill;
    };

    // Stores a finished scalar or an empty container where the innermost open container expects
    // it, and returns its new home. open keeps that address; it stays good because a parent
    // receives no further element until the child is closed.
    Value& put(Value&& v) {
        if (_stack.empty()) {
            _root = std::move(v);
            return _root;
        }
        Open& top = _stack.back();
        if (top.value->is_array()) {
            auto& items = top.value->get_ref<Value::array_t&>();
            items.push_back(std::move(v));
            return items.back();
        }
        *_member = std::move(v);
        return *_member;
    }

    bool open(Value&& empty, std::size_t elements) {
        // Tested before the push, so 512 open containers are allowed and the 513th is refused. A
        // count of size_t(-1) below is the library's way of saying that the length is not known in
        // advance.
        if (_stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
        // Every element takes at least a byte: a larger count is a lie, refused before any work.
        if (elements != static_cast<std::size_t>(-1) && elements > _input_size) return false;
        Value& v = put(std::move(empty));
        // Only objects need the key index; an array frame carries an empty one.
        _stack.push_back({&v, v.is_object() ? detail::ObjectFill(v) : detail::ObjectFill()});
        return true;
    }

    Value& _root;
    std::size_t _input_size;
    bool _throw;
    std::vector<Open> _stack;
    Value* _member = nullptr;
};

Value parse_text(std::string_view text) {
    Value v;
    // In the call below, the first flag demands that the whole text is used up and the second
    // refuses comments.
    Builder b(v, text.size(), true);
    // Errors of the text throw from the builder; a refusal of its own is only the depth.
    if (!Value::sax_parse(text.begin(), text.end(), &b, Value::input_format_t::json, true, false))
        throw std::invalid_argument("JSON nested too deeply");
    return v;
}

}  // namespace

// Expects first <= last. The strict flag makes trailing bytes a failure, and a partly built tree
// is dropped in favour of the discarded value.
Value decode_cbor(const std::uint8_t* first, const std::uint8_t* last) {
    Value v;
    Builder b(v, static_cast<std::size_t>(last - first), false);
    if (!Value::sax_parse(first, last, &b, Value::input_format_t::cbor, true))
        return Value(Value::value_t::discarded);
    return v;
}

Value parse_json(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        throw std::invalid_argument("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    if (!utf8::is_valid(text)) throw std::invalid_argument("invalid UTF-8 in JSON text");
    // Bound nesting before parsing, so nothing downstream recurses without limit; find the tokens that
    // nlohmann refuses on the way.
    int depth = 0;
    bool in_string = false, escaped = false;
    std::string rewritten;
    // End of the input already carried over to `rewritten`. It stays 0 until the first
    // replacement, which is how the code below knows that nothing was replaced.
    size_t copied = 0;
    auto replace = [&](size_t at, size_t length, std::string_view name) {
        rewritten.append(text.substr(copied, at - copied));
        rewritten += '"';
        rewritten += kMarkEscaped;
        rewritten += name;
        rewritten += '"';
        copied = at + length;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counts any opening bracket outside strings. Mismatched brackets are not sorted out
            // here; the parser refuses them later.
            if (++depth > kMaxJsonDepth) throw std::invalid_argument("JSON nested too deeply");
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == 'N' && text.substr(i, 3) == "NaN") {
            replace(i, 3, "NaN");
            // One less than the token's length, because the loop adds the last step itself.
            i += 2;
        } else if (c == 'I' && text.substr(i, 8) == "Infinity") {
            replace(i, 8, "Infinity");
            i += 7;
        } else if (c == '-' && text.substr(i, 9) == "-Infinity") {
            replace(i, 9, "-Infinity");
            i += 8;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Takes the longest run of number characters, valid or not. The first one is known to
            // match, so end is at least i + 1 and the loop moves on.
            size_t end = i;
            // A test per character, not a search: numbers are most of some documents.
            auto numeric = [](char ch) {
                return (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.' || ch == 'e' ||
                       ch == 'E';
            };
            while (end < text.size() && numeric(text[end])) ++end;
            if (auto name = overflow_name(text.substr(i, end - i)); !name.empty()) replace(i, end - i, name);
            i = end - 1;
        }
    }
    // A text that already contains the marker is parsed as it stands, so its own strings are not
    // taken for marks; a bare NaN in it is then refused by the parser.
    if (copied == 0 || text.find(kMarkEscaped) != std::string_view::npos) return parse_text(text);
    rewritten.append(text.substr(copied));
    Value v = parse_text(rewritten);
    // Runs only on rewritten texts, so ordinary documents are spared a second walk over the tree.
    restore_nonfinite(v);
    return v;
}

namespace {
// Lets json_text write the common, fully finite value directly, without copying the tree.
bool has_nonfinite(const Value& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_array() || v.is_object())
        for (const auto& e : v)
            if (has_nonfinite(e)) return true;
    return false;
}

void mark_nonfinite(Value& v) {
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d))
            v = std::string(kMark) + "NaN";
        else if (std::isinf(d))
            v = std::string(kMark) + (d > 0 ? "Infinity" : "-Infinity");
    } else if (v.is_array() || v.is_object()) {
        for (auto& e : v) mark_nonfinite(e);
    }
}
}  // namespace

std::string json_text(const Value& v) {
    if (!has_nonfinite(v)) return v.dump(-1, ' ', false, Value::error_handler_t::replace);
    // The marks replace numbers in the tree, and v is const, so they go into a copy.
    Value copy = v;
    mark_nonfinite(copy);
    std::string text = copy.dump(-1, ' ', false, Value::error_handler_t::replace);
    std::string out;
    const std::string quote_mark = '"' + std::string(kMarkEscaped);
    size_t pos = 0;
    for (size_t at; (at = text.find(quote_mark, pos)) != std::string::npos;) {
        // The names behind the marker contain no quote, so the next one closes the string.
        size_t end = text.find('"', at + quote_mark.size());
        out.append(text, pos, at - pos);
        out.append(text, at + quote_mark.size(), end - at - quote_mark.size());
        pos = end + 1;
    }
    // Copies what follows the last mark, or the whole text when none was found.
    out.append(text, pos);
    return out;
}

std::string type_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "NoneType";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "int";
        case Value::value_t::number_float:
            return "float";
        case Value::value_t::string:
            return "str";
        case Value::value_t::array:
            return "list";
        case Value::value_t::object:
            return "dict";
        case Value::value_t::binary:
            return "bytes";
        default:
            return "object";
    }
}

// The result points into v: it must not be used after v is changed or destroyed. A key with a null
// value gives a pointer to that null, not nullptr.
const Value* find_key(const Value& v, std::string_view key) noexcept {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

}  // namespace norvane
