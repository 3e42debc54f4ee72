/*
 * Turns each store operation into a call of record(), passing the operation's name, its arguments
 * packed by named(), and a flag that tells writes from queries. record() logs the call, raises
 * that operation's count and lets the rules set through answer(), fail() and fail_once() decide
 * the outcome. Calls, counts and rules share one mutex, so a test may set rules and read calls
 * while other threads use the store. Rules are found by the operation's name as text, so a
 * misspelt name is accepted but never matches.
 */
#include "testing/fake_store.hpp"

#include <stdexcept>

namespace norvane::testkit {

namespace {
// The list holds references to the caller's arguments, so each value is copied into the object
// before they can go away.
Value named(std::initializer_list<std::pair<const char*, const Value&>> args) {
    Value v = Value::object();
    for (const auto& [k, val] : args) v[k] = val;
    return v;
}
}  // namespace

void FakeStore::answer(const std::string& op, Value result, int nth) {
    std::lock_guard lock(_mutex);
    // `nth` is compared with the count since construction or the last clear(), not since this
    // call: a rule with nth 1 added after two calls already applies to the third.
    _rules[op].push_back(Rule{nth, false, std::move(result), std::nullopt});
}

void FakeStore::fail(const std::string& op, const std::string& message, int nth) {
    std::lock_guard lock(_mutex);
    // A rule carries either a result or an error, never both; the empty one tells record() which
    // way to go.
    _rules[op].push_back(Rule{nth, false, std::nullopt, message});
}

void FakeStore::fail_once(const std::string& op, const std::string& message, int nth) {
    std::lock_guard lock(_mutex);
    // With `once` set the count must equal `nth`, so a rule for call 2 added after three calls
    // never fires.
    _rules[op].push_back(Rule{nth, true, std::nullopt, message});
}

std::vector<FakeStore::Call> FakeStore::calls() const {
    std::lock_guard lock(_mutex);
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on recording.
    return _calls;
}

std::vector<FakeStore::Call> FakeStore::calls(const std::string& op) const {
    std::lock_guard lock(_mutex);
    std::vector<Call> out;
    for (const auto& c : _calls)
        if (c.op == op) out.push_back(c);
    return out;
}

std::vector<std::string> FakeStore::ops() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    for (const auto& c : _calls) out.push_back(c.op);
    return out;
}

void FakeStore::clear() {
    std::lock_guard lock(_mutex);
    _calls.clear();
    // Counts go too, so ids and `nth` start again from 1.
    _counts.clear();
    _rules.clear();
}

Value FakeStore::record(const std::string& op, Value args, bool is_write) {
    std::lock_guard lock(_mutex);
    // Recorded before any rule is looked at, so a call that throws is still in the log.
    _calls.push_back(Call{op, std::move(args)});
    // Failed calls use up a number as well: if the second of three writes throws, the ids handed
    // out are 1 and 3.
    int n = ++_counts[op];
    // The last matching rule wins, so a later answer() overrides an earlier one.
    const Rule* hit = nullptr;
    // Every rule is checked, not just up to the first match. After answer(op, false) and
    // fail_once(op, "x", 2), call 1 gives false, call 2 throws and call 3 gives false again. `hit`
    // points into the rule list, which cannot change while the lock is held.
    for (const auto& r : _rules[op])
        if (r.once ? n == r.from : n >= r.from) hit = &r;
    if (hit) {
        if (hit->error) throw std::runtime_error(*hit->error);
        if (hit->result) return *hit->result;
    }
    // No rule matched: a write answers its own count as the new id, a query an empty list.
    return is_write ? Value(n) : Value::array();
}

// The answer is dropped, so only fail() and fail_once() have an effect on this operation.
void FakeStore::_init_database() { record("_init_database", Value::object(), false); }

Value FakeStore::add_selection_result(const Value& stock_code, const Value& stock_name, const Value& date,
                                      const Value& time, const Value& strategy, const Value& strategy_code) {
    // The keys repeat the parameter names, and tests read the arguments back under them.
    return record("add_selection_result",
                  named({{"stock_code", stock_code},
                         {"stock_name", stock_name},
                         {"date", date},
                         {"time", time},
                         {"strategy", strategy},
                         {"strategy_code", strategy_code}}),
                  true);
}

Value FakeStore::add_dingtalk_message(const Value& msgtype, const Value& title, const Value& text,
                                      const Value& timestamp, const Value& mode) {
    return record("add_dingtalk_message",
                  named({{"msgtype", msgtype},
                         {"title", title},
                         {"text", text},
                         {"timestamp", timestamp},
                         {"mode", mode}}),
                  true);
}

Value FakeStore::add_dingtalk_message_stock(const Value& message_id, const Value& stock_code,
                                            const Value& stock_name, const Value& date, const Value& time,
                                            const Value& strategy, const Value& strategy_code) {
    // `message_id` is recorded as given; whether such a message was ever added is not checked.
    return record("add_dingtalk_message_stock",
                  named({{"message_id", message_id},
                         {"stock_code", stock_code},
                         {"stock_name", stock_name},
                         {"date", date},
                         {"time", time},
                         {"strategy", strategy},
                         {"strategy_code", strategy_code}}),
                  true);
}

Value FakeStore::add_dingtalk_message_plan_reminder(const Value& message_id, const Value& stock_code,
                                                    const Value& stock_name, const Value& date,
                                                    const Value& time, const Value& monitor_content) {
    return record("add_dingtalk_message_plan_reminder",
                  named({{"message_id", message_id},
                         {"stock_code", stock_code},
                         {"stock_name", stock_name},
                         {"date", date},
                         {"time", time},
                         {"monitor_content", monitor_content}}),
                  true);
}

Value FakeStore::add_tree_plan_category(const Value& plan_name, const Value& message_id,
                                        const Value& category, const Value& timestamp, const Value& date) {
    // Ids are counted per operation, so the first category and the first message both get 1.
    return record("add_tree_plan_category",
                  named({{"plan_name", plan_name},
                         {"message_id", message_id},
                         {"category", category},
                         {"timestamp", timestamp},
                         {"date", date}}),
                  true);
}

Value FakeStore::add_tree_plan_stock(const Value& plan_id, const Value& stock_code, const Value& stock_name,
                                     const Value& strategy, const Value& date) {
    return record("add_tree_plan_stock",
                  named({{"plan_id", plan_id},
                         {"stock_code", stock_code},
                         {"stock_name", stock_name},
                         {"strategy", strategy},
                         {"date", date}}),
                  true);
}

Value FakeStore::get_dingtalk_messages(const Value& limit, const Value& mode) {
    // Queries pass false, so without a rule they find nothing, even after matching writes:
    // recorded rows are not served back.
    return record("get_dingtalk_messages", named({{"limit", limit}, {"mode", mode}}), false);
}
Value FakeStore::get_dingtalk_message_stocks(const Value& message_id) {
    return record("get_dingtalk_message_stocks", named({{"message_id", message_id}}), false);
}
Value FakeStore::get_dingtalk_message_plan_reminders() {
    return record("get_dingtalk_message_plan_reminders", Value::object(), false);
}
Value FakeStore::get_stocks_by_signal_type(const Value& signal_type, const Value& limit) {
    return record("get_stocks_by_signal_type", named({{"signal_type", signal_type}, {"limit", limit}}),
                  false);
}
Value FakeStore::get_tree_plan_categories(const Value& category, const Value& limit) {
    return record("get_tree_plan_categories", named({{"category", category}, {"limit", limit}}), false);
}
Value FakeStore::get_tree_plan_stocks(const Value& plan_id) {
    return record("get_tree_plan_stocks", named({{"plan_id", plan_id}}), false);
}
Value FakeStore::get_tree_structure(const Value& category) {
    return record("get_tree_structure", named({{"category", category}}), false);
}
// With no arguments an empty object is recorded, so `args` is an object for every operation.
Value FakeStore::get_selection_plans() { return record("get_selection_plans", Value::object(), false); }
Value FakeStore::get_selection_plan_stocks(const Value& plan_name) {
    return record("get_selection_plan_stocks", named({{"plan_name", plan_name}}), false);
}

}  // namespace norvane::testkit
