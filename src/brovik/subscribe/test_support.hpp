// Shared pieces of the subscription and download tests: pushes collected from the library's thread
// with a bounded wait for their arrival.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "brovik/marketdata/test_support.hpp"

namespace brovik::testkit {

// What a callback received, from whichever thread called it. The items live as long as any callback
// handed out, so a push that arrives while the test ends does not touch a destroyed inbox.
class Inbox {
  public:
    void add(const Value& v) const {
        auto st = _state;
        std::lock_guard lock(st->mutex);
        st->items.push_back(v);
        st->cv.notify_all();
    }
    // The callback to hand out.
    std::function<void(const Value&)> callback() const {
        return [st = _state](const Value& v) {
            std::lock_guard lock(st->mutex);
            st->items.push_back(v);
            st->cv.notify_all();
        };
    }
    // True once `n` items arrived (gives up after a generous bound so a broken push fails the test
    // instead of hanging it).
    bool wait_for(std::size_t n) const {
        std::unique_lock lock(_state->mutex);
        return _state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return _state->items.size() >= n; });
    }
    std::vector<Value> items() const {
        std::lock_guard lock(_state->mutex);
        return _state->items;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Value> items;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace brovik::testkit
