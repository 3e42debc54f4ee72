// The function library's strategy-engine commands: orders, trade details, the trade-push receiver,
// callback caches, option pricing, back-test results and the running ContextInfo they act for.
#include <Python.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "brovik/plexotools/internal/functions_parts.hpp"
#include "common/bson.hpp"

namespace brovik::plexotools::internal {
namespace {

using namespace pybind11::literals;

// An empty reply becomes an empty object and is not parsed, so callers that look up "result" find
// it missing and use their fallback instead of failing.
Value decode(const datacenter::Bson& b) { return b.empty() ? Value::object() : norvane::parse_bson(b); }

// One engine command under a request id; the reply decoded.
Value engine_call(const std::string& request_id, const std::string& name, const Value& doc) {
    // The document is turned into bytes while the interpreter's lock is held; the call itself then
    // touches C++ data only. The lock has to be free during the wait: other threads run Python
    // meanwhile, and a trade push on the client's thread needs it to reach its receiver.
    auto c = client();
    auto bson = Value::to_bson(doc);
    auto reply = without_gil([&] { return c->callFormula(request_id, name, bson); });
    return decode(reply);
}

// The fallback stands in for a missing "result" key only: a reply of {"result": 0} gives 0,
// whatever the fallback is.
py::object result_or(const Value& reply, py::object fallback) {
    const Value* r = norvane::find_key(reply, "result");
    return r ? to_py(*r) : fallback;
}

// A plain object whose attributes are the keys of a record.
py::object detail_object(py::handle record) {
    // A record {"stock_code": "600000.SH", "volume": 300} becomes an object read as d.stock_code
    // and d.volume. Anything that is not a dict gives an object without attributes, not an error.
    py::object ns = loaded_module("types").attr("SimpleNamespace");
    if (record.is_none() || !PyDict_Check(record.ptr())) return ns();
    py::dict kwargs;
    // Keys are turned into text because Python accepts only strings as keyword names in the call
    // below.
    for (auto item : py::reinterpret_borrow<py::dict>(record)) kwargs[py::str(item.first)] = item.second;
    return ns(**kwargs);
}

// Builds the order document, counts the order and posts it without a reply to return. The request
// id travels beside the document, not in it, and user_order_id goes out under the key "remark".
void passorder_impl(py::object optype, py::object ordertype, py::object accountid, py::object ordercode,
                    py::object prtype, py::object modelprice, py::object volume, py::object strategy_name,
                    py::object quick_trade, py::object user_order_id, py::object barpos, py::object bartime,
                    py::object func, py::object algo_name, py::object requestid) {
    // Converted before the order is counted: a value from_py refuses throws here, and nothing is
    // counted or sent.
    Value doc{{"optype", from_py(optype)},
              {"ordertype", from_py(ordertype)},
              {"accountid", from_py(accountid)},
              {"ordercode", from_py(ordercode)},
              {"prtype", from_py(prtype)},
              {"modelprice", from_py(modelprice)},
              {"volume", from_py(volume)},
              {"strategyname", from_py(strategy_name)},
              {"remark", from_py(user_order_id)},
              {"quicktrade", from_py(quick_trade)},
              {"func", from_py(func)},
              {"algoname", from_py(algo_name)},
              {"barpos", from_py(barpos)},
              {"bartime", from_py(bartime)}};
    // Its reply carries nothing: sent without waiting (an error reply is shown naming the bar).
    orders_sent().fetch_add(1, std::memory_order_relaxed);
    auto c = client();
    // The bar number is only for the report; the document keeps barpos as given. It stays -1 when
    // barpos is not a Python int.
    long long bar = -1;
    if (PyLong_Check(barpos.ptr())) bar = PyLong_AsLongLong(barpos.ptr());
    // PyLong_AsLongLong returns -1 both for a real -1 and for a number too large, such as 2**70,
    // which also sets OverflowError. That error is cleared, or it would surface later in an
    // unrelated Python call.
    if (bar == -1 && PyErr_Occurred()) PyErr_Clear();
    post_report(*c, text_of(requestid), "passorder", Value::to_bson(doc), bar);
}

// Takes no request id: it uses that of the nearest ContextInfo on the Python call stack, so it
// works only below a frame that holds one in a local variable.
py::object get_trade_detail_data(py::object accountid, py::object accounttype, py::object datatype,
                                 py::object strategyname) {
    py::object ctx = fetch_context();
    if (ctx.is_none()) throw std::runtime_error("contextinfo could not be found in the stack");
    Value doc{{"accountid", from_py(accountid)},
              {"accounttype", from_py(accounttype)},
              {"datatype", from_py(datatype)},
              {"strategyname", from_py(strategyname)}};
    Value reply = engine_call(text_of(ctx.attr("request_id")), "gettradedetail", doc);
    py::list out;
    const Value* result = norvane::find_key(reply, "result");
    // A missing result, or one that is not an array, gives an empty list.
    if (result && result->is_array())
        for (const auto& rec : *result) out.append(detail_object(to_py(rec)));
    return out;
}

// Hands one push to the Python receiver, on the client's thread or on the thread that runs held
// pushes. It lets no exception out, so one bad push does not stop those after it.
void deliver_trade_push(const PyRef& holder, const std::string& type, const datacenter::Bson& data,
                        const std::string& error) {
    // Checked before Gil, because the lock cannot be taken without a running interpreter.
    if (!Py_IsInitialized()) return;
    try {
        // Gil sits outside the inner try so that a caught Python error, which owns Python objects,
        // is destroyed while the lock is still held. The outer catch covers a failure to take the
        // lock.
        Gil gil;
        try {
            // Decoded inside the try: data that is not a document is dropped like a failing hook,
            // and the receiver is not called for it.
            Value rec = decode(data);
            holder.get()(type, to_py(rec), error);
        } catch (py::error_already_set&) {
            // a hook's failure never reaches the library
        } catch (const std::exception&) {
        }
    } catch (...) {
    }
}

// Trade pushes held by back-test walks in progress (`holders` of them).
struct HeldPushes {
    // Guards both fields below; it is not held while a push runs.
    std::mutex mutex;
    // A count, not a flag, so that walks may overlap: pushes are queued until the last one has
    // released.
    int holders = 0;
    std::vector<std::function<void()>> queue;
};
HeldPushes& held_pushes() {
    static HeldPushes held;
    return held;
}

// Queues the push when a walk holds them; false otherwise (the caller runs it).
bool hold_trade_push(const PyRef& holder, const std::string& type, const datacenter::Bson& data,
                     const std::string& error) {
    // The check and the append share one lock. Otherwise the last walk could release between them
    // and leave the push in a queue nobody empties.
    HeldPushes& h = held_pushes();
    std::lock_guard lock(h.mutex);
    if (h.holders == 0) return false;
    // The arguments are captured by copy, since the references end with this call while the push
    // may run much later; the holder's copy also keeps a replaced receiver alive until then.
    h.queue.emplace_back([holder, type, data, error] { deliver_trade_push(holder, type, data, error); });
    return true;
}

py::object register_external_resp_callback(py::object reqid, py::object callback) {
    // The client may drop the receiver on a thread without the interpreter's lock. PyRef allows
    // for that by putting off the release; a plain py::object would change its count unprotected.
    PyRef holder(callback);
    datacenter::ExternalRespCallback receiver =
        [holder](const std::string& type, const datacenter::Bson& data, const std::string& error) {
            // Asked anew for each push, so a receiver registered before a walk began is held back
            // too.
            if (!hold_trade_push(holder, type, data, error)) deliver_trade_push(holder, type, data, error);
            return true;
        };
    auto c = client();
    std::string id = text_of(reqid);
    // The id is read beforehand, as that needs the interpreter's lock. Registration runs without
    // it, so this thread never waits for the client while keeping Python from a push in delivery.
    without_gil([&] { c->register_external_resp_callback(id, std::move(receiver)); });
    return py::none();
}

// Without a result the answer is the integer 0, which a script cannot tell from a computed 0.
py::object bsm_call(const char* name, Value doc, py::object requestid) {
    return result_or(engine_call(text_of(requestid), name, doc), py::int_(0));
}

// A relative path is resolved against the process's working folder, and missing folders are
// created before the engine is called. An existing folder is fine; one that cannot be created
// throws, and no command is sent.
py::object backtest_path(py::object path) {
    std::filesystem::path p = std::filesystem::absolute(text_of(path));
    std::filesystem::create_directories(p);
    return py::str(p.string());
}

}  // namespace

py::object fetch_context() {
    // C++ functions have no Python frame, so depth 0 is the script function that called in. The
    // walk goes outwards and the nearest context wins: if outer holds one and calls middle with
    // another, a call below middle gets middle's.
    py::object frame = loaded_module("sys").attr("_getframe")(0);
    while (!frame.is_none()) {
        py::dict locals = frame.attr("f_locals");
        for (auto item : locals) {
            // Matched by the exact name of the value's type, whatever the variable is called; a
            // subclass with another name is passed over.
            if (py::str(item.second.get_type().attr("__name__")).equal(py::str("ContextInfo")))
                return py::reinterpret_borrow<py::object>(item.second);
        }
        frame = frame.attr("f_back");
    }
    return py::none();
}

void add_engine_commands(py::module_& m) {
    m.def("_passorder_impl", &passorder_impl, "optype"_a, "ordertype"_a, "accountid"_a, "ordercode"_a,
          "prtype"_a, "modelprice"_a, "volume"_a, "strategyName"_a, "quickTrade"_a, "userOrderId"_a,
          "barpos"_a, "bartime"_a, "func"_a, "algoName"_a, "requestid"_a);
    // Forwards to the context's own method, which supplies what this signature lacks, such as the
    // bar and request id. C has no default, so a script must pass it.
    m.def(
        "passorder",
        [](py::object a, py::object b, py::object c, py::object d, py::object e, py::object f, py::object g,
           py::object h, py::object i, py::object j,
           py::object C) { C.attr("passorder")(a, b, c, d, e, f, g, h, i, j); },
        "opType"_a, "orderType"_a, "accountid"_a, "orderCode"_a, "prType"_a, "modelprice"_a, "volume"_a,
        "strategyName"_a, "quickTrade"_a, "userOrderId"_a, "C"_a);
    m.def("get_trade_detail_data", &get_trade_detail_data, "accountid"_a, "accounttype"_a, "datatype"_a,
          "strategyname"_a = "");
    m.def("register_external_resp_callback", &register_external_resp_callback, "reqid"_a, "callback"_a);
    m.def(
        "set_auto_trade_callback",
        [](py::object C, py::object enable) { C.attr("set_auto_trade_callback")(enable); }, "C"_a,
        "enable"_a);
    // Waits for the engine's reply, then discards it, so a script gets None.
    m.def(
        "_set_auto_trade_callback_impl",
        [](py::object enable, py::object requestid) {
            engine_call(text_of(requestid), "setautotradecallback", Value{{"enable", from_py(enable)}});
        },
        "enable"_a, "requestid"_a);
    m.def(
        "set_account",
        [](py::object accountid, py::object requestid) {
            engine_call(text_of(requestid), "setaccount", Value{{"accountid", from_py(accountid)}});
        },
        "accountid"_a, "requestid"_a);
    // Returns the whole decoded reply, not its "result" entry.
    m.def(
        "_get_callback_cache_impl",
        [](py::object type, py::object requestid) {
            return to_py(engine_call(text_of(requestid), "getcallbackcache", Value{{"type", from_py(type)}}));
        },
        "type"_a, "requestid"_a);
    for (const char* kind : {"account", "order", "deal", "position", "ordererror"}) {
        // Copied into a string that each lambda captures by value, so every function keeps its own
        // kind after the loop ends.
        std::string k = kind;
        m.def(("get_" + k + "_callback_cache").c_str(),
              [k](py::object /*data*/, py::object C) -> py::object {
                  py::object reply = C.attr("get_callback_cache")(k);
                  // For the account kind a single entry is taken out of the mapping, or None if it
                  // is absent; the other kinds return the mapping whole, as with orders keyed "1"
                  // and "2".
                  if (k == "account") {
                      py::dict d = reply;
                      return d.contains("") ? py::object(d[""]) : py::object(py::none());
                  }
                  return reply;
              },
              "data"_a, "C"_a);
    }
    m.def(
        "get_opt_iv",
        [](py::object code, py::object requestid) {
            return result_or(engine_call(text_of(requestid), "getoptiv", Value{{"code", from_py(code)}}),
                             py::int_(0));
        },
        "opt_code"_a, "requestid"_a);
    m.def(
        "calc_bsm_price",
        [](py::object type, py::object strike, py::object target, py::object riskfree, py::object sigma,
           py::object days, py::object dividend, py::object requestid) {
            return bsm_call("calcbsmprice",
                            Value{{"optiontype", from_py(type)},
                                  {"strikeprice", from_py(strike)},
                                  {"targetprice", from_py(target)},
                                  {"riskfree", from_py(riskfree)},
                                  {"sigma", from_py(sigma)},
                                  {"days", from_py(days)},
                                  {"dividend", from_py(dividend)}},
                            requestid);
        },
        "optionType"_a, "strikePrice"_a, "targetPrice"_a, "riskFree"_a, "sigma"_a, "days"_a, "dividend"_a,
        "requestid"_a);
    // Mirrors calc_bsm_price, with the option price taking the place of sigma among the inputs.
    m.def(
        "calc_bsm_iv",
        [](py::object type, py::object strike, py::object target, py::object option_price,
           py::object riskfree, py::object days, py::object dividend, py::object requestid) {
            return bsm_call("calcbsmiv",
                            Value{{"optiontype", from_py(type)},
                                  {"strikeprice", from_py(strike)},
                                  {"targetprice", from_py(target)},
                                  {"optionprice", from_py(option_price)},
                                  {"riskfree", from_py(riskfree)},
                                  {"days", from_py(days)},
                                  {"dividend", from_py(dividend)}},
                            requestid);
        },
        "optionType"_a, "strikePrice"_a, "targetPrice"_a, "optionPrice"_a, "riskFree"_a, "days"_a,
        "dividend"_a, "requestid"_a);
    m.def(
        "get_backtest_index",
        [](py::object requestid, py::object path) {
            py::object abs = backtest_path(path);
            return to_py(
                engine_call(text_of(requestid), "backtestresult", Value{{"savePath", from_py(abs)}}));
        },
        "requestid"_a, "path"_a);
    m.def(
        "get_group_result",
        [](py::object requestid, py::object path, py::object fields) {
            py::object abs = backtest_path(path);
            return to_py(engine_call(text_of(requestid), "groupresult",
                                     Value{{"savePath", from_py(abs)}, {"fields", from_py(fields)}}));
        },
        "requestid"_a, "path"_a, "fields"_a);
    // Goes through commonControl and so needs no request id. A reply without a result counts as
    // suspended; only an explicit false says the stock trades.
    m.def(
        "is_suspended_stock",
        [](py::object code, py::object period, py::object timetag) -> py::object {
            auto c = client();
            auto bson = Value::to_bson(Value{
                {"stockcode", from_py(code)}, {"period", from_py(period)}, {"timetag", from_py(timetag)}});
            Value reply = decode(without_gil([&] { return c->commonControl("issuspendedstock", bson); }));
            return result_or(reply, py::bool_(true));
        },
        "stock_code"_a, "period"_a, "timetag"_a);
}

}  // namespace brovik::plexotools::internal

namespace brovik::plexotools {

// Pair each call with one release_trade_pushes; without it, later pushes stay queued.
void hold_trade_pushes() {
    internal::HeldPushes& h = internal::held_pushes();
    std::lock_guard lock(h.mutex);
    ++h.holders;
}

// Runs what is queued now and keeps holding; pushes that arrive meanwhile wait for the next call.
// Returns whether there were any.
bool run_held_trade_pushes() {
    internal::HeldPushes& h = internal::held_pushes();
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(h.mutex);
        due.swap(h.queue);
    }
    // Run after the mutex is released: a receiver can take long, and the client's thread needs the
    // mutex to queue its next push.
    for (auto& push : due) push();
    return !due.empty();
}

// Drains in rounds. With one holder and two pushes queued, the first round runs both; if a third
// arrives meanwhile, the second runs it; the next finds the queue empty and the count drops from 1
// to 0.
void release_trade_pushes() {
    internal::HeldPushes& h = internal::held_pushes();
    for (;;) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(h.mutex);
            // Stops holding only with nothing queued, so no push overtakes one queued before it.
            if (h.queue.empty()) {
                // The count stops at zero, so a release without a hold cannot make it negative and
                // upset the test for 0 in hold_trade_push.
                if (h.holders > 0) --h.holders;
                return;
            }
            due.swap(h.queue);
        }
        for (auto& push : due) push();
    }
}

}  // namespace brovik::plexotools
