// Fixtures shared by the signal factory's tests.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/value.hpp"
#include "signal_mill/signal_mill.hpp"
#include "testing/files.hpp"

namespace norvane::signal_mill::testkit {

using norvane::testkit::TempDir;

// A fixed wall clock: 2025-03-07 09:31:05.250000 in Asia/Shanghai (01:31:05.25 UTC).
inline timeutil::SystemClock::time_point fixed_instant() {
    using namespace std::chrono;
    return timeutil::SystemClock::time_point(seconds(1741311065) + microseconds(250000));
}

inline SignalMill::Clock fixed_clock() {
    return [] { return fixed_instant(); };
}

inline Value json(const char* text) { return Value::parse(text); }

}  // namespace norvane::signal_mill::testkit
