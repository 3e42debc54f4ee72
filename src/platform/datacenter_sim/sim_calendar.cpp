/*
 * Answers calendar and contract calls out of a fixture value, with no state of its own besides
 * constant fallbacks. The entry point picks a handler by interface and call name, passes it the
 * fixture or its "calendar_service" section, and returns nullopt for a call it does not know.
 * Lookups go through two helpers that substitute an empty object or a null for a missing key, so
 * handlers give an empty or default answer where the fixture has no data. Commands on the control
 * interfaces take their parameters as BSON and answer in BSON.
 */
#include "platform/datacenter_sim/sim_calendar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/fixture.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_time.hpp"

namespace datacenter::sim {
namespace {

using norvane::find_key;

// Returns a reference into the fixture or to one shared empty object, so the fixture must outlive
// its use. A section that is present but not an object counts as absent.
const Value& section(const Value& fixture, const char* name) {
    static const Value empty = Value::object();
    const Value* s = find_key(fixture, name);
    return s && s->is_object() ? *s : empty;
}

// Calls are nested, so `v` may itself be the shared null returned by an inner call.
const Value& member(const Value& v, const std::string& key) {
    static const Value none;
    const Value* m = find_key(v, key);
    return m ? *m : none;
}

// A value that names no whole int64 (NaN, infinities, out of range) reads as the lowest tag, so a
// bounded query leaves it out; the cast alone would be undefined.
std::int64_t as_int(const Value& v) {
    // A non-number reads as 0: a positive start bound drops it, while a query without bounds keeps
    // it.
    if (!v.is_number()) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    const double d = v.get<double>();
    // 2^63 is exact as a double but the largest int64 is not, hence the strict < above and the >=
    // below.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    return std::isfinite(d) && d >= -kLimit && d < kLimit ? static_cast<std::int64_t>(d)
                                                          : std::numeric_limits<std::int64_t>::min();
}

Value trading_dates(const Value& fixture, const Value& args) {
    const Value& market = member(section(fixture, "calendars"), args.value("market", ""));
    const auto lo = time_bound(member(args, "start"), "start"), hi = time_bound(member(args, "end"), "end");
    std::vector<Value> days;
    // The conditional mixes a reference with a temporary, so it yields a copy, which the loop
    // keeps alive until it ends.
    for (const auto& t :
         member(market, "trading_days").is_array() ? member(market, "trading_days") : Value::array()) {
        const std::int64_t tag = as_int(t);
        if ((lo && tag < *lo) || (hi && tag > *hi)) continue;
        days.push_back(t);
    }
    const std::int64_t count = int_arg(args, "count", std::int64_t{-1});
    // The count applies after the bounds: with 5 days left and a count of 2, first is 3 and days 3
    // and 4 are returned. A count that is zero, negative or not below the number of days keeps
    // them all.
    const std::size_t first = count > 0 && days.size() > static_cast<std::size_t>(count)
                                  ? days.size() - static_cast<std::size_t>(count)
                                  : 0;
    Value out = Value::array();
    for (std::size_t i = first; i < days.size(); ++i) out.push_back(days[i]);
    return out;
}

// Holidays are the country's: every market's list, merged.
Value holidays(const Value& fixture) {
    std::vector<std::int64_t> all;
    for (const auto& [market, cal] : section(fixture, "calendars").items())
        if (const Value& h = member(cal, "holidays"); h.is_array())
            for (const auto& d : h) all.push_back(as_int(d));
    // unique drops only adjacent repeats, so the sort has to come first.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    Value out = Value::array();
    for (auto d : all) out.push_back(d);
    return out;
}

Value last_trade_date(const Value& fixture, const Value& args) {
    const Value& market = member(section(fixture, "calendars"), args.value("market", ""));
    // An explicit number wins. Otherwise the final list element is taken without comparing, so
    // "trading_days" must be in ascending order; 0 means that no day is known.
    if (const Value& last = member(market, "last_trade_date"); last.is_number()) return last;
    const Value& days = member(market, "trading_days");
    return days.is_array() && !days.empty() ? days.back() : Value(0);
}

// New issues whose start date (YYYYMMDD) lies between the bounds given as "YYYYMMDD" texts.
Value ipo_info(const Value& svc, const Value& args) {
    auto bound = [&](const char* key) -> std::optional<std::int64_t> {
        // A text under eight characters leaves that side open; a longer one is cut, so
        // "20240102093000" bounds by 20240102.
        const std::string s = args.value(key, "");
        if (s.size() < 8) return std::nullopt;
        try {
            return std::stoll(s.substr(0, 8));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto lo = bound("start"), hi = bound("end");
    Value out = Value::array();
    const Value& items = member(svc, "ipo");
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        const Value& start = member(item, "startDate");
        std::optional<std::int64_t> day;
        if (start.is_number()) day = as_int(start);
        if (start.is_string()) {
            try {
                day = std::stoll(start.get<std::string>());
            } catch (const std::exception&) {
            }
        }
        // An item whose start date is missing or unreadable has no day and is kept whatever the
        // bounds.
        if (day && ((lo && *day < *lo) || (hi && *day > *hi))) continue;
        out.push_back(item);
    }
    return out;
}

// Each branch returns a mapping, even when the fixture has nothing, because the caller encodes the
// answer as BSON and a BSON document is a mapping at its top level.
Value command(const Value& svc, const std::string& name, const Value& param) {
    if (name == "getcomingtradedate") {
        const Value& days = member(svc, "coming_trade_days");
        return days.is_array() ? Value{{"result", days}} : Value::object();
    }
    if (name == "getopenclosetradetimebystock" || name == "getopencloseklinetimebystock") {
        const char* table =
            name == "getopenclosetradetimebystock" ? "trading_periods" : "kline_trading_periods";
        const Value& reply = member(member(svc, table), param.value("stockcode", ""));
        return reply.is_object() ? reply : Value::object();
    }
    // The caller admits five names and three were handled above, so the else side here stands for
    // "getopencloseallklinetime".
    const char* key =
        name == "getopenclosealltradetime" ? "all_trading_periods" : "all_kline_trading_periods";
    const Value& all = member(svc, key);
    return all.is_null() ? Value::object() : Value{{"result", all}};
}

}  // namespace

std::optional<Value> answer_calendar(const Value& fixture, const std::string& interface,
                                     const std::string& name, const Value& args) {
    const Value& svc = section(fixture, "calendar_service");
    if (interface == "RPCClient") {
        if (name == "get_trading_dates_by_market") return trading_dates(fixture, args);
        if (name == "get_holidays") return holidays(fixture);
        if (name == "get_market_last_trade_date") return last_trade_date(fixture, args);
        if (name == "get_main_contract") {
            const Value& code = member(member(svc, "main_contracts"), args.value("code", ""));
            return code.is_string() ? code : Value("");
        }
        if (name == "get_cb_info") {
            const Value& info = member(member(svc, "cb_info"), args.value("code", ""));
            // An unknown code gives zero bytes, which a reader can tell from an encoded empty
            // mapping, since that takes five bytes.
            return info.is_object() ? Value::binary(to_bson(info)) : Value::binary({});
        }
        if (name == "get_ipo_info") return ipo_info(svc, args);
        return std::nullopt;
    }
    if ((interface == "commonControl" || interface == "custom_data_control") &&
        (name == "getcomingtradedate" || name == "getopenclosetradetimebystock" ||
         name == "getopencloseklinetimebystock" || name == "getopenclosealltradetime" ||
         name == "getopencloseallklinetime")) {
        const Value* p = find_key(args, "param");
        // Only a binary param is decoded; anything else counts as an empty mapping rather than an
        // error.
        Value param = p && p->is_binary() ? from_bson(Bson(p->get_binary().begin(), p->get_binary().end()))
                                          : Value::object();
        return Value::binary(to_bson(command(svc, name, param)));
    }
    return std::nullopt;
}

}  // namespace datacenter::sim
