// Test fixtures of the broker desk: a fake clock, a scripted trading client for the paths a real one
// cannot reach, the module search paths of the kit variants (absent, stand-in, real), the desk fixture
// over the scripted client and the callback handler's order-push helpers.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "testing/build_dir.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_support.hpp"

namespace norvane::trade::testkit {

// What the desk tests read their logs and values with.
using norvane::testkit::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FakeClock final : public DeskClock {
  public:
    double wall_seconds() override;
    double monotonic_seconds() override;
    void sleep_seconds(double seconds) override;
    void advance(double seconds);
    std::vector<double> sleeps() const;

  private:
    mutable std::mutex _mutex;
    double _wall = 1765843200.25;  // a fixed Unix time
    double _mono = 500.0;
    std::vector<double> _sleeps;
};

// One answer of a scripted request: a value, or an error raised with this text.
struct Answer {
    Value value;
    std::optional<std::string> raise;
    static Answer of(Value v) { return Answer{std::move(v), std::nullopt}; }
    static Answer error(std::string text) { return Answer{Value(), std::move(text)}; }
};

// Shared by every fake client a desk builds; each queue gives its front answer, the last one repeats.
struct FakeScript {
    std::mutex mutex;
    std::deque<int> connect_codes{0};
    std::deque<Answer> subscribe{Answer::of(0)};
    std::deque<Answer> asset{
        Answer::of(Value{{"m_dCash", 5000.0}, {"m_dTotalAsset", 10000.0}, {"m_dMarketValue", 5000.0}})};
    std::deque<Answer> positions{Answer::of(Value::array())};
    std::deque<Answer> orders{Answer::of(Value::array())};
    std::deque<Answer> order_async{};  // empty: seqs 1, 2, ...
    std::deque<Answer> cancel_async{Answer::of(1)};
    std::deque<Answer> cancel_sync{Answer::of(0)};
    std::deque<Answer> cancel_sysid_async{Answer::of(1)};
    std::function<void()> on_construct;  // runs inside the factory (e.g. advances the clock)
    std::vector<Value> calls;            // {"fn": name, "args": [...]}, in call order
    int constructed = 0;
    int started = 0;
    int stopped = 0;
    std::int64_t next_seq = 0;
    std::vector<std::int64_t> sessions;

    std::vector<Value> calls_of(const std::string& fn);
};

class FakeTrader final : public brovik::zotrader::BrovikTrader {
  public:
    explicit FakeTrader(std::shared_ptr<FakeScript> script) : _script(std::move(script)) {}

    void register_callback(std::shared_ptr<brovik::zotrader::BrovikTraderCallback> callback) override;
    std::shared_ptr<brovik::zotrader::BrovikTraderCallback> callback() const override;
    void start() override;
    void stop() override;
    int connect() override;
    bool connected() const override { return _connected; }
    void set_timeout(double) override {}
    void sleep(double) override {}
    void run_forever() override {}
    void set_relaxed_response_order_enabled(bool) override {}
    bool relaxed_response_order_enabled() const override { return false; }
    Value subscribe(const brovik::zotype::StockAccount& account) override;
    Value unsubscribe(const brovik::zotype::StockAccount&) override { return 0; }
    brovik::zotrader::Seq common_op_async_with_seq(brovik::zotrader::Seq seq, Call, ValueHandler) override {
        return seq;
    }
    Value common_op_sync_with_seq(brovik::zotrader::Seq, Call) override { return Value(); }
    brovik::zotrader::Seq order_stock_async(const brovik::zotype::StockAccount& account,
                                            const std::string& stock_code, int order_type,
                                            double order_volume, int price_type, double price,
                                            const std::string& strategy_name,
                                            const std::string& order_remark) override;
    std::int64_t order_stock(const brovik::zotype::StockAccount&, const std::string&, int, double, int,
                             double, const std::string&, const std::string&) override {
        return 0;
    }
    int cancel_order_stock(const brovik::zotype::StockAccount& account, std::int64_t order_id) override;
    brovik::zotrader::Seq cancel_order_stock_async(const brovik::zotype::StockAccount& account,
                                                   std::int64_t order_id) override;
    int cancel_order_stock_sysid(const brovik::zotype::StockAccount&, const Value&,
                                 const std::string&) override {
        return 0;
    }
    brovik::zotrader::Seq cancel_order_stock_sysid_async(const brovik::zotype::StockAccount& account,
                                                         const Value& market,
                                                         const std::string& sysid) override;
    Value query_stock_asset(const brovik::zotype::StockAccount& account) override;
    Value query_stock_orders(const brovik::zotype::StockAccount& account, bool cancelable_only) override;
    Value query_stock_positions(const brovik::zotype::StockAccount& account) override;
    zoclient::BrovikAsyncClient& async_client() override;

  private:
    Value take(std::deque<Answer>& queue, const std::string& fn, Value args);
    std::shared_ptr<FakeScript> _script;
    std::shared_ptr<brovik::zotrader::BrovikTraderCallback> _callback;
    bool _connected = false;
};

TraderFactory fake_factory(std::shared_ptr<FakeScript> script);

// Module search paths. Each also forgets the loaded-module cache and the kit flag.
void use_no_kit();    // nothing loadable (a fresh empty folder)
void use_fake_kit();  // stand-in kit modules and the scripted zodata module
void use_real_kit();  // the build's kit modules and the scripted zodata module
// The scripted zodata module's controls (loads it first).
void zodata_script(const Value& script);
Value zodata_calls();

// An entry whose order reply has already moved it from its request seq to the broker's order id,
// as every order the desk placed reaches its order pushes.
inline void add_order_entry(TradeCallback& cb, std::int64_t order_id, const std::string& ts_code,
                            const std::string& trade_type, double price, std::int64_t volume) {
    const std::int64_t seq = 900'000'000 + order_id;
    cb.add_pending_order(seq, ts_code, trade_type, price, volume);
    cb.on_order_stock_async_response(Value{{"order_id", order_id}, {"seq", seq}});
}

// Where the first line holding `part` is among log texts (their count when none does): for checking
// the order of lines written on several threads.
inline std::ptrdiff_t line_index(const std::vector<std::string>& texts, const std::string& part) {
    return std::find_if(texts.begin(), texts.end(),
                        [&](const std::string& t) { return t.find(part) != std::string::npos; }) -
           texts.begin();
}

// The captured log texts that hold `part`, in their order.
inline std::vector<std::string> texts_with(const LogCapture& cap, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& t : cap.texts())
        if (t.find(part) != std::string::npos) out.push_back(t);
    return out;
}

// A desk over a scripted trading client, in a folder of its own, with the stand-in kit loaded.
class DeskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::use_fake_kit();
        clock = std::make_shared<FakeClock>();
        script = std::make_shared<FakeScript>();
    }
    std::unique_ptr<BrokerDesk> make_desk(std::string path = "") {
        if (path.empty()) path = folder.path().string();
        return std::make_unique<BrokerDesk>(path, "A1", DeskOptions{clock, testkit::fake_factory(script)});
    }

    norvane::testkit::TempDir folder;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeScript> script;
};

// The order-status records a listener was given.
struct Recorder {
    std::vector<Value> seen;
    OrderStatusListenerPtr listener =
        make_order_status_listener("recorder", [this](const Value& v) { seen.push_back(v); });
};

// An order push of the five fields the handler reads.
inline Value order_push(Value status, Value order_id, Value traded = 0, Value total = 1000) {
    Value v = Value::object();
    v["stock_code"] = "600000.SH";
    v["order_id"] = order_id;
    v["m_nOrderStatus"] = status;
    v["traded_volume"] = traded;
    v["total_volume"] = total;
    return v;
}

}  // namespace norvane::trade::testkit
