#include "common/serial_worker.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace norvane {

struct SerialWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool stopping = false;
    bool idle = false;                     // the thread waits for work: a post must wake it
    std::atomic<std::uint64_t> posted{0};  // bumped by every post, watched while spinning
    std::chrono::microseconds spin{0};
    std::atomic<bool> drop_rest{false};  // stopped from its own thread: run nothing more
    std::thread::id thread_id;
    std::thread thread;
    std::mutex join_mutex;
    ErrorHook on_error;
};

namespace {

void run_loop(const std::shared_ptr<SerialWorker::State>& st);

}  // namespace

SerialWorker::SerialWorker(std::string name, ErrorHook on_error)
    : SerialWorker(std::move(name), std::move(on_error), std::chrono::microseconds(0)) {}

SerialWorker::SerialWorker(std::string name, ErrorHook on_error, std::chrono::microseconds spin)
    : SerialWorker(std::move(name), std::move(on_error), spin, nullptr) {}

SerialWorker::SerialWorker(std::string name, ErrorHook on_error, std::chrono::microseconds spin,
                           std::shared_ptr<const void> keep_alive)
    : _name(std::move(name)), _state(std::make_shared<State>()) {
    _state->on_error = std::move(on_error);
    _state->spin = spin;
    // The thread keeps its own reference, so a worker that is detached by a stop from its own
    // thread never touches freed state.
    std::shared_ptr<State> st = _state;
    std::unique_lock lock(st->mutex);
    st->thread = std::thread([st, keep = std::move(keep_alive)] { run_loop(st); });
    st->thread_id = st->thread.get_id();
}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::post(Task task) {
    bool wake;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->stopping) return false;
        _state->tasks.push_back(std::move(task));
        _state->posted.fetch_add(1, std::memory_order_release);
        // A busy (or spinning) thread takes the task with its next batch; waking it would only cost
        // a system call.
        wake = _state->idle;
    }
    if (wake) _state->wake.notify_one();
    return true;
}

void SerialWorker::stop() {
    bool own_thread = running_in_this_thread();
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
        // What is queued may refer to the owner that is going away under this very task.
        if (own_thread) {
            _state->tasks.clear();
            _state->drop_rest = true;
        }
    }
    _state->wake.notify_all();
    std::lock_guard join_lock(_state->join_mutex);
    if (!_state->thread.joinable()) return;
    if (own_thread) {
        _state->thread.detach();
        return;
    }
    _state->thread.join();
}

bool SerialWorker::running_in_this_thread() const {
    std::lock_guard lock(_state->mutex);
    return _state->thread_id == std::this_thread::get_id();
}

bool SerialWorker::stopped() const {
    std::lock_guard lock(_state->mutex);
    return _state->stopping;
}

namespace {

void run_one(const std::shared_ptr<SerialWorker::State>& st, SerialWorker::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        if (st->on_error) st->on_error(e.what());
    } catch (...) {
        if (st->on_error) st->on_error("unknown error");
    }
}

// Watches for a post for up to the worker's spin time; true when one came.
bool spin_for_work(SerialWorker::State& st, std::uint64_t seen) {
    if (st.spin.count() <= 0) return false;
    // A short busy watch, never a yield: on a busy machine a yielded thread may not run again for
    // a long while, which is worse than sleeping.
    const auto until = std::chrono::steady_clock::now() + st.spin;
    for (int i = 0;; ++i) {
        if (st.posted.load(std::memory_order_acquire) != seen) return true;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void run_loop(const std::shared_ptr<SerialWorker::State>& st) {
    std::deque<SerialWorker::Task> batch;
    std::uint64_t seen = 0;  // posts counted when the last batch was taken
    bool ran = false;
    for (;;) {
        if (ran) spin_for_work(*st, seen);
        {
            std::unique_lock lock(st->mutex);
            while (st->tasks.empty() && !st->stopping) {
                st->idle = true;
                st->wake.wait(lock);
                st->idle = false;
            }
            if (st->tasks.empty()) return;  // stopping and drained
            batch.swap(st->tasks);
            seen = st->posted.load(std::memory_order_relaxed);
        }
        // The whole batch in post order, taken with one lock.
        for (auto& task : batch) {
            if (st->drop_rest) return;
            run_one(st, task);
        }
        batch.clear();
        ran = true;
    }
}

}  // namespace

}  // namespace norvane
