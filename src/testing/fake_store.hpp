// A record store that keeps every call in memory, for the signal factory's tests: each call is recorded
// with its operation name and named arguments, ids count up from 1 per operation, and any operation can be
// made to answer a chosen value (a false id) or to throw, from its n-th call on.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "signal_mill/database.hpp"

namespace norvane::testkit {

class FakeStore : public signal_mill::RecordStore {
  public:
    struct Call {
        std::string op;
        Value args;  // object: argument name -> value, in the operation's argument order
    };

    // with_init: whether the store offers _init_database.
    explicit FakeStore(bool with_init = true) : _with_init(with_init) {}

    // From the `nth` call of `op` on (1-based), answer `result` instead of a fresh id.
    void answer(const std::string& op, Value result, int nth = 1);
    // From the `nth` call of `op` on (1-based), throw std::runtime_error(message); the call is still
    // recorded.
    void fail(const std::string& op, const std::string& message, int nth = 1);
    // Only the `nth` call of `op` throws; later ones succeed again.
    void fail_once(const std::string& op, const std::string& message, int nth);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& op) const;
    std::vector<std::string> ops() const;  // the operation names in call order
    void clear();

    bool has_init_database() const override { return _with_init; }
    void _init_database() override;

    Value add_selection_result(const Value& stock_code, const Value& stock_name, const Value& date,
                               const Value& time, const Value& strategy, const Value& strategy_code) override;
    Value add_dingtalk_message(const Value& msgtype, const Value& title, const Value& text,
                               const Value& timestamp, const Value& mode) override;
    Value add_dingtalk_message_stock(const Value& message_id, const Value& stock_code,
                                     const Value& stock_name, const Value& date, const Value& time,
                                     const Value& strategy, const Value& strategy_code) override;
    Value add_dingtalk_message_plan_reminder(const Value& message_id, const Value& stock_code,
                                             const Value& stock_name, const Value& date, const Value& time,
                                             const Value& monitor_content) override;
    Value add_tree_plan_category(const Value& plan_name, const Value& message_id, const Value& category,
                                 const Value& timestamp, const Value& date) override;
    Value add_tree_plan_stock(const Value& plan_id, const Value& stock_code, const Value& stock_name,
                              const Value& strategy, const Value& date) override;

    // Queries are recorded too and answer what answer() set, else an empty list.
    Value get_dingtalk_messages(const Value& limit, const Value& mode) override;
    Value get_dingtalk_message_stocks(const Value& message_id) override;
    Value get_dingtalk_message_plan_reminders() override;
    Value get_stocks_by_signal_type(const Value& signal_type, const Value& limit) override;
    Value get_tree_plan_categories(const Value& category, const Value& limit) override;
    Value get_tree_plan_stocks(const Value& plan_id) override;
    Value get_tree_structure(const Value& category) override;
    Value get_selection_plans() override;
    Value get_selection_plan_stocks(const Value& plan_name) override;

  private:
    struct Rule {
        int from = 1;
        bool once = false;
        std::optional<Value> result;
        std::optional<std::string> error;
    };
    Value record(const std::string& op, Value args, bool is_write);

    bool _with_init;
    mutable std::mutex _mutex;
    std::vector<Call> _calls;
    std::map<std::string, int> _counts;
    std::map<std::string, std::vector<Rule>> _rules;
};

}  // namespace norvane::testkit
