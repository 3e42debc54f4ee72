/*
 * Turns numbers into text and back without consulting the process locale. Writing starts from the
 * shortest digits that read back to the same value, or from a fixed two decimals; rounding goes
 * through such a text and reads it again. The readers accept a text only if it is used up to its
 * last character, and report anything else as an empty optional instead of throwing.
 */
#include "common/numtext.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace norvane {

std::string float_repr(double x) {
    // Tested first, so a NaN reads "nan" whatever its sign bit.
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Negative zero compares equal to zero; only the sign bit tells them apart.
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    // Shortest digits in scientific form, then laid out as repr does.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // The text after the 'e' has a sign and at least two digits, such as "+03", which atoi reads
    // directly.
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Plain notation covers exponents -4 to 15. 0.00001 has exponent -5 and becomes "1e-05", while
    // 1e15 is still written out with all its zeros.
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        // Appended in two steps: `"." + s` trips a false -Wrestrict in GCC 12 at -O3.
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += ebuf;
    } else if (exp < 0) {
        // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go after the
        // point.
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        auto intlen = static_cast<size_t>(exp) + 1;
        // Too few digits to reach the point are filled up with zeros: 1200 has digits "12" and
        // four integer places, giving "1200.0". With 1234.5 the digits "12345" are split after the
        // fourth.
        if (digits.size() <= intlen) {
            out = digits + std::string(intlen - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, intlen) + "." + digits.substr(intlen);
        }
    }
    return neg ? "-" + out : out;
}

std::string fixed2(double x) { return fmt::format("{:.2f}", x); }

double round2(double x) {
    if (!std::isfinite(x)) return x;
    // to_chars rounds the exact binary value, ties to even: the same result as round(x, 2), and
    // neither step looks at the locale.
    char buf[512];
    // The largest double has 309 integer digits, so with sign, point and two decimals the text
    // fits the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
    double out = x;
    std::from_chars(buf, res.ptr, out);
    return out;
}

std::optional<double> parse_double(std::string_view text, bool special) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // The sign is taken off here because from_chars does not accept a leading '+'.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const char first = text.front();
    const bool numeric = (first >= '0' && first <= '9') || first == '.';
    if (!numeric && !special) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // Checked before the range error, so trailing characters are refused even after a number too
    // large to hold. "1,5" stops at the comma and "1.5e" at the 'e'.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        auto e = text.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    // Catches a second sign: "--1" arrives here as "-1", which from_chars has read as a number.
    if (!numeric && first != 'i' && first != 'I' && first != 'n' && first != 'N') return std::nullopt;
    return negative ? -v : v;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // from_chars reads a '-' itself, so "+-1" has to be refused here. Leaving the minus to it also
    // lets the smallest 64-bit value be read, whose magnitude alone would overflow.
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace norvane
