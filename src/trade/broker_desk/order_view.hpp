// The order push's view of its record: the five fields it reads, found through a per-thread cache
// of where the terminal's record layout keeps them (a full scan only on a new layout), and fetched
// ahead since the record was written on another thread. A view points into the record: it lives no
// longer than the handler that reads it. The cache is per thread, so views need no lock.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"
#include "trade/broker_desk/trade_callback.hpp"

namespace norvane::trade {

// Starts loading memory written on another thread, so that the handler's next lines need not wait for it.
inline void fetch_ahead(const void* p) noexcept { __builtin_prefetch(p); }

// One pass over an order record (some forty fields, one record per order push) instead of a search
// for each field read.
struct TradeCallback::OrderView {
    const Value* status = nullptr;  // m_nOrderStatus, else order_status
    const Value* stock_code = nullptr;
    const Value* order_id = nullptr;
    const Value* traded = nullptr;
    const Value* total = nullptr;
    explicit OrderView(const Value& order) {
        if (!order.is_object()) return;
        const auto& fields = order.get_ref<const Value::object_t&>();
        if (at_last_places(fields)) return;
        scan(fields);
        // Its text lives apart, written on another thread: fetched while the handler goes on.
        if (stock_code)
            if (const auto* text = stock_code->get_ptr<const std::string*>()) fetch_ahead(text);
    }
    static Value or_else(const Value* v, Value fallback) { return v ? *v : std::move(fallback); }

  private:
    static constexpr std::string_view kNames[5] = {"m_nOrderStatus", "stock_code", "order_id",
                                                   "traded_volume", "total_volume"};
    // Where this thread last found the five names, in a record of how many fields: a terminal sends
    // every order record in one layout, so five reads usually replace the scan. Names are unique, so a
    // name found where it was is the field.
    struct Places {
        std::size_t size = 0;
        std::size_t at[5] = {};
    };
    static Places& places() {
        thread_local Places p;
        return p;
    }
    bool at_last_places(const Value::object_t& fields) {
        const Places& p = places();
        if (p.size == 0 || p.size != fields.size()) return false;
        // The record was written on another thread: its five fields are fetched together, and the
        // code's text as soon as its field is here, before any name is compared.
        const auto* at = &*fields.begin();
        for (int i = 0; i < 5; ++i) {
            fetch_ahead(&at[p.at[i]].first);
            fetch_ahead(&at[p.at[i]].second);
        }
        if (const auto* text = at[p.at[1]].second.get_ptr<const std::string*>()) fetch_ahead(text);
        for (int i = 0; i < 5; ++i)
            if (at[p.at[i]].first != kNames[i]) return false;
        status = &at[p.at[0]].second;
        stock_code = &at[p.at[1]].second;
        order_id = &at[p.at[2]].second;
        traded = &at[p.at[3]].second;
        total = &at[p.at[4]].second;
        return true;
    }
    // The full pass, which also notes where this record's layout keeps the five names.
    void scan(const Value::object_t& fields);
};

}  // namespace norvane::trade
