/*
 * Builds the state on first use; C++ makes that initialization thread-safe.
 */
#include "brovik/zodata_core/state.hpp"

namespace brovik::zodata::detail {

State& state() {
    static State s;
    return s;
}

}  // namespace brovik::zodata::detail
