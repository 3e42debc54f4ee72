// Number texts used in messages and records.
#pragma once
#include <string>

namespace norvane {

// Shortest round-trip text with the float repr rules: "1.0", "0.1", "1e+16", "1.5e-05", "inf", "nan".
std::string float_repr(double x);

// Fixed-point with two decimals, correctly rounded ("{:.2f}").
std::string fixed2(double x);

// Rounds to two decimals the way round(x, 2) does: half-even on the exact binary value.
double round2(double x);

}  // namespace norvane
