/*
 * Lets a test hold a handler at a known point and read, as lines of text, what the client
 * delivered to its callback. Deliveries come from worker threads, so Gate and Recorder each guard
 * their state with a mutex and a condition variable, and the test's own waits end after 5 seconds
 * at the latest. Typically order_hook blocks on a Gate, the test calls wait_until_held, causes
 * more traffic, opens the gate and then reads the events. Two helpers supply a folder per test and
 * access to the TraderCore behind a BrovikTrader.
 */
#pragma once
// Shared by the trading client tests: a callback that records what reaches it, and a gate that
// holds the push worker.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brovik/zotrader/trader_core.hpp"
#include "platform/zoclient/sim_terminal.hpp"

namespace brovik::zotrader::testsupport {

using namespace std::chrono_literals;

// A latch that handlers wait on until the test opens it.
class Gate {
  public:
    // There is no way to close the gate again: once open, later waits return at once. The flag
    // changes under the lock, so a handler about to sleep can't miss it.
    void open() {
        {
            std::lock_guard lock(_m);
            _open = true;
        }
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(_m);
        // Set before sleeping and never reset, so wait_until_held tells that a handler has arrived
        // at some time, not that one is still blocked.
        _waiting = true;
        _cv.notify_all();
        _cv.wait(lock, [&] { return _open; });
    }
    // Until a handler is waiting (bounded, only a guard against a hung test).
    bool wait_until_held() {
        std::unique_lock lock(_m);
        return _cv.wait_for(lock, 5s, [&] { return _waiting; });
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false, _waiting = false;
};

class Recorder : public BrovikTraderCallback {
  public:
    // Called without the lock and before the event is added: while it blocks, that order is not
    // yet in the list. Set it before orders can arrive, since nothing guards the assignment.
    std::function<void(const Value&)> order_hook;  // runs inside on_stock_order

    void on_disconnected() override { add("disconnected"); }
    void on_account_status(const ZoAccountStatus& s) override {
        add("account_status " + s.account_id + " " + std::to_string(s.account_type) + " " +
            std::to_string(s.status));
    }
    void on_stock_asset(const Value& a) override {
        add("asset " + norvane::to_text(a.value("m_dCash", Value(0))));
    }
    void on_stock_order(const Value& o) override {
        // A marker is counted but leaves no event and skips the hook. On a serial worker, its
        // arrival proves that the tasks posted there earlier are done.
        if (o.value("order_id", Value(0)) == kMarkerId) {
            std::lock_guard lock(_m);
            ++_markers;
            _cv.notify_all();
            return;
        }
        if (order_hook) order_hook(o);
        add("order " + norvane::to_text(o.value("order_id", Value(0))) + " " +
            norvane::to_text(o.value("order_status", Value(0))));
    }
    void on_stock_trade(const Value& t) override {
        add("trade " + norvane::to_text(t.value("order_id", Value(0))) + " " +
            norvane::to_text(t.value("traded_volume", Value(0))));
    }
    void on_stock_position(const Value& p) override {
        add("position " + norvane::to_text(p.value("stock_code", Value(""))) + " " +
            norvane::to_text(p.value("volume", Value(0))));
    }
    void on_order_error(const Value& e) override {
        add("order_error " + norvane::to_text(e.value("order_id", Value(0))) + " " +
            norvane::to_text(e.value("error_msg", Value(""))));
    }
    void on_cancel_error(const Value& e) override {
        add("cancel_error " + norvane::to_text(e.value("order_id", Value(0))) + " " +
            norvane::to_text(e.value("order_sysid", Value(""))));
    }
    void on_order_stock_async_response(const ZoOrderResponse& r) override {
        add("order_response " + std::to_string(r.seq) + " " + std::to_string(r.order_id));
    }
    void on_cancel_order_stock_async_response(const ZoCancelOrderResponse& r) override {
        add("cancel_response " + std::to_string(r.seq) + " " + std::to_string(r.order_id) + " " +
            std::to_string(r.cancel_result));
    }
    void on_smt_appointment_async_response(const ZoSmtAppointmentResponse& r) override {
        add("smt_response " + std::to_string(r.seq) + " " + r.apply_id);
    }
    void on_bank_transfer_async_response(const ZoBankTransferResponse& r) override {
        add("bank_response " + std::to_string(r.seq) + " " + r.msg);
    }

    void add(std::string e) {
        {
            std::lock_guard lock(_m);
            _events.push_back(std::move(e));
        }
        _cv.notify_all();
    }
    // The events once there are at least n (bounded wait; a failing test shows what came).
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(_m);
        // The result of the wait is ignored, so the list may be shorter than n after a timeout, or
        // longer; check its size before indexing.
        _cv.wait_for(lock, 5s, [&] { return _events.size() >= n; });
        return _events;
    }
    // Until `n` marker orders (order_id kMarkerId) have passed.
    bool wait_markers(int n) {
        // The count is never reset: after one marker has passed, waiting for the next one takes n
        // = 2.
        std::unique_lock lock(_m);
        return _cv.wait_for(lock, 5s, [&] { return _markers >= n; });
    }
    static constexpr int kMarkerId = -99;

    std::vector<std::string> events() {
        std::lock_guard lock(_m);
        return _events;
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::string> _events;
    int _markers = 0;
};

// A unique user-data folder per test; the folders go when the test process ends.
inline std::filesystem::path make_user_dir(const std::string& leaf = "userdata_mini") {
    struct Made {
        std::vector<std::filesystem::path> tops;
        ~Made() {
            std::error_code ec;
            for (const auto& top : tops) std::filesystem::remove_all(top, ec);
        }
    };
    static Made made;
    // Null outside a running test, so call this only from within one. Two calls in the same test
    // share the top folder and differ only by leaf.
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto top = std::filesystem::temp_directory_path() /
               ("norvane-zotrader-" + std::to_string(::getpid()) + "-" + info->name());
    made.tops.push_back(top);
    auto dir = top / leaf;
    std::filesystem::create_directories(dir);
    return dir;
}

// Throws std::bad_cast if the trader is not a TraderCore.
inline TraderCore& core(BrovikTrader& t) { return dynamic_cast<TraderCore&>(t); }

}  // namespace brovik::zotrader::testsupport
