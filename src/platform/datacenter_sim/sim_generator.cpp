// The series generator: each row's values drawn from a hash of the seed, the code and the row.
#include "platform/datacenter_sim/sim_generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/value.hpp"

namespace datacenter::sim {
namespace {

// Scrambles 64 bits by steps that can each be reversed, so different inputs give different
// outputs, and neighbouring rows get values that look unrelated.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t text_hash(const std::string& s) {
    std::uint64_t h = 1469598103934665603ULL;
    // Bytes are read as unsigned so that the hash does not depend on whether plain char is signed.
    // Seeds and start prices derive from it, so a change here alters the generated series.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

Col numeric(const std::string& name, Col::Kind kind, std::size_t n) {
    Col c;
    c.name = name;
    c.kind = kind;
    // Each value takes eight bytes, whether integer or double; the resize zeroes them.
    c.bytes.resize(n * 8);
    return c;
}

// Civil dates of day numbers (days since 1970-01-01), proleptic Gregorian.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 1970-01-01 this gives year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
    // + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil; a date that does not exist therefore fails to survive a trip
// through both.
void civil_from_days(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}

// C++ division truncates toward zero; this rounds down, so -1 over 7 gives -1 and days before 1970
// fall in the right week.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

constexpr std::int64_t kZoneMs = 8 * 3600000;  // market time is UTC+8
constexpr std::int64_t kSessionMs = 2 * 3600000;
constexpr std::int64_t kMorningMs = 9 * 3600000 + 30 * 60000;
constexpr std::int64_t kAfternoonMs = 13 * 3600000;

// Day 0 was a Thursday, so adding 3 aligns the weeks to Monday: day 0 gives 3, and day -3 gives 0.
std::int64_t weekday(std::int64_t day) { return floor_div(day + 3, 7) * -7 + day + 3; }  // Monday 0
// Market midnight comes eight hours before UTC midnight of the same date, hence the subtraction.
std::int64_t midnight(std::int64_t day) { return day * kDayMs - kZoneMs; }

// 0 means that the period is not made of whole months; the clock then treats a bar longer than a
// day as a week.
int months_of(const std::string& period) {
    if (period == "1mon") return 1;
    if (period == "1q") return 3;
    if (period == "1hy") return 6;
    if (period == "1y") return 12;
    return 0;
}

}  // namespace

SessionClock::SessionClock(const Value& fixture, const std::string& period) : _step(period_ms(period)) {
    if (const Value* cals = norvane::find_key(fixture, "calendars"); cals && cals->is_object())
        for (const auto& [market, cal] : cals->items()) {
            const Value* list = cal.is_object() ? norvane::find_key(cal, "holidays") : nullptr;
            if (!list || !list->is_array()) continue;
            for (const auto& h : *list) {
                if (!h.is_number_integer()) continue;
                const std::int64_t v = h.get<std::int64_t>();
                // Splits the decimal date: 20240102 gives 2024, 1 and 2.
                const std::int64_t y = v / 10000, m = v / 100 % 100, d = v % 100;
                if (v <= 0 || m < 1 || m > 12 || d < 1 || d > 31) continue;
                const std::int64_t day = days_from_civil(y, m, d);
                std::int64_t cy, cm, cd;
                civil_from_days(day, cy, cm, cd);
                // The round trip rejects dates such as 20230231, which would come back as 3 March.
                // Weekend holidays are dropped because ordinal_of subtracts holidays from a count
                // of weekdays, and a weekend one would be taken off without having been counted.
                if (cy == y && cm == m && cd == d && weekday(day) < 5) _holidays.push_back(day);
            }
        }
    // Must happen before ordinal_of is called below: its binary search needs sorted days, and a
    // holiday listed by two markets must count once.
    std::sort(_holidays.begin(), _holidays.end());
    _holidays.erase(std::unique(_holidays.begin(), _holidays.end()), _holidays.end());
    const Value* gen = norvane::find_key(fixture, "generator");
    const std::int64_t start =
        gen && gen->is_object() ? gen->value("start", std::int64_t{1704072600000}) : 1704072600000;
    // Only the market date of the start matters, not its time of day; the default falls on Monday
    // 2024-01-01.
    const std::int64_t start_day = floor_div(start + kZoneMs, kDayMs);
    // Holds a count of market days, not a day number. If the start is a weekend or holiday, row 0
    // lands on the next market day.
    _first_day = ordinal_of(start_day);
    _months = months_of(period);
    if (_months > 0) {
        std::int64_t y, m, d;
        civil_from_days(start_day, y, m, d);
        // Numbers the periods from year 0: January 2024 is month 24288, which is quarter 8096.
        _first_period = floor_div(y * 12 + m - 1, _months);
    } else {
        _first_period = floor_div(start_day + 3, 7);
    }
}

bool SessionClock::is_market_day(std::int64_t day) const {
    return weekday(day) < 5 && !std::binary_search(_holidays.begin(), _holidays.end(), day);
}

// Counts the market days before `day`, from Monday 1969-12-29 on. For 2024-01-01, day 19723, m is
// 19726, exactly 2818 weeks, which gives 14090 less the earlier holidays. The day itself is not
// counted, so a market day's ordinal is its own index.
std::int64_t SessionClock::ordinal_of(std::int64_t day) const {
    const std::int64_t m = day + 3;  // days since a Monday
    const std::int64_t weekdays = 5 * floor_div(m, 7) + std::min<std::int64_t>(m - 7 * floor_div(m, 7), 5);
    const auto holidays = std::lower_bound(_holidays.begin(), _holidays.end(), day) - _holidays.begin();
    return weekdays - holidays;
}

std::int64_t SessionClock::market_day(std::int64_t ordinal) const {
    // The first day whose following day counts more market days before it than `ordinal`.
    std::int64_t lo = -7, hi = 2 * (ordinal + static_cast<std::int64_t>(_holidays.size())) + 21;
    // Bisection works because ordinal_of never falls as days advance. The upper end allows two
    // calendar days for each market day or holiday, more than the seven per five weekdays that are
    // needed.
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (ordinal_of(mid + 1) > ordinal)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

std::int64_t SessionClock::time_of(std::size_t row) const {
    const auto r = static_cast<std::int64_t>(row);
    if (_step < kDayMs) {
        // Bars are labelled by their end. A one-minute step gives 240 a day: k = 0 is 09:31, 119
        // is 11:30, 120 is 13:01 and 239 is 15:00. Row 240 is 09:31 on the next market day.
        const std::int64_t per_day = 2 * kSessionMs / _step, half = per_day / 2;
        const std::int64_t k = r % per_day;
        const std::int64_t at =
            k < half ? kMorningMs + (k + 1) * _step : kAfternoonMs + (k - half + 1) * _step;
        return midnight(market_day(_first_day + r / per_day)) + at;
    }
    if (_step == kDayMs) return midnight(market_day(_first_day + r));
    // A longer bar is labelled by its last market day; one made wholly of holidays by its last weekday.
    std::int64_t first, last;
    if (_months == 0) {
        // Undoes the week numbering of the constructor: week 2818 begins on day 19723, a Monday.
        first = 7 * (_first_period + r) - 3;
        last = first + 6;
    } else {
        const std::int64_t p = _first_period + r;
        first =
            days_from_civil(floor_div(p * _months, 12), p * _months - 12 * floor_div(p * _months, 12) + 1, 1);
        // The end is the day before the next period starts. Quarter 8096 starts at month 24288,
        // January 2024; the next starts at 24291, April, so the last day is 31 March. As that is a
        // Sunday, the label moves back to Friday 29 March if that is no holiday.
        const std::int64_t q = (p + 1) * _months;
        last = days_from_civil(floor_div(q, 12), q - 12 * floor_div(q, 12) + 1, 1) - 1;
    }
    std::int64_t fallback = last;
    while (weekday(fallback) >= 5) --fallback;
    for (std::int64_t day = last; day >= first; --day)
        if (is_market_day(day)) return midnight(day);
    return midnight(fallback);
}

// Gives the same labels as calling time_of for each row, but searches for the market day only once
// and then walks forward. Both must stay in step, because generated_window selects rows by
// time_of.
std::vector<std::int64_t> SessionClock::times(std::size_t first, std::size_t last) const {
    std::vector<std::int64_t> out;
    out.reserve(last > first ? last - first : 0);
    if (_step > kDayMs) {
        for (std::size_t r = first; r < last; ++r) out.push_back(time_of(r));
        return out;
    }
    const auto per_day = static_cast<std::size_t>(_step < kDayMs ? 2 * kSessionMs / _step : 1);
    std::size_t r = first;
    if (r >= last) return out;
    std::int64_t day = market_day(_first_day + static_cast<std::int64_t>(r / per_day));
    while (true) {
        // The first row may lie inside a day: with 240 bars a day, row 250 belongs to a day that
        // ends before row 480.
        const std::size_t day_end = (r / per_day + 1) * per_day;
        for (; r < last && r < day_end; ++r) {
            if (_step == kDayMs) {
                out.push_back(midnight(day));
                continue;
            }
            const auto k = static_cast<std::int64_t>(r % per_day),
                       half = static_cast<std::int64_t>(per_day / 2);
            out.push_back(midnight(day) +
                          (k < half ? kMorningMs + (k + 1) * _step : kAfternoonMs + (k - half + 1) * _step));
        }
        // Leaving here avoids looking for a further market day that no row needs.
        if (r >= last) return out;
        do ++day;
        while (!is_market_day(day));
    }
}

Series generate(const Value& fixture, const std::string& code, const std::string& period, std::size_t first,
                std::size_t last, const std::vector<std::string>& fields) {
    auto wanted = [&](const char* name) {
        return fields.empty() || std::find(fields.begin(), fields.end(), name) != fields.end();
    };
    static const Value none = Value::object();
    const Value* found = norvane::find_key(fixture, "generator");
    const Value& gen = found && found->is_object() ? *found : none;
    // Mixing in the code gives each code its own series under one fixture seed.
    const std::uint64_t seed =
        static_cast<std::uint64_t>(gen.value("seed", std::int64_t{1})) ^ text_hash(code);
    // Prices in 1/64 yuan: each code starts within 2% of the base price and wanders within 10% of
    // its start along straight lines between knots 64 rows apart.
    const double base_price = gen.value("base_price", 10.0);
    // The clamp comes before the rounding so that the result fits an int64 with room for the
    // multiplication by up to 200 below. A base price of 10.0 becomes 640 ticks.
    const std::int64_t b0 = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::llround(std::clamp(base_price, 0.0, 1e12) * 64.0)));
    // The remainder gives -200 to 200 ten-thousandths, so 640 ticks become 628 to 652. Starting
    // from 640, reach is 64 and the knots lie between 576 and 704 ticks, or 9.0 and 11.0.
    const std::int64_t b =
        std::max<std::int64_t>(1, b0 + b0 * (static_cast<std::int64_t>(text_hash(code) % 401) - 200) / 10000);
    const std::int64_t reach = std::max<std::int64_t>(1, b / 10);
    auto knot = [&](std::uint64_t j) {
        // Knot 0 is the start price itself, so the drift begins there without a random offset.
        if (j == 0) return b;
        return b +
               static_cast<std::int64_t>(mix(seed ^ (j * 0xd6e8feb86659fd93ULL)) %
                                         static_cast<std::uint64_t>(2 * reach + 1)) -
               reach;
    };
    // The last segment's knots are kept: rows are made in order, 64 to a segment.
    std::uint64_t segment = ~std::uint64_t{0};
    std::int64_t k0 = 0, k1 = 0;
    auto level = [&](std::uint64_t row) {
        // The initial all-ones segment equals no row / 64, so the first call loads the knots.
        // Calls in another order give the same values but recompute knots more often.
        if (row / 64 != segment) {
            segment = row / 64;
            k0 = knot(segment);
            k1 = knot(segment + 1);
        }
        // With knots 640 and 704, row 16 of the segment gives 640 + 64 * 16 / 64 = 656. The first
        // row of a segment equals its left knot, so segments join without a jump.
        return k0 + (k1 - k0) * static_cast<std::int64_t>(row % 64) / 64;
    };
    auto price = [](std::int64_t ticks) {
        // The floor of one tick keeps prices above zero, and dividing by 64 is exact in a double.
        return static_cast<double>(std::max<std::int64_t>(1, ticks)) / 64.0;
    };
    const SessionClock clock(fixture, period);
    // Unsigned, so the caller must pass first no greater than last.
    const std::size_t n = last - first;
    Series s;
    Col time = numeric("time", Col::Int, n);
    const auto tags = clock.times(first, last);
    for (std::size_t i = 0; i < n; ++i) put(time.bytes, i, tags[i]);
    s.cols.push_back(std::move(time));
    if (is_bar(period)) {
        // Only the columns asked for are made.
        // Filled by appending: no separate pass to zero the columns first.
        auto col = [&](const char* name, Col::Kind kind) {
            Col c = numeric(name, kind, 0);
            // The reservation is also a mark: `set` takes a capacity of zero to mean that the
            // column was not asked for and stores nothing.
            if (wanted(name)) c.bytes.reserve(n * 8);
            return c;
        };
        Col open = col("open", Col::Float), high = col("high", Col::Float), low = col("low", Col::Float),
            close = col("close", Col::Float), volume = col("volume", Col::Int),
            amount = col("amount", Col::Float), settle = col("settle", Col::Float),
            oi = col("openInterest", Col::Int);
        auto set = [](Col& c, std::size_t, auto v) {
            if (c.bytes.capacity() == 0) return;
            // Copies eight raw bytes, so `v` must be an int64 or a double that matches the
            // column's kind.
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            c.bytes.insert(c.bytes.end(), p, p + 8);
        };
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t row = first + i;
            // One hash per row supplies all its random parts, each from different bits. It depends
            // on the row number and not on `first`, so overlapping windows agree.
            const std::uint64_t h = mix(seed + row);
            const std::int64_t ot = level(row) + static_cast<std::int64_t>(h & 7) - 3;
            // The close is taken around the level of the next row, where the next bar opens, so
            // consecutive bars nearly meet. Three bits less 3 give an offset of -3 to 4 ticks.
            const std::int64_t ct = level(row + 1) + static_cast<std::int64_t>((h >> 3) & 7) - 3;
            const double o = price(ot), cl = price(ct);
            // Nonnegative offsets from the larger and smaller of open and close keep high and low
            // on the outside of both.
            const double hi = price(std::max(ot, ct) + static_cast<std::int64_t>((h >> 8) & 7));
            const double lo = price(std::min(ot, ct) - static_cast<std::int64_t>((h >> 14) & 7));
            const std::int64_t vol = static_cast<std::int64_t>((h >> 26) & 0xFFFF) * 100;
            set(open, i, o);
            set(high, i, hi);
            set(low, i, lo);
            set(close, i, cl);
            set(volume, i, vol);
            set(amount, i, static_cast<double>(vol) * cl);
            set(settle, i, 0.0);
            set(oi, i, static_cast<std::int64_t>((h >> 42) & 0xFFF));
        }
        // Columns appear in this fixed order whatever the order of `fields`; the time column was
        // added already and is present even when not asked for.
        for (Col* c : {&open, &high, &low, &close, &volume, &amount, &settle, &oi})
            if (wanted(c->name.c_str())) s.cols.push_back(std::move(*c));
        return s;
    }
    // Rows that are not bars carry their full set of columns; `fields` narrows only the bars.
    // These names pair by position with `vals` below, and the output order further down relies on
    // the same positions.
    const char* float_names[] = {
        "lastPrice",       "open", "high",     "low",       "lastClose", "amount", "lastSettlementPrice",
        "settlementPrice", "pe",   "volRatio", "speed1Min", "speed5Min"};
    std::vector<Col> floats;
    for (const char* f : float_names) floats.push_back(numeric(f, Col::Float, n));
    Col volume = numeric("volume", Col::Int, n), pvolume = numeric("pvolume", Col::Int, n),
        status = numeric("stockStatus", Col::Int, n), oi = numeric("openInt", Col::Int, n),
        trades = numeric("transactionNum", Col::Int, n);
    Col ask{Col::Other, "askPrice", {}, {}}, bid{Col::Other, "bidPrice", {}, {}},
        askv{Col::Other, "askVol", {}, {}}, bidv{Col::Other, "bidVol", {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t row = first + i;
        const std::uint64_t h = mix(seed + row);
        const double base = price(b);
        const double last = price(level(row) + static_cast<std::int64_t>(h & 7) - 3);
        const double vals[] = {
            last, base, last + 1.0, base - 1.0, base, static_cast<double>((h >> 8) & 0xFFFF) * 64.0,
            0.0,  0.0,  15.5,       1.25,       0.0,  0.0};
        for (std::size_t k = 0; k < floats.size(); ++k) put(floats[k].bytes, i, vals[k]);
        // Derived from the row number rather than from a running sum, so a window can start at any
        // row: row 10 gives 1000 plus 0 to 255.
        const std::int64_t vol =
            static_cast<std::int64_t>(row) * 100 + static_cast<std::int64_t>((h >> 24) & 0xFF);
        put(volume.bytes, i, vol);
        put(pvolume.bytes, i, vol * 100);
        put(status.bytes, i, std::int64_t{3});
        put(oi.bytes, i, std::int64_t{0});
        put(trades.bytes, i, static_cast<std::int64_t>(row));
        // The array `b` hides the start price `b` of the code, which `base` has already taken for
        // this row.
        Value a = Value::array(), b = Value::array(), av = Value::array(), bv = Value::array();
        // Five levels, one tick apart on each side of the last price: at 10.0 the first ask is
        // 10.015625. Ask volumes use hash bits 4 to 23 and bid volumes bits 24 to 43, four bits
        // each, giving 0 to 1500.
        for (int k = 1; k <= 5; ++k) {
            a.push_back(last + k / 64.0);
            b.push_back(last - k / 64.0);
            av.push_back(static_cast<std::int64_t>(((h >> (k * 4)) & 0xF) * 100));
            bv.push_back(static_cast<std::int64_t>(((h >> (k * 4 + 20)) & 0xF) * 100));
        }
        ask.other.push_back(std::move(a));
        bid.other.push_back(std::move(b));
        askv.other.push_back(std::move(av));
        bidv.other.push_back(std::move(bv));
    }
    s.cols.push_back(std::move(floats[0]));
    for (std::size_t k = 1; k < 5; ++k) s.cols.push_back(std::move(floats[k]));
    s.cols.push_back(std::move(floats[5]));
    s.cols.push_back(std::move(volume));
    s.cols.push_back(std::move(pvolume));
    s.cols.push_back(std::move(status));
    s.cols.push_back(std::move(oi));
    s.cols.push_back(std::move(trades));
    // The remaining floats follow the integer columns, so the order in the result differs from
    // that of `float_names`.
    for (std::size_t k = 6; k < floats.size(); ++k) s.cols.push_back(std::move(floats[k]));
    for (Col* c : {&ask, &bid, &askv, &bidv}) s.cols.push_back(std::move(*c));
    return s;
}

// Returns a half-open range of rows, first included and last excluded. Times are computed only for
// the rows probed, about 20 per bound for a million rows.
std::pair<std::size_t, std::size_t> generated_window(const SessionClock& clock, std::size_t n, Bound lo,
                                                     Bound hi, std::int64_t count) {
    // Row times only go up: the first row at or after a bound by bisection.
    auto rows_before = [&](std::int64_t bound, bool inclusive) {
        std::size_t a = 0, b = n;
        while (a < b) {
            const std::size_t mid = a + (b - a) / 2;
            const std::int64_t t = clock.time_of(mid);
            if (t < bound || (inclusive && t == bound))
                a = mid + 1;
            else
                b = mid;
        }
        return a;
    };
    std::size_t a = lo ? rows_before(*lo, false) : 0;
    // Including rows equal to the upper bound makes b one past the last row wanted.
    std::size_t b = hi ? rows_before(*hi, true) : n;
    // A lower bound after the upper one would put a beyond b; this makes the range empty and keeps
    // the unsigned b - a from wrapping.
    b = std::max(a, b);
    // The count keeps the latest rows: for rows 10 to 50 and a count of 5, the range is 45 to 50.
    return {count > 0 && b - a > static_cast<std::size_t>(count) ? b - static_cast<std::size_t>(count) : a,
            b};
}

}  // namespace datacenter::sim
