#include "platform/datacenter_sim/sim_time.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/market_time.hpp"
#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace datacenter::sim {

std::optional<std::int64_t> market_time_tag(const std::string& s) {
    if ((s.size() != 8 && s.size() != 14) ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return norvane::market_time::try_parse(s, s.size() == 8 ? "%Y%m%d" : "%Y%m%d%H%M%S");
}

namespace {

// "YYYYMMDD" of a day number (days since 1970-01-01), proleptic Gregorian; the year without leading
// zeros, as strftime writes it.
std::string date_text(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    std::string out = std::to_string(yoe + era * 400 + (m <= 2));
    out += static_cast<char>('0' + m / 10);
    out += static_cast<char>('0' + m % 10);
    out += static_cast<char>('0' + d / 10);
    out += static_cast<char>('0' + d % 10);
    return out;
}

}  // namespace

std::string market_text(std::int64_t ms, bool day) {
    // By arithmetic rather than through gmtime and strftime: a long bar read labels every one of its
    // bars. Years 1 to 9999 only, as the kit's own helper.
    constexpr std::int64_t kZoneSeconds = 8 * 3600;
    if (ms < -62135596800000 - kZoneSeconds * 1000 || ms >= 253402300800000 - kZoneSeconds * 1000) return "";
    const std::int64_t local = (ms - ((ms % 1000) + 1000) % 1000) / 1000 + kZoneSeconds;
    const std::int64_t secs = ((local % 86400) + 86400) % 86400;
    // Labels of one read mostly share their day: its text is kept from the last call.
    thread_local std::int64_t last_day = std::numeric_limits<std::int64_t>::min();
    thread_local std::string last_text;
    const std::int64_t days = (local - secs) / 86400;
    if (days != last_day) {
        last_text = date_text(days);
        last_day = days;
    }
    if (day) return last_text;
    char out[32];
    const std::size_t n = last_text.copy(out, 24);
    const std::int64_t parts[] = {secs / 3600, secs / 60 % 60, secs % 60};
    for (std::size_t k = 0; k < 3; ++k) {
        out[n + 2 * k] = static_cast<char>('0' + parts[k] / 10);
        out[n + 2 * k + 1] = static_cast<char>('0' + parts[k] % 10);
    }
    return std::string(out, n + 6);
}

std::optional<std::int64_t> time_bound(const norvane::Value& v, std::string_view field) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number()) return checked_int64(v, field);
    if (!v.is_string()) throw Error(std::string(field) + " must be a time tag or a text");
    const std::string s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    auto ms = market_time_tag(s);
    if (!ms) throw Error("time text must be YYYYMMDD or YYYYMMDDhhmmss: " + s);
    return ms;
}

}  // namespace datacenter::sim
