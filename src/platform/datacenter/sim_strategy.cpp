/*
 * Answers a strategy's calls against fixture data: it books orders on simulated accounts, pushes
 * trade records to connected receivers, prices options and writes back-test tables as CSV.
 * answer_strategy routes a call by interface and name; handlers fetch the service's EngineState
 * through state_of, lock its mutex, and find the Run of the request id and the Book it trades on.
 * "initcomplete" opens a run, "runbar" moves it along, "passorder" fills at the bar's quote, and
 * the result calls read what was booked. Records are gathered under the lock, while pushes and
 * file writes happen after it is released.
 */
#include "platform/datacenter/sim_strategy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/datacenter/sim_account.hpp"
#include "platform/datacenter/sim_marketdata.hpp"
#include "platform/datacenter/sim_time.hpp"

namespace datacenter::sim {
namespace {

using norvane::find_key;

constexpr int kModelPrice = 11;  // the order's own price

// A missing key and a value of the wrong type both give the fallback, so a malformed field of a
// request does not throw here. Callers that must tell absence from zero pass their own fallback,
// as suspended does with -1.
double num(const Value& doc, const char* key, double fallback = 0.0) {
    const Value* v = find_key(doc, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}
std::string text(const Value& doc, const char* key) {
    const Value* v = find_key(doc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Value reply(Value doc) { return Value::binary(to_bson(doc)); }

// Without a binary "param" the handlers get an empty object, so their field lookups fall back to
// defaults instead of failing.
Value param_of(const Value& args) {
    if (const Value* b = find_key(args, "param"); b && b->is_binary())
        return from_bson(Bson(b->get_binary().begin(), b->get_binary().end()));
    return Value::object();
}

// An account with what it booked: the engine's records of its orders, deals and order errors.
struct Book {
    std::string account_id = "sim";
    Account account;
    Value orders = Value::object();  // order id -> record
    Value deals = Value::object();   // deal id -> record
    Value errors = Value::object();  // sequence -> error record
    // Orders and deals are numbered apart: a rejected order uses up an order id but no deal id, so
    // the two counters drift apart after the first rejection.
    long long next_order = 1;
    long long next_deal = 1;
    // Once set, the account id in later orders is ignored; only "setaccount" can still rename the
    // book.
    bool account_named = false;  // by "setaccount" or by an order
};

// The bars a run prices at, per code, read from the fixture once.
using BarCache = std::map<std::string, std::shared_ptr<const BarSeries>>;

// One strategy run, from its "initcomplete" until its registration ends.
struct Run {
    std::string request_id;
    // 0 when the call came without a session. forget_client closes the runs whose owner matches
    // the connection that left.
    std::uint64_t owner = 0;          // the connection that opened it
    std::set<std::uint64_t> clients;  // connections that made calls under its request id
    bool backtest = true;
    std::string main_code, period;
    std::optional<std::int64_t> start, end;
    // Simulation and trading runs leave this untouched and trade on EngineState's shared book;
    // book_of makes the choice.
    Book book;  // a back-test's own account
    BacktestIndex index;
    std::optional<std::int64_t> pending;  // the last bar reported, its trades still to come
    // Follows every numeric bar time reported, also those outside the back-test window, and prices
    // account queries that carry no time of their own.
    std::int64_t last_bar = 0;
    BarCache bars;
};

// A connection's trade-push receivers (request ids registered with a callback).
struct Client {
    // Weak, so that a registration does not keep a closed connection alive; targets_of skips a
    // session that is gone.
    std::weak_ptr<SimSession> session;
    std::set<std::string> receivers;
};

// The engine side of one service. Guarded by `mutex`; nothing is pushed or called while it is held.
struct EngineState {
    // Not recursive: code that holds it must not call the public functions below, which lock it
    // again. It is taken only after state_of has returned, so it is never held together with the
    // registry's mutex.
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

// Returns shared ownership, so the state stays valid after the registry lock is released even if
// its entry is dropped meanwhile. The service must be owned by a shared_ptr: otherwise
// weak_from_this is empty, counts as expired on the next call, and the state would start anew each
// time.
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
    // Two weak pointers share an owner only if neither orders before the other. A difference means
    // another service now sits at the same address and must not inherit the old one's books.
    if (!slot.second || slot.first.owner_before(weak) || weak.owner_before(slot.first))
        slot = {weak, std::make_shared<EngineState>()};
    return slot.second;
}

// The normal distribution through erfc, which keeps its precision far in the lower tail, where 1 +
// erf would cancel to nearly nothing.
double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

std::uint64_t session_id(const CallContext& ctx) { return ctx.session ? ctx.session->id() : 0; }

// A back-test window bound of "initcomplete": "YYYY-MM-DD HH:MM:SS" (or digits) in market time.
std::optional<std::int64_t> window_bound(const std::string& report_text) {
    // Only dashes, spaces and colons are dropped: "2023-01-03 09:30:00" becomes "20230103093000".
    std::string digits;
    for (char c : report_text)
        if (c != '-' && c != ' ' && c != ':') digits += c;
    return market_time_tag(digits);
}

// The bars of `code` a fill or a mark reads: the run's period first, then daily bars, then any other
// period the fixture has.
std::shared_ptr<const BarSeries> bars_for(BarCache* cache, const Value& fixture, SeriesCache& series,
                                          const std::string& code, const std::string& period) {
    // The cache is keyed by code alone, which works because a run keeps one period for its whole
    // life. Calls of no run pass null and search each time.
    if (cache)
        if (auto it = cache->find(code); it != cache->end()) return it->second;
    std::vector<std::string> periods;
    if (!period.empty()) periods.push_back(period);
    if (period != "1d") periods.push_back("1d");
    // Codes with bars only in some other period still get a price; the check keeps a period
    // already listed from being tried twice.
    if (const Value* bars = find_key(fixture, "bars"); bars && bars->contains(code))
        for (auto it = (*bars)[code].begin(); it != (*bars)[code].end(); ++it)
            if (std::find(periods.begin(), periods.end(), it.key()) == periods.end())
                periods.push_back(it.key());
    std::shared_ptr<const BarSeries> found;
    for (const auto& p : periods)
        if ((found = bar_series(fixture, series, code, p))) break;
    // A failed search is stored too, as a null pointer, so a code without bars is not searched
    // again on every bar.
    if (cache) (*cache)[code] = found;
    return found;
}

// The bar of `code` at `bartime` (0 or less: its last bar); else the tick's last price.
BarQuote quote_at(BarCache* cache, const Value& fixture, SeriesCache& series, const std::string& code,
                  const std::string& period, std::int64_t bartime) {
    // A positive time must match a bar exactly. If it does not, the last bar is not used in its
    // place; the lookup goes on to the tick, and without one the price is NaN.
    if (auto s = bars_for(cache, fixture, series, code, period)) {
        auto i = bartime > 0 ? s->at(bartime) : std::optional<std::size_t>(s->time.size() - 1);
        if (i) return {s->close[*i], s->volume[*i], s->low[*i], s->high[*i]};
    }
    if (const Value* ticks = find_key(fixture, "ticks"); ticks && ticks->contains(code))
        return {num((*ticks)[code], "lastPrice", NAN), NAN};
    return {NAN, NAN};
}

// One price per held code, NaN where none is found. account_record turns that NaN into a valuation
// at cost.
std::map<std::string, double> closes_at(BarCache* cache, const Value& fixture, SeriesCache& series,
                                        const Account& account, const std::string& period,
                                        std::int64_t bartime) {
    std::map<std::string, double> out;
    for (const auto& [code, h] : account.holdings())
        out[code] = quote_at(cache, fixture, series, code, period, bartime).close;
    return out;
}

Value account_record(const Book& book, const std::map<std::string, double>& closes) {
    double market_value = 0.0;
    for (const auto& [code, h] : book.account.holdings()) {
        auto it = closes.find(code);
        const double c = it == closes.end() ? NAN : it->second;
        // The holding's cost is the total paid, not a price per share, so it stands in for price
        // times volume directly. A holding without a price thus neither drops out of the balance
        // nor makes it NaN.
        market_value += std::isnan(c) ? h.cost : c * static_cast<double>(h.volume);
    }
    // Rounded before it is added to the cash, so that the balance shown agrees with the two
    // figures shown beside it.
    market_value = cents(market_value);
    return Value{{"account_id", book.account_id},
                 {"available", book.account.cash()},
                 {"market_value", market_value},
                 {"balance", cents(book.account.cash() + market_value)}};
}

// A code that is not held gives volume 0 and average price 0 instead of no record, so the push
// after a complete sale can still report the closed position.
Value position_record(const Book& book, const std::string& code) {
    const auto& holdings = book.account.holdings();
    auto it = holdings.find(code);
    long long vol = it == holdings.end() ? 0 : it->second.volume;
    // Total cost over volume: 200 shares that cost 2010 give 10.05. The test for zero volume also
    // keeps an end iterator from being read.
    double avg = vol > 0 ? it->second.cost / static_cast<double>(vol) : 0.0;
    return Value{{"account_id", book.account_id}, {"stock_code", code}, {"volume", vol}, {"avg_price", avg}};
}

// The run of a request id, or null (then the shared account serves). Notes the connection as one of
// the run's clients.
std::shared_ptr<Run> run_of(EngineState& st, const std::string& request_id, std::uint64_t session) {
    // The caller holds the state's mutex, here and in the other helpers that take an EngineState.
    auto it = st.runs.find(request_id);
    if (it == st.runs.end()) return nullptr;
    if (session) it->second->clients.insert(session);
    return it->second;
}

// A null run and a run in any mode but back-test both get the shared book, so their orders add up
// in one account, while back-tests stay apart from each other.
Book& book_of(EngineState& st, Run* run) { return run && run->backtest ? run->book : st.shared; }

// Where a push goes: (connection, receiver request id) for every receiver of the run's clients, or of
// the calling connection when there is no run.
using Targets = std::vector<std::pair<std::shared_ptr<SimSession>, std::string>>;

// Collected under the lock and used after it: the locked shared_ptr in each target keeps its
// session alive until the pushes are sent. The set of ids keeps a caller that is also a client of
// the run from being served twice.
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
        // Encoded once per record and reused for all targets. Each record goes to all of them
        // before the next one starts, so a receiver is sent the order before its deal.
        Bson data = to_bson(record);
        for (const auto& [session, id] : to) service.push_external_to(session, id, type, data, "");
    }
}

// Marks the account at the last bar reported: its row, replaced each time, so trades made after the
// bar pass (a back-test's end hook) still count when the results are read.
void mark_pending(EngineState& st, Run& run, const Value& fixture, SeriesCache& series) {
    // Nothing is waiting before the first bar inside the window. The pending time is left set
    // here; run_bar clears it once newer bars arrive.
    if (!run.pending) return;
    const std::int64_t t = *run.pending;
    const Account& account = book_of(st, &run).account;
    auto closes = closes_at(&run.bars, fixture, series, account, run.period, t);
    // The benchmark counts only if the fixture has bars for it; otherwise the run's main code
    // serves as the yardstick.
    auto bench = bars_for(&run.bars, fixture, series, account.settings().benchmark, run.period)
                     ? account.settings().benchmark
                     : run.main_code;
    run.index.mark(t, account, closes, quote_at(&run.bars, fixture, series, bench, run.period, t).close);
}

// Both bounds are inclusive, and a bound that was not given leaves that side open.
bool in_window(const Run& run, std::int64_t t) {
    return (!run.start || *run.start <= t) && (!run.end || *run.end >= t);
}

// Builds the run completely before taking the lock, then files it under its request id. Calls that
// arrive under that id afterwards find it through run_of.
Value open_run(CallContext& ctx, const Value& p, const std::string& request_id) {
    auto run = std::make_shared<Run>();
    run->request_id = request_id;
    run->owner = session_id(ctx);
    if (run->owner) run->clients.insert(run->owner);
    const Value config = p.value("config", Value::object());
    const Value quote = p.value("quote", Value::object());
    const Value backtest = p.value("backtest", Value::object());
    const std::string mode = text(config, "trade_mode");
    // A report without a trade mode counts as a back-test.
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
        // Used up here, so a later run under the same request id does not inherit the name.
        st->account_ids.erase(it);
    }
    st->runs[request_id] = std::move(run);  // a new run of the same id starts afresh
    return reply(Value::object());
}

// A "runbar" report: every bar but the last of it is complete; the last one's trades come next.
Value run_bar(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
              const std::string& request_id) {
    // With a previous bar t0 and a list of t1, t2, t3, this marks t0, then t1 and t2 at once, and
    // leaves t3 pending until the next report or until the results are read. Orders sent after the
    // report therefore still land in t3's row.
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    auto run = run_of(*st, request_id, session_id(ctx));
    if (!run) return reply(Value::object());
    const Value* list = find_key(p, "timelist");
    if (!list || !list->is_array() || list->empty()) return reply(Value::object());
    // The bar before is complete: its trades are in.
    mark_pending(*st, *run, fixture, series);
    // Without the reset, a list that lies wholly outside the window would leave the old bar
    // pending, and trades made later would be written back into its row.
    run->pending.reset();
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Value& v = (*list)[i];
        if (!v.is_number()) continue;
        const auto t = static_cast<std::int64_t>(v.get<double>());
        run->last_bar = t;
        if (!in_window(*run, t)) continue;
        run->pending = t;
        // The last bar is not marked yet, since its orders follow this report.
        if (i + 1 < list->size()) mark_pending(*st, *run, fixture, series);
    }
    return reply(Value::object());
}

// Fills the order on the book of its run, records the outcome and pushes it. The reply is the same
// empty object for a fill and a rejection; the caller learns the result from the pushes,
// "gettradedetail" or "getcallbackcache".
Value passorder(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                const std::string& request_id) {
    OrderRequest r;
    r.optype = static_cast<int>(num(p, "optype"));
    r.code = text(p, "ordercode");
    // Truncated towards zero, as the document may carry the volume as a floating-point number.
    r.volume = static_cast<long long>(num(p, "volume"));
    r.prtype = static_cast<int>(num(p, "prtype"));
    r.model_price = num(p, "modelprice");
    r.bartime = static_cast<std::int64_t>(num(p, "bartime"));

    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> pushes;
    Targets to;
    {
        std::lock_guard lock(st->mutex);
        auto run = run_of(*st, request_id, session_id(ctx));
        BarCache* cache = run ? &run->bars : nullptr;
        const std::string period = run ? run->period : std::string("1d");
        Book& book = book_of(*st, run.get());
        // The first order that carries an account id names a back-test's book. The shared book is
        // left out, because one run's order would rename the account for the others.
        if (run && run->backtest && !book.account_named && !text(p, "accountid").empty()) {
            book.account_id = text(p, "accountid");
            book.account_named = true;
        }
        // An order without a bar time is quoted at the series' last bar.
        const BarQuote bar = quote_at(cache, fixture, series, r.code, period, r.bartime);
        const Fill fill = book.account.order(r, bar);

        const std::string order_id = std::to_string(book.next_order++);
        // A filled order shows its fill price. A rejected one shows its own price if it was priced
        // that way and the price is positive, else the bar's close; a NaN close becomes null in
        // the record.
        const double shown_price = fill.filled                                    ? fill.price
                                   : r.prtype == kModelPrice && r.model_price > 0 ? r.model_price
                                                                                  : bar.close;
        // These keys are also the columns that account_table writes for "order", and the deal
        // record below pairs with its "deal" columns in the same way. A key renamed in one place
        // only would leave that column blank in the CSV file.
        Value order{{"account_id", book.account_id},
                    {"order_id", order_id},
                    {"stock_code", r.code},
                    {"optype", r.optype},
                    {"volume", r.volume},
                    {"price", std::isnan(shown_price) ? Value() : Value(shown_price)},
                    {"traded_volume", fill.volume},
                    {"status", !fill.filled             ? "rejected"
                               : fill.volume < r.volume ? "partly cancelled"
                                                        : "filled"},
                    {"status_msg", fill.reason},
                    {"remark", text(p, "remark")},
                    {"strategy_name", text(p, "strategyname")}};
        book.orders[order_id] = order;
        pushes.emplace_back("ordercallback", order);
        if (!fill.filled) {
            Value rec{{"passorderArg", p}, {"strMsg", fill.reason}};
            // Numbered from the current size, so keys run 1, 2, 3 without a counter. This holds
            // only while no error is ever removed.
            book.errors[std::to_string(book.errors.size() + 1)] = rec;
            pushes.emplace_back("ordererrorcallback", rec);
        } else {
            const std::string deal_id = std::to_string(book.next_deal++);
            Value deal{{"account_id", book.account_id},
                       {"deal_id", deal_id},
                       {"order_id", order_id},
                       {"stock_code", r.code},
                       {"optype", r.optype},
                       {"volume", fill.volume},
                       {"price", fill.price},
                       {"amount", fill.amount},
                       {"commission", fill.commission},
                       {"tax", fill.tax}};
            book.deals[deal_id] = deal;
            pushes.emplace_back("dealcallback", deal);
            pushes.emplace_back("positioncallback", position_record(book, r.code));
            // The account is valued at the order's bar if it names one, else at the last bar the
            // run reported, else at 0, which quote_at takes as each code's last bar.
            const std::int64_t at = r.bartime > 0 ? r.bartime : run ? run->last_bar : 0;
            pushes.emplace_back("accountcallback", account_record(book, closes_at(cache, fixture, series,
                                                                                  book.account, period, at)));
        }
        // Must happen under the lock, since it reads the run's clients and their receivers.
        to = targets_of(*st, run.get(), session_id(ctx));
    }
    // Outside the lock, so that a slow connection does not hold up other calls and a push that
    // leads back into this code cannot deadlock.
    push_to(ctx.service, to, pushes);
    return reply(Value::object());
}

Value trade_detail(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                   const std::string& request_id) {
    std::string kind = text(p, "datatype");
    // The kind is matched without regard to case. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An unknown kind leaves this empty, so the reply is an empty list, not an error.
    Value result = Value::array();
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    auto run = run_of(*st, request_id, session_id(ctx));
    const Book& book = book_of(*st, run.get());
    if (kind == "POSITION") {
        for (const auto& [code, h] : book.account.holdings()) result.push_back(position_record(book, code));
    } else if (kind == "ORDER") {
        for (const auto& [id, rec] : book.orders.items()) result.push_back(rec);
    } else if (kind == "DEAL") {
        for (const auto& [id, rec] : book.deals.items()) result.push_back(rec);
    } else if (kind == "ACCOUNT") {
        result.push_back(
            account_record(book, closes_at(run ? &run->bars : nullptr, fixture, series, book.account,
                                           run ? run->period : "1d", run ? run->last_bar : 0)));
    }
    return reply(Value{{"result", result}});
}

// The same book as trade_detail, but replied as objects keyed by id or code instead of a list, and
// with the kind matched in lower case only. An unknown kind gives an empty object.
Value callback_cache(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                     const std::string& request_id) {
    const std::string kind = text(p, "type");
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    auto run = run_of(*st, request_id, session_id(ctx));
    const Book& book = book_of(*st, run.get());
    if (kind == "account")
        return reply(Value{
            {"", account_record(book, closes_at(run ? &run->bars : nullptr, fixture, series, book.account,
                                                run ? run->period : "1d", run ? run->last_bar : 0))}});
    if (kind == "order") return reply(book.orders);
    if (kind == "deal") return reply(book.deals);
    if (kind == "ordererror") return reply(book.errors);
    if (kind == "position") {
        Value out = Value::object();
        for (const auto& [code, h] : book.account.holdings()) out[code] = position_record(book, code);
        return reply(out);
    }
    return reply(Value::object());
}

// Suspended: the code has bars of the period but none at the time tag; without bars, its
// instrument's status says.
bool suspended(const Value& fixture, SeriesCache& series, const Value& p) {
    const std::string code = text(p, "stockcode");
    const std::string period = text(p, "period");
    // No answer here means the question cannot be settled from bars, and only then does the
    // instrument's status count. A status that is missing reads as 0, which is not suspended.
    if (auto has = fixture_has_bar(fixture, series, code, period, num(p, "timetag", -1))) return !*has;
    if (const Value* inst = find_key(fixture, "instruments"); inst && inst->contains(code))
        return num((*inst)[code], "InstrumentStatus", 0) >= 1;
    return false;
}

// ---- back-test result files ----

// The account's records of one kind as a table, with the columns of that kind's records.
Value account_table(const Book& book, const std::string& name) {
    static const std::map<std::string, std::vector<std::string>> columns = {
        {"order",
         {"account_id", "order_id", "stock_code", "optype", "volume", "price", "traded_volume", "status",
          "status_msg", "remark", "strategy_name"}},
        {"deal",
         {"account_id", "deal_id", "order_id", "stock_code", "optype", "volume", "price", "amount",
          "commission", "tax"}},
        {"position", {"account_id", "stock_code", "volume", "avg_price"}}};
    // Throws for a name not in the map, so callers test has_account_table first.
    const auto& cols = columns.at(name);
    std::vector<Value> records;
    if (name == "order")
        for (const auto& [id, rec] : book.orders.items()) records.push_back(rec);
    else if (name == "deal")
        for (const auto& [id, rec] : book.deals.items()) records.push_back(rec);
    else
        for (const auto& [code, h] : book.account.holdings()) records.push_back(position_record(book, code));
    Value table{{"columns", Value::array()}, {"data", Value::array()}};
    for (const auto& c : cols) table["columns"].push_back(c);
    for (const auto& rec : records) {
        Value row = Value::array();
        // A key the record lacks becomes null and then an empty CSV field, which keeps each row as
        // long as the column list, as check_table demands.
        for (const auto& c : cols) row.push_back(rec.value(c, Value()));
        table["data"].push_back(std::move(row));
    }
    return table;
}

bool has_account_table(const std::string& name) {
    return name == "order" || name == "deal" || name == "position";
}

// Runs both when a table is set and when it is written, so a badly shaped table fails early, at
// the setter, with a clear message.
void check_table(const Value& table) {
    const Value* cols = find_key(table, "columns");
    const Value* data = find_key(table, "data");
    if (!cols || !cols->is_array() || !data || !data->is_array())
        throw std::invalid_argument("a result table needs a list of columns and a list of rows");
    for (const auto& c : *cols)
        if (!c.is_string()) throw std::invalid_argument("a result table's column names are texts");
    for (const auto& row : *data)
        if (!row.is_array() || row.size() != cols->size())
            throw std::invalid_argument("each row of a result table has one value per column");
}

std::string csv_field(const Value& v) {
    // Null becomes an empty field; a text is written as it is and anything else through its text
    // form.
    std::string s = v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : norvane::to_text(v);
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) {
        // Quotes are doubled inside a quoted field: a"b,c is written as "a""b,c". Fields without a
        // comma, quote or line break stay bare.
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + '"';
}

// A name that stays one file inside the folder.
bool one_component(const Value& name) {
    if (!name.is_string()) return false;
    const std::string& n = name.get_ref<const std::string&>();
    // The name becomes part of a path in write_results, so separators and the two dot names are
    // refused. The explicit length 3 is needed because the string would otherwise end before its
    // NUL character.
    return !n.empty() && n != "." && n != ".." &&
           n.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::filesystem::path save_folder(const Value& p) {
    const Value* v = find_key(p, "savePath");
    const std::string path = v && v->is_string() ? v->get<std::string>() : std::string();
    std::error_code ec;
    // Tested from cheap to costly, with the disk touched last. The error code overload makes a
    // failed lookup count as "not a folder" instead of throwing a filesystem error of its own.
    if (path.empty() || path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute() ||
        !std::filesystem::is_directory(path, ec))
        throw Error("savePath is not an existing absolute folder: " + path);
    return path;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode keeps line ends as a single "\n" on Windows too; truncation replaces the file of
    // an earlier result call.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closed before the check, because buffered bytes may fail to reach the disk only at this
    // point.
    out.close();
    if (!out) throw Error("cannot write " + path.string());
}

// What a damaged result file holds: a byte that is not UTF-8 inside a quoted field that never ends.
constexpr const char* kDamaged = "date,total_asset\n\"2023-01-03,\xff\xfe";

// Writes the tables (name, table) as "<name>.csv" into `folder`, as the failure setting says.
Value write_results(const std::filesystem::path& folder,
                    const std::vector<std::pair<std::string, Value>>& tables, ResultFailure failure) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const bool last = i + 1 == tables.size();
        const auto file = folder / (tables[i].first + ".csv");
        // Only the last table is affected: with order, deal and position requested, the first two
        // files are written, position.csv is not, and the reply still reports success.
        if (last && failure == ResultFailure::missing_file) continue;
        write_file(file, last && failure == ResultFailure::damaged_file ? std::string(kDamaged)
                                                                        : csv_text(tables[i].second));
    }
    // Comes after the loop, so in this mode the files are already on disk when the call fails.
    if (failure == ResultFailure::engine_error)
        throw Error("the engine failed to build the back-test results");
    return reply(Value::object());
}

// The folder is checked before any state is read. A table set through set_backtest_index wins over
// the run's own index, and the file is written once the lock is released.
Value backtest_result(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                      const std::string& request_id) {
    const auto folder = save_folder(p);
    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> tables;
    ResultFailure failure;
    {
        std::lock_guard lock(st->mutex);
        Value index = st->backtest_index;
        if (index.is_null()) {
            // No run under the id: an index without rows.
            auto run = run_of(*st, request_id, session_id(ctx));
            // Brings the last bar's row up to date with trades made since it was reported. Asking
            // for the result twice is harmless, as the row is replaced.
            if (run) mark_pending(*st, *run, fixture, series);
            index = run ? run->index.table() : BacktestIndex().table();
        }
        tables.emplace_back("backtestindex", std::move(index));
        failure = st->result_failure;
    }
    return write_results(folder, tables, failure);
}

// Validates the names, collects every table under the lock, then writes. An unknown name therefore
// fails the call before any file exists.
Value group_result(CallContext& ctx, const Value& p, const std::string& request_id) {
    const auto folder = save_folder(p);
    const Value* fields = find_key(p, "fields");
    if (fields && !fields->is_null() && !fields->is_array()) throw Error("fields is not a list of names");
    std::vector<std::string> names;
    if (fields && fields->is_array())
        for (const auto& f : *fields) {
            if (!one_component(f)) throw Error("not a result name: " + norvane::repr_text(f));
            names.push_back(f.get<std::string>());
        }
    // An absent, null or empty list asks for the three account tables.
    if (names.empty()) names = {"order", "deal", "position"};
    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> tables;
    ResultFailure failure;
    {
        std::lock_guard lock(st->mutex);
        auto run = run_of(*st, request_id, session_id(ctx));
        const Book& book = book_of(*st, run.get());
        for (const auto& n : names) {
            // A table set through set_group_table comes first, even under "order", "deal" or
            // "position", and can also add names the account does not have.
            if (auto it = st->group_tables.find(n); it != st->group_tables.end())
                tables.emplace_back(n, it->second);
            else if (has_account_table(n))
                tables.emplace_back(n, account_table(book, n));
            else
                throw Error("no back-test result named " + n);
        }
        failure = st->result_failure;
    }
    return write_results(folder, tables, failure);
}

}  // namespace

// The check must come first: the lookups below read "columns" and "data" from a const table, which
// requires both keys to be present. Each line ends in "\n", the last one included.
std::string csv_text(const Value& table) {
    check_table(table);
    std::string out;
    auto line = [&](const Value& row) {
        bool first = true;
        for (const auto& v : row) {
            if (!first) out += ',';
            first = false;
            out += csv_field(v);
        }
        out += '\n';
    };
    line(table["columns"]);
    for (const auto& row : table["data"]) line(row);
    return out;
}

// Replaces the computed index for all runs of the service, not just one. The table is checked
// before the state is touched, so a bad one leaves the former setting in place.
void set_backtest_index(SimDataService& service, Value table) {
    check_table(table);
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->backtest_index = std::move(table);
}

void set_group_table(SimDataService& service, const std::string& name, Value table) {
    check_table(table);
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->group_tables[name] = std::move(table);
}

// Stays in force for later result calls, of "backtestresult" and "groupresult" alike, until it is
// set again.
void fail_results(SimDataService& service, ResultFailure failure) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->result_failure = failure;
}

// Black-Scholes-Merton price of a European option with a continuous dividend yield. Rates, yield
// and volatility are yearly fractions and days count against a 365-day year. A type other than
// exactly "CALL" or "PUT" gives NaN, which answer_strategy turns into a reply without a result.
double bsm_price(const std::string& type, double strike, double target, double riskfree, double sigma,
                 double days, double dividend) {
    const bool call = type == "CALL";
    if (!call && type != "PUT") return std::numeric_limits<double>::quiet_NaN();
    const double t = days / 365.0;
    // At or past expiry only the exercise value is left: strike 100 and target 105 give 5 for a
    // call and 0 for a put. This also keeps a zero time out of the division by sd.
    if (t <= 0) return call ? std::max(target - strike, 0.0) : std::max(strike - target, 0.0);
    const double fwd = target * std::exp(-dividend * t);
    const double disc = strike * std::exp(-riskfree * t);
    // Without volatility the outcome is certain, so the price is the discounted exercise value;
    // dividing by sd would fail here.
    if (sigma <= 0) return call ? std::max(fwd - disc, 0.0) : std::max(disc - fwd, 0.0);
    // With strike and target at 100, no rate or dividend, sigma 0.2 and 365 days, sd is 0.2, d1 is
    // 0.1 and d2 is -0.1, so the call costs about 7.97.
    const double sd = sigma * std::sqrt(t);
    const double d1 = (std::log(target / strike) + (riskfree - dividend + sigma * sigma / 2) * t) / sd;
    const double d2 = d1 - sd;
    return call ? fwd * norm_cdf(d1) - disc * norm_cdf(d2) : disc * norm_cdf(-d2) - fwd * norm_cdf(-d1);
}

// Inverts bsm_price by bisection, which works because an option's price does not fall as
// volatility rises. It gives no value when the option price lies outside what the search range can
// produce, or when the price is NaN.
std::optional<double> bsm_iv(const std::string& type, double strike, double target, double option_price,
                             double riskfree, double days, double dividend) {
    // Volatilities from 0.01% to 500% a year are searched.
    double lo = 0.0001, hi = 5.0;
    auto f = [&](double s) {
        return bsm_price(type, strike, target, riskfree, s, days, dividend) - option_price;
    };
    double flo = f(lo), fhi = f(hi);
    if (std::isnan(flo) || std::isnan(fhi) || flo > 0 || fhi < 0) return std::nullopt;
    // Each step halves the range, so a width of about 5 falls below 1e-12 after 43 steps; the 200
    // is only a backstop.
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        double mid = (lo + hi) / 2;
        // An exact hit moves the upper end down. If the price does not depend on volatility, as at
        // expiry, the search thus settles at the lower bound.
        if (f(mid) < 0)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

void set_option_iv(SimDataService& service, const std::string& code, double iv) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->option_iv[code] = iv;
}

// Affects only the shared book; back-test runs keep their own accounts.
void reset_account(SimDataService& service, double cash) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    BacktestSettings settings;
    settings.asset = cash;
    // The account id survives, while orders, deals and errors are emptied and both counters
    // restart at 1, so ids from before the reset are handed out again.
    st->shared = Book{st->shared.account_id, Account(settings)};
}

// Keeps the list of request ids a connection wants trade pushes under. A call without a session is
// ignored, as there is nowhere to push to.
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
    // Must stay declared before the lock: locals are destroyed in reverse order, so the run and
    // its books are freed only after the mutex is released.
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
    // Runs the connection opened end with it. In runs opened by others it is merely struck from
    // the clients, so they go on and push to those that remain.
    std::erase_if(st->runs, [&](const auto& e) { return e.second->owner == session; });
    for (auto& [id, run] : st->runs) run->clients.erase(session);
}

std::size_t run_count(SimDataService& service) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    return st->runs.size();
}

// An empty optional means the call is not one of those handled here, which differs from a null
// Value, a real answer with no content.
std::optional<Value> answer_strategy(CallContext& ctx, const Value& fixture, SeriesCache& series,
                                     const std::string& interface, const std::string& name,
                                     const Value& args) {
    if (interface == "RPCClient") {
        // The runner's form of createView (a document under a request id).
        if (name == "createView" && args.contains("request_id") && args.contains("document")) return Value();
        return std::nullopt;
    }
    if (interface == "commonControl" && name == "issuspendedstock") {
        Value p = from_bson(Bson(args["param"].get_binary().begin(), args["param"].get_binary().end()));
        return reply(Value{{"result", suspended(fixture, series, p)}});
    }
    if (interface != "callFormula") return std::nullopt;
    const std::string request_id = text(args, "request_id");
    // The index report's document (every painted value of a pass) is not read.
    if (name == "index") return reply(Value::object());
    const Value p = param_of(args);
    if (name == "initcomplete") return open_run(ctx, p, request_id);
    if (name == "runbar") return run_bar(ctx, fixture, series, p, request_id);

    if (name == "calcbsmprice") {
        double v = bsm_price(text(p, "optiontype"), num(p, "strikeprice"), num(p, "targetprice"),
                             num(p, "riskfree"), num(p, "sigma"), num(p, "days"), num(p, "dividend"));
        // A price that cannot be computed is replied as an object without "result", and an implied
        // volatility that is not found is treated the same way below.
        return reply(std::isnan(v) ? Value::object() : Value{{"result", v}});
    }
    if (name == "calcbsmiv") {
        auto v = bsm_iv(text(p, "optiontype"), num(p, "strikeprice"), num(p, "targetprice"),
                        num(p, "optionprice"), num(p, "riskfree"), num(p, "days"), num(p, "dividend"));
        return reply(v ? Value{{"result", *v}} : Value::object());
    }
    if (name == "getoptiv") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        auto it = st->option_iv.find(text(p, "code"));
        return reply(it == st->option_iv.end() ? Value::object() : Value{{"result", it->second}});
    }
    if (name == "passorder") return passorder(ctx, fixture, series, p, request_id);
    if (name == "gettradedetail") return trade_detail(ctx, fixture, series, p, request_id);
    if (name == "getcallbackcache") return callback_cache(ctx, fixture, series, p, request_id);
    if (name == "setaccount") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        auto run = run_of(*st, request_id, session_id(ctx));
        const std::string id = text(p, "accountid");
        if (!id.empty()) {
            Book& book = book_of(*st, run.get());
            book.account_id = id;
            book.account_named = true;
            // Scripts may name their account before "initcomplete" creates the run. The name then
            // goes to the shared book and is also kept under the request id, where open_run picks
            // it up.
            if (!run && !request_id.empty()) st->account_ids[request_id] = id;
        }
        return reply(Value::object());
    }
    if (name == "setautotradecallback") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        st->auto_trade_callback = norvane::is_truthy(p.value("enable", Value(false)));
        return reply(Value::object());
    }
    if (name == "backtestresult") return backtest_result(ctx, fixture, series, p, request_id);
    if (name == "groupresult") return group_result(ctx, p, request_id);
    return std::nullopt;
}

}  // namespace datacenter::sim
