#pragma once
// The simulated service's live and download side: a registry of the subscriptions it numbered, test
// drivers that push bars, ticks and whole-market quotes to them, the snapshots ("getl2thousandqueue",
// "getindexmirrordata", "getorderrank", "getcurrentsubinfo", "getallsubinfo"), and the downloads:
// supply_history_data2 with a scripted run of progress reports, the commands "downloadmetadata",
// "downloadholidaydata", "downloadhisstdata", "downloadtabulardata" / "getdownloadworkprogress" with a
// scripted list of progress answers, and down_index_weight / down_history_contracts / down_cb_data.
// A connection drop (SimDataService::drop_clients) makes every client push its status change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::sim {

// The answer to one call of this area, or none when the call is not one of it.
std::optional<Value> answer_subscribe(CallContext& ctx, const Value& fixture, const std::string& interface,
                                      const std::string& name, const Value& args);
// Called by the service when it has numbered a subscription (subscribe_quote / subscribe_whole_quote)
// and when one was given back.
void note_subscription(CallContext& ctx, std::int64_t number, const std::string& name, const Value& args);
void forget_subscription(CallContext& ctx, std::int64_t number);

// ---- test drivers ----

// One subscription as the service holds it.
struct Subscription {
    std::int64_t number = 0;
    std::uint64_t session = 0;  // the client's session id
    std::string addr;           // the client's address as it connected
    bool whole = false;         // a whole-market subscription
    Value meta;                 // quote subscriptions: the meta document
    Value region;
    std::vector<std::string> codes;  // whole-market subscriptions: markets or codes
};
// The live subscriptions, in number order (those of closed connections are gone).
std::vector<Subscription> subscriptions(SimDataService& service);

// Pushes {code: records} as BSON to every quote subscription of `code` with the period name `period`
// ("" matches every period); the number of subscriptions pushed to.
std::size_t push_quote(SimDataService& service, const std::string& code, const std::string& period,
                       const Value& records);
// Pushes to every whole-market subscription the ticks (code -> tick record) of its markets and codes,
// as one BSON document each; subscriptions with none of them get nothing. The number pushed to.
std::size_t push_whole_quote(SimDataService& service, const Value& ticks);

// How supply_history_data2 unfolds. Each progress report ({finished, total, message, result}; a
// `result` mapping is sent as BSON) goes to the caller's progress callback from the service thread, in
// order. Without a script a call reports one complete progress with a result for each code.
struct DownloadScript {
    std::vector<Value> progress;
    bool returns_done = false;     // what supply_history_data2 returns
    bool drop_connection = false;  // after the reports, the caller's connection is dropped
};
void script_download(SimDataService& service, DownloadScript script);
// How many times stop_supply_history_data2 was asked for.
std::size_t download_stops(SimDataService& service);

// The answers of "getdownloadworkprogress" in turn (the last repeats); default one answer
// {done: true, finishedcount: 1, totalcount: 1}.
void script_tabular_progress(SimDataService& service, std::vector<Value> answers);

}  // namespace datacenter::sim
