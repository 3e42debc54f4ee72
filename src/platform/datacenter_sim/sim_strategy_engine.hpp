#pragma once
// What the strategy engine's files share: one EngineState per live service, all of it under its mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/datacenter_sim/sim_account.hpp"
#include "platform/datacenter_sim/sim_marketdata.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"

namespace datacenter::sim::engine {

using norvane::find_key;

inline double num(const Value& doc, const char* key, double fallback = 0.0) {
    const Value* v = find_key(doc, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}
inline std::string text(const Value& doc, const char* key) {
    const Value* v = find_key(doc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline Value reply(Value doc) { return Value::binary(to_bson(doc)); }

inline Value param_of(const Value& args) {
    if (const Value* b = find_key(args, "param"); b && b->is_binary())
        return from_bson(Bson(b->get_binary().begin(), b->get_binary().end()));
    return Value::object();
}

inline std::uint64_t session_id(const CallContext& ctx) { return ctx.session ? ctx.session->id() : 0; }

// ---- state (sim_strategy_state.cpp) ----

// An account with what it booked: the engine's records of its orders, deals and order errors.
struct Book {
    std::string account_id = "sim";
    Account account;
    Value orders = Value::object();  // order id -> record
    Value deals = Value::object();   // deal id -> record
    Value errors = Value::object();  // sequence -> error record
    long long next_order = 1;
    long long next_deal = 1;
    bool account_named = false;  // by "setaccount" or by an order
};

// The bars a run prices at, per code, read from the fixture once.
using BarCache = std::map<std::string, std::shared_ptr<const BarSeries>>;

// One strategy run, from its "initcomplete" until its registration ends.
struct Run {
    std::string request_id;
    std::uint64_t owner = 0;          // the connection that opened it
    std::set<std::uint64_t> clients;  // connections that made calls under its request id
    bool backtest = true;
    std::string main_code, period;
    std::optional<std::int64_t> start, end;
    Book book;  // a back-test's own account
    BacktestIndex index;
    std::optional<std::int64_t> pending;  // the last bar reported, its trades still to come
    std::int64_t last_bar = 0;
    BarCache bars;
};

// A connection's trade-push receivers (request ids registered with a callback).
struct Client {
    std::weak_ptr<SimSession> session;
    std::set<std::string> receivers;
};

// The engine side of one service. Guarded by `mutex`; nothing is pushed or called while it is held.
struct EngineState {
    std::mutex mutex;
    Book shared{"sim", Account(BacktestSettings{})};  // simulation and trading runs, and calls of no run
    std::map<std::string, std::shared_ptr<Run>> runs;
    std::map<std::uint64_t, Client> clients;
    std::map<std::string, double> option_iv;
    std::map<std::string, std::string> account_ids;  // "setaccount" under a request id of no run yet
    bool auto_trade_callback = false;
    Value backtest_index;  // null: computed from the run
    std::map<std::string, Value> group_tables;
    ResultFailure result_failure = ResultFailure::none;
};

// The state of `service`, made on first use; safe from any thread (takes no service lock).
std::shared_ptr<EngineState> state_of(SimDataService& service);

// With `st.mutex` held:

// The run of a request id, or null (then the shared account serves). Notes the connection as one of
// the run's clients.
std::shared_ptr<Run> run_of(EngineState& st, const std::string& request_id, std::uint64_t session);
Book& book_of(EngineState& st, Run* run);

// Where a push goes: (connection, receiver request id) for every receiver of the run's clients, or of
// the calling connection when there is no run.
using Targets = std::vector<std::pair<std::shared_ptr<SimSession>, std::string>>;
Targets targets_of(EngineState& st, const Run* run, std::uint64_t caller);
// Without the lock: sends each (type, record) to every target.
void push_to(SimDataService& service, const Targets& to,
             const std::vector<std::pair<std::string, Value>>& pushes);

// Marks the account at the last bar reported: its row, replaced each time, so trades made after the
// bar pass (a back-test's end hook) still count when the results are read.
void mark_pending(EngineState& st, Run& run, const Value& fixture, SeriesCache& series);

// "initcomplete" and "runbar"; they take the lock themselves.
Value open_run(CallContext& ctx, const Value& p, const std::string& request_id);
Value run_bar(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
              const std::string& request_id);

// ---- fills and the account's records (sim_strategy_fills.cpp) ----

// The bars of `code` a fill or a mark reads: the run's period first, then daily bars, then any other
// period the fixture has.
std::shared_ptr<const BarSeries> bars_for(BarCache* cache, const Value& fixture, SeriesCache& series,
                                          const std::string& code, const std::string& period);
// The bar of `code` at `bartime` (0 or less: its last bar); else the tick's last price.
BarQuote quote_at(BarCache* cache, const Value& fixture, SeriesCache& series, const std::string& code,
                  const std::string& period, std::int64_t bartime);
std::map<std::string, double> closes_at(BarCache* cache, const Value& fixture, SeriesCache& series,
                                        const Account& account, const std::string& period,
                                        std::int64_t bartime);
Value account_record(const Book& book, const std::map<std::string, double>& closes);
// The position of `code` as it stands at bar time `at`, valued at `last_price` (NaN: at its cost).
Value position_record(const Book& book, const std::string& code, std::int64_t at, double last_price);
// Every position of the book at the run's last bar (the shared account's at the codes' last bars).
std::vector<Value> position_records(BarCache* cache, const Value& fixture, SeriesCache& series,
                                    const Book& book, const std::string& period, std::int64_t at);
// A bar time as the records carry it: "YYYYMMDDhhmmss" in market time.
std::string record_time(std::int64_t bartime);

// "passorder", "gettradedetail" and "getcallbackcache"; they take the lock themselves.
Value passorder(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                const std::string& request_id);
Value trade_detail(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                   const std::string& request_id);
Value callback_cache(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                     const std::string& request_id);

// ---- result files (sim_strategy_results.cpp) ----

// Throws std::invalid_argument unless `table` is a result table (sim_strategy.hpp).
void check_table(const Value& table);

// "backtestresult" and "groupresult"; they take the lock themselves and write the files without it.
Value backtest_result(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                      const std::string& request_id);
Value group_result(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                   const std::string& request_id);

}  // namespace datacenter::sim::engine
