#pragma once
// The simulated data service's fixture: one JSON document with these sections (all optional).
//   "folders":     {"data_dir": text, "app_dir": text}
//   "service":     {"server_tag": mapping, "apiversion": text, "downloadversion": value}
//   "init":        {"status": [get_status answers, in turn; the last repeats],
//                   "auth_markets": {"done", "markets"},
//                   "init_results": {"0_SH_L1": {done, errorcode, boerror, resultcode, resultdesc,
//                                                reason, loginparam {ip, port}}},
//                   "server_list_status": {"ip:port": {the same keys}}}
//   "instruments": {code: instrument record as the service sends it}
//   "bars":        {code: {period: [records with "time"]}}
//   "ticks":       {code: tick record}
//   "generator":   {"seed": integer, "base_price": number, "start": time tag, ...} bars made on demand
//   "sectors":     {sector name: [member codes]}
//   "calendars":   {market: {"trading_days": [time tags], "holidays": [YYYYMMDD]}}
//   "tables":      [getmetatabledatas items]
//   "divid_factors": {code: [dividend rows with "time"]}
//   "period_list": [getperiodlist items {"name", "desc"}]
//   "refdata":     stock types, sector history, index weights, financial rows (sim_refdata.hpp)
//   "calendar_service": coming trading days, trading periods, main contracts, cb and new-issue
//                   information (see sim_calendar.hpp)
// Any other top-level key is refused, so a misspelt section does not pass silently.

#include <cstdint>
#include <string>

#include "common/value.hpp"

namespace datacenter {

using norvane::Value;

// The most bars or ticks the generator makes for one code and period.
inline constexpr std::int64_t kMaxGeneratedRows = 1'000'000;

// Throws std::invalid_argument naming the first problem (section and value).
void check_fixture(const Value& fixture);
// Reads and checks a fixture file (UTF-8 JSON).
Value read_fixture_file(const std::string& path);

// The sections, {} when absent.
const Value& fixture_folders(const Value& fixture);
const Value& fixture_service(const Value& fixture);
const Value& fixture_init(const Value& fixture);

}  // namespace datacenter
