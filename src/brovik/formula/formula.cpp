/*
 * Sends formula and custom-data requests to the service as named commands with a document of
 * parameters, and hands back the replies. A direct call builds its parameters, takes a request id
 * and subscribes synchronously under it; for a known id, get_formula_result polls until the
 * formula is finished, unknown or out of time. The clock, the sleep and the bound for that polling
 * come from one process-wide record behind a mutex, which tests can replace. Resets of a market's
 * lists run as three commands joined by the id that the first one returns.
 */
#include "brovik/formula/formula.hpp"

#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

#include "brovik/formula/formula_support.hpp"
#include "brovik/formula_batch/formula_batch.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {

namespace {

// Held for each access to g_waits. Readers get a copy, so no reference to the shared record leaves
// the lock.
std::mutex g_waits_mutex;
FormulaWaits g_waits;

std::string dividend_or_none(const std::optional<std::string>& dividend_type) {
    return dividend_type && !dividend_type->empty() ? *dividend_type : std::string("none");
}

// The integer of a `barmode` as the service wants it; refuses anything that is not a whole number.
std::int64_t barmode_of(const Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Below 9e15 a double holds whole numbers exactly and the cast stays in range: 2.0 gives
        // 2, while 2.5, infinity and NaN fall through to the error.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
            return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        std::string t = v.get<std::string>();
        const auto first = t.find_first_not_of(" \t");
        const auto last = t.find_last_not_of(" \t");
        if (first != std::string::npos) {
            t = t.substr(first, last - first + 1);
            try {
                std::size_t used = 0;
                // The conversion must use up the trimmed text: " 3 " gives 3, but "3x" converts in
                // part and is refused. What stoll throws for overflow or missing digits is
                // swallowed, so these end in the same error below.
                const long long n = std::stoll(t, &used, 10);
                if (used == t.size()) return n;
            } catch (const std::exception&) {
            }
        }
    }
    throw std::invalid_argument("barmode must be an integer, got " + norvane::repr_text(v));
}

}  // namespace

FormulaWaits formula_waits() {
    std::lock_guard lock(g_waits_mutex);
    return g_waits;
}

void set_formula_waits(FormulaWaits waits) {
    std::lock_guard lock(g_waits_mutex);
    g_waits = std::move(waits);
}

namespace formula_detail {

FormulaWaits waits() { return formula_waits(); }

std::chrono::steady_clock::time_point now(const FormulaWaits& w) {
    return w.now ? w.now() : std::chrono::steady_clock::now();
}

void sleep(const FormulaWaits& w, std::chrono::milliseconds d) {
    if (w.sleep)
        w.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

std::ostream& out(const FormulaWaits& w) { return w.out ? *w.out : std::cout; }

Value common(const ClientPtr& client, const std::string& name, const Value& param) {
    return _BSON_call_common(common_control(client), name, param);
}

Value custom(const ClientPtr& client, const std::string& name, const Value& param) {
    return _BSON_call_common(custom_data_control(client), name, param);
}

void require_connected(const ClientPtr& client) {
    if (!client->is_connected()) throw std::runtime_error(kConnectionLostError);
}

// The connection is checked up front but can still drop during the call; both cases end in the
// same error text.
Value poll_common(const ClientPtr& client, const std::string& name, const Value& param) {
    require_connected(client);
    try {
        return common(client, name, param);
    } catch (const datacenter::ConnectionLost&) {
        throw std::runtime_error(kConnectionLostError);
    }
}

// The returned reference points into reply, so callers must keep the reply in a variable while
// they use it.
const Value& reply_key(const Value& reply, const std::string& command, const char* key) {
    const Value* v = norvane::find_key(reply, key);
    if (!v) throw FormulaError(command + " reply without " + key + ": " + norvane::repr_text(reply), reply);
    return *v;
}

std::int64_t create_request_id(const ClientPtr& client) {
    Value reply = common(client, "createrequestid", Value::object());
    const Value& id = reply_key(reply, "createrequestid", "result");
    if (id.is_number_integer()) return id.get<std::int64_t>();
    // A whole-valued double such as 7.0 is accepted as 7; 7.5 or a text is refused.
    if (id.is_number_float() && id.get<double>() == std::trunc(id.get<double>()))
        return static_cast<std::int64_t>(id.get<double>());
    throw FormulaError("createrequestid reply without an integer result: " + norvane::repr_text(reply),
                       reply);
}

}  // namespace formula_detail

using namespace formula_detail;

std::int64_t create_request_id() { return formula_detail::create_request_id(get_client()); }

Value formula_request_params(const std::string& formula_name, const std::string& stock_code,
                             const std::string& period, const Value& start_time, const Value& end_time,
                             std::int64_t count, const std::optional<std::string>& dividend_type,
                             const Value& extend_param, bool subscription, bool has_callback) {
    // The conditional yields a temporary in both cases, an empty object or a copy, and the const
    // reference keeps it alive until the function returns.
    const Value& extend = extend_param.is_null() ? Value::object() : extend_param;
    if (!extend.is_object()) throw std::invalid_argument("extend_param must be a mapping");
    Value p = plexotools::formula_request_fields(formula_name, stock_code, period, start_time, end_time,
                                                 count, dividend_or_none(dividend_type), extend);
    // These fields go out for subscriptions alone; call_formula passes false and leaves them out.
    // A barmode that is not whole throws before anything is sent.
    if (subscription) {
        p["historycallback"] = has_callback ? 1 : 0;
        p["realtimecallback"] = has_callback ? 1 : 0;
        const Value* mode = norvane::find_key(extend, "barmode");
        p["barmode"] = mode ? barmode_of(*mode) : 0;
    }
    return p;
}

Value get_formula_result(std::int64_t request_id, const Value& start_time, const Value& end_time,
                         std::int64_t count, double timeout_second) {
    auto client = get_client();
    // One copy serves the whole wait, so a set_formula_waits from another thread cannot change the
    // clock or the bound midway.
    const FormulaWaits w = waits();
    const auto started = now(w);
    const std::string id = std::to_string(request_id);
    const Value check{{"requestid", request_id}};
    for (;;) {
        const Value reply = poll_common(client, "checkformulafinished", check);
        const Value* r = norvane::find_key(reply, "result");
        // A missing or non-numeric result counts as -1 and so ends in the same error as an unknown
        // id.
        const double status = r && r->is_number() ? r->get<double>() : -1.0;
        if (status == -1) throw std::runtime_error(kNotFindFormula + id);
        // A zero timeout means one check and then whatever result there is. The status is judged
        // before the time limit, so a formula found finished after the limit is still fetched.
        if (status == 1 || timeout_second == 0) {
            return poll_common(client, "getformularesult",
                               Value{{"requestid", request_id},
                                     {"starttime", start_time},
                                     {"endtime", end_time},
                                     {"count", count}});
        }
        // A positive timeout is in seconds; a negative one falls back to result_bound, and without
        // a bound the loop has no time limit. The test runs once per pass, so a wait can overrun
        // by about one result_poll plus the calls.
        const auto waited = now(w) - started;
        const bool over_limit = timeout_second > 0 ? waited > std::chrono::duration<double>(timeout_second)
                                                   : (w.result_bound && waited > *w.result_bound);
        if (over_limit) throw std::runtime_error("wait formula " + id + " result timeout");
        sleep(w, w.result_poll);
    }
}

void unsubscribe_formula(std::int64_t request_id) {
    get_client()->unsubscribeFormula(std::to_string(request_id));
}

Value call_formula(const std::string& formula_name, const std::string& stock_code, const std::string& period,
                   const Value& start_time, const Value& end_time, std::int64_t count,
                   const std::optional<std::string>& dividend_type, const Value& extend_param) {
    // Checked before a request id is taken, so a bad argument leaves nothing behind in the service.
    Value params = formula_request_params(formula_name, stock_code, period, start_time, end_time, count,
                                          dividend_type, extend_param, false, false);
    auto client = get_client();
    const std::int64_t id = formula_detail::create_request_id(client);
    datacenter::Bson reply =
        client->subscribeFormulaSync(std::to_string(id), zoutil::encode_document(params));
    // The span merely views reply, which must stay alive until decoding is done.
    return zoutil::decode_document(std::span<const std::uint8_t>(reply.data(), reply.size()));
}

Value create_formula(const std::string& formula_name, const std::string& formula_content,
                     const Value& formula_params) {
    if (!formula_params.is_null() && !formula_params.is_object())
        throw std::invalid_argument("formula_params must be a mapping");
    Value p{{"formula_name", formula_name}, {"content", formula_content}};
    // Merged last, so an entry called formula_name or content replaces the argument of that name.
    if (formula_params.is_object())
        for (auto it = formula_params.begin(); it != formula_params.end(); ++it) p[it.key()] = it.value();
    return common(get_client(), "createformula", p);
}

Value import_formula(const std::string& formula_name, const std::string& file_path) {
    return common(get_client(), "importformula",
                  Value{{"formula_name", formula_name}, {"file_path", file_path}});
}

Value del_formula(const std::string& formula_name) {
    return common(get_client(), "delformula", Value{{"formula_name", formula_name}});
}

Value get_formulas() { return common(get_client(), "getformulas", Value::object()); }

namespace {

// The cid joins the three commands and is copied out of the first reply. An exception in one step
// stops the rest, so finish is sent after the add has returned.
void reset_market_list(const std::string& market, const Value& datas, const char* add_command) {
    auto client = get_client();
    const Value created = custom(client, "createmarketchange", Value{{"market", market}});
    const Value cid = reply_key(created, "createmarketchange", "cid");
    custom(client, add_command, Value{{"cid", cid}, {"datas", datas}, {"coverall", true}});
    custom(client, "finishmarketchange", Value{{"cid", cid}, {"notifyupdate", true}});
}

}  // namespace

void reset_market_trading_day_list(const std::string& market, const Value& datas) {
    reset_market_list(market, datas, "addtradingdaytochange");
}

void reset_market_stock_list(const std::string& market, const Value& datas) {
    reset_market_list(market, datas, "addstocktochange");
}

void push_custom_data(const Value& meta, const Value& datas, bool coverall) {
    custom(get_client(), "pushcustomdata", Value{{"meta", meta}, {"datas", datas}, {"coverall", coverall}});
}

}  // namespace brovik::zodata

namespace brovik::zodata::testkit {

// Replaces the whole record, so a hook set by one test does not reach the next.
void reset_formula() { set_formula_waits(FormulaWaits{}); }

}  // namespace brovik::zodata::testkit
