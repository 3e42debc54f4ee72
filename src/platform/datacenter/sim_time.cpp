#include "platform/datacenter/sim_time.hpp"

#include <algorithm>
#include <string>

#include "platform/datacenter/datacenter.hpp"

namespace datacenter::sim {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::optional<std::int64_t> market_time_tag(const std::string& s) {
    if ((s.size() != 8 && s.size() != 14) ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t n) { return std::stoll(s.substr(pos, n)); };
    std::int64_t ms =
        days_from_civil(num(0, 4), static_cast<unsigned>(num(4, 2)), static_cast<unsigned>(num(6, 2))) *
        kDayMs;
    if (s.size() == 14) ms += (num(8, 2) * 3600 + num(10, 2) * 60 + num(12, 2)) * 1000;
    return ms - kMarketOffsetMs;
}

std::optional<std::int64_t> time_bound(const norvane::Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    if (!v.is_string()) throw Error("time bound must be a time tag or a text");
    const std::string s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    auto ms = market_time_tag(s);
    if (!ms) throw Error("time text must be YYYYMMDD or YYYYMMDDhhmmss: " + s);
    return ms;
}

}  // namespace datacenter::sim
