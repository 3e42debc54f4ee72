// Bounded waiting for tests: a condition another thread or process makes true.
#pragma once
#include <chrono>
#include <thread>

namespace norvane::testing {

// How long a test waits for something that should happen soon, before it reports it did not.
inline constexpr std::chrono::milliseconds kPatience{60000};

// Polls `pred` until it holds (true) or `limit` has passed and one last look fails (false).
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace norvane::testing
