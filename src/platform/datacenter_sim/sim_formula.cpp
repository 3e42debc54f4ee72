/*
 * Plays the formula side of the service: requests are created, given parameters by a subscription,
 * polled and evaluated, while stored formulas, index tasks and market changes live in memory. The
 * entry point finds the State belonging to the service and routes by interface to one of three
 * responders, which return nullopt for names they do not handle. One mutex per State guards its
 * contents; responders copy what they need and release it before they evaluate or push. Results
 * are not cached, because evaluation depends on its arguments alone and gives the same series each
 * time. The scripting functions change the same State that later calls read.
 */
#include "platform/datacenter_sim/sim_formula.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/sim_time.hpp"

namespace datacenter::sim {

namespace {

constexpr std::int64_t kFirstDay = 1704124800000;  // 2024-01-02 00:00 market time (UTC+8)
constexpr int kSeriesLength = 10;

struct Request {
    Value params;  // null until subscribed
    // Counts finish checks made once parameters are bound; earlier checks leave it at 0, and a new
    // subscription does not reset it.
    int checks = 0;
};

// A market change being assembled. An empty optional means that part was never set, so finishing
// the change leaves the market's earlier value for it in place.
struct Change {
    std::string market;
    std::optional<Value> days;
    std::optional<Value> stocks;
};

struct State {
    std::mutex mutex;
    std::int64_t next_request = 1;
    std::map<std::int64_t, Request> requests;
    int checks_before_finish = 0;
    std::map<std::string, Value> stored;
    // Served by position to each task, so a task's poll count doubles as its index into this list.
    std::vector<Value> task_statuses{Value{{"done", true}}};
    std::int64_t next_task = 1;
    std::map<std::int64_t, std::size_t> task_polls;  // task id -> answers given
    std::vector<Value> factor_pushes;
    std::int64_t next_change = 1;
    std::map<std::int64_t, Change> changes;
    std::map<std::string, Value> finished;  // market -> {"tradingdays", "stocks"}
    std::vector<Value> custom;
};

// One state per service, dropped with it.
std::shared_ptr<State> state_of(SimDataService& service) {
    // Guards the list of states only; the contents of each State have their own mutex. The
    // returned shared_ptr keeps a State alive for the running call even if its entry is purged
    // meanwhile.
    static std::mutex mutex;
    static std::vector<std::pair<std::weak_ptr<SimDataService>, std::shared_ptr<State>>> states;
    // The service must be owned by a shared_ptr. Otherwise this key is empty and counts as
    // expired, the next call purges its entry, and nothing would persist between calls.
    std::weak_ptr<SimDataService> key = service.weak_from_this();
    std::lock_guard lock(mutex);
    std::erase_if(states, [](const auto& e) { return e.first.expired(); });
    // Two weak pointers share an owner when neither orders before the other. This compares
    // identity without locking them, and a new service placed at a reused address is not mistaken
    // for the old one.
    for (const auto& [w, s] : states)
        if (!w.owner_before(key) && !key.owner_before(w)) return s;
    auto s = std::make_shared<State>();
    states.emplace_back(key, s);
    return s;
}

// Accepts the parameters as BSON bytes or as a plain mapping. Anything else becomes an empty
// mapping, so callers can read keys with defaults without checking the type first.
Value param_of(const Value& args) {
    const Value& p = args.contains("param") ? args["param"] : Value();
    if (p.is_binary()) return from_bson(Bson(p.get_binary().begin(), p.get_binary().end()));
    if (p.is_object()) return p;
    return Value::object();
}

Value bson_value(const Value& mapping) { return Value::binary(to_bson(mapping)); }

// Takes a number or a decimal text. A fractional number such as 3.5 is refused before conversion,
// and so is NaN, which compares unequal to its own truncation.
std::int64_t int_of(const Value& v, const char* what) {
    if (v.is_number_float() && v.get<double>() != std::trunc(v.get<double>()))
        throw Error(std::string("simulated data service: bad ") + what);
    if (v.is_number()) return checked_int64(v, what);
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            std::int64_t n = std::stoll(v.get<std::string>(), &used);
            // stoll stops at the first character it cannot use, so the consumed length must cover
            // the whole text: "12x" uses 2 of 3 and is refused. A text out of range throws inside
            // stoll and ends in the same Error.
            if (used == v.get<std::string>().size()) return n;
        } catch (const std::exception&) {
        }
    }
    throw Error(std::string("simulated data service: bad ") + what);
}

// A bound as a time tag: numbers as they are, "YYYYMMDD[hhmmss]" in market time; none for no bound.
std::optional<std::int64_t> bound_of(const Value& v, std::string_view field) {
    if (v.is_number()) return checked_int64(v, field);
    if (!v.is_string()) return std::nullopt;
    return market_time_tag(v.get_ref<const std::string&>());
}

// Times narrowed by start, end (inclusive) and a positive count (the last n).
std::vector<std::int64_t> narrow(const std::vector<std::int64_t>& all, const Value& start, const Value& end,
                                 std::int64_t count) {
    // Filters by the bounds first and counts afterwards, so `all` must be ascending for the last n
    // to be the latest. For ten bars with a start at bar 3 and a count of 2, bars 8 and 9 remain.
    auto lo = bound_of(start, "start"), hi = bound_of(end, "end");
    std::vector<std::int64_t> out;
    for (auto t : all)
        if ((!lo || t >= *lo) && (!hi || t <= *hi)) out.push_back(t);
    // Without the test for a positive count, a count of 0 would erase the whole list.
    if (count > 0 && static_cast<std::size_t>(count) < out.size())
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
    return out;
}

// The sum of the digits: "600000.SH" gives 6 and "000001.SZ" gives 1. Codes with the same digits
// in another order share a seed, and so share their series.
int seed_of(const std::string& code) {
    int s = 0;
    for (char c : code)
        if (c >= '0' && c <= '9') s += c - '0';
    return s;
}

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A request id the service handed out is the decimal text of an integer.
std::optional<std::int64_t> id_of(const std::string& text) {
    // Unlike int_of, a text that is not an integer gives none rather than an Error, because a
    // subscription may carry an id of another form.
    try {
        std::size_t used = 0;
        const std::int64_t n = std::stoll(text, &used);
        if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> evaluate_formula(const std::string& formula, const std::string& code,
                                      const std::string& period, const Value& start, const Value& end,
                                      std::int64_t count) {
    // Unknown names leave here, so the last branch below can only be "GAP".
    if (formula != "MA" && formula != "VOL" && formula != "SIG" && formula != "GAP") return std::nullopt;
    // The number in a minute period is ignored: "1m" and "5m" give the same one-minute bars.
    // "1mon" ends in "n" and steps by days, as does an empty period.
    const std::int64_t step = !period.empty() && period.back() == 'm' ? 60000 : kDayMs;
    // Minute bars start at 09:30 market time, so the ten of them run from 09:30 to 09:39 on the
    // first day.
    const std::int64_t first = step == kDayMs ? kFirstDay : kFirstDay + 9 * 3600000 + 30 * 60000;
    std::vector<std::int64_t> all;
    for (int i = 0; i < kSeriesLength; ++i) all.push_back(first + i * step);
    const auto times = narrow(all, start, end, count);
    const int seed = seed_of(code);
    Value timelist = Value::array(), outputs = Value::object();
    for (auto t : times) timelist.push_back(t);
    auto series = [&](auto make) {
        Value out = Value::array();
        for (std::size_t i = 0; i < times.size(); ++i) {
            // The bar number comes from the time, not from the position in the narrowed list, so a
            // bar keeps its value however the query is cut. The last two of ten bars are computed
            // as bars 8 and 9, not 0 and 1.
            const auto bar = static_cast<int>((times[i] - first) / step);
            out.push_back(make(bar));
        }
        return out;
    };
    if (formula == "MA") {
        // With seed 6, bars 0 and 1 give 3.25 and 3.75. Multiples of a quarter are exact in
        // binary, so results can be compared for equality.
        outputs["ma"] = series([&](int bar) { return (seed + bar) * 0.5 + 0.25; });
    } else if (formula == "VOL") {
        outputs["vol"] = series([&](int bar) { return std::int64_t{100} * (bar + 1) + seed; });
    } else if (formula == "SIG") {
        // With seed 6, bar 0 is "buy" and bar 1 is "sell"; an odd seed swaps the two.
        outputs["sig"] = series([&](int bar) { return std::string((bar + seed) % 2 ? "sell" : "buy"); });
        outputs["strength"] = series([&](int bar) { return std::int64_t{bar % 3}; });
    } else {
        outputs["a"] = series([&](int bar) { return bar * 1.5; });
        Value b = series([&](int bar) { return bar * 2.5 + seed; });
        // Leaves "b" one value shorter than the time list. Bounds that select no bar give an empty
        // array, which has nothing to erase.
        if (!b.empty()) b.erase(b.size() - 1);
        outputs["b"] = std::move(b);
    }
    return Value{{"timelist", std::move(timelist)}, {"outputs", std::move(outputs)}};
}

namespace {

// Turns an unknown formula into an Error. The bounds are separate arguments because
// "getformularesult" takes them from its own parameters, not from those stored at subscription.
Value evaluate_request(const Value& params, const Value& start, const Value& end, std::int64_t count) {
    const std::string formula = text_of(params.value("formulaname", Value()));
    auto r = evaluate_formula(formula, text_of(params.value("stockcode", Value())),
                              text_of(params.value("period", Value())), start, end, count);
    if (!r) throw Error("formula not found: " + formula);
    return std::move(*r);
}

std::optional<Value> answer_common(CallContext& ctx, State& st, const std::string& name, const Value& p) {
    if (name == "createrequestid") {
        std::lock_guard lock(st.mutex);
        std::int64_t id = st.next_request++;
        // Indexing inserts an entry with null parameters, so a later check answers 0 for this id
        // instead of -1.
        st.requests[id];
        return bson_value(Value{{"result", id}});
    }
    if (name == "checkformulafinished") {
        std::int64_t id = int_of(p.value("requestid", Value()), "requestid");
        std::lock_guard lock(st.mutex);
        auto it = st.requests.find(id);
        // Three answers are possible: -1 for an id that is not held, 0 while running, 1 when
        // finished.
        if (it == st.requests.end()) return bson_value(Value{{"result", -1}});
        Request& r = it->second;
        // The null test comes first, so checks before the subscription are not counted. With
        // checks_before_finish at 2, a subscribed request answers 0, 0 and then 1.
        if (r.params.is_null() || r.checks++ < st.checks_before_finish)
            return bson_value(Value{{"result", 0}});
        return bson_value(Value{{"result", 1}});
    }
    if (name == "getformularesult") {
        std::int64_t id = int_of(p.value("requestid", Value()), "requestid");
        Value params;
        {
            std::lock_guard lock(st.mutex);
            auto it = st.requests.find(id);
            // Only bound parameters are required here; a result can be fetched while the finish
            // check still answers 0.
            if (it == st.requests.end() || it->second.params.is_null())
                throw Error("formula request not found: " + std::to_string(id));
            params = it->second.params;
        }
        const Value count = p.value("count", Value(-1));
        return bson_value(evaluate_request(params, p.value("starttime", Value("")),
                                           p.value("endtime", Value("")),
                                           count.is_number() ? checked_int64(count, "count") : -1));
    }
    if (name == "callformulabatch") {
        Value result = Value::array();
        for (const auto& item : p.value("params", Value::array())) {
            // Skipped items leave no gap in the result, so positions may differ from those in
            // "params"; the stock and formula in each entry tell which item it answers.
            if (!item.is_object()) continue;
            const Value count = item.value("count", Value(-1));
            auto r = evaluate_formula(
                text_of(item.value("formulaname", Value())), text_of(item.value("stockcode", Value())),
                text_of(item.value("period", Value())), item.value("starttime", Value("")),
                item.value("endtime", Value("")), count.is_number() ? checked_int64(count, "count") : -1);
            if (!r) continue;  // nothing computed for an unknown formula
            result.push_back(Value{{"stock", item.value("stockcode", Value(""))},
                                   {"formula", item.value("formulaname", Value(""))},
                                   {"result", std::move(*r)}});
        }
        return bson_value(Value{{"result", std::move(result)}});
    }
    if (name == "createformula" || name == "importformula") {
        const std::string formula = text_of(p.value("formula_name", Value()));
        if (formula.empty()) throw Error("formula name missing");
        Value entry = p;
        if (name == "importformula") {
            // The file is read before the lock is taken, so slow input does not block other calls.
            // Its text replaces a "content" given in the parameters.
            const std::string path = text_of(p.value("file_path", Value()));
            std::ifstream in(path, std::ios::binary);
            if (!in) throw Error("cannot read formula file " + path);
            std::ostringstream text;
            text << in.rdbuf();
            entry["content"] = text.str();
        }
        std::lock_guard lock(st.mutex);
        // Storing under a name already in use replaces the earlier entry.
        st.stored[formula] = std::move(entry);
        return bson_value(Value{{"result", true}, {"formula_name", formula}});
    }
    if (name == "delformula") {
        const std::string formula = text_of(p.value("formula_name", Value()));
        std::lock_guard lock(st.mutex);
        if (st.stored.erase(formula) == 0) throw Error("formula not found: " + formula);
        return bson_value(Value{{"result", true}, {"formula_name", formula}});
    }
    if (name == "getformulas") {
        Value names = Value::array();
        std::lock_guard lock(st.mutex);
        for (const auto& [n, e] : st.stored) names.push_back(n);
        return bson_value(Value{{"result", std::move(names)}});
    }
    if (name == "generateindexdata") {
        // The request id only has to be present; it is not looked up among the requests.
        if (!p.contains("requestid") || text_of(p.value("formulaname", Value())).empty())
            throw Error("index data needs a request id and a formula");
        std::lock_guard lock(st.mutex);
        std::int64_t task = st.next_task++;
        st.task_polls[task] = 0;
        return bson_value(Value{{"taskid", task}});
    }
    if (name == "querytaskstatus") {
        std::int64_t task = int_of(p.value("taskid", Value()), "taskid");
        std::lock_guard lock(st.mutex);
        auto it = st.task_polls.find(task);
        if (it == st.task_polls.end()) throw Error("task not found: " + std::to_string(task));
        // An empty script counts as done, and returning here also keeps size() - 1 below from
        // wrapping around.
        if (st.task_statuses.empty()) return bson_value(Value{{"done", true}});
        // The poll count is the index, capped at the last status: with three statuses, successive
        // polls read 0, 1, 2, 2. Each task has its own count and starts from the first status.
        std::size_t i = std::min(it->second++, st.task_statuses.size() - 1);
        return bson_value(st.task_statuses[i]);
    }
    if (name == "genfactorindex") {
        std::vector<Value> pushes;
        {
            std::lock_guard lock(st.mutex);
            // Copied so that the pushes go out with the mutex released.
            pushes = st.factor_pushes;
        }
        for (auto& push : pushes) ctx.service.push_control("genfactorindex", to_bson(push));
        return bson_value(Value::object());
    }
    return std::nullopt;
}

std::optional<Value> answer_custom(State& st, const std::string& name, const Value& p) {
    if (name == "createmarketchange") {
        const std::string market = text_of(p.value("market", Value()));
        if (market.empty()) throw Error("market missing");
        std::lock_guard lock(st.mutex);
        std::int64_t cid = st.next_change++;
        st.changes[cid].market = market;
        return bson_value(Value{{"cid", cid}});
    }
    if (name == "addtradingdaytochange" || name == "addstocktochange" || name == "finishmarketchange") {
        std::int64_t cid = int_of(p.value("cid", Value()), "cid");
        std::lock_guard lock(st.mutex);
        auto it = st.changes.find(cid);
        if (it == st.changes.end()) throw Error("market change not found: " + std::to_string(cid));
        // Refers into the map entry, which is why the erase below comes after the last use of `c`.
        Change& c = it->second;
        // Despite the "add" in the names, a repeated call replaces the list given before.
        if (name == "addtradingdaytochange")
            c.days = p.value("datas", Value::array());
        else if (name == "addstocktochange")
            c.stocks = p.value("datas", Value::array());
        else {
            // Merges into what earlier changes of this market left: a change with stocks alone
            // keeps the trading days already there. The entry is null when first created, hence
            // the conversion to an object.
            Value& done = st.finished[c.market];
            if (!done.is_object()) done = Value::object();
            if (c.days) done["tradingdays"] = *c.days;
            if (c.stocks) done["stocks"] = *c.stocks;
            // The id ends here, so a second finish with it throws.
            st.changes.erase(it);
        }
        return bson_value(Value{{"result", true}});
    }
    if (name == "pushcustomdata") {
        std::lock_guard lock(st.mutex);
        st.custom.push_back(p);
        return bson_value(Value{{"result", true}});
    }
    return std::nullopt;
}

std::optional<Value> answer_client(CallContext& ctx, State& st, const std::string& name, const Value& args) {
    if (name == "subscribeFormula") {
        const std::string rid = text_of(args.value("request_id", Value()));
        auto known = id_of(rid);
        if (!known) return Value();  // not one of the service's ids: a registration only
        const std::int64_t id = *known;
        const Value p = param_of(args);
        const bool callback = args.value("callback", false);
        Value params;
        {
            std::lock_guard lock(st.mutex);
            // Indexing creates the entry if needed, so an integer id works without an earlier
            // "createrequestid".
            Request& r = st.requests[id];
            if (!p.empty()) r.params = p;  // an empty mapping binds to the request as it is
            params = r.params;
        }
        // A bind, which has no parameters of its own, always counts as asking for history; a real
        // subscription must set historycallback to 1.
        const bool history = p.empty() || int_arg(p, "historycallback", 0) == 1;
        // Binding to a request that has no parameters yet leaves them null, and then nothing is
        // pushed.
        if (callback && history && params.is_object()) {
            // An unknown formula throws here, after its parameters were stored. Without a callback
            // it goes unnoticed until a result is requested.
            auto r = evaluate_request(params, params.value("starttime", Value("")),
                                      params.value("endtime", Value("")),
                                      int_arg(params, "count", std::int64_t{-1}));
            ctx.service.push_formula(rid, to_bson(r));
        }
        return Value();
    }
    if (name == "unsubscribeFormula") {
        auto id = id_of(text_of(args.value("request_id", Value())));
        if (!id) return Value();
        std::lock_guard lock(st.mutex);
        st.requests.erase(*id);
        return Value();
    }
    if (name == "subscribeFormulaSync") {
        const Value p = param_of(args);
        // Evaluates at once and leaves no request behind.
        return bson_value(evaluate_request(p, p.value("starttime", Value("")), p.value("endtime", Value("")),
                                           int_arg(p, "count", std::int64_t{-1})));
    }
    if (name == "get_trading_dates_by_market") {
        Value days;
        {
            std::lock_guard lock(st.mutex);
            auto it = st.finished.find(text_of(args.value("market", Value())));
            // Days are answered here only once a change that set them has been finished for the
            // market.
            if (it == st.finished.end() || !it->second.contains("tradingdays")) return std::nullopt;
            days = it->second["tradingdays"];
        }
        std::vector<std::int64_t> all;
        for (const auto& d : days) {
            // Texts become time tags so that they compare with the bounds; entries that yield no
            // tag are dropped. The order given is kept, so a count takes the last ones as
            // supplied.
            if (auto t = bound_of(d, "tradingdays")) all.push_back(*t);
        }
        Value out = Value::array();
        for (auto t : narrow(all, args.value("start", Value("")), args.value("end", Value("")),
                             int_arg(args, "count", std::int64_t{-1})))
            out.push_back(t);
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> answer_formula(CallContext& ctx, const std::string& interface, const std::string& name,
                                    const Value& args) {
    // Checked before the state lookup, so calls on other interfaces do not create a State.
    if (interface != "commonControl" && interface != "custom_data_control" && interface != "RPCClient")
        return std::nullopt;
    auto st = state_of(ctx.service);
    if (interface == "commonControl") return answer_common(ctx, *st, name, param_of(args));
    if (interface == "custom_data_control") return answer_custom(*st, name, param_of(args));
    return answer_client(ctx, *st, name, args);
}

void set_formula_checks(SimDataService& service, int checks_before_finish) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    // Read at each check, so it also affects requests that are already subscribed.
    st->checks_before_finish = checks_before_finish;
}

void script_index_task(SimDataService& service, std::vector<Value> statuses) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    // Poll counts are kept, so a task already polled twice continues with the third status of the
    // new script.
    st->task_statuses = std::move(statuses);
}

void script_factor_pushes(SimDataService& service, std::vector<Value> pushes) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->factor_pushes = std::move(pushes);
}

Value market_change(SimDataService& service, const std::string& market) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    auto it = st->finished.find(market);
    return it == st->finished.end() ? Value::object() : it->second;
}

std::vector<Value> custom_data(SimDataService& service) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    return st->custom;
}

}  // namespace datacenter::sim
