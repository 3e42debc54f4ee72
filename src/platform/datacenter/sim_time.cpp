/*
 * Converts between market-time text and millisecond time tags, leaving the calendar work to
 * norvane::market_time. Text is screened for length and digits before it is parsed, and time_bound
 * builds on that to tell a missing bound, which yields none, from a malformed one, which throws.
 */
#include "platform/datacenter/sim_time.hpp"

#include <algorithm>
#include <string>

#include "common/market_time.hpp"
#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace datacenter::sim {

std::optional<std::int64_t> market_time_tag(const std::string& s) {
    if ((s.size() != 8 && s.size() != 14) ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Eight characters are a date alone, so "20240102" takes the first format and "20240102093000"
    // the second.
    return norvane::market_time::try_parse(s, s.size() == 8 ? "%Y%m%d" : "%Y%m%d%H%M%S");
}

std::string market_text(std::int64_t ms, bool day) {
    return norvane::market_time::format(static_cast<double>(ms), day ? "%Y%m%d" : "%Y%m%d%H%M%S")
        .value_or("");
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
