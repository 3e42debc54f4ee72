// The desk's order book: entries by seq and by order id, early replies, the cancel throttle.
#include "trade/broker_desk/pending_orders.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/log.hpp"
#include "common/type_names.hpp"
#include "trade/broker_desk/desk_support.hpp"

namespace norvane::trade {

namespace {

// How long the push of an order whose reply came before its entry watches, then waits, for the
// desk's placements under way.
constexpr int kPlacementWatch = 2000;  // some tens of microseconds
constexpr std::chrono::seconds kPlacementWait{2};
constexpr std::size_t kMaxEarlyReplies = 256;
void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

std::optional<std::int64_t> pending_key(const Value& v) {
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    }
    return as_int(v);
}

PendingOrders::PendingOrders(std::shared_ptr<std::recursive_mutex> lock) : _lock(std::move(lock)) {}

void PendingOrders::add(const Value& seq, const std::string& ts_code, const std::string& trade_type,
                        double price, std::int64_t volume) {
    if (!is_truthy(seq)) return;
    auto key = pending_key(seq);
    if (!key) return;
    {
        std::lock_guard<std::recursive_mutex> g(*_lock);
        if (_by_seq.count(*key)) return;
    }
    // Logged before the entry is stored: a reply or a push handled meanwhile on the push worker
    // logs after this line, as it acts after the entry.
    app()->info(fmt::format("📝 添加待成交订单: {} (type={}), {}, {}", to_text(seq), type_name(seq), ts_code,
                            trade_type));
    std::optional<std::int64_t> moved_to;
    {
        std::lock_guard<std::recursive_mutex> g(*_lock);
        if (_by_seq.count(*key)) return;
        auto early = std::find_if(_early_replies.begin(), _early_replies.end(),
                                  [&](const EarlyReply& er) { return er.seq == *key && !er.claimed; });
        PendingEntry entry{ts_code, trade_type, price, volume, 0};
        if (early != _early_replies.end()) {
            // Its reply was handled first: the entry goes where that reply would have moved it. The
            // reply stays, claimed, until the move is logged: the order's push waits for that.
            moved_to = early->order_id;
            early->claimed = true;
            _by_order_id.insert_or_assign(*moved_to, std::move(entry));
        } else {
            _by_seq.emplace(*key, std::move(entry));
        }
    }
    if (!moved_to) return;
    app()->info(fmt::format("✅ 更新 pending_orders key: {} -> {} ({})", to_text(seq), *moved_to, ts_code));
    {
        std::lock_guard<std::recursive_mutex> g(*_lock);
        std::erase_if(_early_replies, [&](const EarlyReply& er) { return er.seq == *key && er.claimed; });
        _early_count.store(static_cast<int>(_early_replies.size()));
    }
    if (_push_waiters.load() > 0) _placed.notify_all();
}

void PendingOrders::begin_placement() { _placing.fetch_add(1); }

void PendingOrders::end_placement() {
    // Every order passes here: the lock is taken only when a reply or a push waits on placements.
    if (_placing.fetch_sub(1) != 1) return;
    if (_early_count.load() == 0 && _push_waiters.load() == 0) return;
    {
        std::lock_guard<std::recursive_mutex> g(*_lock);
        if (_placing.load() == 0) {
            // Replies that no placement claimed were not this desk's orders.
            _early_replies.clear();
            _early_count.store(0);
        }
    }
    _placed.notify_all();
}

void PendingOrders::wait_for_placements(std::unique_lock<std::recursive_mutex>& held, std::int64_t order_id) {
    auto placed = [&] { return _placing.load() == 0; };
    auto done = [&] {
        return placed() || std::none_of(_early_replies.begin(), _early_replies.end(),
                                        [&](const EarlyReply& er) { return er.order_id == order_id; });
    };
    held.unlock();
    // The placing thread is usually a few microseconds from its end: watched first, so neither side
    // pays for a sleep and a wake-up.
    for (int i = 0; i < kPlacementWatch && !placed(); ++i) cpu_pause();
    held.lock();
    if (done()) return;
    _push_waiters.fetch_add(1);
    _placed.wait_for(held, kPlacementWait, done);
    _push_waiters.fetch_sub(1);
}

void PendingOrders::remove(const Value& key_value) {
    auto key = pending_key(key_value);
    if (!key) return;
    std::lock_guard<std::recursive_mutex> g(*_lock);
    _by_seq.erase(*key);
    _by_order_id.erase(*key);
    std::erase_if(_early_replies, [&](const EarlyReply& er) { return er.seq == *key; });
    _early_count.store(static_cast<int>(_early_replies.size()));
}

std::optional<std::string> PendingOrders::rekey(std::int64_t seq, std::int64_t order_id) {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    auto it = _by_seq.find(seq);
    if (it == _by_seq.end()) {
        // No entry: not this desk's order, or one whose placing thread has sent the request and not
        // yet stored the entry. Only while a placement is under way can it be the latter.
        if (_placing.load() > 0) {
            std::erase_if(_early_replies, [&](const EarlyReply& er) { return er.seq == seq; });
            // Placements that overlap without end (several threads ordering at once) keep them
            // longer: the oldest go first.
            if (_early_replies.size() >= kMaxEarlyReplies) _early_replies.erase(_early_replies.begin());
            _early_replies.push_back(EarlyReply{seq, order_id});
            _early_count.store(static_cast<int>(_early_replies.size()));
        }
        return std::nullopt;
    }
    // The entry's own node moves over: nothing is freed, made or copied.
    auto node = _by_seq.extract(it);
    std::optional<std::string> moved_code = node.mapped().ts_code;
    node.key() = order_id;
    // Order ids grow: the hint stores a new one at the end without a search.
    auto pos = _by_order_id.insert(_by_order_id.end(), std::move(node));
    if (node) pos->second = std::move(node.mapped());  // an entry under that id is replaced
    return moved_code;
}

bool PendingOrders::pending_for_push(std::int64_t order_id, bool acts) {
    std::unique_lock<std::recursive_mutex> g(*_lock);
    // Order ids grow: the push of the newest order, the usual one, needs no search.
    const auto newest = _by_order_id.rbegin();
    bool pending =
        (newest != _by_order_id.rend() && newest->first == order_id) || _by_order_id.count(order_id) > 0;
    if (!_early_replies.empty() && acts) {
        // The order's reply came before its entry: the placement under way decides whether it is
        // this desk's order (it stores the entry) or not; an entry it has stored is acted on once
        // its lines are logged.
        auto early = std::find_if(_early_replies.begin(), _early_replies.end(),
                                  [&](const EarlyReply& er) { return er.order_id == order_id; });
        if (early != _early_replies.end() && (!pending || early->claimed)) {
            wait_for_placements(g, order_id);
            pending = _by_order_id.count(order_id) > 0;
        }
    }
    return pending;
}

void PendingOrders::retire(std::int64_t order_id) {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    _by_order_id.erase(order_id);
}

bool PendingOrders::claim_cancel(std::int64_t order_id, double now) {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    auto it = _last_cancel_time.find(order_id);
    if (it != _last_cancel_time.end() && now - it->second < CANCEL_INTERVAL_SECONDS) return false;
    _last_cancel_time[order_id] = now;
    return true;
}

std::map<std::int64_t, PendingEntry> PendingOrders::snapshot() const {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    std::map<std::int64_t, PendingEntry> all = _by_order_id;
    all.insert(_by_seq.begin(), _by_seq.end());
    return all;
}

std::map<std::int64_t, double> PendingOrders::last_cancel_time() const {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    return _last_cancel_time;
}

std::optional<PendingEntry> PendingOrders::entry(std::int64_t order_id) const {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    auto it = _by_order_id.find(order_id);
    if (it == _by_order_id.end()) return std::nullopt;
    return it->second;
}

}  // namespace norvane::trade
