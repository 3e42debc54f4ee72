/*
 * Decodes BSON in a forward pass with a bounds-checked cursor, building the value by recursion
 * into documents and arrays. Elements are read until a zero type byte ends their container.
 * Malformed input throws an internal type, which the entry points turn into a discarded value or,
 * in the throwing form, a parse error. In nested mode a binary member that looks like a whole
 * document is tried with a second reader over the same bytes, and stays binary if that fails.
 */
#include "common/bson.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/ordered_keys.hpp"

namespace norvane {
namespace {

// Caught by the decode functions below, and by the trial of a binary member, so it does not reach
// their callers. It carries no detail, as a discarded value has no place for one.
struct Malformed {};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in, bool nested = false) : _in(in), _nested(nested) {}

    // Reads up to and including the end byte. The keys of an array are read but dropped, so its
    // elements take the order in which they appear.
    Value document(bool array, int depth) {
        if (depth > kMaxJsonDepth) throw Malformed{};
        take(4);  // the stated length is not trusted: the elements and their end byte decide
        Value out = array ? Value::array() : Value::object();
        // For an array the fill is empty and receives nothing. For an object it is tied to `out`,
        // so it is finished before `out` is returned.
        detail::ObjectFill fill = array ? detail::ObjectFill() : detail::ObjectFill(out);
        for (;;) {
            const std::uint8_t type = byte();
            if (type == 0) {
                fill.finish();
                return out;
            }
            // A view into the input, copied only when the member is added to an object.
            const std::string_view key = cstring();
            Value v = element(type, depth);
            if (array) {
                out.get_ref<Value::array_t&>().push_back(std::move(v));
                continue;
            }
            fill.add(std::string(key), std::move(v));
        }
    }

    bool at_end() const { return _pos == _in.size(); }

  private:
    Value element(std::uint8_t type, int depth) {
        switch (type) {
            case 0x01:
                return number<double>();
            case 0x02: {
                const auto n = number<std::int32_t>();
                // The length counts the closing zero, so 1 is the least: "hi" has length 3, of
                // which 2 characters are kept. Zeros inside the text survive, as the length
                // decides where it ends.
                if (n < 1) throw Malformed{};
                const auto* p = take(static_cast<std::size_t>(n));
                return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n) - 1);
            }
            case 0x03:
                return document(false, depth + 1);
            case 0x04:
                return document(true, depth + 1);
            case 0x05: {
                const auto n = number<std::int32_t>();
                if (n < 0) throw Malformed{};
                // The subtype byte lies between the length and the data and is not counted in the
                // length.
                const std::uint8_t subtype = byte();
                const auto* p = take(static_cast<std::size_t>(n));
                const std::span<const std::uint8_t> bytes(p, static_cast<std::size_t>(n));
                // The depth is tested here so that a member too deep to decode stays binary.
                // Without the test, document() would throw only after a reader had been set up for
                // it.
                if (_nested && depth < kMaxJsonDepth && one_document(bytes)) {
                    // A member that is not a whole document after all stays binary; its container
                    // does not fail for it.
                    try {
                        Reader inner(bytes, true);
                        // The outer cursor has already passed these bytes, so a failed trial
                        // leaves it ready for the next element.
                        Value v = inner.document(false, depth + 1);
                        if (inner.at_end()) return v;
                    } catch (const Malformed&) {
                    }
                }
                return Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), subtype);
            }
            case 0x08:
                return byte() != 0;
            case 0x0A:
                return nullptr;
            case 0x10:
                return number<std::int32_t>();
            case 0x12:
                return number<std::int64_t>();
            default:  // 0x11 (unsigned 64) included: the library's reader refuses it too
                throw Malformed{};
        }
    }

    const std::uint8_t* take(std::size_t n) {
        // Compares with what is left instead of adding n to _pos, so a huge n cannot wrap round.
        // _pos does not pass the end, so the subtraction cannot wrap either.
        if (n > _in.size() - _pos) throw Malformed{};
        const auto* p = _in.data() + _pos;
        _pos += n;
        return p;
    }
    std::uint8_t byte() { return *take(1); }
    template <typename T>
    T number() {
        T v;
        std::memcpy(&v, take(sizeof v), sizeof v);  // little-endian hosts only, as the kit's peers
        return v;
    }
    std::string_view cstring() {
        const auto* begin = _in.data() + _pos;
        // The search is limited to the bytes left, so a key without its zero is refused and not
        // read past the end.
        const void* end = std::memchr(begin, 0, _in.size() - _pos);
        if (!end) throw Malformed{};
        const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - begin);
        _pos += n + 1;
        return {reinterpret_cast<const char*>(begin), n};
    }

    // The stated length is the whole and the end byte is there: worth trying as a document.
    static bool one_document(std::span<const std::uint8_t> b) {
        // Five bytes are the smallest document: four of length and the end byte. The size test
        // must come first, as back() needs a byte to read.
        if (b.size() < 5 || b.back() != 0) return false;
        const std::uint32_t n = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                                (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
        return n == b.size();
    }

    std::span<const std::uint8_t> _in;
    std::size_t _pos = 0;
    bool _nested = false;
};

}  // namespace

Value decode_bson(std::span<const std::uint8_t> doc) {
    try {
        Reader r(doc);
        Value v = r.document(false, 1);
        // Bytes after the end of the outer document make the whole input malformed.
        if (!r.at_end()) return Value(Value::value_t::discarded);
        return v;
    } catch (const Malformed&) {
        return Value(Value::value_t::discarded);
    }
}

Value decode_bson_nested(std::span<const std::uint8_t> doc, int depth) {
    if (depth > kMaxJsonDepth) return Value(Value::value_t::discarded);
    try {
        Reader r(doc, true);
        Value v = r.document(false, depth);
        if (!r.at_end()) return Value(Value::value_t::discarded);
        return v;
    } catch (const Malformed&) {
        return Value(Value::value_t::discarded);
    }
}

// A discarded value does not say where decoding stopped, so the error gives the size of the input
// as its position.
Value parse_bson(std::span<const std::uint8_t> doc) {
    Value v = decode_bson(doc);
    if (v.is_discarded())
        throw Value::parse_error::create(112, doc.size(),
                                         "syntax error while parsing BSON: malformed document", nullptr);
    return v;
}

}  // namespace norvane
