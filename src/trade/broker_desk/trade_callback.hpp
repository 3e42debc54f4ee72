// The broker desk's receiver of everything the trading client sends back: it moves and retires the
// desk's pending orders (PendingOrders), cancels the rest of partly filled orders, and tells
// order-status and trade listeners.
// Handlers run on the trading client's push worker; registration runs on the caller's thread.
// The record handlers also take plain Values, so any record shape (missing fields included) can be handled.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brovik/zoconstant/zoconstant.hpp"
#include "brovik/zotrader/zotrader.hpp"
#include "common/value.hpp"
#include "trade/broker_desk/pending_orders.hpp"

namespace norvane::trade {

class BrokerDesk;

// A listener is identified by its handle: registering the same handle twice is the same listener.
struct OrderStatusListener {
    std::string name;
    std::function<void(const Value& order_info)> fn;
};
using OrderStatusListenerPtr = std::shared_ptr<const OrderStatusListener>;

struct TradeListener {
    std::string name;
    std::function<void(const std::string& stock_code, const std::string& direction, const Value& traded_price,
                       const Value& traded_volume)>
        fn;
};
using TradeListenerPtr = std::shared_ptr<const TradeListener>;
// A listener's name for the log; one without a name shows its text form ("<function at 0x...>").
std::string listener_text(const TradeListener& listener);

OrderStatusListenerPtr make_order_status_listener(std::string name, std::function<void(const Value&)> fn);
TradeListenerPtr make_trade_listener(
    std::string name,
    std::function<void(const std::string&, const std::string&, const Value&, const Value&)> fn);

struct StatusInfo {
    std::string status_name;
    std::optional<bool> is_success;  // none for codes 49, 50, 51
    std::string description;
};

class TradeCallback : public brovik::zotrader::BrovikTraderCallback {
  public:
    // Summary codes of the callback; only ORDER_STATUS_UNKNOWN is used (a push without status).
    static constexpr int ORDER_STATUS_PENDING = 0;
    static constexpr int ORDER_STATUS_SUBMITTED = 1;
    static constexpr int ORDER_STATUS_PARTIAL = 2;
    static constexpr int ORDER_STATUS_FILLED = 3;
    static constexpr int ORDER_STATUS_CANCELLED = 4;
    static constexpr int ORDER_STATUS_REJECTED = 5;
    static constexpr int ORDER_STATUS_UNKNOWN = -1;

    // The terminal's order status codes, as the trading client's constants give them.
    static constexpr int ZO_ORDER_UNREPORTED = brovik::zoconstant::ORDER_UNREPORTED;
    static constexpr int ZO_ORDER_WAIT_REPORTING = brovik::zoconstant::ORDER_WAIT_REPORTING;
    static constexpr int ZO_ORDER_REPORTED = brovik::zoconstant::ORDER_REPORTED;
    static constexpr int ZO_ORDER_REPORTED_CANCEL = brovik::zoconstant::ORDER_REPORTED_CANCEL;
    static constexpr int ZO_ORDER_PARTSUCC_CANCEL = brovik::zoconstant::ORDER_PARTSUCC_CANCEL;
    static constexpr int ZO_ORDER_PART_CANCEL = brovik::zoconstant::ORDER_PART_CANCEL;
    static constexpr int ZO_ORDER_CANCELED = brovik::zoconstant::ORDER_CANCELED;
    static constexpr int ZO_ORDER_PART_SUCC = brovik::zoconstant::ORDER_PART_SUCC;
    static constexpr int ZO_ORDER_SUCCEEDED = brovik::zoconstant::ORDER_SUCCEEDED;
    static constexpr int ZO_ORDER_JUNK = brovik::zoconstant::ORDER_JUNK;
    static constexpr int ZO_ORDER_UNKNOWN = brovik::zoconstant::ORDER_UNKNOWN;

    static const std::map<int, StatusInfo> STATUS_MAP;
    // STATUS_MAP's entry for a code, or the fallback ("未知", false, "未知状态").
    static const StatusInfo& status_info(const Value& code);

    explicit TradeCallback(BrokerDesk* manager = nullptr);
    TradeCallback(const TradeCallback&) = delete;
    TradeCallback& operator=(const TradeCallback&) = delete;

    BrokerDesk* manager() const noexcept { return _manager.load(); }
    // Cuts the link to the desk: pushes that still arrive (from a replaced client) change no desk state.
    void detach() noexcept { _manager.store(nullptr); }

    void add_order_status_listener(const OrderStatusListenerPtr& listener);
    void remove_order_status_listener(const OrderStatusListenerPtr& listener);
    void add_pending_order(const Value& order_id, const std::string& ts_code, const std::string& trade_type,
                           double price, std::int64_t volume) {
        _orders.add(order_id, ts_code, trade_type, price, volume);
    }
    void remove_pending_order(const Value& order_id) { _orders.remove(order_id); }
    // Brackets one order of this desk from before its request is sent until its entry is stored and
    // logged. An order reply handled meanwhile is kept until then, so the entry is stored where the
    // reply moves it; a push that would change that entry waits for it. Every placement begun is ended,
    // also when the order fails.
    void begin_placement() { _orders.begin_placement(); }
    void end_placement() { _orders.end_placement(); }

    // Copies, for callers outside the push worker. pending_orders() shows every entry under its
    // key of the moment: the request seq until the order reply, then the order id (an order id
    // equal to a waiting seq shows the order's entry).
    std::map<std::int64_t, PendingEntry> pending_orders() const { return _orders.snapshot(); }
    std::map<std::int64_t, double> last_cancel_time() const { return _orders.last_cancel_time(); }
    std::size_t order_status_listener_count() const;
    // The entry of a broker order id (never one still waiting under a seq of the same number).
    std::optional<PendingEntry> pending_entry(std::int64_t order_id) const { return _orders.entry(order_id); }

    void _notify_order_status_listeners(const Value& order);
    // The fields the order handlers read, found in one pass over the record.
    struct OrderView;
    void _notify_order_status_listeners(const OrderView& view);
    void on_disconnected() override;
    void on_stock_order(const Value& order) override;
    void on_stock_trade(const Value& trade) override;
    void on_order_error(const Value& order_error) override;
    void on_cancel_order_stock_async_response(const Value& cancel_response);
    void on_cancel_order_stock_async_response(
        const brovik::zotype::ZoCancelOrderResponse& response) override {
        on_cancel_order_stock_async_response(response.to_value());
    }
    void on_cancel_error(const Value& cancel_error) override;
    void on_order_stock_async_response(const Value& response);
    void on_order_stock_async_response(const brovik::zotype::ZoOrderResponse& response) override;
    void on_account_status(const Value& status);
    void on_account_status(const brovik::zotype::ZoAccountStatus& status) override {
        on_account_status(status.to_value());
    }

    // True while a handler of any callback runs on this thread: the desk's cancel then sends
    // asynchronous requests only, since a synchronous reply would queue behind the running handler.
    static bool in_handler() noexcept;

  private:
    class HandlerScope;

    // Read by every handler: on a line of their own, which the tables' writes on other threads
    // (the seq table is filled where orders are placed) do not take from the push worker.
    std::atomic<BrokerDesk*> _manager;
    std::shared_ptr<std::recursive_mutex> _lock;
    PendingOrders _orders;
    // Replaced whole on every change: a push takes the list it calls with one count, not a copy.
    std::shared_ptr<const std::vector<OrderStatusListenerPtr>> _order_status_listeners =
        std::make_shared<const std::vector<OrderStatusListenerPtr>>();
};

}  // namespace norvane::trade
