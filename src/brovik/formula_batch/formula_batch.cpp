/*
 * Builds a grid of formula requests and sends it to the data service as one command.
 * formula_request_fields fills the shared fields, formula_batch_items repeats them for each
 * formula, code and extend parameter, and call_formula_batch wraps the list, sends it through the
 * shared client and unwraps the reply. Nothing is kept here between calls.
 */
#include "brovik/formula_batch/formula_batch.hpp"

#include <stdexcept>

#include "brovik/zodata_core/zodata.hpp"

namespace brovik::plexotools {

Value formula_request_fields(const std::string& formula_name, const std::string& stock_code,
                             const std::string& period, const Value& start_time, const Value& end_time,
                             std::int64_t count, const Value& dividend_type, const Value& extend_param) {
    Value p = Value::object();
    // Insertion order becomes key order, so moving one of these assignments changes the request
    // that is sent.
    p["formulaname"] = formula_name;
    p["stockcode"] = stock_code;
    p["period"] = period;
    p["starttime"] = start_time;
    p["endtime"] = end_time;
    p["count"] = count;
    p["dividendtype"] = dividend_type;
    p["extendparam"] = extend_param;
    p["create"] = true;
    return p;
}

Value formula_batch_items(const std::vector<std::string>& formula_names,
                          const std::vector<std::string>& stock_codes, const std::string& period,
                          const Value& start_time, const Value& end_time, std::int64_t count,
                          const std::string& dividend_type, const std::vector<Value>& extend_params) {
    // Checked before anything is built: a bad parameter must not send a partial batch.
    for (const auto& p : extend_params)
        if (!p.is_object()) throw std::invalid_argument("extend parameter must be a mapping");
    Value items = Value::array();
    // No extend parameters still means one item per formula and code: 2 formulas, 3 codes and 2
    // parameters reserve 12 places, and with no parameters 6.
    const std::size_t copies = extend_params.empty() ? 1 : extend_params.size();
    items.get_ref<Value::array_t&>().reserve(formula_names.size() * stock_codes.size() * copies);
    for (const auto& formula : formula_names) {
        for (const auto& code : stock_codes) {
            Value item = formula_request_fields(formula, code, period, start_time, end_time, count,
                                                dividend_type, Value::object());
            item["datademand"] = 0;
            if (extend_params.empty()) {
                items.push_back(std::move(item));
                continue;
            }
            for (const auto& p : extend_params) {
                Value copy = item;
                // Overwriting an existing key leaves it in its place, before create and
                // datademand.
                copy["extendparam"] = p;
                items.push_back(std::move(copy));
            }
        }
    }
    return items;
}

Value call_formula_batch(const std::vector<std::string>& formula_names,
                         const std::vector<std::string>& stock_codes, const std::string& period,
                         const Value& start_time, const Value& end_time, std::int64_t count,
                         const std::string& dividend_type, const std::vector<Value>& extend_params) {
    Value param = Value::object();
    // The items are built before the client is fetched, so an invalid extend parameter throws with
    // no service contact.
    param["params"] = formula_batch_items(formula_names, stock_codes, period, start_time, end_time, count,
                                          dividend_type, extend_params);
    auto client = zodata::get_client();
    Value reply = zodata::_BSON_call_common(zodata::common_control(client), "callformulabatch", param);
    if (!reply.is_object()) return Value::object();
    auto it = reply.find("result");
    if (it == reply.end()) return Value::object();
    // The list is moved out of the local reply, since returning *it plainly would copy it.
    return std::move(*it);
}

}  // namespace brovik::plexotools
