// Shared pieces of the subscription and download tests: pushes collected from the library's thread
// with a bounded wait for their arrival.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "brovik/marketdata/test_support.hpp"

namespace brovik::testsupport {

// What a callback received, from whichever thread called it.
class Inbox {
  public:
    void add(const Value& v) {
        {
            std::lock_guard lock(_mutex);
            _items.push_back(v);
        }
        _cv.notify_all();
    }
    // The callback to hand out.
    std::function<void(const Value&)> callback() {
        return [this](const Value& v) { add(v); };
    }
    // True once `n` items arrived (gives up after a generous bound so a broken push fails the test
    // instead of hanging it).
    bool wait_for(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _items.size() >= n; });
    }
    std::vector<Value> items() const {
        std::lock_guard lock(_mutex);
        return _items;
    }

  private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<Value> _items;
};

}  // namespace brovik::testsupport
