// What the formula service's sources share: the waits in force, commands on one client, and the end
// of a wait on a lost connection.
#pragma once
#include <string>

#include "brovik/formula/formula.hpp"
#include "brovik/zodata_core/zodata.hpp"

namespace brovik::zodata::formula_detail {

// The waits with their empty hooks filled in.
FormulaWaits waits();
std::chrono::steady_clock::time_point now(const FormulaWaits& w);
void sleep(const FormulaWaits& w, std::chrono::milliseconds d);
std::ostream& out(const FormulaWaits& w);

Value common(const ClientPtr& client, const std::string& name, const Value& param);
Value custom(const ClientPtr& client, const std::string& name, const Value& param);
// A command inside a wait: a lost connection ends the wait with kConnectionLostError.
Value poll_common(const ClientPtr& client, const std::string& name, const Value& param);
void require_connected(const ClientPtr& client);

std::int64_t create_request_id(const ClientPtr& client);
// The value under `key` of a reply; FormulaError carrying the reply when it is missing.
const Value& reply_key(const Value& reply, const std::string& command, const char* key);

}  // namespace brovik::zodata::formula_detail
