/*
 * Turns a Value into one line of JSON by walking it recursively and appending to a single string.
 * Object keys and string values share one escaping routine, so both follow the same ASCII rule. An
 * exception at any depth leaves through frame_json, whose half-built string is dropped, so a
 * caller gets either the complete text or no text. client_frame only wraps its data in the
 * envelope and takes the same path.
 */
#include "network/client_frame.hpp"

#include <cmath>
#include <stdexcept>

#include "common/numtext.hpp"
#include "common/utf8.hpp"

namespace norvane::network {
namespace {

void escape_unit(std::string& out, unsigned unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xfu];
}

void write_string(std::string& out, const std::string& s) {
    // Checked before the opening quote is appended and before decoding, so the loop below sees
    // only text that passed.
    if (!utf8::is_valid(s)) throw std::invalid_argument("text is not valid UTF-8");
    out += '"';
    for (char32_t cp : utf8::decode(s)) {
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                // DEL (0x7f) is left out of the plain range and gets an escape; a slash stays as
                // it is.
                if (cp >= 0x20 && cp < 0x7f) {
                    out += static_cast<char>(cp);
                } else if (cp > 0xffff) {
                    // Beyond 16 bits JSON needs a surrogate pair. For U+1F600, v is 0xf600: its
                    // upper bits 0x3d give d83d and its lower ten bits 0x200 give de00.
                    char32_t v = cp - 0x10000;
                    escape_unit(out, 0xd800 + static_cast<unsigned>(v >> 10));
                    escape_unit(out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
                } else {
                    escape_unit(out, static_cast<unsigned>(cp));
                }
        }
    }
    out += '"';
}

void write(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            out += "null";
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            // Needs its own case: read as a signed 64-bit number, 18446744073709551615 would come
            // out as -1.
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float: {
            double d = v.get<double>();
            // NaN and infinities are no JSON; a peer could not read them back.
            if (!std::isfinite(d)) throw std::invalid_argument("number is not finite: " + float_repr(d));
            out += float_repr(d);
            return;
        }
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write(out, e);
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
                write_string(out, it.key());
                out += ": ";
                write(out, it.value());
            }
            out += '}';
            return;
        }
        case Value::value_t::binary:
            throw std::invalid_argument("binary data cannot be written as JSON");
        default:
            throw std::invalid_argument("value cannot be written as JSON");
    }
}

}  // namespace

std::string frame_json(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

std::string client_frame(const std::string& message_type, const Value& data,
                         timeutil::SystemClock::time_point built_at) {
    // The assignments stand in the order the members have on the wire, and the tests compare that
    // order as exact text.
    Value frame = Value::object();
    frame["type"] = message_type;
    frame["data"] = data;
    frame["timestamp"] = timeutil::iso_local(built_at);
    return frame_json(frame);
}

}  // namespace norvane::network
