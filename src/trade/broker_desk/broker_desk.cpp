// The desk's life and shared state: construction (which runs the connect procedure), stop, the state
// accessors, trade listeners and the desk's own worker. The connect procedure, orders, positions and
// account, pending orders and cancel each have a file of their own.
#include "trade/broker_desk/broker_desk.hpp"

#include <algorithm>
#include <atomic>
#include <future>

namespace norvane::trade {

BrokerDesk::BrokerDesk(std::string user_data_path_, std::string account_id_, DeskOptions options)
    : user_data_path(std::move(user_data_path_)),
      account_id(std::move(account_id_)),
      lock(std::make_shared<std::recursive_mutex>()),
      _clock(options.clock ? std::move(options.clock) : system_desk_clock()),
      _trader_factory(std::move(options.trader_factory)),
      _sync_timeout(options.sync_timeout) {
    _init_trader();
}

BrokerDesk::~BrokerDesk() {
    // Queued diagnostic lookups are dropped; one in flight ends with the client's stop below.
    drop_worker_tasks();
    std::shared_ptr<BrovikTrader> t;
    bool started = false;
    {
        std::lock_guard<std::mutex> g(_state_mutex);
        if (_callback) _callback->detach();
        t = _trader;
        started = _trader_started;
        _trader_started = false;
    }
    // The client's workers reach into this desk: they end before it does.
    if (t && started) {
        try {
            t->stop();
        } catch (...) {
        }
    }
    join_worker();
}

std::shared_ptr<BrovikTrader> BrokerDesk::trader() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _trader;
}

std::optional<brovik::zotype::StockAccount> BrokerDesk::account() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _account;
}

std::shared_ptr<TradeCallback> BrokerDesk::callback() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _callback;
}

BrokerDesk::Route BrokerDesk::route() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return {_trader, _account, _callback};
}

void BrokerDesk::set_on_disconnected_callback(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(_state_mutex);
    _on_disconnected_callback = std::move(fn);
}

std::function<void()> BrokerDesk::disconnected_callback() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _on_disconnected_callback;
}

void BrokerDesk::set_last_cancel_stock_code(std::string code) {
    std::lock_guard<std::mutex> g(_state_mutex);
    _last_cancel_stock_code = std::move(code);
}

std::shared_ptr<SerialWorker> BrokerDesk::worker() const {
    std::lock_guard<std::mutex> g(_worker_mutex);
    return _worker;
}

void BrokerDesk::drop_worker_tasks() {
    std::lock_guard<std::mutex> g(_worker_mutex);
    _worker_dropping->store(true);
}

void BrokerDesk::join_worker() {
    // Stopped outside the lock: a task still running may post again, and is refused.
    worker()->stop();
}

bool BrokerDesk::post_background(std::function<void()> task) {
    std::shared_ptr<SerialWorker> w;
    std::shared_ptr<std::atomic<bool>> dropping;
    {
        std::lock_guard<std::mutex> g(_worker_mutex);
        w = _worker;
        dropping = _worker_dropping;
    }
    if (dropping->load()) return false;
    return w->post([dropping, task = std::move(task)] {
        if (!dropping->load()) task();
    });
}

void BrokerDesk::drain_background() {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    if (worker()->post([done] { done->set_value(); })) ran.wait();
}

std::vector<TradeListenerPtr> BrokerDesk::trade_listeners_snapshot() const {
    std::lock_guard<std::recursive_mutex> g(*lock);
    return _trade_callback_listeners;
}

void BrokerDesk::stop() {
    // Lookups queued on the desk's worker are dropped, and the client's stop ends the one in
    // flight: against a terminal that stopped answering each would wait out its whole bound.
    drop_worker_tasks();
    struct Join {
        BrokerDesk& desk;
        ~Join() { desk.join_worker(); }
    } join{*this};
    std::shared_ptr<BrovikTrader> t = trader();
    if (t) {
        try {
            t->stop();
            app()->info("交易客户端已关闭");
        } catch (const std::exception& e) {
            app()->error(std::string("关闭交易客户端失败: ") + e.what());
        }
    }
    is_connected.store(false);
}

void BrokerDesk::add_trade_callback_listener(const TradeListenerPtr& listener_func) {
    if (!listener_func || !listener_func->fn) return;
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        _trade_callback_listeners.push_back(listener_func);
    }
    app()->debug("已注册成交回调监听器: " + listener_text(*listener_func));
}

void BrokerDesk::remove_trade_callback_listener(const TradeListenerPtr& listener_func) {
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        auto it =
            std::find(_trade_callback_listeners.begin(), _trade_callback_listeners.end(), listener_func);
        if (it == _trade_callback_listeners.end()) return;
        _trade_callback_listeners.erase(it);
    }
    app()->debug("已移除成交回调监听器");
}

}  // namespace norvane::trade
