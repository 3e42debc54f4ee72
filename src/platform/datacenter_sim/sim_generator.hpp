#pragma once
// The series generator: deterministic bars and ticks for codes without fixture records, laid on the
// market's sessions; pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/datacenter_sim/sim_series.hpp"

namespace datacenter::sim {

// Where generated rows fall: market days (Monday to Friday, less the fixture's holidays) from the day
// of the generator's "start" (else 2024-01-01), sessions 09:30-11:30 and 13:00-15:00 market time.
class SessionClock {
  public:
    // `fixture` is the whole fixture: its "generator" section and every market's "holidays".
    SessionClock(const Value& fixture, const std::string& period);
    // Time tag of row i: intraday bars and ticks by the end of their interval (09:31 ... 15:00 for
    // minute bars), daily bars at market midnight, longer bars at midnight of their last market day.
    std::int64_t time_of(std::size_t row) const;
    // Time tags of rows [first, last), in one pass (a day is looked up once, not per row).
    std::vector<std::int64_t> times(std::size_t first, std::size_t last) const;

  private:
    std::int64_t market_day(std::int64_t ordinal) const;  // day number (market time) of a market day
    std::int64_t ordinal_of(std::int64_t day) const;      // market days before `day`
    bool is_market_day(std::int64_t day) const;

    std::vector<std::int64_t> _holidays;  // day numbers, sorted
    std::int64_t _step;
    std::int64_t _first_day;     // ordinal of the first market day on or after the start's day
    std::int64_t _first_period;  // longer bars: index of the start's week, month, quarter, ...
    int _months = 0;             // longer bars: months a bar spans (0 for a week)
};

// Deterministic data of one code, rows [first, last) of its series: bars for bar periods, tick records
// otherwise. Every value is a multiple of 1/64, so the same inputs give the same bits on every machine.
Series generate(const Value& fixture, const std::string& code, const std::string& period, std::size_t first,
                std::size_t last, const std::vector<std::string>& fields);

// Rows within [lo, hi] of the n generated rows, then the last `count` of them.
std::pair<std::size_t, std::size_t> generated_window(const SessionClock& clock, std::size_t n, Bound lo,
                                                     Bound hi, std::int64_t count);

}  // namespace datacenter::sim
