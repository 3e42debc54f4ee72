#pragma once
// The simulated service's quote servers, terminal views, schedules and chart panels.
//
// Quote servers come from "quote_servers" in the fixture's "service" section:
//   "service": {"quote_servers": {
//     "servers": {"ip:port": {"username": text, "pwd": text (checked at login when given),
//                             "keys": ["SH_L1", ...], "group": ["ip:port", ...] (default: itself),
//                             "available_keys": [...] (default: keys),
//                             "load": number, "delay": number, "accessible": bool}},
//     "config": ["ip:port", ...]  (getquoteserverconfig; default: every server),
//     "status": {"0_SH_L1": "ip:port"}}}
// A load test of an address the fixture lacks answers load and delay 1000000.0 and not accessible; a
// listed server without "load", "delay" or "accessible" answers without that key. Keys given with
// "quoteserversetkey" change the status from then on. "watchquoteserverstatus" pushes one
// {"address", "status": "connected"} per status entry, as BSON, from the service thread.
//
// Schedules, views (createView with a view id), view data, panels and graph switches are kept per
// service while it lives; "queryschedule" lists the schedules with their download tasks (ids from 1).

#include <optional>
#include <string>

#include "common/value.hpp"

namespace datacenter {
struct CallContext;
}

namespace datacenter::sim {

using norvane::Value;

// The answer to one call, or none when the call is not one of the above. Throws datacenter::Error.
std::optional<Value> answer_views(CallContext& ctx, const Value& fixture, const std::string& interface,
                                  const std::string& name, const Value& args);

}  // namespace datacenter::sim
