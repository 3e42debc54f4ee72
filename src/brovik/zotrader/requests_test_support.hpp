// Shared by the request-family tests: a fresh terminal folder, a callback that records the dedicated
// asynchronous replies, and a one-shot holder for what an asynchronous query hands its callback.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "testing/event_log.hpp"
#include "testing/files.hpp"

namespace brovik::zotrader::testkit {

namespace fs = std::filesystem;
using norvane::Value;

// The kit folder a fixture's terminal and client share (the terminal's user data below it).
inline fs::path kit_folder(const norvane::testkit::TempDir& tmp) {
    fs::create_directories(tmp.path() / "userdata_mini");
    return tmp.path();
}

// Records the dedicated asynchronous replies.
class Answers : public BrovikTraderCallback, public norvane::testkit::EventLog {
  public:
    void on_smt_appointment_async_response(const ZoSmtAppointmentResponse& r) override {
        add("smt", r.to_value());
    }
    void on_bank_transfer_async_response(const ZoBankTransferResponse& r) override {
        add("bank", r.to_value());
    }
    void on_ctp_internal_transfer_async_response(const ZoBankTransferResponse& r) override {
        add("ctp", r.to_value());
    }
    void on_stock_order(const Value& order) override {
        std::function<void(const Value&)> hook;
        {
            std::lock_guard lock(_m);
            hook = on_order;
        }
        if (hook) hook(order);
    }
    std::function<void(const Value&)> on_order;

  private:
    std::mutex _m;
};

// A one-shot holder for what an asynchronous query hands its callback.
struct Box {
    std::promise<Value> promise;
    std::future<Value> future = promise.get_future();
    BrovikTrader::ValueHandler handler() {
        return [this](const Value& v) { promise.set_value(v); };
    }
    Value get() {
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            throw std::runtime_error("no reply");
        return future.get();
    }
};

}  // namespace brovik::zotrader::testkit
