#pragma once
// The simulated service's formula side: request ids, a tiny deterministic evaluator, result checks,
// stored formulas, index-data tasks, factor-index pushes, custom market changes and custom data.
//
// Named formulas (outputs over a series of 10 bars per code; values depend on the code's digits):
//   "MA"  -> {"ma": doubles}          "VOL" -> {"vol": integers}
//   "SIG" -> {"sig": texts, "strength": integers}
//   "GAP" -> {"a": doubles, "b": doubles, one shorter than the time list}
// A result is {"timelist": [time tags, ms], "outputs": {name: [values]}}. Bars are market days from
// 2024-01-02 (minutes for periods ending in "m"); start and end (time tags, or "YYYYMMDD[hhmmss]"
// texts in market time) and a positive count narrow the series.
//
// A subscribed request reports "still running" to its first N "checkformulafinished" (N set below,
// 0 by default), then finished. A subscription with a callback and `historycallback` 1, or a bind
// with a callback, gets one push of the result from the service's thread.
//
// After "finishmarketchange", get_trading_dates_by_market of that market answers the new days.

#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::sim {

using norvane::Value;

// The answer to one call of the formula side, or none when the call is not one of its own.
std::optional<Value> answer_formula(CallContext& ctx, const std::string& interface, const std::string& name,
                                    const Value& args);

// The evaluator alone (unknown formulas give none).
std::optional<Value> evaluate_formula(const std::string& formula, const std::string& code,
                                      const std::string& period, const Value& start, const Value& end,
                                      std::int64_t count);

// ---- scripting, per service ----
// Checks that answer "still running" before a subscribed request is finished.
void set_formula_checks(SimDataService& service, int checks_before_finish);
// Answers of "querytaskstatus" for every index-data task, in turn; the last repeats.
// Default: [{"done": true}].
void script_index_task(SimDataService& service, std::vector<Value> statuses);
// Pushes under "genfactorindex" sent after each "genfactorindex" command, in order.
void script_factor_pushes(SimDataService& service, std::vector<Value> pushes);

// ---- what the service holds ----
// The finished changes of a market: {"tradingdays": [...], "stocks": [...]} (each only when set).
Value market_change(SimDataService& service, const std::string& market);
// The parameters of every "pushcustomdata", in order.
std::vector<Value> custom_data(SimDataService& service);

}  // namespace datacenter::sim
