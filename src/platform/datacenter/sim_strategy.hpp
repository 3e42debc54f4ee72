#pragma once
// The simulated service's strategy-engine side. Every subscribeFormula, createView and callFormula
// is recorded by the service itself; this area answers them:
// - option pricing: "calcbsmprice" (Black-Scholes with a continuous dividend yield, T = days / 365)
//   and "calcbsmiv" (implied volatility by bisection), "getoptiv" from the table set below;
// - one simulated account per service: "passorder" fills at the code's close (the last fixture bar
//   at or before the order's bar time, else the tick's lastPrice) or at the model price, then pushes
//   order, deal, position and account records (or an order error) to every receiver registered with
//   register_external_resp_callback, from the service's thread;
// - "gettradedetail", "getcallbackcache", "setaccount", "setautotradecallback", the runner's
//   "initcomplete" / "runbar" / "index" reports (empty replies) and the command "issuspendedstock";
// - the back-test result files: "backtestresult" writes "backtestindex.csv" and "groupresult" one
//   "<name>.csv" per name of `fields` ("order", "deal" and "position" when the list is empty) into
//   the folder `savePath` names, which must be absolute and exist. Names must be one path component
//   (not "", ".", "..", no separator or NUL) and have a table; otherwise the call fails before any
//   file is written. Files are UTF-8 CSV with a header row.
//
// Bar pushes that follow a strategy's main-quote subscription (subscribe_quote of the main stock and
// period, count 0) come from sim_subscribe's driver, from the service's thread:
//   push_quote(service, "600000.SH", "1d", [last bar])  re-sends the current last bar;
//   push_quote(service, "600000.SH", "1d", [bar with a later "time"])  brings a new bar.
// The receiver gets {code: records} decoded; its return tells how many subscriptions were pushed to.

#include <optional>
#include <string>

#include "common/value.hpp"
#include "platform/datacenter/sim_service.hpp"

namespace datacenter::sim {

using norvane::Value;

std::optional<Value> answer_strategy(CallContext& ctx, const Value& fixture, const std::string& interface,
                                     const std::string& name, const Value& args);

// Black-Scholes price of a "CALL" or "PUT"; NaN for any other type.
double bsm_price(const std::string& type, double strike, double target, double riskfree, double sigma,
                 double days, double dividend);
// The volatility in [0.0001, 5] whose price matches `option_price`; none when no volatility does.
std::optional<double> bsm_iv(const std::string& type, double strike, double target, double option_price,
                             double riskfree, double days, double dividend);

// Test set-up of one service's engine side.
void set_option_iv(SimDataService& service, const std::string& code, double iv);
// The account's starting cash (default 1000000); resets positions and records.
void reset_account(SimDataService& service, double cash = 1000000.0);

// A result table: {"columns": [names], "data": [[one value per column], ...]}; throws
// std::invalid_argument for any other shape.
// What "backtestresult" writes (a default of a few daily rows until set).
void set_backtest_index(SimDataService& service, Value table);
// What "groupresult" writes for `name`. Without a table set, "order", "deal" and "position" hold
// the simulated account's records and any other name is refused.
void set_group_table(SimDataService& service, const std::string& name, Value table);

// A failure of the result commands, until set back to none:
// - engine_error: the files are written, then the call fails with an engine error;
// - missing_file: the (last) requested file is not written, the reply is empty as on success;
// - damaged_file: the (last) requested file holds bytes that are neither UTF-8 nor complete CSV.
enum class ResultFailure { none, engine_error, missing_file, damaged_file };
void fail_results(SimDataService& service, ResultFailure failure);
// The CSV text of a table as the result commands write it.
std::string csv_text(const Value& table);

}  // namespace datacenter::sim
