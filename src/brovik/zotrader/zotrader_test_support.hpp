#pragma once
// Shared by the trading client tests: a callback that records what reaches it, a gate that holds the
// push worker, and the fixtures over the scripted terminal (the client's own machinery, and the
// further request families). Each fixture's terminal and client live for one test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brovik/zotrader/internal/trader_core.hpp"
#include "brovik/zotrader/requests_test_support.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

namespace brovik::zotrader::testkit {

using namespace std::chrono_literals;

// A latch that handlers wait on until the test opens it.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(_m);
            _open = true;
        }
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(_m);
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
        _cv.wait_for(lock, 5s, [&] { return _events.size() >= n; });
        return _events;
    }
    // Until `n` marker orders (order_id kMarkerId) have passed.
    bool wait_markers(int n) {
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
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto top = std::filesystem::temp_directory_path() /
               ("norvane-zotrader-" + std::to_string(::getpid()) + "-" + info->name());
    made.tops.push_back(top);
    auto dir = top / leaf;
    std::filesystem::create_directories(dir);
    return dir;
}

using internal::TraderCore;
inline TraderCore& core(BrovikTrader& t) { return dynamic_cast<TraderCore&>(t); }

// The client over a scripted terminal: every delivery order is chosen by the test.
class ScriptedTrader : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_user_dir();
        term = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Scripted);
        term->attach(dir.string());
        rec = std::make_shared<Recorder>();
    }
    void TearDown() override {
        trader.reset();
        term->detach();
    }
    void start(bool relaxed = false) {
        trader = make_trader(dir.string(), 42, rec);
        if (relaxed) trader->set_relaxed_response_order_enabled(true);
        trader->start();
        ASSERT_EQ(trader->connect(), 0);
    }
    Seq order() { return trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.5, "s", "r"); }
    static Value order_reply(std::int64_t order_id) {
        return Value{{"m_strAccountID", "A1"},
                     {"m_nOrderID", order_id},
                     {"m_strStrategyName", "s"},
                     {"m_strOrderRemark", "r"},
                     {"m_strErrorMsg", ""}};
    }
    static Value order_error(Seq seq, std::int64_t order_id, const std::string& msg = "rejected") {
        return Value{{"account_type", 2}, {"account_id", "A1"}, {"order_id", order_id},
                     {"error_id", -1},    {"error_msg", msg},   {"seq", seq}};
    }
    static Value cancel_reply(std::int64_t order_id, const std::string& sysid, int result) {
        return Value{{"m_strAccountID", "A1"},
                     {"m_nCancelResult", result},
                     {"m_nOrderID", order_id},
                     {"m_strOrderSysID", sysid},
                     {"m_strErrorMsg", result == 0 ? "" : "failed"}};
    }
    static Value cancel_error(std::int64_t order_id, const std::string& sysid) {
        return Value{
            {"account_type", 2},    {"account_id", "A1"}, {"order_id", order_id},          {"market", 0},
            {"order_sysid", sysid}, {"error_id", -2},     {"error_msg", "cancel rejected"}};
    }
    // Waits until everything handed to the push worker so far has run: a marker push passes
    // through the same worker after them.
    void settle() {
        term->push(zoclient::Slot::StockOrder, Value{{"order_id", Recorder::kMarkerId}});
        ASSERT_TRUE(rec->wait_markers(++markers));
    }
    std::vector<std::string> events_without_marker() { return rec->events(); }
    int markers = 0;

    std::filesystem::path dir;
    std::shared_ptr<zoclient::sim::SimTerminal> term;
    std::shared_ptr<Recorder> rec;
    std::unique_ptr<BrovikTrader> trader;
    brovik::zotype::StockAccount acct{"A1"};
};

// A record's keys in their order.
inline std::vector<std::string> names_of(const Value& fields) {
    std::vector<std::string> out;
    for (auto it = fields.begin(); it != fields.end(); ++it) out.push_back(it.key());
    return out;
}

// The further request families over a scripted terminal, the client started and connected.
class ScriptedRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = kit_folder(tmp);
        term = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Scripted);
        term->attach(dir.string());
        answers = std::make_shared<Answers>();
        trader = make_trader(dir.string(), 7, answers);
        trader->start();
        ASSERT_EQ(trader->connect(), 0);
    }
    void TearDown() override {
        trader.reset();
        term->detach();
    }

    // Runs a synchronous request on its own thread, answers its record on `slot` with `reply` and
    // returns what the request gave back; `sent` receives the record.
    template <class F>
    auto answered(F call, zoclient::Slot slot, Value reply, zoclient::sim::SentRequest& sent) {
        auto result = std::async(std::launch::async, call);
        auto req = term->next_request();
        if (!req) throw std::runtime_error("no request was sent");
        sent = *req;
        term->reply(slot, req->seq, std::move(reply));
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            throw std::runtime_error("the request did not complete");
        return result.get();
    }
    zoclient::sim::SentRequest take() {
        auto req = term->next_request();
        if (!req) throw std::runtime_error("no request was sent");
        return *req;
    }

    norvane::testkit::TempDir tmp{"norvane-requests-scripted"};
    fs::path dir;
    std::shared_ptr<zoclient::sim::SimTerminal> term;
    std::shared_ptr<Answers> answers;
    std::unique_ptr<BrovikTrader> trader;
    brovik::zotype::StockAccount acct{"A1"};
    brovik::zotype::StockAccount credit{"C9", "CREDIT"};
};

}  // namespace brovik::zotrader::testkit
