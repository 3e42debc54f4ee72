#pragma once
// A task executor with exactly one thread: tasks run one at a time in the order posted.
// stop() lets every task already queued run, then joins; a failing task is dropped and the
// thread goes on with the next one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace norvane {

class SerialWorker {
  public:
    using Task = std::function<void()>;
    // Called on the worker thread with the failure's text when a task throws.
    using ErrorHook = std::function<void(const std::string&)>;

    explicit SerialWorker(std::string name = "serial-worker", ErrorHook on_error = {});
    // A worker on a latency path: after its queue runs dry it watches for new work for up to
    // `spin` before it sleeps, so a task that follows soon costs its poster no wake-up call and
    // the worker no sleep.
    SerialWorker(std::string name, ErrorHook on_error, std::chrono::microseconds spin);
    // As above; `keep_alive` is held by the worker's thread until it ends, so its tasks may refer to
    // it without holding it each (no shared count touched on two threads per task).
    SerialWorker(std::string name, ErrorHook on_error, std::chrono::microseconds spin,
                 std::shared_ptr<const void> keep_alive);
    ~SerialWorker();  // stop()
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues a task; false (and the task is dropped) once stop() has begun.
    bool post(Task task);
    // Refuses new tasks, runs those queued, then joins. Called on the worker itself it cannot
    // join: it refuses new tasks, drops the queued ones and lets the thread end after the current
    // task (the owner is typically being destroyed by that task).
    void stop();
    bool running_in_this_thread() const;
    bool stopped() const;
    const std::string& name() const { return _name; }

    struct State;  // shared with the thread

  private:
    std::string _name;
    std::shared_ptr<State> _state;
};

}  // namespace norvane
