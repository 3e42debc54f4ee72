// What callbacks on other threads saw, in the order seen, each a kind and a value, with bounded
// waits for it. Safe to use from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace norvane::testkit {

class EventLog {
  public:
    void add(const std::string& kind, Value value) {
        {
            std::lock_guard lock(_m);
            _events.emplace_back(kind, std::move(value));
        }
        _cv.notify_all();
    }

    // The n-th event (from 0), waiting for it; throws std::runtime_error when it does not come.
    std::pair<std::string, Value> wait(std::size_t n, std::chrono::milliseconds limit = kWait) {
        std::unique_lock lock(_m);
        if (!_cv.wait_for(lock, limit, [&] { return _events.size() > n; }))
            throw std::runtime_error("waited in vain for event " + std::to_string(n));
        return _events[n];
    }

    // The events of `kind`, once at least `n` of them have come; throws std::runtime_error otherwise.
    std::vector<Value> wait(const std::string& kind, std::size_t n, std::chrono::milliseconds limit = kWait) {
        std::unique_lock lock(_m);
        if (!_cv.wait_for(lock, limit, [&] { return of(kind).size() >= n; }))
            throw std::runtime_error("waited in vain for " + kind);
        return of(kind);
    }

    std::size_t count() {
        std::lock_guard lock(_m);
        return _events.size();
    }

  private:
    // Long enough for a loaded machine under a sanitizer; only a failing test waits it out.
    static constexpr std::chrono::milliseconds kWait{30000};
    std::vector<Value> of(const std::string& kind) const {
        std::vector<Value> out;
        for (const auto& [k, v] : _events)
            if (k == kind) out.push_back(v);
        return out;
    }

    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::pair<std::string, Value>> _events;
};

}  // namespace norvane::testkit
