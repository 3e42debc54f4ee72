// Hong Kong broker queues: the broker-name table, loaded once per process, and the queue records.
#include <mutex>

#include "brovik/marketdata/results.hpp"

namespace brovik::zodata {

namespace {

// ---- broker names ----

std::mutex g_broker_mutex;
// Both tables are read and replaced under g_broker_mutex and belong together. An empty
// g_hk_broke_info is the sign that nothing is loaded yet, so a load that finds no brokers leaves
// it empty and the next call reads again.
Value g_hk_broke_info = Value::object();
Value g_hk_broke_pairs = Value::array();  // [id, name] with the ids as the records carry them

}  // namespace

// ---- Hong Kong broker queues ----

namespace {
void load_hk_broker_table() {
    {
        std::lock_guard lock(g_broker_mutex);
        if (!g_hk_broke_info.empty()) return;
    }
    // Read outside the lock (a service call may take long); the first complete table stays.
    Value data = _get_market_data_ex_tuple_period_ori({"XXXXXX.HK"}, Value::array({2038, 86401000}));
    Value table = Value::object();
    Value pairs = Value::array();
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!it.value().is_array()) continue;
        for (const auto& rec : it.value()) {
            const Value* ids = norvane::find_key(rec, "1");
            const Value* name = norvane::find_key(rec, "0");
            // One record can give several ids for a single name; records without an id list or a
            // name are skipped.
            if (!ids || !ids->is_array() || !name) continue;
            for (const auto& id : *ids) {
                // The text key must be built as _covert_hk_broke_data builds its own, or lookups
                // miss. A repeated id overwrites its name here, while the pairs keep both rows.
                table[id.is_string() ? id.get<std::string>() : norvane::to_text(id)] = *name;
                pairs.push_back(Value::array({id, *name}));
            }
        }
    }
    std::lock_guard lock(g_broker_mutex);
    // Two threads may both have read the table. The check is repeated so that the later one drops
    // its result and both globals stem from the same load.
    if (g_hk_broke_info.empty()) {
        g_hk_broke_info = std::move(table);
        g_hk_broke_pairs = std::move(pairs);
    }
}
}  // namespace

Value get_hk_broker_dict() {
    load_hk_broker_table();
    // Taken only after load_hk_broker_table has released it, since std::mutex must not be locked
    // twice by one thread. The result is copied while the lock is held.
    std::lock_guard lock(g_broker_mutex);
    return g_hk_broke_info;
}

Value get_hk_broker_pairs() {
    load_hk_broker_table();
    std::lock_guard lock(g_broker_mutex);
    return g_hk_broke_pairs;
}

Value _covert_hk_broke_data(Value ori_data) {
    if (!ori_data.is_object()) return ori_data;
    Value names = get_hk_broker_dict();
    for (auto& [code, records] : ori_data.items()) {
        if (!records.is_array()) continue;
        for (auto& rec : records) {
            if (!rec.is_object()) continue;
            for (const char* side : {"bidbrokerqueues", "askbrokerqueues"}) {
                auto q = rec.find(side);
                if (q == rec.end() || !q->is_array()) continue;
                for (auto& entry : *q) {
                    if (!entry.is_object()) continue;
                    auto b = entry.find("brokers");
                    if (b == entry.end() || !b->is_array()) continue;
                    // The id list is rebuilt as pairs, and an id the table lacks gets an empty
                    // name: with only 7 known as "A", [7, 9] becomes [[7, "A"], [9, ""]].
                    Value pairs = Value::array();
                    for (const auto& id : *b) {
                        const std::string key = id.is_string() ? id.get<std::string>() : norvane::to_text(id);
                        const Value* n = norvane::find_key(names, key);
                        pairs.push_back(Value::array({id, n ? *n : Value("")}));
                    }
                    *b = std::move(pairs);
                }
            }
        }
    }
    return ori_data;
}

Value get_broker_queue_data(const std::vector<std::string>& stock_list, const TimeArg& start_time,
                            const TimeArg& end_time, std::int64_t count, bool show_broker_name) {
    Value data = get_market_data_ex_ori({}, stock_list, "hkbrokerqueue", start_time, end_time, count);
    // Callers can then rely on a mapping even when the service sent none.
    if (!data.is_object()) data = Value::object();
    return show_broker_name ? _covert_hk_broke_data(std::move(data)) : data;
}

namespace testkit {
void reset_broker_cache() {
    std::lock_guard lock(g_broker_mutex);
    g_hk_broke_info = Value::object();
    g_hk_broke_pairs = Value::array();
}
}  // namespace testkit

}  // namespace brovik::zodata
