#include "common/value.hpp"

#include <stdexcept>

#include "common/numtext.hpp"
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
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

void write(const Value& v, bool quoted, std::string& out) {
    switch (v.type()) {
        case Value::value_t::null:
            out += "None";
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "True" : "False";
            return;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            out += float_repr(v.get<double>());
            return;
        case Value::value_t::string:
            out += quoted ? quote_text(v.get_ref<const std::string&>()) : v.get_ref<const std::string&>();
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

std::string repr_text(const Value& v) {
    std::string out;
    write(v, true, out);
    return out;
}

Value parse_json(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        throw std::invalid_argument("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    if (!utf8::is_valid(text)) throw std::invalid_argument("invalid UTF-8 in JSON text");
    // Bound nesting before parsing, so nothing downstream recurses without limit.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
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
            if (++depth > kMaxJsonDepth) throw std::invalid_argument("JSON nested too deeply");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return Value::parse(text.begin(), text.end());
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

const Value* find_key(const Value& v, std::string_view key) noexcept {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

}  // namespace norvane
