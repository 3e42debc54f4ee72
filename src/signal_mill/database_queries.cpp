// The query side of the SQLite store and the factory's pass-through queries.
// Lists of the store come newest first (highest id first); the stocks of one message or plan keep the order
// in which they were stored. Result forms are described in the README.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "signal_mill/database.hpp"
#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"

namespace norvane::signal_mill {

namespace {

// SQLite reads a negative LIMIT as "no limit".
constexpr std::int64_t kNoLimit = -1;

// An absent limit means no limit; otherwise it must be a whole number of rows, never negative.
Value limit_param(const Value& limit) {
    if (limit.is_null()) return Value(kNoLimit);
    if (limit.is_number_unsigned())  // beyond the largest row count there is no limit to speak of
        return limit.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? Value(kNoLimit) : limit;
    if (limit.is_number_integer() && limit.get<std::int64_t>() >= 0) return limit;
    throw std::invalid_argument("limit must be a non-negative integer or None, not " + to_text(limit));
}

// The signal type of a chat-robot stock follows from its message's text by the same signal words, in the same
// order, as the parser uses; the stock rows do not store it.
constexpr const char* kSignalTypeOfText =
    "CASE WHEN instr(m.text, '建仓信号') > 0 THEN 'buy' "
    "WHEN instr(m.text, '取关信号') > 0 THEN 'sell' "
    "WHEN instr(m.text, '监控继续') > 0 THEN 'monitor' ELSE '' END";

}  // namespace

Value DatabaseManager::get_dingtalk_messages(const Value& limit, const Value& mode) {
    static const std::string all =
        "SELECT id, msgtype, title, text, timestamp, mode, created_at FROM dingtalk_messages "
        "ORDER BY id DESC LIMIT ?";
    static const std::string by_mode =
        "SELECT id, msgtype, title, text, timestamp, mode, created_at FROM dingtalk_messages "
        "WHERE mode = ? ORDER BY id DESC LIMIT ?";
    Value n = limit_param(limit);
    if (mode.is_null()) return _query(all, {n});
    return _query(by_mode, {mode, n});
}

Value DatabaseManager::get_dingtalk_message_stocks(const Value& message_id) {
    static const std::string sql =
        "SELECT id, message_id, stock_code, stock_name, date, time, strategy, strategy_code, created_at "
        "FROM dingtalk_message_stocks WHERE message_id = ? ORDER BY id";
    return _query(sql, {message_id});
}

Value DatabaseManager::get_dingtalk_message_plan_reminders() {
    static const std::string sql =
        "SELECT id, message_id, stock_code, stock_name, date, time, monitor_content, created_at "
        "FROM dingtalk_message_plan_reminders ORDER BY message_id DESC, id";
    return _query(sql);
}

Value DatabaseManager::get_stocks_by_signal_type(const Value& signal_type, const Value& limit) {
    static const std::string sql =
        std::string(
            "SELECT s.id, s.message_id, s.stock_code, s.stock_name, s.date, s.time, "
            "s.strategy, s.strategy_code, s.created_at, ") +
        kSignalTypeOfText +
        " AS signal_type FROM dingtalk_message_stocks s "
        "JOIN dingtalk_messages m ON m.id = s.message_id "
        "WHERE " +
        kSignalTypeOfText + " = ? ORDER BY s.message_id DESC, s.id LIMIT ?";
    if (!signal_type.is_string())
        throw std::invalid_argument("signal_type must be str, not " + SignalMill::_type_name(signal_type));
    return _query(sql, {signal_type, limit_param(limit)});
}

Value DatabaseManager::get_tree_plan_categories(const Value& category, const Value& limit) {
    static const std::string all =
        "SELECT id, plan_name, message_id, category, timestamp, date, created_at FROM tree_plan_categories "
        "ORDER BY id DESC LIMIT ?";
    static const std::string by_category =
        "SELECT id, plan_name, message_id, category, timestamp, date, created_at FROM tree_plan_categories "
        "WHERE category = ? ORDER BY id DESC LIMIT ?";
    Value n = limit_param(limit);
    if (category.is_null()) return _query(all, {n});
    return _query(by_category, {category, n});
}

Value DatabaseManager::get_tree_plan_stocks(const Value& plan_id) {
    static const std::string sql =
        "SELECT id, plan_id, stock_code, stock_name, strategy, date, created_at FROM tree_plan_stocks "
        "WHERE plan_id = ? ORDER BY id";
    return _query(sql, {plan_id});
}

Value DatabaseManager::get_tree_structure(const Value& category) {
    // One statement, so plans and stocks come from the same snapshot even while a writer is busy.
    static const std::string select =
        "SELECT p.id, p.plan_name, p.message_id, p.category, p.timestamp, p.date, p.created_at, "
        "s.id, s.stock_code, s.stock_name, s.strategy, s.date, s.created_at "
        "FROM tree_plan_categories p LEFT JOIN tree_plan_stocks s ON s.plan_id = p.id ";
    static const std::string all = select + "ORDER BY p.id DESC, s.id";
    static const std::string by_category = select + "WHERE p.category = ? ORDER BY p.id DESC, s.id";
    static constexpr const char* kPlanKeys[] = {"id",        "plan_name", "message_id", "category",
                                                "timestamp", "date",      "created_at"};
    static constexpr const char* kStockKeys[] = {"id",       "stock_code", "stock_name",
                                                 "strategy", "date",       "created_at"};
    constexpr int kStockColumn = 7;

    std::lock_guard lock(_mutex);
    sqlite::Statement& st = _db->prepared(category.is_null() ? all : by_category);
    struct Reset {
        sqlite::Statement& s;
        ~Reset() { s.reset(); }
    } guard{st};
    if (!category.is_null()) st.bind(1, category);

    Value plans = Value::array();
    Value current_id;
    while (st.step()) {
        Value id = st.column(0);
        if (plans.empty() || id != current_id) {
            Value plan = Value::object();
            for (int i = 0; i < kStockColumn; ++i) plan[kPlanKeys[i]] = st.column(i);
            plan["stocks"] = Value::array();
            plans.push_back(std::move(plan));
            current_id = std::move(id);
        }
        if (st.column(kStockColumn).is_null()) continue;  // a plan without stocks
        Value stock = Value::object();
        for (int i = 0; i < 6; ++i) stock[kStockKeys[i]] = st.column(kStockColumn + i);
        plans.back()["stocks"].push_back(std::move(stock));
    }
    return plans;
}

Value DatabaseManager::get_selection_plans() {
    // Nothing stores a plan's name, so a selection plan is the set of rows of one strategy.
    static const std::string sql =
        "SELECT g.plan_name, g.stock_count, r.date AS latest_date, r.time AS latest_time FROM "
        "(SELECT strategy AS plan_name, COUNT(*) AS stock_count, MAX(id) AS last_id "
        " FROM selection_results GROUP BY strategy) g "
        "JOIN selection_results r ON r.id = g.last_id ORDER BY g.last_id DESC";
    return _query(sql);
}

Value DatabaseManager::get_selection_plan_stocks(const Value& plan_name) {
    // IS, not =, so the plan of rows stored without a strategy (null) can be read too.
    static const std::string sql =
        "SELECT id, stock_code, stock_name, date, time, strategy, strategy_code, created_at "
        "FROM selection_results WHERE strategy IS ? ORDER BY date DESC, time DESC, id";
    return _query(sql, {plan_name});
}

Value SignalMill::get_dingtalk_messages(const Value& limit, const Value& mode) {
    return _store().get_dingtalk_messages(limit, mode);
}

Value SignalMill::get_dingtalk_message_stocks(const Value& message_id) {
    return _store().get_dingtalk_message_stocks(message_id);
}

Value SignalMill::get_dingtalk_message_plan_reminders() {
    return _store().get_dingtalk_message_plan_reminders();
}

Value SignalMill::get_stocks_by_signal_type(const Value& signal_type, const Value& limit) {
    return _store().get_stocks_by_signal_type(signal_type, limit);
}

Value SignalMill::get_tree_plan_categories(const Value& category, const Value& limit) {
    return _store().get_tree_plan_categories(category, limit);
}

Value SignalMill::get_tree_plan_stocks(const Value& plan_id) {
    return _store().get_tree_plan_stocks(plan_id);
}

Value SignalMill::get_tree_structure(const Value& category) { return _store().get_tree_structure(category); }

Value SignalMill::get_selection_plans() { return _store().get_selection_plans(); }

Value SignalMill::get_selection_plan_stocks(const Value& plan_name) {
    return _store().get_selection_plan_stocks(plan_name);
}

}  // namespace norvane::signal_mill
