// The strategy engine's calls by name, its option pricing and the suspension command.
#include "platform/datacenter_sim/sim_strategy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/datacenter_sim/sim_strategy_engine.hpp"

namespace datacenter::sim {

using namespace engine;

namespace {

// Answers strategy calls by interface and name: an empty optional leaves a call unanswered, while
// a known command without a result replies with an empty document. Option pricing works on its
// arguments alone, and the implied volatility search calls the pricing repeatedly. Commands that
// touch engine state find it through state_of and work under its mutex. Order, run and result
// commands are forwarded with that mutex free, because they take it themselves and it is not
// recursive.
double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Suspended: the code has bars of the period but none at the time tag; without bars, its
// instrument's status says.
bool suspended(const Value& fixture, SeriesCache& series, const Value& p) {
    const std::string code = text(p, "stockcode");
    const std::string period = text(p, "period");
    // An answer from the bars is final; the instrument status below counts only when this comes
    // back empty.
    if (auto has = fixture_has_bar(fixture, series, code, period, num(p, "timetag", -1))) return !*has;
    if (const Value* inst = find_key(fixture, "instruments"); inst && inst->contains(code))
        return num((*inst)[code], "InstrumentStatus", 0) >= 1;
    return false;
}

}  // namespace

double bsm_price(const std::string& type, double strike, double target, double riskfree, double sigma,
                 double days, double dividend) {
    const bool call = type == "CALL";
    if (!call && type != "PUT") return std::numeric_limits<double>::quiet_NaN();
    const double t = days / 365.0;
    // At expiry the price is the bare payoff, which also avoids dividing by a zero sd: a CALL with
    // strike 100 and target 105 gives 5.
    if (t <= 0) return call ? std::max(target - strike, 0.0) : std::max(strike - target, 0.0);
    const double fwd = target * std::exp(-dividend * t);
    const double disc = strike * std::exp(-riskfree * t);
    // Without volatility the payoff is certain, so the discounted forward is compared with the
    // discounted strike and the division by sd is skipped.
    if (sigma <= 0) return call ? std::max(fwd - disc, 0.0) : std::max(disc - fwd, 0.0);
    const double sd = sigma * std::sqrt(t);
    const double d1 = (std::log(target / strike) + (riskfree - dividend + sigma * sigma / 2) * t) / sd;
    const double d2 = d1 - sd;
    // Both branches share d1 and d2, so call minus put equals fwd - disc.
    return call ? fwd * norm_cdf(d1) - disc * norm_cdf(d2) : disc * norm_cdf(-d2) - fwd * norm_cdf(-d1);
}

// Bisection works because the price does not fall as volatility rises, so f changes sign at most
// once in the bracket.
std::optional<double> bsm_iv(const std::string& type, double strike, double target, double option_price,
                             double riskfree, double days, double dividend) {
    double lo = 0.0001, hi = 5.0;
    auto f = [&](double s) {
        return bsm_price(type, strike, target, riskfree, s, days, dividend) - option_price;
    };
    double flo = f(lo), fhi = f(hi);
    // NaN passes both sign comparisons, so an unknown type needs its own test. A quote below the
    // price at lo or above the price at hi has no solution in range.
    if (std::isnan(flo) || std::isnan(fhi) || flo > 0 || fhi < 0) return std::nullopt;
    // The bracket of about 5 halves each round and gets below 1e-12 after 43 rounds; the cap of
    // 200 is a backstop.
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        double mid = (lo + hi) / 2;
        if (f(mid) < 0)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

std::optional<Value> answer_strategy(CallContext& ctx, const Value& fixture, SeriesCache& series,
                                     const std::string& interface, const std::string& name,
                                     const Value& args) {
    if (interface == "RPCClient") {
        // The runner's form of createView (a document under a request id).
        if (name == "createView" && args.contains("request_id") && args.contains("document")) return Value();
        // Differs from the null Value above, which does count as an answer.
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
        // Missing numbers read as 0, so a request without days is priced as expired.
        double v = bsm_price(text(p, "optiontype"), num(p, "strikeprice"), num(p, "targetprice"),
                             num(p, "riskfree"), num(p, "sigma"), num(p, "days"), num(p, "dividend"));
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
        // An empty id keeps the present name, though run_of has already noted the connection as a
        // client of the run.
        if (!id.empty()) {
            Book& book = book_of(*st, run.get());
            book.account_id = id;
            // Stops a back-test's first order from replacing this name in passorder.
            book.account_named = true;
            if (!run && !request_id.empty()) st->account_ids[request_id] = id;
        }
        return reply(Value::object());
    }
    if (name == "setautotradecallback") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        // The flag belongs to the whole service, not to a run; a missing "enable" switches it off.
        st->auto_trade_callback = norvane::is_truthy(p.value("enable", Value(false)));
        return reply(Value::object());
    }
    if (name == "backtestresult") return backtest_result(ctx, fixture, series, p, request_id);
    if (name == "groupresult") return group_result(ctx, fixture, series, p, request_id);
    return std::nullopt;
}

}  // namespace datacenter::sim
