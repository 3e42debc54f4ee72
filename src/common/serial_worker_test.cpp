// The single-thread executor under the trading client's workers, and the lock of its tables.
#include "common/serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/spin_mutex.hpp"

using namespace std::chrono_literals;
using norvane::SerialWorker;

namespace {

TEST(SerialWorkerTest, RunsTasksInPostOrderOnOneThreadFromManyPosters) {
    SerialWorker w("t");
    std::mutex m;
    std::vector<int> seen;
    std::set<std::thread::id> ids;
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < 100; ++i)
                w.post([&, p, i] {
                    std::lock_guard lock(m);
                    seen.push_back(p * 1000 + i);
                    ids.insert(std::this_thread::get_id());
                });
        });
    for (auto& t : posters) t.join();
    w.stop();
    ASSERT_EQ(seen.size(), 400u);
    EXPECT_EQ(ids.size(), 1u);
    // Each poster's own tasks keep their order.
    std::vector<int> last(4, -1);
    for (int v : seen) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(SerialWorkerTest, StopDrainsQueuedTasksAndRefusesNewOnes) {
    SerialWorker w;
    std::promise<void> gate;
    auto g = gate.get_future().share();
    std::atomic<int> ran{0};
    w.post([g] { g.wait(); });
    for (int i = 0; i < 10; ++i) w.post([&] { ++ran; });
    std::thread stopper([&] { w.stop(); });
    gate.set_value();
    stopper.join();
    EXPECT_EQ(ran, 10);
    EXPECT_TRUE(w.stopped());
    EXPECT_FALSE(w.post([&] { ++ran; }));
    EXPECT_EQ(ran, 10);
}

TEST(SerialWorkerTest, AFailingTaskIsReportedAndTheNextOneRuns) {
    std::mutex m;
    std::vector<std::string> errors;
    SerialWorker w("t", [&](const std::string& e) {
        std::lock_guard lock(m);
        errors.push_back(e);
    });
    std::promise<int> after;
    w.post([] { throw std::runtime_error("boom"); });
    w.post([] { throw 42; });
    w.post([&] { after.set_value(7); });
    EXPECT_EQ(after.get_future().get(), 7);
    w.stop();
    EXPECT_EQ(errors, (std::vector<std::string>{"boom", "unknown error"}));
}

TEST(SerialWorkerTest, KnowsItsOwnThread) {
    SerialWorker w;
    EXPECT_FALSE(w.running_in_this_thread());
    std::promise<bool> inside;
    w.post([&] { inside.set_value(w.running_in_this_thread()); });
    EXPECT_TRUE(inside.get_future().get());
}

TEST(SerialWorkerTest, StopFromItsOwnThreadDropsTheQueueAndDoesNotHang) {
    auto w = std::make_shared<SerialWorker>();
    std::promise<void> stopped;
    std::atomic<int> ran{0};
    std::promise<void> gate;
    auto g = gate.get_future().share();
    w->post([&, g] {
        g.wait();
        w->stop();
        stopped.set_value();
    });
    w->post([&] { ++ran; });
    gate.set_value();
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
    w.reset();  // destroying it afterwards joins nothing and frees nothing in use
    EXPECT_EQ(ran, 0);
}

// What the worker keeps alive lives while any task may run, also when the owner goes away inside a
// task, and is let go once the thread has ended.
TEST(SerialWorkerTest, KeepsWhatItWasGivenUntilItsThreadEnds) {
    struct Tables {
        int hits = 0;
    };
    for (bool stop_inside : {false, true}) {
        auto tables = std::make_shared<Tables>();
        std::weak_ptr<Tables> seen = tables;
        Tables* raw = tables.get();
        auto w = std::make_shared<SerialWorker>("kept", SerialWorker::ErrorHook{}, 20us, std::move(tables));
        std::promise<void> posted, done;
        auto go = posted.get_future().share();
        w->post([&, raw, go] {
            go.wait();                   // the test is done with `w`
            if (stop_inside) w.reset();  // the owner goes away under this very task
            std::this_thread::sleep_for(5ms);
            ++raw->hits;  // still alive: the thread holds it
            EXPECT_FALSE(seen.expired());
            done.set_value();
        });
        posted.set_value();
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
        if (w) w->stop();
        // A detached thread lets go just after its last task: wait for that, boundedly.
        for (int i = 0; i < 500 && !seen.expired(); ++i) std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(seen.expired()) << "stop inside: " << stop_inside;
    }
}

// Plain (non-atomic) data guarded only by the lock: a lock without acquire/release ordering shows
// as a wrong sum here and as a race under the thread sanitizer.
TEST(SpinMutexTest, ExcludesAndOrdersUnderContention) {
    norvane::SpinMutex m;
    long long sum = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    constexpr int kThreads = 4, kEach = 20000;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                std::lock_guard lock(m);
                if (inside.fetch_add(1) != 0) overlap = true;
                sum += 1;
                inside.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(sum, static_cast<long long>(kThreads) * kEach);
}

// Held far longer than a waiter watches it: the waiter goes to sleep and the unlock must wake it.
TEST(SpinMutexTest, ASleepingWaiterIsWokenByTheUnlock) {
    norvane::SpinMutex m;
    m.lock();
    std::promise<void> waiting;
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        waiting.set_value();
        std::lock_guard lock(m);
        got = true;
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
