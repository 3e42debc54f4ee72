/*
 * Holds a table as named columns and maps period names to milliseconds. A Series is a list of Col,
 * and each numeric column packs its values as eight bytes apiece, written by put() and read back
 * by int_at() or float_at(). Reads and writes copy raw host-order bytes and check no index, so
 * callers size the buffer first and stay within size().
 */
#pragma once
// One code's data as columns: what the market-data reads cut and the generator makes; plain values.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "platform/datacenter_sim/sim_time.hpp"

namespace datacenter::sim {

using norvane::Value;

// The match is on the exact text, and a name absent from the table falls through to 3000 instead
// of failing.
inline std::int64_t period_ms(const std::string& period) {
    static const std::pair<const char*, std::int64_t> table[] = {
        {"1m", 60000},         {"5m", 300000},      {"15m", 900000},       {"30m", 1800000},
        {"1h", 3600000},       {"60m", 3600000},    {"1d", kDayMs},        {"1w", 7 * kDayMs},
        {"1mon", 30 * kDayMs}, {"1q", 91 * kDayMs}, {"1hy", 182 * kDayMs}, {"1y", 365 * kDayMs}};
    for (const auto& [name, ms] : table)
        if (period == name) return ms;
    return 3000;  // ticks and level-2 snapshots
}

// The fallback of 3000 doubles as the mark for non-bars: "5m" gives 300000 and is a bar, an
// unknown name gives 3000 and is not.
inline bool is_bar(const std::string& period) { return period_ms(period) != 3000; }

struct Col {
    enum Kind { Int, Float, Other } kind = Int;
    std::string name;
    std::vector<std::uint8_t> bytes;  // Int: int64, Float: double, little-endian
    std::vector<Value> other;

    // Int and Float columns leave `other` empty and count from the bytes, so 24 bytes are 3
    // values.
    std::size_t size() const { return kind == Other ? other.size() : bytes.size() / 8; }
    std::int64_t int_at(std::size_t i) const {
        std::int64_t x;
        std::memcpy(&x, bytes.data() + i * 8, 8);
        return x;
    }
    double float_at(std::size_t i) const {
        double x;
        std::memcpy(&x, bytes.data() + i * 8, 8);
        return x;
    }
    Value value(std::size_t i) const {
        if (kind == Other) return other[i];
        if (kind == Int) return int_at(i);
        // A NaN stands for a missing number and comes out as null.
        double d = float_at(i);
        return std::isnan(d) ? Value() : Value(d);
    }
    const char* dtype() const { return kind == Int ? "<i8" : "<f8"; }
};

struct Series {
    std::vector<Col> cols;  // "time" first
    std::size_t rows() const { return cols.empty() ? 0 : cols.front().size(); }
    const Col* find(const std::string& name) const {
        for (const auto& c : cols)
            if (c.name == name) return &c;
        return nullptr;
    }
    // Needs at least one column, and the first must be Int.
    std::int64_t time_at(std::size_t i) const { return cols.front().int_at(i); }
};

template <class T>
void put(std::vector<std::uint8_t>& out, std::size_t i, T v) {
    // Never grows `out`: it must already hold (i + 1) * 8 bytes.
    std::memcpy(out.data() + i * 8, &v, 8);
}

// One end of a read's window: none is open.
using Bound = std::optional<std::int64_t>;

}  // namespace datacenter::sim
