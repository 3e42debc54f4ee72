// The application's trading manager over the broker kit's trading client: connect with retries,
// buy, sell, three-way cancel, pending orders, positions, account assets and stock names.
// Everything here runs on the caller's thread except what the callback handler (TradeCallback)
// runs on the trading client's push worker.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "brovik/zotype/zotype.hpp"
#include "common/serial_worker.hpp"
#include "common/value.hpp"
#include "trade/account_info_provider.hpp"
#include "trade/broker_desk/desk_support.hpp"
#include "trade/broker_desk/trade_callback.hpp"

namespace norvane::trade {

using OrderResult = std::pair<bool, std::string>;
using brovik::zotrader::BrovikTrader;

// Builds the trading client of one connect attempt for the terminal's user-data folder and a session number.
using TraderFactory =
    std::function<std::unique_ptr<BrovikTrader>(const std::string& path, std::int64_t session)>;

// What a desk is built with besides its two texts; the defaults are the production ones.
struct DeskOptions {
    std::shared_ptr<DeskClock> clock;  // system clock when empty
    // Builds the trading client of one connect attempt; empty = the loaded zotrader module's client.
    TraderFactory trader_factory;
    // Bound of every synchronous broker request (subscribe, queries), so no terminal that stops
    // answering can hold the caller for ever.
    double sync_timeout = 30;
};

class BrokerDesk : public AccountInfoProvider {
  public:
    BrokerDesk(std::string user_data_path, std::string account_id, DeskOptions options = {});
    ~BrokerDesk() override;
    BrokerDesk(const BrokerDesk&) = delete;
    BrokerDesk& operator=(const BrokerDesk&) = delete;

    // Connect procedure; the constructor runs it with the defaults.
    void _init_trader(double timeout = 30, int max_retries = 5, WaitSeconds retry_interval = 2);
    void stop();

    void add_trade_callback_listener(const TradeListenerPtr& listener_func);
    void remove_trade_callback_listener(const TradeListenerPtr& listener_func);

    OrderResult buy(const std::string& ts_code, double price, std::int64_t volume);
    OrderResult sell(const std::string& ts_code, double price, std::int64_t volume = 0);
    static std::string _normalize_stock_code(const std::string& ts_code) {
        return trade::_normalize_stock_code(ts_code);
    }
    std::int64_t get_available_volume(const std::string& ts_code);

    // positions_dict: code -> {total_volume, available_volume, cost_price, market_value, stock_name}.
    Value get_positions();
    // position_item list, largest market value first.
    Value get_all_positions();
    // account_info {total_asset, available_cash, market_value}, or null.
    Value get_account_info() override;
    bool connected() const override { return is_connected.load(); }
    std::string _get_stock_name(const std::string& ts_code);

    // PendingOrder records of the day's reported, unfilled orders (status 50), optionally of one stock.
    std::vector<Value> query_pending_orders(const std::string& stock_code = "");

    // `order_id`: an integer, or text holding one; `order_sysid`: the contract number (method 3 when set).
    bool cancel_order(const Value& order_id, const Value& order_sysid = Value());

    // --- state (Data model order) ---
    const std::string user_data_path;
    const std::string account_id;
    std::shared_ptr<BrovikTrader> trader() const;
    std::optional<brovik::zotype::StockAccount> account() const;
    std::shared_ptr<TradeCallback> callback() const;
    // The three above as one consistent set, read under one lock (once per order).
    struct Route {
        std::shared_ptr<BrovikTrader> trader;
        std::optional<brovik::zotype::StockAccount> account;
        std::shared_ptr<TradeCallback> callback;
    };
    Route route() const;
    std::atomic<bool> is_connected{false};
    const std::shared_ptr<std::recursive_mutex> lock;
    const std::string& error_message() const noexcept { return _error_message; }
    void set_on_disconnected_callback(std::function<void()> fn);
    std::function<void()> disconnected_callback() const;
    // Stock code of the order being cancelled, for the market of a cancel by contract number.
    void set_last_cancel_stock_code(std::string code);

    // --- used by the callback handler ---
    std::vector<TradeListenerPtr> trade_listeners_snapshot() const;
    const std::shared_ptr<DeskClock>& clock() const noexcept { return _clock; }
    // Runs `task` on the desk's own worker (never the push worker); false once the desk has stopped.
    bool post_background(std::function<void()> task);
    // Waits until the desk's worker has run every task posted so far (tests).
    void drain_background();

  private:
    // --- the connect procedure's steps, in the order _init_trader runs them ---
    enum class ConnectOutcome { Success, Failed, Timeout, Error };
    struct ConnectAttempt;
    // The kit modules and the user-data folder are there: the factory of the attempts' clients.
    std::optional<TraderFactory> connect_prerequisites();
    // A desk stopped before gets a new worker.
    void renew_worker();
    // One attempt, steps 1 to 5; an exception inside it is logged and kept in `error`.
    ConnectOutcome run_connect_attempt(const ConnectAttempt& attempt, const TraderFactory& factory,
                                       double timeout, std::exception_ptr& error);
    // Step 1: ends the previous attempt's client and builds this attempt's.
    std::shared_ptr<BrovikTrader> create_trader(const ConnectAttempt& attempt, const TraderFactory& factory);
    // Step 2: the desk's stock account.
    brovik::zotype::StockAccount create_account(const ConnectAttempt& attempt);
    // Step 3: a new callback handler, registered with the client before it starts.
    void register_trade_callback(const ConnectAttempt& attempt, BrovikTrader& t);
    // Step 4: starts the client and connects it; the connect code.
    int start_and_connect(const ConnectAttempt& attempt, BrovikTrader& t);
    // Step 5: subscribes the account and checks that its assets can be read.
    ConnectOutcome subscribe_and_verify(const ConnectAttempt& attempt, BrovikTrader& t,
                                        const brovik::zotype::StockAccount& acc);
    // Records a failed attempt's error and logs it.
    void attempt_failed(const ConnectAttempt& attempt, std::string error);
    // The growing wait before the next attempt.
    void wait_before_retry(WaitSeconds retry_interval, int retry_count);
    // What the last attempt's failure leaves behind.
    void report_last_failure(ConnectOutcome outcome, const std::exception_ptr& error, int max_retries);
    void retire_previous_attempt();
    void set_error(std::string text) { _error_message = std::move(text); }
    std::string market_code_for_cancel(std::int64_t order_id) const;

    std::shared_ptr<DeskClock> _clock;
    TraderFactory _trader_factory;
    double _sync_timeout;

    mutable std::mutex _state_mutex;  // trader, account, callback, on_disconnected_callback, last cancel code
    std::shared_ptr<BrovikTrader> _trader;
    bool _trader_started = false;
    std::optional<brovik::zotype::StockAccount> _account;
    std::shared_ptr<TradeCallback> _callback;
    std::function<void()> _on_disconnected_callback;
    std::string _last_cancel_stock_code;

    std::string _error_message;
    std::vector<TradeListenerPtr> _trade_callback_listeners;
    // The desk's own worker (never the push worker); stop ends it and a later connect procedure
    // starts a new one. `_worker_dropping` goes with it: once set, its queued tasks are skipped.
    mutable std::mutex _worker_mutex;
    std::shared_ptr<SerialWorker> _worker = std::make_shared<SerialWorker>("broker-desk");
    std::shared_ptr<std::atomic<bool>> _worker_dropping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SerialWorker> worker() const;
    // Refuses new tasks and skips the queued ones; `join_worker` then waits for the one running.
    void drop_worker_tasks();
    void join_worker();
};

}  // namespace norvane::trade
