#pragma once
// A mutex for the short critical sections every order passes on its way between threads (the
// trading client's reply and held-order tables). A contended std::mutex makes both sides enter the
// kernel, the waiter to sleep and the holder to wake it, for a section held a few hundred
// nanoseconds; here a waiter first watches the lock for about as long, and only then sleeps. A
// holder that is descheduled therefore costs its waiters a sleep, never an endless spin.
#include <atomic>

namespace norvane {

class SpinMutex {
  public:
    SpinMutex() = default;
    SpinMutex(const SpinMutex&) = delete;
    SpinMutex& operator=(const SpinMutex&) = delete;

    void lock() {
        int c = kFree;
        if (_state.compare_exchange_strong(c, kLocked, std::memory_order_acquire)) return;
        for (int i = 0; i < kWatch; ++i) {
            pause();
            c = kFree;
            if (_state.load(std::memory_order_relaxed) == kFree &&
                _state.compare_exchange_weak(c, kLocked, std::memory_order_acquire))
                return;
        }
        // Marked as waited for, so that the unlock wakes a sleeper; whoever takes it this way keeps the
        // mark (a spare wake-up at worst).
        c = _state.exchange(kWaited, std::memory_order_acquire);
        while (c != kFree) {
            _state.wait(kWaited, std::memory_order_relaxed);
            c = _state.exchange(kWaited, std::memory_order_acquire);
        }
    }
    bool try_lock() {
        int c = kFree;
        return _state.compare_exchange_strong(c, kLocked, std::memory_order_acquire);
    }
    void unlock() {
        if (_state.exchange(kFree, std::memory_order_release) == kWaited) _state.notify_one();
    }

  private:
    static constexpr int kFree = 0, kLocked = 1, kWaited = 2;
    static constexpr int kWatch = 200;  // a few hundred nanoseconds to a microsecond or two
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<int> _state{kFree};
};

}  // namespace norvane
