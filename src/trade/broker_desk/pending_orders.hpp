// The desk's order book: the orders it placed and has not yet seen finish, first under the request
// seq and, from the order reply on, under the broker order id; the replies that came before their
// entry; the throttle of automatic cancels. Shares the desk's lock; every wait is bounded.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace norvane::trade {

// One order the desk placed and has not yet seen finish: (ts_code, trade_type, price, volume, traded = 0).
struct PendingEntry {
    std::string ts_code;
    std::string trade_type;
    double price = 0;
    std::int64_t volume = 0;
    std::int64_t traded = 0;
    bool operator==(const PendingEntry&) const = default;
};

// Key of the tables for a value: integers, integral reals and booleans, as a dynamic mapping would match.
std::optional<std::int64_t> pending_key(const Value& v);

class PendingOrders {
  public:
    // The minimum time between two automatic cancels of one order id.
    static constexpr double CANCEL_INTERVAL_SECONDS = 0.3;

    explicit PendingOrders(std::shared_ptr<std::recursive_mutex> lock);
    PendingOrders(const PendingOrders&) = delete;
    PendingOrders& operator=(const PendingOrders&) = delete;

    // Stores an entry under its seq (once; never for an unset id) and logs it; an early reply of the
    // seq moves it straight to that reply's order id.
    void add(const Value& seq, const std::string& ts_code, const std::string& trade_type, double price,
             std::int64_t volume);
    // Drops whatever the key names: an entry under that seq or order id, an early reply of that seq.
    void remove(const Value& key);
    // Brackets one placement; see TradeCallback::begin_placement.
    void begin_placement();
    void end_placement();

    // The order reply's move of an entry from its seq to the order id: the moved entry's code, none
    // when no entry waited under the seq (kept as an early reply while a placement is under way).
    std::optional<std::string> rekey(std::int64_t seq, std::int64_t order_id);
    // Whether an order push for order_id finds an entry. A push whose status acts on the entry
    // (acts = true) and whose reply came before its entry waits (bounded) for the placement under way.
    bool pending_for_push(std::int64_t order_id, bool acts);
    // The order finished: its entry goes.
    void retire(std::int64_t order_id);
    // True when an automatic cancel of order_id may go at `now` (wall seconds), which is then recorded.
    bool claim_cancel(std::int64_t order_id, double now);

    // Copies; snapshot() shows every entry under its key of the moment (an order id equal to a
    // waiting seq shows the order's entry).
    std::map<std::int64_t, PendingEntry> snapshot() const;
    std::map<std::int64_t, double> last_cancel_time() const;
    // The entry of a broker order id (never one still waiting under a seq of the same number).
    std::optional<PendingEntry> entry(std::int64_t order_id) const;

  private:
    // An order reply that found no entry while a placement was under way.
    struct EarlyReply {
        std::int64_t seq = 0;
        std::int64_t order_id = 0;
        bool claimed = false;  // its entry is stored; dropped once the entry's lines are logged
    };
    // Waits (bounded) until no placement is under way, or until the entry that claimed the early
    // reply for order_id has been announced, so that an entry on its way is stored and logged.
    void wait_for_placements(std::unique_lock<std::recursive_mutex>& held, std::int64_t order_id);

    std::shared_ptr<std::recursive_mutex> _lock;
    // Seqs and order ids are numbers from two different counters: kept apart, so an order push
    // for order id N never finds the entry of another order still waiting under seq N.
    alignas(64) std::map<std::int64_t, PendingEntry> _by_seq;
    alignas(64) std::map<std::int64_t, PendingEntry> _by_order_id;
    std::map<std::int64_t, double> _last_cancel_time;
    // Placements under way; counted without the lock, which every order would otherwise take twice more.
    alignas(64) std::atomic<int> _placing{0};
    std::atomic<int> _early_count{0};  // _early_replies.size(), readable without the lock
    std::atomic<int> _push_waiters{0};
    std::condition_variable_any _placed;
    // Kept only while a placement is under way (a few at most), dropped when none is.
    std::vector<EarlyReply> _early_replies;
};

}  // namespace norvane::trade
