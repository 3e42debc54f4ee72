/*
 * Turns raw text, dynamic values, exceptions and times into the forms the desk uses for log lines,
 * stock codes and waits. Damaged text is taken apart one code point at a time, encoded to GBK and
 * decoded again in the requested encoding, while valid UTF-8 skips that road and comes back
 * unchanged. The number readers answer a type mismatch with nullopt instead of throwing. One
 * system clock is created on first use and shared by its callers.
 */
#include "trade/broker_desk/desk_support.hpp"

#include <iconv.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "common/log.hpp"
#include "common/numtext.hpp"
#include "common/type_names.hpp"
#include "common/utf8.hpp"

namespace norvane::trade {

namespace {

// One code point, or nullopt for a byte that starts no valid sequence (the byte is consumed alone).
std::optional<char32_t> next_code_point(std::string_view s, size_t& pos) {
    auto lead = static_cast<unsigned char>(s[pos]);
    // The top bits of the lead byte give the sequence length: 0xD6 is 110 followed by 10110, so
    // two bytes. A continuation byte such as 0xB8, or 0xFF, matches no pattern and gives 0.
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    // A sequence cut short by the end of the text fails here too, and only its first byte is
    // consumed: a lone E4 B8 yields nullopt twice. Each call advances pos, which is what ends the
    // callers' loops.
    if (len == 0 || pos + len > s.size() || !utf8::is_valid(s.substr(pos, len))) {
        ++pos;
        return std::nullopt;
    }
    auto cps = utf8::decode(s.substr(pos, len));
    pos += len;
    return cps.empty() ? std::nullopt : std::optional<char32_t>(cps[0]);
}

// GBK bytes of one code point, or nullopt when GBK cannot represent it.
std::optional<std::string> to_gbk(char32_t cp) {
    if (cp < 0x80) return std::string(1, static_cast<char>(cp));
    std::string in;
    utf8::append(in, cp);
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // GBK needs at most two bytes per character, so this buffer cannot fill up.
    char out[8];
    char* inp = in.data();
    size_t inleft = in.size();
    char* outp = out;
    size_t outleft = sizeof out;
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    // Closed before the result is checked, so the failure return below leaves no descriptor open.
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inleft != 0) return std::nullopt;
    return std::string(out, static_cast<size_t>(outp - out));
}

// Decodes bytes as UTF-8, each undecodable byte becoming U+FFFD.
std::string decode_utf8_replacing(std::string_view bytes) {
    std::string out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (auto cp = next_code_point(bytes, pos))
            utf8::append(out, *cp);
        else
            utf8::append(out, U'\uFFFD');
    }
    return out;
}

class SystemDeskClock final : public DeskClock {
  public:
    double wall_seconds() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic_seconds() override {
        using namespace std::chrono;
        // The steady clock has no calendar meaning and ignores changes to the system time, so only
        // differences between two readings are useful.
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_seconds(double seconds) override {
        // Zero, negative and NaN durations return at once.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

// The encoding matters only for text that is not valid UTF-8; anything else is returned before it
// is looked at.
std::string _safe_str(std::string_view text, const std::string& encoding) {
    try {
        bool ascii = true;
        for (unsigned char c : text)
            if (c >= 0x80) ascii = false;
        if (ascii || utf8::is_valid(text)) return std::string(text);
        // Bytes that are no UTF-8 stand where the dynamic language has unpaired surrogates: they become "?",
        // the rest goes through GBK and back, as the terminal's console would show it.
        std::string gbk;
        size_t pos = 0;
        while (pos < text.size()) {
            auto cp = next_code_point(text, pos);
            auto bytes = cp ? to_gbk(*cp) : std::nullopt;
            gbk += bytes ? *bytes : std::string("?");
        }
        // The GBK bytes are read as if they were UTF-8, not converted, so a valid Chinese
        // character beside a broken byte is lost: 中 is D6 D0 in GBK, neither byte forms a
        // sequence, and two U+FFFD come out. ASCII survives because GBK shares it.
        if (encoding == "utf-8" || encoding == "utf8" || encoding == "UTF-8")
            return decode_utf8_replacing(gbk);
        iconv_t cd = iconv_open("UTF-8//TRANSLIT", encoding.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("unknown encoding: " + encoding);
        // Output is written straight into this string, so it must be large enough up front: a
        // replaced byte costs three bytes, within the four allowed per input byte.
        std::string out(gbk.size() * 4 + 16, '\0');
        char* inp = gbk.data();
        size_t inleft = gbk.size();
        char* outp = out.data();
        size_t outleft = out.size();
        while (inleft > 0) {
            // On a bad byte iconv has already moved the pointers past what it converted, so the
            // loop replaces that one byte and resumes behind it.
            if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) {
                ++inp;
                --inleft;
                static const char repl[] = "\xEF\xBF\xBD";
                if (outleft >= 3) {
                    std::copy(repl, repl + 3, outp);
                    outp += 3;
                    outleft -= 3;
                }
            }
        }
        iconv_close(cd);
        // Cuts off the unused tail of the buffer.
        out.resize(out.size() - outleft);
        return out;
    } catch (const std::exception& e) {
        // An unknown encoding name ends here as well: the caller gets its original bytes back and
        // the log a warning, so text conversion does not break an error path.
        log::app()->warn(std::string("字符串转换失败: ") + e.what());
        return std::string(text);
    }
}

std::string _safe_str(const std::exception& error, const std::string& encoding) {
    return _safe_str(std::string_view(error.what()), encoding);
}

std::string _safe_str(const Value& value, const std::string& encoding) {
    if (value.is_null()) return "";
    return _safe_str(std::string_view(to_text(value)), encoding);
}

// Text containing a dot counts as already suffixed: it is only upper-cased, ASCII letters alone,
// with no trimming or check of the market. Other text is trimmed, padded and given a suffix by its
// first character.
std::string _normalize_stock_code(const std::string& ts_code) {
    if (ts_code.empty()) return ts_code;
    if (ts_code.find('.') != std::string::npos) {
        std::string up = ts_code;
        for (auto& c : up)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return up;
    }
    std::string code = utf8::trim(ts_code);
    size_t len = utf8::length(code);
    // Pads on the left, so "1" becomes "000001" and then "000001.SZ". Longer codes are not cut,
    // and since padding puts a zero in front, any short text ends up as SZ.
    if (len < 6) code = std::string(6 - len, '0') + code;
    switch (code.empty() ? '\0' : code[0]) {
        case '6':
            return code + ".SH";
        case '0':
        case '3':
            return code + ".SZ";
        case '4':
        case '8':
            return code + ".BJ";
        default:
            log::app()->warn("无法识别股票代码的市场: " + ts_code + "，将使用原格式");
            // Hands back the caller's text, not the trimmed copy, so surrounding spaces survive.
            return ts_code;
    }
}

std::string type_name(const Value& v) { return norvane::type_name(v); }

const Value* field(const Value& record, std::string_view key) noexcept { return find_key(record, key); }

Value field_or(const Value& record, std::string_view key, Value fallback) {
    const Value* v = find_key(record, key);
    return v ? *v : std::move(fallback);
}

// Reals are cut toward zero, 2.9 to 2 and -2.9 to -2. Numeric strings are not parsed and give
// nullopt.
std::optional<std::int64_t> as_int(const Value& v) noexcept {
    switch (v.type()) {
        case Value::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Value::value_t::number_integer:
            return v.get<std::int64_t>();
        case Value::value_t::number_unsigned:
            return static_cast<std::int64_t>(v.get<std::uint64_t>());
        case Value::value_t::number_float: {
            double d = v.get<double>();
            // The bound lies just under 2^63 (about 9.223e18), because casting a double outside
            // the int64 range is undefined.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
            return static_cast<std::int64_t>(std::trunc(d));
        }
        default:
            return std::nullopt;
    }
}

// Unlike as_int, this lets NaN and infinities through, and integers beyond 2^53 may be rounded.
std::optional<double> as_number(const Value& v) noexcept {
    switch (v.type()) {
        case Value::value_t::boolean:
            return v.get<bool>() ? 1.0 : 0.0;
        case Value::value_t::number_integer:
            return static_cast<double>(v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return static_cast<double>(v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return v.get<double>();
        default:
            return std::nullopt;
    }
}

std::string trace_text(const std::exception& error) {
    return "Traceback (most recent call last):\n" + norvane::exception_type_name(error) + ": " + error.what();
}

std::string trace_text(std::exception_ptr error) {
    try {
        // Rethrowing is the way to get at the exception behind the pointer. A null pointer must
        // not be rethrown, so it skips to the empty text at the end.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return trace_text(e);
    } catch (...) {
        return "Traceback (most recent call last):\nunknown error";
    }
    return "";
}

void print_trace(const std::exception& error) { std::fprintf(stderr, "%s\n", trace_text(error).c_str()); }

void print_trace(std::exception_ptr error) { std::fprintf(stderr, "%s\n", trace_text(error).c_str()); }

std::shared_ptr<DeskClock> system_desk_clock() {
    static auto clock = std::make_shared<SystemDeskClock>();
    return clock;
}

// The flag is carried over, not worked out from the product, so a fractional wait keeps its
// decimal point even when the result is whole.
WaitSeconds WaitSeconds::times(std::int64_t n) const noexcept {
    return WaitSeconds(_value * static_cast<double>(n), _integral);
}

std::string WaitSeconds::text() const {
    // The range test guards the cast to long long; larger whole values fall back to the
    // floating-point text.
    if (_integral && std::isfinite(_value) && std::fabs(_value) < 9.2e18)
        return std::to_string(static_cast<long long>(_value));
    return float_repr(_value);
}

}  // namespace norvane::trade
