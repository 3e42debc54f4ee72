/*
 * Converts between system_clock points, epoch seconds and text in the machine's local time zone.
 * The formatting functions break a time down with local_tm and pass it to format, which wraps
 * strftime; parse_local goes the other way through strptime and mktime.
 */
#include "common/time_util.hpp"

#include <cstring>

namespace norvane::timeutil {

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string format(const std::tm& tm, const char* fmt) {
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    if (n > 0 || fmt[0] == '\0') return std::string(buf, n);
    // 0 also means "did not fit": grow until it does. No conversion writes more than 64 bytes per
    // format character, so a format whose result is truly empty ends the loop.
    const std::size_t bound = std::strlen(fmt) * 64 + 256;
    for (std::size_t size = 1024; size <= bound * 2; size *= 2) {
        std::string out(size, '\0');
        n = std::strftime(out.data(), out.size(), fmt, &tm);
        if (n > 0) {
            out.resize(n);
            return out;
        }
    }
    return std::string();
}

std::string format_local(SystemClock::time_point tp, const char* fmt) {
    return format(local_tm(SystemClock::to_time_t(tp)), fmt);
}

std::string iso_local(SystemClock::time_point tp) {
    // Rounds down, not toward zero, so micros stays in 0..999999 before 1970 too: -0.25 s gives
    // secs -1 and micros 750000.
    auto secs = std::chrono::floor<std::chrono::seconds>(tp);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp - secs).count();
    std::string out = format(local_tm(SystemClock::to_time_t(secs)), "%Y-%m-%dT%H:%M:%S");
    if (micros != 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out += buf;
    }
    return out;
}

std::optional<std::time_t> parse_local(const std::string& text, const char* fmt) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), fmt, &tm);
    if (!end || *end != '\0') return std::nullopt;
    // -1 makes mktime work out whether daylight saving applies; the zero from the initializer
    // would claim standard time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // -1 is both mktime's failure value and the real second before the epoch, so it passes only
    // with the date 31 December 1969.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return std::nullopt;
    return t;
}

double unix_seconds(SystemClock::time_point tp) {
    return std::chrono::duration<double>(tp.time_since_epoch()).count();
}

}  // namespace norvane::timeutil
