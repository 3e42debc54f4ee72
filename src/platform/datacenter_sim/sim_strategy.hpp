#pragma once
// The simulated service's strategy-engine side. Every subscribeFormula, createView and callFormula
// is recorded by the service itself; this area answers them:
// - option pricing: "calcbsmprice" (Black-Scholes with a continuous dividend yield, T = days / 365)
//   and "calcbsmiv" (implied volatility by bisection), "getoptiv" from the table set below;
// - runs: "initcomplete" opens the run of its request id (a new one of the same id starts afresh)
//   with the settings of its `config`, `quote` and `backtest` parts; a back-test run trades an
//   account of its own that starts with `asset` in cash, a simulation or trading run the service's
//   shared account (as do calls under a request id of no run). A run ends with unsubscribeFormula of
//   its id or when the connection that opened it closes;
// - "passorder" fills or rejects the order by the rules of sim_account.hpp against the code's bar at
//   the order's bar time (the run's period, then daily bars, else the tick's lastPrice) and pushes the
//   order record, then a deal, position and account record, or for a
//   rejection the order record (status "rejected", the reason in `status_msg`) and an order error;
//   pushes go to the receivers (register_external_resp_callback) of the connections that made calls
//   under the run's request id (else of the calling connection), from the service's thread;
// - "runbar" / "index": the bars a run walks; each bar inside the back-test window marks the
//   account at the bar's close once its trades are in, giving the back-test index (sim_account.hpp);
//   `benchmark_net_value` follows the `benchmark` code where the service has its bars, else the
//   main code;
// - "gettradedetail", "getcallbackcache", "setaccount", "setautotradecallback" of the run's
//   account, and the command "issuspendedstock". Records carry the account id "setaccount" gave under
//   the run's request id (also when it came before "initcomplete"), else the one the run's first
//   order named, else "sim";
// - the back-test result files: "backtestresult" writes the run's index as "backtestindex.csv" (no
//   rows under a request id of no run) and "groupresult" one "<name>.csv" per name of `fields`
//   ("order", "deal" and "position" of the run's account when the list is empty) into the folder
//   `savePath` names, which must be absolute and exist. Names must be one path component (not "",
//   ".", "..", no separator or NUL) and have a table; otherwise the call fails before any file is
//   written. Files are UTF-8 CSV with a header row.
//
// Bar pushes that follow a strategy's main-quote subscription (subscribe_quote of the main stock and
// period, count 0) come from sim_subscribe's driver, from the service's thread:
//   push_quote(service, "600000.SH", "1d", [last bar])  re-sends the current last bar;
//   push_quote(service, "600000.SH", "1d", [bar with a later "time"])  brings a new bar.
// The receiver gets {code: records} decoded; its return tells how many subscriptions were pushed to.

#include <optional>
#include <string>

#include "common/value.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::sim {

using norvane::Value;

class SeriesCache;
std::optional<Value> answer_strategy(CallContext& ctx, const Value& fixture, SeriesCache& cache,
                                     const std::string& interface, const std::string& name,
                                     const Value& args);

// Black-Scholes price of a "CALL" or "PUT"; NaN for any other type.
double bsm_price(const std::string& type, double strike, double target, double riskfree, double sigma,
                 double days, double dividend);
// The volatility in [0.0001, 5] whose price matches `option_price`; none when no volatility does.
std::optional<double> bsm_iv(const std::string& type, double strike, double target, double option_price,
                             double riskfree, double days, double dividend);

// Test set-up of one service's engine side.
void set_option_iv(SimDataService& service, const std::string& code, double iv);
// The shared account's starting cash (default 1000000); resets its positions and records.
void reset_account(SimDataService& service, double cash = 1000000.0);
// The runs the engine holds.
std::size_t run_count(SimDataService& service);

// Told by the service: a connection's receiver registration, the end of a run's registration, and a
// closed connection (its receivers and the runs it opened go).
void note_receiver(CallContext& ctx, const std::string& request_id, bool registered);
void end_run(SimDataService& service, const std::string& request_id);
void forget_client(SimDataService& service, std::uint64_t session);

// A result table: {"columns": [names], "data": [[one value per column], ...]}; throws
// std::invalid_argument for any other shape.
// What "backtestresult" writes in place of the run's index, for every run, once set.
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
