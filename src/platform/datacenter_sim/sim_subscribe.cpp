/*
 * Keeps a per-service registry of numbered subscriptions and the scripts of simulated downloads,
 * and answers the calls that read them. The service records a subscription with note_subscription;
 * the test drivers and snapshot commands then read copies through live, which drops entries whose
 * connection has closed. answer_subscribe routes calls by interface and name, and download reports
 * run as a job posted to the service. All of it shares one SubscribeState, whose mutex is released
 * before anything is pushed.
 */
#include "platform/datacenter_sim/sim_subscribe.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/datacenter/checked_args.hpp"

namespace datacenter {

namespace sim {

struct SubscribeState {
    // Guards every member below. It is not recursive, so code that calls live must not already
    // hold it.
    std::mutex mutex;
    struct Entry {
        Subscription sub;
        // Weak, so the registry does not keep a connection alive; live treats an expired one as
        // closed.
        std::weak_ptr<SimSession> session;
    };
    // Keyed by subscription number; the map's order is what gives live its number order.
    std::map<std::int64_t, Entry> subs;
    // Empty until a test sets a script; each call then reports one complete progress.
    std::optional<DownloadScript> download;
    std::size_t stops = 0;
    std::uint64_t download_run = 0;     // runs of supply_history_data2 started
    std::uint64_t stopped_through = 0;  // a stop ends the reports of every run started before it
    // Must be read together with tabular_polls: a work's poll count is the index into this list,
    // held at the last answer.
    std::vector<Value> tabular = {Value{{"done", true}, {"finishedcount", 1}, {"totalcount", 1}}};
    std::map<std::int64_t, std::size_t> tabular_polls;  // work seq -> answers given
    // Starts at 1, so 0 is never the number of a work.
    std::int64_t next_work = 1;
};

}  // namespace sim

// Made on first use under the service's own lock, which is released on return; from then on
// callers lock the state's mutex. The reference holds only as long as the service keeps the state,
// so a posted job must hold the service too.
sim::SubscribeState& SimDataService::subscribe_state() {
    std::lock_guard lock(_mutex);
    if (!_subscribe_state) _subscribe_state = std::make_shared<sim::SubscribeState>();
    return *_subscribe_state;
}

namespace sim {
namespace {

// Accepts the document as BSON bytes or as a plain mapping. Anything else, a missing key included,
// gives an empty object, so callers can read fields with defaults.
Value param_of(const Value& args, const char* key = "param") {
    const Value* p = norvane::find_key(args, key);
    if (p && p->is_binary()) return from_bson(Bson(p->get_binary().begin(), p->get_binary().end()));
    if (p && p->is_object()) return *p;
    return Value::object();
}

Value bson_value(const Value& mapping) { return Value::binary(to_bson(mapping)); }

// Period lengths of the bar names, for the subscription descriptions.
std::int64_t period_ms_of(const Value& meta) {
    // A positive "periodnum" wins over the name. Otherwise the name is looked up, with a month
    // counted as 30 days (30 * 86400000 = 2592000000), and an unknown name gives -1; 0 is left to
    // "tick".
    std::int64_t n = int_arg(meta, "periodnum", std::int64_t{-1});
    if (n > 0) return n;
    static const std::map<std::string, std::int64_t> bars = {
        {"tick", 0},          {"1m", 60000},      {"5m", 300000},       {"15m", 900000},
        {"30m", 1800000},     {"1h", 3600000},    {"1d", 86400000},     {"1w", 604800000},
        {"1mon", 2592000000}, {"1q", 7776000000}, {"1hy", 15552000000}, {"1y", 31536000000}};
    auto it = bars.find(meta.value("period", ""));
    return it == bars.end() ? -1 : it->second;
}

Value describe(const Subscription& s, bool with_addr) {
    Value d{{"subId", s.number}};
    // A whole-market subscription has no meta document, so its codes form a list and period and
    // metaId take the fixed values 0 and -1.
    if (s.whole) {
        Value codes = Value::array();
        for (const auto& c : s.codes) codes.push_back(c);
        d["stockCode"] = codes;
        d["period"] = 0;
        d["metaId"] = -1;
    } else {
        d["stockCode"] = s.meta.value("stockCode", "");
        d["period"] = period_ms_of(s.meta);
        d["metaId"] = s.meta.value("metaid", -1);
    }
    d["isSub"] = true;
    if (with_addr) d["addr"] = s.addr;
    return d;
}

// Live entries (their connection still open), in number order.
std::vector<SubscribeState::Entry> live(SubscribeState& st) {
    std::vector<SubscribeState::Entry> out;
    std::lock_guard lock(st.mutex);
    for (auto it = st.subs.begin(); it != st.subs.end();) {
        // Locking the weak pointer holds the session while open() is asked. Closed entries are
        // erased here, so the registry is cleaned whenever somebody reads it.
        auto s = it->second.session.lock();
        if (!s || !s->open()) {
            it = st.subs.erase(it);
            continue;
        }
        // Copied out, so callers can push or build answers after the lock is gone.
        out.push_back(it->second);
        ++it;
    }
    return out;
}

// An entry matches either the full code or the part after its last dot: "600000.SH" is covered by
// "600000.SH" and by "SH".
bool covers(const std::vector<std::string>& list, const std::string& code) {
    const auto dot = code.rfind('.');
    const std::string market = dot == std::string::npos ? std::string() : code.substr(dot + 1);
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& c) { return c == code || c == market; });
}

Value default_result(const Value& codes) {
    Value result = Value::object();
    for (const auto& c : codes)
        if (c.is_string())
            result[c.get<std::string>()] = Value{{"start_time", 1704124800000}, {"end_time", 1704211200000}};
    return result;
}

// Returns its answer without waiting for the reports, which the posted job sends. The script is
// copied under the lock, so a script set later changes only later calls.
Value supply_history_data2(CallContext& ctx, const Value& args) {
    auto& st = ctx.service.subscribe_state();
    std::optional<DownloadScript> script;
    std::uint64_t run;
    {
        std::lock_guard lock(st.mutex);
        script = st.download;
        // Numbered from 1 under the same lock that stop takes. With runs 1 and 2 started, a stop
        // sets stopped_through to 2: both fall silent, while run 3 reports as usual.
        run = ++st.download_run;
    }
    const Value codes = args.value("codes", Value::array());
    if (!script) {
        DownloadScript done;
        // At least 1, so a call without codes still reports 1 of 1 and not 0 of 0; three codes
        // give 3 of 3.
        const auto n = static_cast<std::int64_t>(std::max<std::size_t>(codes.size(), 1));
        done.progress.push_back(
            Value{{"finished", n}, {"total", n}, {"message", ""}, {"result", default_result(codes)}});
        script = std::move(done);
    }
    const Value* token = norvane::find_key(args, "token");
    auto session = ctx.session;
    // Without an integer token there is no callback to report to, so a job is posted only if the
    // script must still drop the connection.
    if (session && ((token && token->is_number_integer()) || script->drop_connection)) {
        const Value tok = token ? *token : Value();
        auto svc = ctx.service.shared_from_this();
        // The job runs after this call may have returned, so it holds the service, the session and
        // its own copy of the script.
        svc->post([svc, session, tok, run, script = *script] {
            auto& state = svc->subscribe_state();
            // By value, because the record is changed and moved from below.
            for (Value p : script.progress) {
                {
                    std::lock_guard lock(state.mutex);
                    // Asked before every report, so a stop also takes effect in the middle of a
                    // script. Returning here skips the connection drop as well.
                    if (run <= state.stopped_through) return;  // stopped
                }
                // No token was given and the job exists only for the drop, so it leaves the loop
                // and goes on to that.
                if (tok.is_null()) break;
                if (auto r = p.find("result"); r != p.end() && r->is_object()) *r = bson_value(*r);
                session->push(Value{{"op", "progress"}, {"token", tok}, {"data", std::move(p)}});
            }
            if (script.drop_connection) svc->close_session(session);
        });
    }
    return script->returns_done;
}

Value order_rank(CallContext& ctx, const Value& param) {
    const std::string code = param.value("stockcode", "");
    for (const auto& e : live(ctx.service.subscribe_state())) {
        // Only the caller's own quote subscriptions count; another client's thousand-level
        // subscription does not give this one a rank.
        if (e.sub.whole || !ctx.session || e.sub.session != ctx.session->id()) continue;
        if (e.sub.meta.value("stockCode", "") == code &&
            e.sub.meta.value("period", "").starts_with("l2thousand"))
            return Value{{"stockcode", code}, {"pricerank", 1}, {"time", param.value("time", Value())}};
    }
    return Value{{"stockcode", code}, {"pricerank", -1}, {"errormsg", "no thousand-level subscription"}};
}

// Takes the lock only in the branches that need it, because getorderrank and the two subscription
// lists go through live, which locks for itself.
Value command(CallContext& ctx, const std::string& name, const Value& param) {
    auto& st = ctx.service.subscribe_state();
    if (name == "getl2thousandqueue") return Value{{"result", Value::array()}};
    if (name == "getindexmirrordata") {
        Value out = Value::object();
        for (const auto& c : param.value("stocklist", Value::array()))
            if (c.is_string()) out[c.get<std::string>()] = Value{{"period", param.value("period", "")}};
        return out;
    }
    if (name == "getorderrank") return order_rank(ctx, param);
    if (name == "getcurrentsubinfo" || name == "getallsubinfo") {
        const bool all = name == "getallsubinfo";
        Value list = Value::array();
        // getallsubinfo lists every client's subscriptions with their addresses; getcurrentsubinfo
        // lists only the caller's, without them.
        for (const auto& e : live(st))
            if (all || (ctx.session && e.sub.session == ctx.session->id()))
                list.push_back(describe(e.sub, all));
        return Value{{"result", list}};
    }
    if (name == "downloadmetadata" || name == "downloadholidaydata" || name == "downloadhisstdata")
        return Value{{"done", true}};
    if (name == "downloadtabulardata") {
        std::lock_guard lock(st.mutex);
        std::int64_t seq = st.next_work++;
        st.tabular_polls[seq] = 0;
        return Value{{"seq", seq}};
    }
    if (name == "getdownloadworkprogress") {
        std::lock_guard lock(st.mutex);
        const std::int64_t seq = int_arg(param, "seq", std::int64_t{0});
        auto it = st.tabular_polls.find(seq);
        // The test for an empty list also protects size() - 1 below, which would wrap round to a
        // huge index.
        if (it == st.tabular_polls.end() || st.tabular.empty())
            return Value{{"done", true}, {"errormsg", "unknown download work"}};
        // Counts this poll after using the old count as index. With two answers the polls give
        // index 0, 1, 1 and so on, so the last one repeats.
        const std::size_t i = std::min(it->second++, st.tabular.size() - 1);
        return st.tabular[i];
    }
    return Value();
}

// answer_subscribe lets only these names through to command, so a new command must be added both
// here and there.
const char* const kCommands[] = {"getl2thousandqueue",     "getindexmirrordata", "getorderrank",
                                 "getcurrentsubinfo",      "getallsubinfo",      "downloadmetadata",
                                 "downloadholidaydata",    "downloadhisstdata",  "downloadtabulardata",
                                 "getdownloadworkprogress"};

}  // namespace

// No value means the call belongs to another area; a null Value means it was handled and has
// nothing to return.
std::optional<Value> answer_subscribe(CallContext& ctx, const Value&, const std::string& interface,
                                      const std::string& name, const Value& args) {
    if (interface == "RPCClient") {
        if (name == "supply_history_data2") return supply_history_data2(ctx, args);
        if (name == "stop_supply_history_data2") {
            auto& st = ctx.service.subscribe_state();
            std::lock_guard lock(st.mutex);
            ++st.stops;
            // Covers every run started so far, finished or not; later runs get higher numbers and
            // are not affected.
            st.stopped_through = st.download_run;
            return Value();
        }
        if (name == "down_index_weight" || name == "down_history_contracts") return Value();
        if (name == "down_cb_data") return true;
        return std::nullopt;
    }
    if (interface != "commonControl" && interface != "custom_data_control") return std::nullopt;
    if (std::find(std::begin(kCommands), std::end(kCommands), name) == std::end(kCommands))
        return std::nullopt;
    // Command answers go back as BSON bytes, unlike those of the RPCClient calls above.
    return bson_value(command(ctx, name, param_of(args)));
}

// The entry is built in full before the lock is taken. A call without a session records nothing,
// as there would be no connection to push to.
void note_subscription(CallContext& ctx, std::int64_t number, const std::string& name, const Value& args) {
    if (!ctx.session) return;
    SubscribeState::Entry e;
    e.sub.number = number;
    e.sub.session = ctx.session->id();
    e.sub.addr = ctx.session->addr();
    e.sub.whole = name == "subscribe_whole_quote";
    if (e.sub.whole) {
        for (const auto& c : args.value("codes", Value::array()))
            if (c.is_string()) e.sub.codes.push_back(c.get<std::string>());
    } else {
        e.sub.meta = param_of(args, "meta");
        e.sub.region = param_of(args, "region");
    }
    e.session = ctx.session;
    auto& st = ctx.service.subscribe_state();
    std::lock_guard lock(st.mutex);
    st.subs[number] = std::move(e);
}

void forget_subscription(CallContext& ctx, std::int64_t number) {
    auto& st = ctx.service.subscribe_state();
    std::lock_guard lock(st.mutex);
    st.subs.erase(number);
}

std::vector<Subscription> subscriptions(SimDataService& service) {
    std::vector<Subscription> out;
    // live returns copies, so moving the subscription out leaves the registry intact.
    for (auto& e : live(service.subscribe_state())) out.push_back(std::move(e.sub));
    return out;
}

std::size_t push_quote(SimDataService& service, const std::string& code, const std::string& period,
                       const Value& records) {
    // Encoded once and shared, since every matching subscription gets the same document.
    const Bson doc = to_bson(Value{{code, records}});
    std::size_t n = 0;
    for (const auto& s : subscriptions(service)) {
        if (s.whole || s.meta.value("stockCode", "") != code) continue;
        if (!period.empty() && s.meta.value("period", "") != period) continue;
        service.push_subscription(s.number, doc);
        ++n;
    }
    return n;
}

std::size_t push_whole_quote(SimDataService& service, const Value& ticks) {
    std::size_t n = 0;
    for (const auto& s : subscriptions(service)) {
        if (!s.whole) continue;
        Value part = Value::object();
        // Each subscription gets its own selection, so the document is encoded per subscription
        // and one with no matching tick is neither pushed to nor counted.
        for (auto it = ticks.begin(); it != ticks.end(); ++it)
            if (covers(s.codes, it.key())) part[it.key()] = it.value();
        if (part.empty()) continue;
        service.push_subscription(s.number, to_bson(part));
        ++n;
    }
    return n;
}

void script_download(SimDataService& service, DownloadScript script) {
    auto& st = service.subscribe_state();
    std::lock_guard lock(st.mutex);
    st.download = std::move(script);
}

std::size_t download_stops(SimDataService& service) {
    auto& st = service.subscribe_state();
    std::lock_guard lock(st.mutex);
    return st.stops;
}

void script_tabular_progress(SimDataService& service, std::vector<Value> answers) {
    auto& st = service.subscribe_state();
    std::lock_guard lock(st.mutex);
    // Poll counts are kept, so a work already polled twice goes on at index 2 of the new list, or
    // at its last answer if the list is shorter.
    st.tabular = std::move(answers);
}

}  // namespace sim
}  // namespace datacenter
