#pragma once
// The series generator: deterministic bars and ticks for codes without fixture records; pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/datacenter_sim/sim_series.hpp"

namespace datacenter::sim {

// The first row's time tag (the generator's "start", else 2024-01-01 09:30 market time).
std::int64_t generator_start(const Value& gen);

// Deterministic data of one code, rows [first, last) of its series: bars for bar periods, tick records
// otherwise. Every value is a multiple of 1/64, so the same inputs give the same bits on every machine.
Series generate(const Value& gen, const std::string& code, const std::string& period, std::size_t first,
                std::size_t last, const std::vector<std::string>& fields);

// Rows within [lo, hi] of the generated rows, whose time tags are start + i * step for i in [0, n),
// then the last `count` of them.
std::pair<std::size_t, std::size_t> generated_window(std::int64_t start, std::int64_t step, std::size_t n,
                                                     Bound lo, Bound hi, std::int64_t count);

}  // namespace datacenter::sim
