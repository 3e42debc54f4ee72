#pragma once
// The simulated service's calendars and contracts: trading days, holidays and the last trading day of
// a market, the main contract of a continuous code, convertible-bond information, new issues, and the
// commands "getcomingtradedate" and the four trading-period commands. Answers come from two sections
// of the fixture:
//   "calendars":        {market: {"trading_days": [time tags], "holidays": [YYYYMMDD],
//                                 "last_trade_date": time tag (default: the last trading day)}}
//   "calendar_service": {"coming_trade_days": [time tags],
//                        "trading_periods": {code: reply}, "kline_trading_periods": {code: reply},
//                        "all_trading_periods": [periods], "all_kline_trading_periods": [periods],
//                        "main_contracts": {continuous code: exchange code},
//                        "cb_info": {code: mapping}, "ipo": [new-issue records]}
// The historical main-contract and option-contract tables are table periods: local record files under
// the data folder (see sim_marketdata.hpp). Text times are market time (UTC+8), as elsewhere.

#include <optional>
#include <string>

#include "common/value.hpp"

namespace datacenter::sim {

using norvane::Value;

// The answer to one call, or none when the call is not one of the above. Throws datacenter::Error.
std::optional<Value> answer_calendar(const Value& fixture, const std::string& interface,
                                     const std::string& name, const Value& args);

}  // namespace datacenter::sim
