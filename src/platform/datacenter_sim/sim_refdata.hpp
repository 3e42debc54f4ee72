#pragma once
// The simulated service's reference data: instrument records, stock types, sectors with their
// membership history, index weights, financial rows, the user's sector tree and the market lists.
// From the fixture:
//   "instruments": {code: instrument record}                 (sent as one BSON document)
//   "sectors":     {sector: [member codes]}                  (the current membership)
//   "refdata":     {"stock_types":   {code: {type name: bool}},
//                   "sector_history": {sector: [{"time": ms, "members": [codes]}, ...]},
//                   "index_weights": {index code: {member code: weight}},
//                   "financial":     {code: {service table: [row mappings]}},
//                   "wp_markets":    the reply of "getwpmarketlist",
//                   "authorized_markets": [market codes] (absent: the reply has no result)}
// The user's folders and sectors ("createsectorfolder" and the other sector commands) live in the
// service while it runs; its own sectors are listed and answer membership like the fixture's.
// Default top folder: "我的".

#include <optional>
#include <string>

#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::sim {

// The answer to one call, or none when the call is not one of the above. Throws datacenter::Error.
std::optional<Value> answer_refdata(CallContext& ctx, const Value& fixture, const std::string& interface,
                                    const std::string& name, const Value& args);

}  // namespace datacenter::sim
