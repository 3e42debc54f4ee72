// The strategy engine's state: runs from "initcomplete" to their end, the connections' push receivers.
// Each entry point takes the state's lock; none pushes while it holds it.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/sim_strategy_engine.hpp"
#include "platform/datacenter_sim/sim_time.hpp"

namespace datacenter::sim::engine {
namespace {

// One state per live service; an entry whose service is gone (or whose address was reused) is
// dropped.
struct Registry {
    std::mutex mutex;
    std::map<const SimDataService*, std::pair<std::weak_ptr<SimDataService>, std::shared_ptr<EngineState>>>
        states;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: services may outlive static destruction
    return *r;
}

// A back-test window bound of "initcomplete": "YYYY-MM-DD HH:MM:SS" (or digits) in market time.
std::optional<std::int64_t> window_bound(const std::string& report_text) {
    std::string digits;
    for (char c : report_text)
        if (c != '-' && c != ' ' && c != ':') digits += c;
    return market_time_tag(digits);
}

bool in_window(const Run& run, std::int64_t t) {
    return (!run.start || *run.start <= t) && (!run.end || *run.end >= t);
}

}  // namespace

std::shared_ptr<EngineState> state_of(SimDataService& service) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.states.begin(); it != r.states.end();) {
        if (it->second.first.expired())
            it = r.states.erase(it);
        else
            ++it;
    }
    auto weak = service.weak_from_this();
    auto& slot = r.states[&service];
    if (!slot.second || slot.first.owner_before(weak) || weak.owner_before(slot.first))
        slot = {weak, std::make_shared<EngineState>()};
    return slot.second;
}

std::shared_ptr<Run> run_of(EngineState& st, const std::string& request_id, std::uint64_t session) {
    auto it = st.runs.find(request_id);
    if (it == st.runs.end()) return nullptr;
    if (session) it->second->clients.insert(session);
    return it->second;
}

Book& book_of(EngineState& st, Run* run) { return run && run->backtest ? run->book : st.shared; }

Targets targets_of(EngineState& st, const Run* run, std::uint64_t caller) {
    std::set<std::uint64_t> ids = run ? run->clients : std::set<std::uint64_t>{};
    if (caller) ids.insert(caller);
    Targets out;
    for (auto id : ids) {
        auto it = st.clients.find(id);
        if (it == st.clients.end()) continue;
        auto session = it->second.session.lock();
        if (!session) continue;
        for (const auto& r : it->second.receivers) out.emplace_back(session, r);
    }
    return out;
}

void push_to(SimDataService& service, const Targets& to,
             const std::vector<std::pair<std::string, Value>>& pushes) {
    for (const auto& [type, record] : pushes) {
        Bson data = to_bson(record);
        for (const auto& [session, id] : to) service.push_external_to(session, id, type, data, "");
    }
}

void mark_pending(EngineState& st, Run& run, const Value& fixture, SeriesCache& series) {
    if (!run.pending) return;
    const std::int64_t t = *run.pending;
    const Account& account = book_of(st, &run).account;
    auto closes = closes_at(&run.bars, fixture, series, account, run.period, t);
    auto bench = bars_for(&run.bars, fixture, series, account.settings().benchmark, run.period)
                     ? account.settings().benchmark
                     : run.main_code;
    run.index.mark(t, account, closes, quote_at(&run.bars, fixture, series, bench, run.period, t).close);
}

Value open_run(CallContext& ctx, const Value& p, const std::string& request_id) {
    auto run = std::make_shared<Run>();
    run->request_id = request_id;
    run->owner = session_id(ctx);
    if (run->owner) run->clients.insert(run->owner);
    const Value config = p.value("config", Value::object());
    const Value quote = p.value("quote", Value::object());
    const Value backtest = p.value("backtest", Value::object());
    const std::string mode = text(config, "trade_mode");
    run->backtest = mode.empty() || mode == "backtest";
    run->main_code = text(quote, "stock_code");
    run->period = text(quote, "period");
    run->start = window_bound(text(backtest, "start_time"));
    run->end = window_bound(text(backtest, "end_time"));
    BacktestSettings settings = BacktestSettings::from(backtest);
    settings.t_plus_one = true;  // the run's own account is only used in back-tests
    run->book.account = Account(settings);
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    // A script names its account in its init, before the run is reported.
    if (auto it = st->account_ids.find(request_id); it != st->account_ids.end()) {
        run->book.account_id = it->second;
        run->book.account_named = true;
        st->account_ids.erase(it);
    }
    st->runs[request_id] = std::move(run);  // a new run of the same id starts afresh
    return reply(Value::object());
}

// A "runbar" report: every bar but the last of it is complete; the last one's trades come next.
Value run_bar(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
              const std::string& request_id) {
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    auto run = run_of(*st, request_id, session_id(ctx));
    if (!run) return reply(Value::object());
    const Value* list = find_key(p, "timelist");
    if (!list || !list->is_array() || list->empty()) return reply(Value::object());
    // The bar before is complete: its trades are in.
    mark_pending(*st, *run, fixture, series);
    run->pending.reset();
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Value& v = (*list)[i];
        if (!v.is_number()) continue;
        const auto t = checked_int64(v, "timelist");
        run->last_bar = t;
        if (!in_window(*run, t)) continue;
        run->pending = t;
        if (i + 1 < list->size()) mark_pending(*st, *run, fixture, series);
    }
    return reply(Value::object());
}

}  // namespace datacenter::sim::engine

namespace datacenter::sim {

using namespace engine;

void note_receiver(CallContext& ctx, const std::string& request_id, bool registered) {
    if (!ctx.session) return;
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    Client& c = st->clients[ctx.session->id()];
    c.session = ctx.session;
    if (registered)
        c.receivers.insert(request_id);
    else
        c.receivers.erase(request_id);
}

void end_run(SimDataService& service, const std::string& request_id) {
    std::shared_ptr<Run> gone;  // released outside the lock
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    if (auto it = st->runs.find(request_id); it != st->runs.end()) {
        gone = std::move(it->second);
        st->runs.erase(it);
    }
}

void forget_client(SimDataService& service, std::uint64_t session) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->clients.erase(session);
    std::erase_if(st->runs, [&](const auto& e) { return e.second->owner == session; });
    for (auto& [id, run] : st->runs) run->clients.erase(session);
}

}  // namespace datacenter::sim
