/*
 * Turns subscription and query calls into documents for the client. The subscribe functions build
 * a meta, a region and a param document, wrap the callback for the library's push type and return
 * the number the client gives. The queries send one named command over the common control and
 * return its reply or the reply's result. Arguments are checked before the request is sent, so a
 * bad one throws without leaving a subscription behind. The one setting that is not tied to a call
 * is the status callback, which is handed to zoconn.
 */
#include "brovik/subscribe/subscribe.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "brovik/marketdata/periods.hpp"
#include "brovik/zodata_core/zoconn.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {
namespace {

// Bounds the list a range can expand to. A step is 0.01, so the limit is a span of 10,000 in
// price.
constexpr std::size_t kMaxRangeSteps = 1000000;

datacenter::Bson bson(const Value& v) { return zoutil::encode_document(v); }

// One price in units of 1/10000, rounded: 2.01 is 20100, not 20099.
std::int64_t price_units(double p) {
    if (!std::isfinite(p) || p < 0) throw std::invalid_argument("price must be a finite number not below 0");
    const double units = p * 10000.0;
    // The limit lies just under the int64 maximum of about 9.22e18, so llround cannot overflow.
    if (units >= 9.0e18) throw std::invalid_argument("price too large");
    return std::llround(units);
}

// No price gives null, which differs from an empty list.
Value price_value(const std::optional<ThousandPrice>& price) {
    if (!price) return Value();
    Value list = Value::array();
    for (auto p : thousand_price_list(*price)) list.push_back(p);
    return list;
}

// Records whether a callback was given. Callers build it before they move the callback into a
// wrapper, because afterwards the test would no longer be reliable.
Value param_doc(const QuoteCallback& callback) {
    return Value{{"needCallback", static_cast<bool>(callback)}};
}

Value index_mirror(const std::vector<std::string>& code_list, const char* period) {
    Value codes = Value::array();
    for (const auto& c : code_list) codes.push_back(c);
    return _BSON_call_common(common_control(get_client()), "getindexmirrordata",
                             Value{{"stocklist", codes}, {"period", period}});
}

// Runs a command without arguments. A missing or null result becomes an empty array, so callers
// can iterate over it directly.
Value result_list(const char* command) {
    Value reply = _BSON_call_common(common_control(get_client()), command, Value::object());
    const Value* r = norvane::find_key(reply, "result");
    return r && !r->is_null() ? *r : Value::array();
}

}  // namespace

std::vector<std::int64_t> thousand_price_list(const ThousandPrice& price) {
    std::vector<std::int64_t> out;
    switch (price.kind) {
        case ThousandPrice::Kind::Single:
            if (price.prices.size() != 1) throw std::invalid_argument("one price expected");
            out.push_back(price_units(price.prices[0]));
            break;
        case ThousandPrice::Kind::Range: {
            if (price.prices.size() != 2) throw std::invalid_argument("a price range needs low and high");
            const std::int64_t low = price_units(price.prices[0]);
            // Called for its check alone: a high of -0.005 must be refused here, since adding 0.01
            // below would make it positive.
            price_units(price.prices[1]);
            // The end is exclusive and lies one step above high. For 10.00 to 10.02, low is 100000
            // and end is 100300, which gives 100000, 100100 and 100200.
            const std::int64_t end = price_units(price.prices[1] + 0.01);  // high included
            // Testing end > low first keeps a negative difference from turning into a huge
            // unsigned count. A low more than one step above high passes and gives an empty list.
            if (end > low && static_cast<std::size_t>((end - low) / 100) > kMaxRangeSteps)
                throw std::invalid_argument("price range too wide");
            for (std::int64_t p = low; p < end; p += 100) out.push_back(p);
            break;
        }
        case ThousandPrice::Kind::List:
            for (double p : price.prices) out.push_back(price_units(p));
            break;
    }
    // Matters for the List kind, whose prices come in the caller's order: 10.02, 10.00 becomes
    // 100000, 100200. Duplicates are kept.
    std::sort(out.begin(), out.end());
    return out;
}

// Same as subscribe_quote2 without a dividend type, which is then sent as null.
std::int64_t subscribe_quote(const std::string& stock_code, const Value& period, const TimeArg& start_time,
                             const TimeArg& end_time, std::int64_t count, QuoteCallback callback) {
    return subscribe_quote2(stock_code, period, start_time, end_time, count, std::nullopt,
                            std::move(callback));
}

std::int64_t subscribe_quote2(const std::string& stock_code, const Value& period, const TimeArg& start_time,
                              const TimeArg& end_time, std::int64_t count,
                              const std::optional<std::string>& dividend_type, QuoteCallback callback) {
    ClientPtr client = get_client();
    const Value start = start_time.to_library();
    const Value end = end_time.to_library();
    // Has to be built before the callback is moved away below.
    const Value param = param_doc(callback);
    // Stays empty when there is no callback; the subscription is still made, with needCallback
    // false.
    datacenter::PushCallback wrapped;
    if (callback) {
        // The wrapper depends on the period. One that needs conversion is tested first and gets
        // the converting wrapper with its metaid, "brokerqueue2" has a wrapper of its own, and
        // other periods use the plain one.
        if (auto metaid = _needconvert_period(period))
            wrapped = subscribe_callback_wrapper_convert(std::move(callback), *metaid);
        else if (period.is_string() && period.get<std::string>() == "brokerqueue2")
            wrapped = subscribe_callback_wrapper_1820(std::move(callback));
        else
            wrapped = subscribe_callback_wrapper(std::move(callback));
    }
    // Supplies the name, metaid and length sent in the meta document. If it throws, nothing has
    // been subscribed yet.
    const ValidatedPeriod p = _validate_period(period);
    Value meta{{"stockCode", stock_code},
               {"period", p.name},
               {"metaid", p.metaid},
               {"periodnum", p.period_ms},
               {"dividendtype", dividend_type ? Value(*dividend_type) : Value()}};
    Value region{{"startTime", start}, {"endTime", end}, {"count", count}};
    return client->subscribe_quote(bson(meta), bson(region), bson(param), std::move(wrapped));
}

// The period is fixed, so _validate_period is not involved and metaid and periodnum are sent as
// -1. A missing gear count goes out as null, whereas the queue functions send 0.
std::int64_t subscribe_l2thousand(const std::string& stock_code, std::optional<int> gear_num,
                                  QuoteCallback callback) {
    ClientPtr client = get_client();
    const Value param = param_doc(callback);
    datacenter::PushCallback wrapped = callback ? subscribe_callback_wrapper(std::move(callback)) : nullptr;
    Value meta{{"stockCode", stock_code}, {"period", "l2thousand"}, {"metaid", -1}, {"periodnum", -1}};
    Value region{{"thousandGearNum", gear_num ? Value(*gear_num) : Value()},
                 {"thousandDetailGear", 0},
                 {"thousandDetailNum", 0}};
    return client->subscribe_quote(bson(meta), bson(region), bson(param), std::move(wrapped));
}

std::int64_t subscribe_l2thousand_queue(const std::string& stock_code, QuoteCallback callback,
                                        std::optional<int> gear_num,
                                        const std::optional<ThousandPrice>& price) {
    ClientPtr client = get_client();
    const Value param = param_doc(callback);
    datacenter::PushCallback wrapped = callback ? subscribe_callback_wrapper(std::move(callback)) : nullptr;
    // Gear count and price exclude each other; the check stands before the client's subscribe
    // call, so a rejected request leaves no subscription.
    if (gear_num && price) throw std::invalid_argument(kGearAndPriceError);
    // The filter travels in the meta document here: gear 0 and a null price when neither is given.
    Value meta{{"stockCode", stock_code},
               {"isSubscribeByType", true},
               {"gear", gear_num.value_or(0)},
               {"price", price_value(price)},
               {"period", "l2thousandqueue"},
               {"metaid", -1},
               {"periodnum", -1}};
    Value region{{"thousandDetailGear", 1000}, {"thousandDetailNum", 1000}};
    return client->subscribe_quote(bson(meta), bson(region), bson(param), std::move(wrapped));
}

// A one-time query, not a subscription. The price is expanded by the same rules as in
// subscribe_l2thousand_queue, so a bad price throws before the request is sent.
Value get_l2thousand_queue(const std::string& stock_code, std::optional<int> gear_num,
                           const std::optional<ThousandPrice>& price) {
    ClientPtr client = get_client();
    Value param{{"stockcode", stock_code},
                {"period", "l2thousand"},
                {"gear", gear_num.value_or(0)},
                {"price", price_value(price)}};
    Value reply = _BSON_call_common(common_control(client), "getl2thousandqueue", param);
    const Value* r = norvane::find_key(reply, "result");
    // A missing result comes back as null, unlike result_list, which gives an empty array.
    return r ? *r : Value();
}

Value get_transactioncount(const std::vector<std::string>& code_list) {
    return index_mirror(code_list, "hftransactioncount");
}

Value get_fullspeed_orderbook(const std::vector<std::string>& code_list) {
    return index_mirror(code_list, "fullspeedorderbook");
}

// The codes are passed to the client as a plain list, with no meta or region document.
std::int64_t subscribe_whole_quote(const std::vector<std::string>& code_list, QuoteCallback callback) {
    ClientPtr client = get_client();
    const Value param = param_doc(callback);
    datacenter::PushCallback wrapped = callback ? subscribe_callback_wrapper(std::move(callback)) : nullptr;
    return client->subscribe_whole_quote(code_list, bson(param), std::move(wrapped));
}

Value unsubscribe_quote(std::int64_t seq) { return get_client()->unsubscribe_quote(seq); }

Value get_order_rank(const std::string& code, const TimeArg& order_time, const std::string& order_type,
                     double order_price, std::int64_t order_volume, std::int64_t order_left_volume) {
    Value time = order_time.to_library();
    // Only text needs checking and conversion; a time that is already a number goes out unchanged.
    if (time.is_string()) {
        const std::string text = time.get<std::string>();
        const bool digits =
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        // The length test also catches empty text, for which all_of is true.
        if (!digits || (text.size() != 8 && text.size() != 14))
            throw std::invalid_argument("order time must be a date-time, YYYYMMDD or YYYYMMDDhhmmss: " +
                                        text);
        // From here on time is a number, so "20240102" is sent as a time tag, not as text.
        time = static_cast<std::int64_t>(datetime_to_timetag(text, kDefaultTimeFormat));
    }
    // Fetched after the time check, so a malformed time throws before a client is even asked for.
    ClientPtr client = get_client();
    // The price goes out as the plain double, not in the 1/10000 units of the queue filters.
    return _BSON_call_common(common_control(client), "getorderrank",
                             Value{{"stockcode", code},
                                   {"time", time},
                                   {"type", order_type},
                                   {"price", order_price},
                                   {"volume", order_volume},
                                   {"leftvolume", order_left_volume}});
}

Value get_current_connect_sub_info() { return result_list("getcurrentsubinfo"); }
Value get_all_sub_info() { return result_list("getallsubinfo"); }

// An empty callback is passed on as null, which clears the watch. Set it before connecting, as it
// takes effect for new connections.
void watch_brovik_status(QuoteCallback callback) {
    zoconn::set_status_callback(callback ? subscribe_callback_wrapper(std::move(callback)) : nullptr);
}

}  // namespace brovik::zodata
