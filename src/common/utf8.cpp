/*
 * Validates, decodes, encodes and cuts UTF-8 text. The strict rules sit in decode_one, which
 * is_valid, decode and trim share. length and substr look only at which bytes are continuation
 * bytes, so they count code points correctly for valid input but do not check it.
 */
#include "common/utf8.hpp"

namespace norvane::utf8 {

namespace {
// Decodes one code point at s[i]; returns its byte length, or 0 when invalid.
size_t decode_one(std::string_view s, size_t i, char32_t& cp) noexcept {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
    // numbers.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so the range starts at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // Refuses overlong forms (E0 80 80 would decode to 0) and the surrogate range.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        cp =
            ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
        // F4 90 80 80 would give 0x110000, just past the last code point; F0 80 80 80 would be an
        // overlong 0.
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}
}  // namespace

bool is_valid(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decode_one(s, i, cp);
        if (n == 0) {
            // Decoding resumes at the very next byte, so E2 82 41 gives two replacement characters
            // and then "A".
            out += U'\uFFFD';
            ++i;
        } else {
            out += cp;
            i += n;
        }
    }
    return out;
}

// Does no range check: the caller must pass a valid code point. U+20AC becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append(out, cp);
    return out;
}

size_t length(std::string_view s) noexcept {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string substr(std::string_view s, size_t start, size_t count) {
    size_t i = 0, cp = 0;
    // One step takes a byte and the continuation bytes behind it, so a cut never falls inside a
    // character of valid text.
    while (i < s.size() && cp < start) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++cp;
    }
    size_t begin = i;
    size_t taken = 0;
    while (i < s.size() && taken < count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++taken;
    }
    return std::string(s.substr(begin, i - begin));
}

bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim(std::string_view s) {
    size_t begin = 0, end = s.size();
    while (begin < end) {
        char32_t cp;
        size_t n = decode_one(s, begin, cp);
        if (n == 0 || !is_space(cp)) break;
        begin += n;
    }
    while (end > begin) {
        // Walks back to the lead byte of the last character, since decode_one reads forward.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        size_t n = decode_one(s, start, cp);
        // The length check stops at stray continuation bytes: in 20 80 the space decodes to one
        // byte and does not reach end, so both bytes stay.
        if (n == 0 || start + n != end || !is_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string_view::npos) {
            // The rest after the last newline is added even when empty, so an empty text gives one
            // empty line.
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

}  // namespace norvane::utf8
