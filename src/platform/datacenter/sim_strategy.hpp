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
//   "initcomplete" / "runbar" / "index" reports (empty replies) and the command "issuspendedstock".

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

}  // namespace datacenter::sim
