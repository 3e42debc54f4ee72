/*
 * Turns a period, given as a name or a pair, into a metaid and a length in milliseconds, and sorts
 * names into bar, local and table periods. Two fixed lists drive the lookups: one goes from table
 * name to metaid and length, the other from bar length to bar name. Validation tries the pair form
 * first, then text, and throws for anything else. The lists are function-local statics, built on
 * first use and handed out by reference.
 */
#include "brovik/marketdata/periods.hpp"

#include <algorithm>
#include <stdexcept>

namespace brovik::zodata {

const std::vector<TuplePeriod>& TUPLE_PERIODS() {
    // The name is the lookup key and has to stay unique; the metaid need not be. 4011, for
    // instance, serves both etfiopv1m (60000) and etfiopv1d (86400000).
    static const std::vector<TuplePeriod> table = {
        {"warehousereceipt", 4015, 86400000, ""},
        {"futureholderrank", 5008, 86400000, ""},
        {"interactiveqa", 7011, 86400000, ""},
        {"dividendplaninfo", 2025, 86401000, ""},
        {"etfredemptionlist", 2004, 86401000, ""},
        {"historymaincontract", 5004, 86400000, ""},
        {"brokerqueue", 1820, 0, "港股委托经纪人队列"},
        {"brokerqueue2", 1820, 0, "港股委托经纪人队列(对结果进行转换)"},
        {"brokerinfo", 2038, 86401000, ""},
        {"delistchangebond", 4020, 86401000, ""},
        {"replacechangebond", 4021, 86401000, ""},
        {"optionhistorycontract", 9502, 86400000, ""},
        {"etfiopv1m", 4011, 60000, ""},
        {"etfiopv1d", 4011, 86400000, ""},
        {"announcement", 9000, 86400000, ""},
        {"hktdetails", 2033, 86400000, ""},
        {"stocklistchange", 2012, 86400000, ""},
        {"riskfreerate", 2032, 86400000, ""},
        {"etfstatistics", 3030, 0, ""},
        {"hfetfstatistics", 1830, 0, ""},
        {"northfinancechange1m", 3006, 60000, ""},
        {"northfinancechange1d", 3006, 86400000, ""},
        {"stoppricedata", 9506, 86400000, ""},
    };
    return table;
}

const std::vector<std::pair<std::int64_t, std::string_view>>& STR_PERIODS() {
    // Each length appears once, so 3600000 reads back as "1h" and never as "60m".
    static const std::vector<std::pair<std::int64_t, std::string_view>> table = {
        {60000, "1m"}, {300000, "5m"}, {900000, "15m"}, {1800000, "30m"}, {3600000, "1h"}, {86400000, "1d"},
    };
    return table;
}

namespace {
// Wider than STR_PERIODS: "60m", "1w" and the longer bars are accepted as names but have no length
// there.
constexpr std::string_view kBarPeriods[] = {"1m", "5m", "15m",  "30m", "1h",  "60m",
                                            "1d", "1w", "1mon", "1q",  "1hy", "1y"};
constexpr int kBarMetaid = 3001;
}  // namespace

bool is_bar_period(std::string_view name) {
    return std::find(std::begin(kBarPeriods), std::end(kBarPeriods), name) != std::end(kBarPeriods);
}

bool is_local_period(std::string_view name) { return name == "tick" || is_bar_period(name); }

bool is_period_pair(const Value& period) {
    return period.is_array() && period.size() == 2 && period[0].is_number_integer() &&
           period[1].is_number_integer();
}

ValidatedPeriod _validate_period(const Value& period) {
    if (is_period_pair(period)) {
        ValidatedPeriod out;
        out.metaid = period[0].get<int>();
        out.period_ms = period[1].get<std::int64_t>();
        // Lengths are named only under the bar metaid: [3001, 60000] gives "1m", while [4011,
        // 60000] keeps an empty name.
        if (out.metaid == kBarMetaid)
            for (const auto& [ms, name] : STR_PERIODS())
                if (ms == out.period_ms) out.name = name;
        return out;
    }
    // Arrays that failed the pair test, such as [3001], also end up here and throw.
    if (!period.is_string())
        throw std::invalid_argument("period must be a name or a pair (metaid, period ms)");
    const std::string name = period.get<std::string>();
    for (const auto& row : TUPLE_PERIODS())
        if (row.name == name) return {name, row.metaid, row.period_ms};
    // Bar names take this path too, since the table has no row for them: "1d" gives {"1d", -1,
    // -1}. An unknown name is therefore not an error here.
    return {name, -1, -1};
}

std::optional<int> _needconvert_period(const Value& period) {
    if (!period.is_string()) return std::nullopt;
    const auto& name = period.get_ref<const std::string&>();
    // The match is on the exact name, so "etfiopv1m" yields none although its table row carries
    // 4011.
    if (name == "snapshotindex") return 3004;
    if (name == "etfiopv") return 4011;
    return std::nullopt;
}

}  // namespace brovik::zodata
