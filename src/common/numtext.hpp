// Number texts used in messages and records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

// Shortest round-trip text with the float repr rules: "1.0", "0.1", "1e+16", "1.5e-05", "inf", "nan".
std::string float_repr(double x);

// Fixed-point with two decimals, correctly rounded ("{:.2f}").
std::string fixed2(double x);

// Rounds to two decimals the way round(x, 2) does: half-even on the exact binary value.
double round2(double x);

// Reading numbers, the same whatever the process locale (Qt sets it from the environment, and a
// comma-decimal locale would make strtod/stod stop at the point). The whole text must be the
// number: an optional sign, then digits with an optional point and exponent, or with `special`
// also "inf", "infinity" and "nan" in any case. No white space, no hexadecimal form. Out-of-range
// values read as infinity or zero, as float() does.
std::optional<double> parse_double(std::string_view text, bool special = true);
// An optional sign and decimal digits that fit 64 bits.
std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace norvane
