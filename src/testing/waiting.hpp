// Bounded waiting for tests: a condition another thread or process makes true.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvane::testkit {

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

// A stop request that a helper thread (a trickling peer, a peer holding its connection open) waits
// on between its steps: set by the test, it ends every wait at once.
class StopFlag {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> g(_m);
            _set = true;
        }
        _cv.notify_all();
    }
    // True once set; false when `limit` passed first.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, limit, [&] { return _set; });
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _set = false;
};

}  // namespace norvane::testkit
