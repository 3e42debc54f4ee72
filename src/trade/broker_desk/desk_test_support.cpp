/*
 * Stands in for the broker library, the clock and the market data module, so desk code can be
 * tested without a terminal. A FakeScript holds the queued answers and the log of calls; the
 * factory hands the same script to each FakeTrader it builds, so both outlast a reconnect. Tests
 * fill the queues, run the desk, then read the calls back. The use_ functions choose which kit the
 * module loader can find.
 */
#include "trade/broker_desk/desk_test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/module_loader.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade::testkit {

double FakeClock::wall_seconds() {
    std::lock_guard<std::mutex> g(_mutex);
    return _wall;
}

double FakeClock::monotonic_seconds() {
    std::lock_guard<std::mutex> g(_mutex);
    return _mono;
}

// Returns at once and moves both clocks forward by the requested time, so code waiting for a
// deadline sees it pass. The request is recorded for sleeps().
void FakeClock::sleep_seconds(double seconds) {
    std::lock_guard<std::mutex> g(_mutex);
    _sleeps.push_back(seconds);
    _wall += seconds;
    _mono += seconds;
}

// Moves time without a recorded sleep, as when time passes outside the desk's own waits.
void FakeClock::advance(double seconds) {
    std::lock_guard<std::mutex> g(_mutex);
    _wall += seconds;
    _mono += seconds;
}

std::vector<double> FakeClock::sleeps() const {
    std::lock_guard<std::mutex> g(_mutex);
    return _sleeps;
}

// Returns the argument lists of one function in call order, as copies, so the caller can inspect
// them without holding the lock.
std::vector<Value> FakeScript::calls_of(const std::string& fn) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Value> out;
    for (const auto& c : calls)
        if (c["fn"] == fn) out.push_back(c["args"]);
    return out;
}

// Common path of the scripted calls: record the call, then pick the next answer. The last answer
// stays in the queue and repeats, so with A and B queued four calls get A, B, B, B. An empty queue
// gives null.
Value FakeTrader::take(std::deque<Answer>& queue, const std::string& fn, Value args) {
    Answer a;
    {
        std::lock_guard<std::mutex> g(_script->mutex);
        _script->calls.push_back(Value{{"fn", fn}, {"args", std::move(args)}});
        if (queue.empty()) return Value();
        a = queue.front();
        if (queue.size() > 1) queue.pop_front();
    }
    // Thrown after the lock is released and after the call was recorded, so a failing call still
    // shows up in calls_of.
    if (a.raise) throw std::runtime_error(*a.raise);
    return a.value;
}

void FakeTrader::register_callback(std::shared_ptr<brovik::zotrader::BrovikTraderCallback> callback) {
    _callback = std::move(callback);
    std::lock_guard<std::mutex> g(_script->mutex);
    _script->calls.push_back(Value{{"fn", "register_callback"}, {"args", Value::array()}});
}

std::shared_ptr<brovik::zotrader::BrovikTraderCallback> FakeTrader::callback() const { return _callback; }

void FakeTrader::start() {
    std::lock_guard<std::mutex> g(_script->mutex);
    ++_script->started;
    _script->calls.push_back(Value{{"fn", "start"}, {"args", Value::array()}});
}

void FakeTrader::stop() {
    std::lock_guard<std::mutex> g(_script->mutex);
    ++_script->stopped;
    _script->calls.push_back(Value{{"fn", "stop"}, {"args", Value::array()}});
}

// Zero means connected. The last code repeats like the answers in take: with 1 then 0 queued, the
// first attempt fails and later ones succeed.
int FakeTrader::connect() {
    std::lock_guard<std::mutex> g(_script->mutex);
    _script->calls.push_back(Value{{"fn", "connect"}, {"args", Value::array()}});
    int code = _script->connect_codes.front();
    if (_script->connect_codes.size() > 1) _script->connect_codes.pop_front();
    _connected = code == 0;
    return code;
}

Value FakeTrader::subscribe(const brovik::zotype::StockAccount& account) {
    return take(_script->subscribe, "subscribe", Value::array({account.account_id, account.account_type}));
}

// Without scripted answers each order gets the next number of a counter kept in the script, so
// numbers stay distinct across traders sharing it.
brovik::zotrader::Seq FakeTrader::order_stock_async(const brovik::zotype::StockAccount& account,
                                                    const std::string& stock_code, int order_type,
                                                    double order_volume, int price_type, double price,
                                                    const std::string& strategy_name,
                                                    const std::string& order_remark) {
    Value args = Value::array({account.account_id, stock_code, order_type, order_volume, price_type, price,
                               strategy_name, order_remark});
    bool scripted = false;
    {
        // The lock must end before take is called below, since take locks the same non-recursive
        // mutex. Either branch records the call once: here when unscripted, inside take otherwise.
        std::lock_guard<std::mutex> g(_script->mutex);
        scripted = !_script->order_async.empty();
        if (!scripted) {
            _script->calls.push_back(Value{{"fn", "order_stock_async"}, {"args", args}});
            return ++_script->next_seq;
        }
    }
    return take(_script->order_async, "order_stock_async", args).get<std::int64_t>();
}

// Needs a numeric answer in the queue, as do the asynchronous cancels: take returns null for an
// empty one, and get throws on null.
int FakeTrader::cancel_order_stock(const brovik::zotype::StockAccount& account, std::int64_t order_id) {
    return take(_script->cancel_sync, "cancel_order_stock", Value::array({account.account_id, order_id}))
        .get<int>();
}

brovik::zotrader::Seq FakeTrader::cancel_order_stock_async(const brovik::zotype::StockAccount& account,
                                                           std::int64_t order_id) {
    return take(_script->cancel_async, "cancel_order_stock_async",
                Value::array({account.account_id, order_id}))
        .get<std::int64_t>();
}

brovik::zotrader::Seq FakeTrader::cancel_order_stock_sysid_async(const brovik::zotype::StockAccount& account,
                                                                 const Value& market,
                                                                 const std::string& sysid) {
    return take(_script->cancel_sysid_async, "cancel_order_stock_sysid_async",
                Value::array({account.account_id, market, sysid}))
        .get<std::int64_t>();
}

// The queries hand the scripted value through unconverted, so a test can also return null or a
// malformed record.
Value FakeTrader::query_stock_asset(const brovik::zotype::StockAccount& account) {
    return take(_script->asset, "query_stock_asset", Value::array({account.account_id}));
}

Value FakeTrader::query_stock_orders(const brovik::zotype::StockAccount& account, bool cancelable_only) {
    return take(_script->orders, "query_stock_orders", Value::array({account.account_id, cancelable_only}));
}

Value FakeTrader::query_stock_positions(const brovik::zotype::StockAccount& account) {
    return take(_script->positions, "query_stock_positions", Value::array({account.account_id}));
}

// The return type is a reference, so there is no empty result to give; reaching this call in a
// test is an error.
zoclient::BrovikAsyncClient& FakeTrader::async_client() {
    throw std::logic_error("the fake trader has no library client");
}

// The lambda holds its own share of the script, which therefore lives as long as the factory does.
TraderFactory fake_factory(std::shared_ptr<FakeScript> script) {
    return [script](const std::string& path, std::int64_t session) -> std::unique_ptr<BrovikTrader> {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(script->mutex);
            ++script->constructed;
            script->sessions.push_back(session);
            script->calls.push_back(Value{{"fn", "construct"}, {"args", Value::array({path, session})}});
            // Copied under the lock but run after it, so the hook may itself use the script's
            // mutex. It runs before the trader exists: if it throws, construction fails although
            // the call is already counted.
            hook = script->on_construct;
        }
        if (hook) hook();
        return std::make_unique<FakeTrader>(script);
    };
}

namespace {
// Each change of kit goes through here, so loader and kit state are reset together with the search
// path and a test does not go on with the kit of the one before.
void use_path(std::vector<std::filesystem::path> folders) {
    modules::testkit::reset();
    modules::set_search_path(std::move(folders));
    trade::testkit::reset_kit_state();
}
}  // namespace

void use_no_kit() {
    // Static because the folder must still exist after this function returns, while the search
    // path names it.
    static norvane::testkit::TempDir empty;  // removed when the test process ends
    use_path({empty.path()});
}

void use_fake_kit() {
    use_path({norvane::testkit::build_lib() / "desk_fake_kit",
              norvane::testkit::build_lib() / "desk_fake_zodata"});
}

// Differs from use_fake_kit only in the kit: the library folder itself replaces desk_fake_kit, and
// the zodata fake remains.
void use_real_kit() {
    use_path({norvane::testkit::build_lib() / "desk_fake_zodata", norvane::testkit::build_lib()});
}

void zodata_script(const Value& script) {
    auto m = modules::load("zodata");
    auto fn = m->entry<void (*)(const char*)>("fake_zodata_set_script");
    // The script crosses the module border as JSON text. The pointer is valid only during this
    // call, because the dumped string is a temporary.
    fn(script.dump().c_str());
}

Value zodata_calls() {
    auto m = modules::load("zodata");
    auto fn = m->entry<const char* (*)()>("fake_zodata_calls");
    // Parsing builds an independent value, so the result does not depend on the module's text
    // buffer afterwards.
    return Value::parse(fn());
}

}  // namespace norvane::trade::testkit
