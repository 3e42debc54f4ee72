// The strategy engine's orders ("passorder", pushed after the lock is released) and the account's records.
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "common/market_time.hpp"
#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/sim_strategy_engine.hpp"

namespace datacenter::sim::engine {
namespace {

// Turns orders into fills and booked records, and reads those records back. An order is priced by
// quote_at, decided by the account, recorded in the book under the engine's mutex, and its pushes
// are sent once the mutex is free. The two query commands read the same book, one as a list and
// the other as an object by key. Bars come through bars_for, which remembers them per run; calls
// of no run pass a null cache and search again. A missing price travels as NaN, and valuations
// then fall back to cost.
constexpr int kModelPrice = 11;  // the order's own price

}  // namespace

std::shared_ptr<const BarSeries> bars_for(BarCache* cache, const Value& fixture, SeriesCache& series,
                                          const std::string& code, const std::string& period) {
    // The key is the code alone, so the period of the first lookup decides which series later
    // calls get; one cache must therefore serve one period.
    if (cache)
        if (auto it = cache->find(code); it != cache->end()) return it->second;
    std::vector<std::string> periods;
    if (!period.empty()) periods.push_back(period);
    // With period "5m" the search order is "5m", "1d", then the fixture's other periods for the
    // code; the find below keeps a period from being tried twice.
    if (period != "1d") periods.push_back("1d");
    if (const Value* bars = find_key(fixture, "bars"); bars && bars->contains(code))
        for (auto it = (*bars)[code].begin(); it != (*bars)[code].end(); ++it)
            if (std::find(periods.begin(), periods.end(), it.key()) == periods.end())
                periods.push_back(it.key());
    std::shared_ptr<const BarSeries> found;
    for (const auto& p : periods)
        if ((found = bar_series(fixture, series, code, p))) break;
    // A null result is stored too, so a code without bars is searched once per run.
    if (cache) (*cache)[code] = found;
    return found;
}

BarQuote quote_at(BarCache* cache, const Value& fixture, SeriesCache& series, const std::string& code,
                  const std::string& period, std::int64_t bartime) {
    if (auto s = bars_for(cache, fixture, series, code, period)) {
        // The last-bar index needs a series with at least one bar, since size() - 1 would wrap on
        // an empty one.
        auto i = bartime > 0 ? s->at(bartime) : std::optional<std::size_t>(s->time.size() - 1);
        // When the chosen series has no bar at that time, other periods are not tried; the tick is
        // next.
        if (i) return {s->close[*i], s->volume[*i], s->low[*i], s->high[*i]};
    }
    // A tick gives a price but no volume, hence the NaN in second place.
    if (const Value* ticks = find_key(fixture, "ticks"); ticks && ticks->contains(code))
        return {num((*ticks)[code], "lastPrice", NAN), NAN};
    return {NAN, NAN};
}

std::map<std::string, double> closes_at(BarCache* cache, const Value& fixture, SeriesCache& series,
                                        const Account& account, const std::string& period,
                                        std::int64_t bartime) {
    std::map<std::string, double> out;
    // A holding without a price still gets an entry, holding NaN, which account_record treats like
    // a missing one.
    for (const auto& [code, h] : account.holdings())
        out[code] = quote_at(cache, fixture, series, code, period, bartime).close;
    return out;
}

Value account_record(const Book& book, const std::map<std::string, double>& closes) {
    double market_value = 0.0;
    for (const auto& [code, h] : book.account.holdings()) {
        auto it = closes.find(code);
        const double c = it == closes.end() ? NAN : it->second;
        // With 200 shares that cost 2000, a close of 10.5 adds 2100 and a missing close adds 2000,
        // so one unpriced code cannot turn the total into NaN.
        market_value += std::isnan(c) ? h.cost : c * static_cast<double>(h.volume);
    }
    // Rounded before the balance is formed, so the balance builds on the same figure the record
    // shows as market_value.
    market_value = cents(market_value);
    return Value{{"account_id", book.account_id},
                 {"available", book.account.cash()},
                 {"market_value", market_value},
                 {"balance", cents(book.account.cash() + market_value)}};
}

Value position_record(const Book& book, const std::string& code, std::int64_t at, double last_price) {
    const auto& holdings = book.account.holdings();
    auto it = holdings.find(code);
    // Stands in for a code the account does not hold, so a record can still be built; it must
    // outlive the reference h.
    const Holding none;
    const Holding& h = it == holdings.end() ? none : it->second;
    const long long vol = h.volume;
    const double avg = vol > 0 ? h.cost / static_cast<double>(vol) : 0.0;
    // Without a bar (no run) the position stands as at its latest fill.
    const std::int64_t day = at > 0 ? market_day(at) : h.trade_day;
    // The day's purchases count only if they were booked on the day asked for; a count left from
    // an earlier day is ignored.
    const long long bought_today = vol > 0 && h.day == day ? h.day_volume : 0;
    const bool t_plus_one = book.account.settings().t_plus_one && is_stock(code);
    // After a trade that day the opening volume is reported, otherwise the present one. Starting
    // with 500, selling 200 and buying 100 gives volume 400, yesterday_volume 500 and, for a stock
    // under t_plus_one, can_use_volume 300.
    const long long yesterday = vol > 0 && h.trade_day == day ? h.day_start_volume : vol;
    const double value = std::isnan(last_price) ? h.cost : last_price * static_cast<double>(vol);
    return Value{{"account_id", book.account_id},
                 {"stock_code", code},
                 {"volume", vol},
                 {"avg_price", avg},
                 {"can_use_volume", t_plus_one ? vol - bought_today : vol},
                 {"yesterday_volume", yesterday},
                 {"frozen_volume", 0},
                 {"open_price", avg},
                 {"market_value", cents(value)},
                 {"last_price", std::isnan(last_price) ? Value() : Value(last_price)}};
}

std::vector<Value> position_records(BarCache* cache, const Value& fixture, SeriesCache& series,
                                    const Book& book, const std::string& period, std::int64_t at) {
    std::vector<Value> out;
    // A time of 0 has matching meanings in both calls: quote_at takes the last bar and
    // position_record the day of the latest fill.
    for (const auto& [code, h] : book.account.holdings())
        out.push_back(
            position_record(book, code, at, quote_at(cache, fixture, series, code, period, at).close));
    return out;
}

std::string record_time(std::int64_t bartime) {
    // A time that cannot be formatted becomes an empty string.
    return norvane::market_time::format(static_cast<double>(bartime), "%Y%m%d%H%M%S").value_or("");
}

Value passorder(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                const std::string& request_id) {
    OrderRequest r;
    // A number the field cannot hold refuses the order, naming the field (a cast would be undefined).
    auto whole = [&]<class T>(const char* key, T fallback) {
        const Value* v = find_key(p, key);
        // A missing or non-numeric field takes the fallback. This runs before the lock and before
        // any booking, so a refused number uses up no order id.
        return v && v->is_number() ? checked_integer<T>(*v, key) : fallback;
    };
    r.optype = whole("optype", 0);
    r.code = text(p, "ordercode");
    r.volume = whole("volume", 0LL);
    r.prtype = whole("prtype", 0);
    r.model_price = num(p, "modelprice");
    r.bartime = whole("bartime", std::int64_t{0});

    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> pushes;
    Targets to;
    {
        std::lock_guard lock(st->mutex);
        auto run = run_of(*st, request_id, session_id(ctx));
        // A run prices from its own remembered bars, even when it trades the shared account.
        BarCache* cache = run ? &run->bars : nullptr;
        const std::string period = run ? run->period : std::string("1d");
        Book& book = book_of(*st, run.get());
        // The first order that carries an account id names a back-test's account, unless
        // "setaccount" did so before. The shared account never takes its name from an order.
        if (run && run->backtest && !book.account_named && !text(p, "accountid").empty()) {
            book.account_id = text(p, "accountid");
            book.account_named = true;
        }
        const BarQuote bar = quote_at(cache, fixture, series, r.code, period, r.bartime);
        // The time stamped on the records: the order's own, else the run's last bar, else 0 when
        // there is no run.
        const std::int64_t at = r.bartime > 0 ? r.bartime : run ? run->last_bar : 0;
        // This comes before the records are built, so the position and account records below show
        // the state after the order.
        const Fill fill = book.account.order(r, bar);

        // Rejected orders use up an id as well, while deals count separately: a rejection followed
        // by a fill gives order "2" and deal "1".
        const std::string order_id = std::to_string(book.next_order++);
        // A rejected order shows its own price if it was a model-price order with one above 0,
        // else the bar's close; NaN becomes null in the record.
        const double shown_price = fill.filled                                    ? fill.price
                                   : r.prtype == kModelPrice && r.model_price > 0 ? r.model_price
                                                                                  : bar.close;
        // The unfilled rest does not stay open: 600 traded out of 1000 is recorded as "partly
        // cancelled".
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
                    {"strategy_name", text(p, "strategyname")},
                    {"order_time", record_time(at)}};
        book.orders[order_id] = order;
        // The sequence of this list is the sequence handed to push_to: the order first, then
        // either the error or the deal, position and account.
        pushes.emplace_back("ordercallback", order);
        if (!fill.filled) {
            Value rec{{"passorderArg", p}, {"strMsg", fill.reason}};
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
                       {"tax", fill.tax},
                       {"traded_time", record_time(at)}};
            book.deals[deal_id] = deal;
            pushes.emplace_back("dealcallback", deal);
            pushes.emplace_back("positioncallback",
                                position_record(book, r.code, at,
                                                quote_at(cache, fixture, series, r.code, period, at).close));
            pushes.emplace_back("accountcallback", account_record(book, closes_at(cache, fixture, series,
                                                                                  book.account, period, at)));
        }
        // Collected while the lock is held because the client table is guarded by it; the list
        // owns its sessions, so it stays usable afterwards.
        to = targets_of(*st, run.get(), session_id(ctx));
    }
    // Sent with the mutex free, so a receiver that calls the engine again does not block on it.
    push_to(ctx.service, to, pushes);
    // The reply is the same for a fill and a rejection; the outcome is told by the pushes and the
    // booked records.
    return reply(Value::object());
}

Value trade_detail(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                   const std::string& request_id) {
    std::string kind = text(p, "datatype");
    // Makes the data type case-insensitive; the cast is needed because toupper is undefined for
    // negative char values. An unknown type leaves the result an empty list.
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Value result = Value::array();
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    auto run = run_of(*st, request_id, session_id(ctx));
    // A reference into guarded state, so the lock is kept until the reply has been built.
    const Book& book = book_of(*st, run.get());
    if (kind == "POSITION") {
        for (auto& rec : position_records(run ? &run->bars : nullptr, fixture, series, book,
                                          run ? run->period : "1d", run ? run->last_bar : 0))
            result.push_back(std::move(rec));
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

Value callback_cache(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                     const std::string& request_id) {
    // Compared as given, so unlike the data type of trade_detail it must be in lower case.
    const std::string kind = text(p, "type");
    auto st = state_of(ctx.service);
    std::lock_guard lock(st->mutex);
    auto run = run_of(*st, request_id, session_id(ctx));
    const Book& book = book_of(*st, run.get());
    if (kind == "account")
        return reply(Value{
            {"", account_record(book, closes_at(run ? &run->bars : nullptr, fixture, series, book.account,
                                                run ? run->period : "1d", run ? run->last_bar : 0))}});
    // The stored objects go out whole, keyed by order id, deal id or error sequence.
    if (kind == "order") return reply(book.orders);
    if (kind == "deal") return reply(book.deals);
    if (kind == "ordererror") return reply(book.errors);
    if (kind == "position") {
        Value out = Value::object();
        for (auto& rec : position_records(run ? &run->bars : nullptr, fixture, series, book,
                                          run ? run->period : "1d", run ? run->last_bar : 0))
            out[rec["stock_code"].get<std::string>()] = std::move(rec);
        return reply(out);
    }
    return reply(Value::object());
}

}  // namespace datacenter::sim::engine
