// The series generator: each row's values drawn from a hash of the seed, the code and the row.
#include "platform/datacenter_sim/sim_generator.hpp"

#include <algorithm>
#include <cstring>

namespace datacenter::sim {
namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t text_hash(const std::string& s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

Col numeric(const std::string& name, Col::Kind kind, std::size_t n) {
    Col c;
    c.name = name;
    c.kind = kind;
    c.bytes.resize(n * 8);
    return c;
}

}  // namespace

std::int64_t generator_start(const Value& gen) {
    return gen.value("start", std::int64_t{1704072600000});  // 2024-01-01 09:30 market
}

Series generate(const Value& gen, const std::string& code, const std::string& period, std::size_t first,
                std::size_t last, const std::vector<std::string>& fields) {
    auto wanted = [&](const char* name) {
        return fields.empty() || std::find(fields.begin(), fields.end(), name) != fields.end();
    };
    const std::uint64_t seed =
        static_cast<std::uint64_t>(gen.value("seed", std::int64_t{1})) ^ text_hash(code);
    const double base = gen.value("base_price", 10.0) + static_cast<double>(text_hash(code) % 64);
    const std::int64_t start = generator_start(gen);
    const std::int64_t step = period_ms(period);
    const std::size_t n = last - first;
    Series s;
    Col time = numeric("time", Col::Int, n);
    for (std::size_t i = 0; i < n; ++i)
        put(time.bytes, i, start + static_cast<std::int64_t>(first + i) * step);
    s.cols.push_back(std::move(time));
    if (is_bar(period)) {
        // Only the columns asked for are made.
        // Filled by appending: no separate pass to zero the columns first.
        auto col = [&](const char* name, Col::Kind kind) {
            Col c = numeric(name, kind, 0);
            if (wanted(name)) c.bytes.reserve(n * 8);
            return c;
        };
        Col open = col("open", Col::Float), high = col("high", Col::Float), low = col("low", Col::Float),
            close = col("close", Col::Float), volume = col("volume", Col::Int),
            amount = col("amount", Col::Float), settle = col("settle", Col::Float),
            oi = col("openInterest", Col::Int);
        auto set = [](Col& c, std::size_t, auto v) {
            if (c.bytes.capacity() == 0) return;
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            c.bytes.insert(c.bytes.end(), p, p + 8);
        };
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t h = mix(seed + first + i);
            const double o = base + static_cast<double>(h & 0xFF) / 64.0;
            const double hi = o + static_cast<double>((h >> 8) & 0x3F) / 64.0;
            const double lo = o - static_cast<double>((h >> 14) & 0x3F) / 64.0;
            const double cl = std::min(hi, lo + static_cast<double>((h >> 20) & 0x3F) / 64.0);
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
        for (Col* c : {&open, &high, &low, &close, &volume, &amount, &settle, &oi})
            if (wanted(c->name.c_str())) s.cols.push_back(std::move(*c));
        return s;
    }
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
        const double last = base + static_cast<double>(h & 0xFF) / 64.0;
        const double vals[] = {
            last, base, last + 1.0, base - 1.0, base, static_cast<double>((h >> 8) & 0xFFFF) * 64.0,
            0.0,  0.0,  15.5,       1.25,       0.0,  0.0};
        for (std::size_t k = 0; k < floats.size(); ++k) put(floats[k].bytes, i, vals[k]);
        const std::int64_t vol =
            static_cast<std::int64_t>(row) * 100 + static_cast<std::int64_t>((h >> 24) & 0xFF);
        put(volume.bytes, i, vol);
        put(pvolume.bytes, i, vol * 100);
        put(status.bytes, i, std::int64_t{3});
        put(oi.bytes, i, std::int64_t{0});
        put(trades.bytes, i, static_cast<std::int64_t>(row));
        Value a = Value::array(), b = Value::array(), av = Value::array(), bv = Value::array();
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
    for (std::size_t k = 6; k < floats.size(); ++k) s.cols.push_back(std::move(floats[k]));
    for (Col* c : {&ask, &bid, &askv, &bidv}) s.cols.push_back(std::move(*c));
    return s;
}

std::pair<std::size_t, std::size_t> generated_window(std::int64_t start, std::int64_t step, std::size_t n,
                                                     Bound lo, Bound hi, std::int64_t count) {
    // The rows from a distance past the start; a distance beyond int64 is past every row.
    auto rows_within = [&](std::int64_t bound, bool round_up) {
        std::int64_t d;
        if (__builtin_sub_overflow(bound, start, &d)) return n;
        const auto rows = static_cast<std::uint64_t>(d / step + (round_up && d % step != 0 ? 1 : 0));
        return static_cast<std::size_t>(std::min<std::uint64_t>(rows, n));
    };
    std::size_t a = 0, b = n;
    if (lo && *lo > start) a = rows_within(*lo, true);
    if (hi) b = *hi < start ? 0 : std::min(n, rows_within(*hi, false) + 1);
    b = std::max(a, b);
    return {count > 0 && b - a > static_cast<std::size_t>(count) ? b - static_cast<std::size_t>(count) : a,
            b};
}

}  // namespace datacenter::sim
