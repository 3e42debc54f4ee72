// The one process-wide state of the market-data side, behind one mutex. Internal to the core library.
#pragma once
#include <mutex>

#include "common/value.hpp"

namespace brovik::zodata::detail {

struct State {
    std::mutex mutex;
    norvane::Value meta_field_list = norvane::Value::object();
};

State& state();

}  // namespace brovik::zodata::detail
