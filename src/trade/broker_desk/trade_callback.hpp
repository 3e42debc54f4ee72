// The broker desk's receiver of everything the trading client sends back: it tracks the desk's pending
// orders, cancels the rest of partly filled orders, and tells order-status and trade listeners.
// Handlers run on the trading client's push worker; registration runs on the caller's thread.
// The record handlers also take plain Values, so any record shape (missing fields included) can be handled.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brovik/zotrader/zotrader.hpp"
#include "common/value.hpp"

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

// One order the desk placed and has not yet seen finish: (ts_code, trade_type, price, volume, traded = 0).
struct PendingEntry {
    std::string ts_code;
    std::string trade_type;
    double price = 0;
    std::int64_t volume = 0;
    std::int64_t traded = 0;
    bool operator==(const PendingEntry&) const = default;
};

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

    // The terminal's order status codes.
    static constexpr int ZO_ORDER_UNREPORTED = 48;
    static constexpr int ZO_ORDER_WAIT_REPORTING = 49;
    static constexpr int ZO_ORDER_REPORTED = 50;
    static constexpr int ZO_ORDER_REPORTED_CANCEL = 51;
    static constexpr int ZO_ORDER_PARTSUCC_CANCEL = 52;
    static constexpr int ZO_ORDER_PART_CANCEL = 53;
    static constexpr int ZO_ORDER_CANCELED = 54;
    static constexpr int ZO_ORDER_PART_SUCC = 55;
    static constexpr int ZO_ORDER_SUCCEEDED = 56;
    static constexpr int ZO_ORDER_JUNK = 57;
    static constexpr int ZO_ORDER_UNKNOWN = 255;

    static const std::map<int, StatusInfo> STATUS_MAP;
    // STATUS_MAP's entry for a code, or the fallback ("未知", false, "未知状态").
    static const StatusInfo& status_info(const Value& code);

    // The minimum time between two automatic cancels of one order id.
    static constexpr double CANCEL_INTERVAL_SECONDS = 0.3;

    explicit TradeCallback(BrokerDesk* manager = nullptr);
    TradeCallback(const TradeCallback&) = delete;
    TradeCallback& operator=(const TradeCallback&) = delete;

    BrokerDesk* manager() const noexcept { return _manager.load(); }
    // Cuts the link to the desk: pushes that still arrive (from a replaced client) change no desk state.
    void detach() noexcept { _manager.store(nullptr); }

    void add_order_status_listener(const OrderStatusListenerPtr& listener);
    void remove_order_status_listener(const OrderStatusListenerPtr& listener);
    void add_pending_order(const Value& order_id, const std::string& ts_code, const std::string& trade_type,
                           double price, std::int64_t volume);
    void remove_pending_order(const Value& order_id);
    // Brackets one order of this desk from before its request is sent until its entry is stored and
    // logged. An order reply handled meanwhile is kept until then, so the entry is stored where the
    // reply moves it; a push that would change that entry waits for it. Every placement begun is ended,
    // also when the order fails.
    void begin_placement();
    void end_placement();

    // Copies, for callers outside the push worker. pending_orders() shows every entry under its
    // key of the moment: the request seq until the order reply, then the order id (an order id
    // equal to a waiting seq shows the order's entry).
    std::map<std::int64_t, PendingEntry> pending_orders() const;
    std::map<std::int64_t, double> last_cancel_time() const;
    std::size_t order_status_listener_count() const;
    // The entry of a broker order id (never one still waiting under a seq of the same number).
    std::optional<PendingEntry> pending_entry(std::int64_t order_id) const;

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
    // The order reply's move of a pending entry from its seq to the order id: the moved entry's code,
    // none when no entry waited under the seq.
    std::optional<std::string> rekey_pending(std::int64_t seq_key, std::int64_t id_key);
    // Waits (bounded) until no placement is under way, or until the entry that claimed the early
    // reply for order_id has been announced, so that an entry on its way is stored and logged.
    void wait_for_placements(std::unique_lock<std::recursive_mutex>& held, std::int64_t order_id);
    // An order reply that found no entry while a placement was under way.
    struct EarlyReply {
        std::int64_t seq = 0;
        std::int64_t order_id = 0;
        bool claimed = false;  // its entry is stored; dropped once the entry's lines are logged
    };

    // Read by every handler: on a line of their own, which the tables' writes on other threads
    // (the seq table is filled where orders are placed) do not take from the push worker.
    std::atomic<BrokerDesk*> _manager;
    std::shared_ptr<std::recursive_mutex> _lock;
    // Seqs and order ids are numbers from two different counters: kept apart, so an order push
    // for order id N never finds the entry of another order still waiting under seq N.
    alignas(64) std::map<std::int64_t, PendingEntry> _pending_by_seq;
    alignas(64) std::map<std::int64_t, PendingEntry> _pending_orders;  // by order id
    std::map<std::int64_t, double> _last_cancel_time;
    // Replaced whole on every change: a push takes the list it calls with one count, not a copy.
    std::shared_ptr<const std::vector<OrderStatusListenerPtr>> _order_status_listeners =
        std::make_shared<const std::vector<OrderStatusListenerPtr>>();
    // Placements under way; counted without the lock, which every order would otherwise take twice more.
    alignas(64) std::atomic<int> _placing{0};
    std::atomic<int> _early_count{0};  // _early_replies.size(), readable without the lock
    std::atomic<int> _push_waiters{0};
    std::condition_variable_any _placed;
    // Kept only while a placement is under way (a few at most), dropped when none is.
    std::vector<EarlyReply> _early_replies;
};

}  // namespace norvane::trade
