// The trading client's state shared with its workers (the callback, the reply table and the held-error
// tables, under their locks), and the readers of the library's records. Internal to the trading client.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brovik/zotrader/internal/seq_table.hpp"
#include "brovik/zotrader/internal/trader_core.hpp"
#include "common/checked_number.hpp"
#include "common/numtext.hpp"
#include "common/spin_mutex.hpp"

namespace brovik::zotrader::internal {

namespace records {

// Library records are read by field name; a missing field fails the handler like any error.
inline const Value& field(const Value& record, const char* name) {
    if (!record.is_object()) throw std::runtime_error(std::string("library record is not a record: ") + name);
    auto it = record.find(name);
    if (it == record.end()) throw std::runtime_error(std::string("library record lacks ") + name);
    return *it;
}
inline std::string record_text(const Value& v) {
    return v.is_string() ? v.get<std::string>() : norvane::to_text(v);
}
inline std::string text_field(const Value& r, const char* name) { return record_text(field(r, name)); }
// A number the field cannot hold (not finite, beyond 64 bits) fails the handler as well.
template <class T = std::int64_t>
T record_int(const Value& v, const char* name) {
    if (!v.is_number()) throw std::runtime_error(std::string("library field is not a number: ") + name);
    return norvane::checked_integer<T>(v, name);
}
inline std::int64_t int_field(const Value& r, const char* name) { return record_int(field(r, name), name); }
inline bool flag_field(const Value& r, const char* name) { return norvane::is_truthy(field(r, name)); }

inline ZoOrderResponse order_response(Seq seq, const Value& reply) {
    // One pass over the fields: this runs for every order. Views are compared by length first, so
    // most names are told apart without comparing their text.
    static constexpr std::string_view kNames[] = {"m_strAccountID", "m_nOrderID", "m_strStrategyName",
                                                  "m_strOrderRemark", "m_strErrorMsg"};
    const Value* found[5] = {};
    if (reply.is_object()) {
        for (const auto& [name, value] : reply.get_ref<const Value::object_t&>()) {
            const std::string_view key = name;
            for (std::size_t i = 0; i < 5; ++i)
                if (key == kNames[i]) found[i] = &value;
        }
    }
    for (std::size_t i = 0; i < 5; ++i)
        if (!found[i]) field(reply, kNames[i].data());  // throws what a lookup by name would
    return ZoOrderResponse(record_text(*found[0]), record_int(*found[1], kNames[1].data()),
                           record_text(*found[2]), record_text(*found[3]), record_text(*found[4]), seq);
}

inline ZoCancelOrderResponse cancel_response(Seq seq, const Value& reply) {
    return ZoCancelOrderResponse(text_field(reply, "m_strAccountID"),
                                 record_int<int>(field(reply, "m_nCancelResult"), "m_nCancelResult"),
                                 int_field(reply, "m_nOrderID"), text_field(reply, "m_strOrderSysID"), seq,
                                 text_field(reply, "m_strErrorMsg"));
}

template <class F>
auto read_record(F&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace records

struct TraderCore::Shared {
    // The registered callback. A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12
    // implements that with a lock bit the thread sanitizer cannot see, and the two are equivalent here.
    mutable norvane::SpinMutex callback_mutex;
    std::shared_ptr<BrovikTraderCallback> cb;
    std::shared_ptr<BrovikTraderCallback> callback() const {
        std::lock_guard lock(callback_mutex);
        return cb;
    }

    // The reply table and the held-error tables, under one lock: a sender stores an order's seq and its
    // reply entry in one go. Held-error tables change on the push worker (queuing_order_seq also by senders).
    mutable norvane::SpinMutex tables_mutex;
    SeqTable<ReplyHandler> cbs;
    // Synchronous requests whose reply the library's thread takes (common replies): once the link
    // is down no reply can take their entries, so the drop ends their waits at once.
    std::vector<Seq> common_sync_seqs;
    // Set when the library reports the link lost; from then on a synchronous request fails at once.
    std::atomic<bool> link_lost{false};

    struct Queued {};
    SeqTable<Queued> queuing_order_seq;
    std::set<std::int64_t> handled_async_order_stock_order_id;
    std::map<Seq, Value> queuing_order_errors_byseq;
    std::map<std::int64_t, Value> queuing_order_errors_byid;
    std::set<std::int64_t> handled_async_cancel_order_stock_order_id;
    std::set<std::string> handled_async_cancel_order_stock_order_sys_id;
    std::map<std::int64_t, Value> queuing_cancel_errors_by_order_id;
    std::map<std::string, Value> queuing_cancel_errors_by_order_sys_id;

    std::optional<ReplyHandler> take(Seq seq) {
        std::lock_guard lock(tables_mutex);
        return cbs.take(seq);
    }

    // Handlers bound to the library's slots, run on the push worker.
    void on_push_OrderStockAsyncResponse(Seq seq, const Value& reply);
    void on_push_CancelOrderStockAsyncResponse(Seq seq, const Value& reply);
    void on_order_response(const ZoOrderResponse& response);
    void on_cancel_response(const ZoCancelOrderResponse& response);
    void finish_order_reply(const ReplyHandler& entry, const ZoOrderResponse& response);
    void finish_cancel_reply(const ReplyHandler& entry, const ZoCancelOrderResponse& response);
    void on_push_OrderError(const Value& record);
    void on_push_CancelError(const Value& record);
    void on_push_disconnected() {
        // Replies queued before the drop have run by now: whatever still waits gets no reply.
        SeqTable<ReplyHandler> orphans;
        {
            std::lock_guard lock(tables_mutex);
            orphans = std::move(cbs);
        }
        if (auto c = callback()) c->on_disconnected();
    }
    // On the library's thread, as it reports the drop: common replies are taken there, so an entry
    // still in the table has lost its reply.
    void end_common_sync_waits() {
        std::vector<ReplyHandler> orphans;
        {
            std::lock_guard lock(tables_mutex);
            for (Seq seq : common_sync_seqs)
                if (auto entry = cbs.take(seq)) orphans.push_back(std::move(*entry));
        }
        // Dropped here, outside the lock: each wakes its waiter.
    }
    void forget_common_sync_seq(Seq seq) {
        std::lock_guard lock(tables_mutex);
        if (auto it = std::find(common_sync_seqs.begin(), common_sync_seqs.end(), seq);
            it != common_sync_seqs.end())
            common_sync_seqs.erase(it);
    }
    void on_push_AccountStatus(const Value& record);
    void on_push_record(void (BrovikTraderCallback::*op)(const Value&), const Value& record) {
        if (auto c = callback()) ((*c).*op)(record);
    }
    void on_push_SmtAppointmentResponse(Seq seq, const Value& reply);
    void on_push_BankTransferResponse(Seq seq, const Value& reply);
    void deliver_order_error(const std::optional<Value>& held) {
        if (!held) return;
        if (auto c = callback()) c->on_order_error(*held);
    }
    void deliver_cancel_error(const std::optional<Value>& held) {
        if (!held) return;
        if (auto c = callback()) c->on_cancel_error(*held);
    }
    // What a cancel's reply settles under one of its keys (the order id, or the contract number when it
    // has one): the error held under that key, taken out; with none held, the key is remembered, so a
    // later error for it is handed on at once.
    std::optional<Value> settle_cancel_by_id(std::int64_t order_id) {
        std::lock_guard lock(tables_mutex);
        return settle_cancel(queuing_cancel_errors_by_order_id, handled_async_cancel_order_stock_order_id,
                             order_id);
    }
    std::optional<Value> settle_cancel_by_sysid(const std::string& sysid) {
        std::lock_guard lock(tables_mutex);
        return settle_cancel(queuing_cancel_errors_by_order_sys_id,
                             handled_async_cancel_order_stock_order_sys_id, sysid);
    }
    template <class Key>
    static std::optional<Value> settle_cancel(std::map<Key, Value>& held_errors, std::set<Key>& handled,
                                              const Key& key) {
        if (auto it = held_errors.find(key); it != held_errors.end()) {
            Value held = std::move(it->second);
            held_errors.erase(it);
            handled.erase(key);
            return held;
        }
        handled.insert(key);
        return std::nullopt;
    }
};

}  // namespace brovik::zotrader::internal
