// ContextInfo: the context object of one strategy run. A C++ class with dynamic attributes: the
// fields live in the instance's namespace so a script reads, changes and adds them freely, and the
// runner binds the script's hooks over the do-nothing ones.
#include <Python.h>

#include <iostream>
#include <mutex>
#include <string_view>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;

// Builds a Python class whose methods forward a script's calls to plexotools.functions, filling
// omitted arguments from the context's own fields. The C++ struct carries no data: set_fields puts
// the defaults on the Python instance, and the methods read them back by name, so a change made by
// a script counts from the next call. The pair barpos and timelist defines the current bar, which
// bar_timetag resolves for painting, orders and data reads. While a back-test has named this
// instance in backtest_bar_context, reads with an open end are cut off at that bar. Trade reports
// travel the other way, through trade_callback to the hooks.
struct ContextInfo {};

// The attribute is looked up on every call, so a function replaced in the Python module takes
// effect at the next use.
py::object fn(const char* name) { return loaded_module("plexotools.functions").attr(name); }

// Tells whether an argument counts as omitted. Besides None, "" and "follow", any other value that
// Python holds false qualifies, such as 0 or an empty list; "1d" does not. A value whose truth
// test raises passes that error on.
bool empty_or_follow(py::handle v) {
    if (v.is_none()) return true;
    if (PyUnicode_Check(v.ptr())) {
        std::string s = v.cast<std::string>();
        return s.empty() || s == "follow";
    }
    return !py::bool_(py::reinterpret_borrow<py::object>(v));
}

// Brings the code argument to a list: None, "" and [] become a list of the run's stock_code, and
// "000300.SH" becomes ["000300.SH"]. Other values pass through untouched, so an empty tuple stays
// empty and does not fall back to the main code.
py::object main_codes(py::object self, py::object codes) {
    if (codes.is_none() || (PyUnicode_Check(codes.ptr()) && codes.cast<std::string>().empty()) ||
        (PyList_Check(codes.ptr()) && py::len(codes) == 0)) {
        py::list l;
        l.append(self.attr("stock_code"));
        return l;
    }
    if (PyUnicode_Check(codes.ptr())) {
        py::list l;
        l.append(codes);
        return l;
    }
    return codes;
}

// The single-code counterpart of main_codes. Here "follow" has no special meaning and is passed on
// as a code, unlike in or_run.
py::object main_code(py::object self, py::object code) {
    if (code.is_none() || (PyUnicode_Check(code.ptr()) && code.cast<std::string>().empty()))
        return self.attr("stock_code");
    return code;
}

py::object or_run(py::object self, py::object v, const char* field) {
    return empty_or_follow(v) ? self.attr(field) : v;
}

// Resolves a position to its time tag, with barpos standing in for None. Negative positions count
// from the end as in Python: with 5 bars, -1 gives index 4, -5 gives 0 and -6 gives None. A
// missing field or a position that is no integer also ends in None, so callers need only that one
// test.
py::object bar_timetag(py::object self, py::object pos) {
    try {
        py::object p = pos.is_none() ? py::object(self.attr("barpos")) : pos;
        py::list tl = self.attr("timelist");
        long long i = p.cast<long long>();
        long long n = static_cast<long long>(py::len(tl));
        if (i < 0) i += n;
        // On a fresh context barpos is -1 and the list is empty, so the index is still negative
        // here and the answer is None.
        if (i < 0 || i >= n) return py::none();
        return tl[static_cast<std::size_t>(i)];
    } catch (py::error_already_set&) {
        return py::none();
    } catch (const std::exception&) {
        return py::none();
    }
}

// Values that are not str compare as different instead of raising, so an odd argument merely makes
// held_read decline.
bool same_text(py::handle a, py::handle b) {
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    const int r = PyUnicode_Compare(a.ptr(), b.ptr());
    // PyUnicode_Compare returns -1 both for "less" and for failure; only the pending error tells
    // them apart.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

// A back-test bar's read of the main code under the run's period and dividend type, from no start
// to the bar, as the held history answers it; None for any other read.
py::object held_read(py::object self, py::object fields, py::object codes, py::object period,
                     py::object dividend, py::object skip, py::object bar_time, const std::string& start,
                     long long count) {
    // The shape is tested before any field is read. The codes must be a real list of one entry and
    // the time tag an int; a one-element tuple is declined and takes the general read.
    if (!start.empty() || !PyList_Check(codes.ptr()) || py::len(codes) != 1 || !PyLong_Check(bar_time.ptr()))
        return py::none();
    py::object code = py::reinterpret_borrow<py::list>(codes)[0];
    if (!same_text(code, self.attr("stock_code")) || !same_text(period, self.attr("period")) ||
        !same_text(dividend, self.attr("dividend_type")))
        return py::none();
    // The truth test has three outcomes, and -1 means that Python raised. It must be sorted out
    // before the value is narrowed to a bool, or the pending error would surface in a later,
    // unrelated call.
    const int fill = PyObject_IsTrue(skip.ptr());
    if (fill < 0) throw py::error_already_set();
    return fn("_held_market_data")(fields, code, period, dividend, py::bool_(fill == 1), bar_time, count);
}

// Maps one-letter option types in either case to the words the pricing functions are given.
// Everything else, non-text included, gives the empty text and leaves the decision to the called
// function.
py::str option_type(py::object t) {
    std::string s = PyUnicode_Check(t.ptr()) ? t.cast<std::string>() : "";
    if (s == "C" || s == "c") return py::str("CALL");
    if (s == "P" || s == "p") return py::str("PUT");
    return py::str("");
}

// Uses Python's own round, so the object's type decides the result, and a value without rounding
// support, such as None, raises TypeError.
py::object round4(py::object x) { return loaded_module("builtins").attr("round")(x, 4); }

// Lets a hook read a record's entries as attributes. None or anything but a dict gives an empty
// namespace, so the hook still receives an object, though reading a field from it raises
// AttributeError.
py::object detail(py::handle record) {
    py::object ns = loaded_module("types").attr("SimpleNamespace");
    if (record.is_none() || !PyDict_Check(record.ptr())) return ns();
    py::dict kwargs;
    // Keys are turned into str because keyword expansion accepts no other kind.
    for (auto item : py::reinterpret_borrow<py::dict>(record)) kwargs[py::str(item.first)] = item.second;
    return ns(**kwargs);
}

// "<hook> error: <the error's last line>", then the trace, on the stream the library's callback
// reports use, in one write.
void report_hook_error(const char* hook, const std::string& trace) {
    // Trailing newlines go first, otherwise the last line would be empty. A trace ending in
    // "ValueError: x\n" yields "ValueError: x", and a trace of one line is used whole.
    std::string_view t = trace;
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    const auto nl = t.rfind('\n');
    const std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
    std::string text = std::string(hook) + " error: " + std::string(last) + "\n" + trace;
    if (text.back() != '\n') text += '\n';
    // One mutex for the process keeps reports of different threads from interleaving. It orders
    // only the writes made here, not other output to the same stream.
    static std::mutex print_mutex;
    std::lock_guard lock(print_mutex);
    std::cout << text << std::flush;
}

// Runs from the Python constructor for each new instance, so timelist, result and push_result are
// fresh objects and never shared between contexts. The fields stock_code and stockcode are
// independent: setting one leaves the other as it was. With barpos and lastrunbarpos both at -1,
// is_new_bar stays false until the position moves.
void set_fields(py::object self) {
    auto set = [&](const char* k, py::object v) { self.attr(k) = v; };
    for (const char* k : {"request_id", "quote_mode", "trade_mode", "title", "user_script", "stock_code",
                          "stockcode", "market", "period", "start_time", "end_time", "dividend_type"})
        set(k, py::str(""));
    set("start_time_num", py::none());
    set("end_time_num", py::none());
    set("timelist", py::list());
    set("barpos", py::int_(-1));
    set("lastrunbarpos", py::int_(-1));
    set("result", py::dict());
    set("push_result", py::dict());
    set("asset", py::float_(1000000.0));
    set("margin_ratio", py::float_(0.05));
    set("slippage_type", py::int_(2));
    set("slippage", py::float_(0.0));
    set("max_vol_rate", py::float_(0.0));
    set("comsisson_type", py::int_(0));
    for (const char* k : {"open_tax", "close_tax", "min_commission", "open_commission", "close_commission",
                          "close_today_commission"})
        set(k, py::float_(0.0));
    set("benchmark", py::str("000300.SH"));
    set("do_back_test", py::none());
    set("subscribe_once", py::bool_(false));
    for (const char* k : {"refresh_rate", "fund_name", "link_fund_name", "data_info_level", "time_tick_size"})
        set(k, py::none());
}

}  // namespace

// Each thread has its own slot, returned by reference so that it can be assigned. The pointer owns
// no reference, and the data methods only compare it with self. It has to be cleared before its
// object dies, since a later object could get the same address and be taken for the back-test's
// context.
PyObject*& backtest_bar_context() {
    thread_local PyObject* context = nullptr;
    return context;
}

// One count for the whole process, in contrast to the per-thread context above; being atomic, it
// can be raised from several threads without a lock.
std::atomic<std::uint64_t>& orders_sent() {
    static std::atomic<std::uint64_t> sent{0};
    return sent;
}

py::module_ make_contextinfo_module(const py::module_& /*functions*/) {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.contextinfo"));
    // The methods live on a C++ base; the class scripts see adds the fields at construction.
    py::class_<ContextInfo> c(m, "_ContextInfoBase", py::dynamic_attr());
    c.def(py::init([] { return ContextInfo{}; }));
    m.def("_set_fields", &set_fields);
    // The class statement needs _ContextInfoBase in the module's namespace already, while
    // _set_fields is looked up only when an instance is made. The explicit base constructor call
    // is required: pybind11 rejects a subclass instance whose C++ part was not initialised.
    // Methods added to the base further down still reach the subclass through inheritance.
    py::exec(R"(
class ContextInfo(_ContextInfoBase):
    def __init__(self):
        _ContextInfoBase.__init__(self)
        _set_fields(self)
ContextInfo.__module__ = "plexotools.contextinfo"
)",
             m.attr("__dict__"));

    // aliases
    auto alias = [&c](const char* name, const char* field) {
        // Both names share one entry of the instance dictionary: after setting capital to 5, asset
        // reads 5 too. Assigning to an alias goes through this property and creates no second
        // entry. If the field was deleted, reading the alias raises KeyError, not AttributeError.
        std::string f = field;
        c.def_property(
            name, [f](py::object self) { return self.attr("__dict__")[py::str(f)]; },
            [f](py::object self, py::object v) { self.attr("__dict__")[py::str(f)] = v; });
    };
    alias("start", "start_time");
    alias("end", "end_time");
    alias("capital", "asset");

    // hooks: do nothing until the runner binds the script's own
    for (const char* hook : {"init", "after_init", "handlebar", "on_backtest_finished", "stop"})
        c.def(hook, [](py::object) {});
    // Each takes one record besides self, matching what trade_callback passes. A function set on
    // the instance under the same name is found ahead of these.
    for (const char* hook : {"account_callback", "order_callback", "deal_callback", "position_callback"})
        c.def(hook, [](py::object, py::object) {});
    c.def("orderError_callback", [](py::object, py::object, py::object) {});

    // bar operations
    c.def("is_last_bar", [](py::object self) {
        // The length is made signed before 1 is subtracted, so an empty list gives -1 and not a
        // huge number. With 5 bars the answer is true from barpos 4 on; on a fresh context -1 >=
        // -1 is true as well.
        return self.attr("barpos").cast<long long>() >=
               static_cast<long long>(py::len(self.attr("timelist"))) - 1;
    });
    c.def("is_new_bar", [](py::object self) {
        // The comparison is strict, so running bar 3 again with lastrunbarpos at 3 is not a new
        // bar. Nothing here advances lastrunbarpos; that is up to whoever drives the bars.
        return self.attr("barpos").cast<long long>() > self.attr("lastrunbarpos").cast<long long>();
    });
    c.def("get_bar_timetag", &bar_timetag, "barpos"_a = py::none());
    c.def(
        "paint",
        [](py::object self, py::object name, py::object value, py::object, py::object, py::object,
           py::object) {
            py::object t = bar_timetag(self, py::none());
            if (t.is_none()) return;  // no bar to paint on
            py::str key = py::str(t);
            // Each store gets an inner dictionary of its own per name, so emptying one leaves the
            // other intact. Values are keyed by the time tag's text, and painting the same name
            // twice on one bar keeps the later value.
            for (const char* store : {"result", "push_result"}) {
                py::dict d = self.attr(store);
                if (!d.contains(name)) d[name] = py::dict();
                py::dict inner = d[name];
                inner[key] = value;
            }
        },
        "name"_a, "value"_a, "index"_a = -1, "drawstyle"_a = 0, "color"_a = "", "limit"_a = "");

    // data methods
    c.def(
        "subscribe_quote",
        [](py::object self, py::object code, py::object period, py::object dividend, py::object result_type,
           py::object callback) {
            return fn("subscribe_quote")(main_code(self, code), or_run(self, period, "period"),
                                         or_run(self, dividend, "dividend_type"), 0, result_type, callback);
        },
        "stock_code"_a = "", "period"_a = "follow", "dividend_type"_a = "follow", "result_type"_a = "",
        "callback"_a = py::none());
    c.def(
        "subscribe_whole_quote",
        [](py::object, py::object codes, py::object callback) {
            return fn("subscribe_whole_quote")(codes, callback);
        },
        "code_list"_a, "callback"_a = py::none());
    c.def(
        "unsubscribe_quote", [](py::object, py::object id) { return fn("unsubscribe_quote")(id); },
        "subscribe_id"_a);
    c.def(
        "get_market_data",
        [](py::object self, py::object fields, py::object code, py::object start, py::object end,
           py::object skip, py::object period, py::object dividend, py::object count) {
            py::object codes = main_codes(self, code);
            py::object p = or_run(self, period, "period");
            py::object d = or_run(self, dividend, "dividend_type");
            long long n = count.cast<long long>();
            // A bare string or a list of exactly one name counts as one field; an empty list or a
            // tuple does not. This decides below whether count -1 is turned into -2 outside a
            // back-test.
            const bool one_field =
                PyList_Check(fields.ptr()) ? py::len(fields) == 1 : PyUnicode_Check(fields.ptr());
            const bool tick = PyUnicode_Check(p.ptr()) && p.cast<std::string>() == "tick";
            const std::string s = start.is_none() ? "" : py::str(start).cast<std::string>();
            const std::string e = end.is_none() ? "" : py::str(end).cast<std::string>();
            const bool follow_end = e.empty() || e == "follow";
            // Only the context whose bar is running on this thread is cut off. An end time given
            // by the script is passed on unchanged.
            if (follow_end && backtest_bar_context() == self.ptr()) {
                // A back-test's bar sees no later bar: the read ends at the bar, and count -1
                // without times is the bar's own values in every form.
                py::object t = bar_timetag(self, py::none());
                if (!t.is_none()) {
                    // This precedes the held read because both roads must receive the adjusted
                    // count. With a start time, -1 stays -1.
                    if (n == -1 && s.empty()) n = -2;
                    // The walk's own bars are answered from the history it holds.
                    if (py::object held = held_read(self, fields, codes, p, d, skip, t, s, n);
                        !held.is_none())
                        return held;
                    // When the held history declines, the general read still gets the bar's time
                    // as its end, so the cut-off does not depend on which road answers.
                    end = fn("timetag_to_datetime")(t);
                }
            } else if (!tick && n == -1 && one_field && follow_end &&
                       self.attr("barpos").cast<long long>() >= 0) {
                py::object t = bar_timetag(self, py::none());
                if (!t.is_none()) {
                    end = fn("timetag_to_datetime")(t);
                    n = -2;
                }
            } else if (tick && n == -1 && one_field && s.empty() && e.empty()) {
                n = -2;
            }
            return fn("get_market_data")(fields, codes, start, end, skip, p, d, n);
        },
        "fields"_a = py::list(), "stock_code"_a = py::list(), "start_time"_a = "", "end_time"_a = "",
        "skip_paused"_a = true, "period"_a = "follow", "dividend_type"_a = "follow", "count"_a = -1);
    c.def(
        "get_market_data_ex",
        [](py::object self, py::object fields, py::object code, py::object period, py::object start,
           py::object end, py::object count, py::object dividend, py::object fill, py::object subscribe) {
            py::object codes = main_codes(self, code);
            py::object p = or_run(self, period, "period");
            py::object d = or_run(self, dividend, "dividend_type");
            // Only the first call that asks for it subscribes, and only for that call's codes. The
            // flag is raised before the subscriptions, so one that fails is not tried again by the
            // next call. As an ordinary field, it can be reset by a script to subscribe anew.
            if (py::bool_(subscribe) && !py::bool_(self.attr("subscribe_once"))) {
                self.attr("subscribe_once") = true;
                const bool tick = PyUnicode_Check(p.ptr()) && p.cast<std::string>() == "tick";
                for (auto code1 : codes) {
                    if (tick) {
                        py::list one;
                        one.append(code1);
                        fn("subscribe_whole_quote")(one);
                    } else {
                        fn("subscribe_quote")(code1, p, d, -1);
                    }
                }
            }
            // Same cut-off as in get_market_data, except that the count is left alone and no held
            // history is consulted.
            if (backtest_bar_context() == self.ptr() && empty_or_follow(end)) {
                py::object t = bar_timetag(self, py::none());
                if (!t.is_none()) end = fn("timetag_to_datetime")(t);
            }
            return fn("get_market_data_ex")(fields, codes, p, start, end, count, d, fill, subscribe);
        },
        "fields"_a = py::list(), "stock_code"_a = py::list(), "period"_a = "follow", "start_time"_a = "",
        "end_time"_a = "", "count"_a = -1, "dividend_type"_a = "follow", "fill_data"_a = true,
        "subscribe"_a = true);
    c.def(
        "get_full_tick",
        [](py::object self, py::object code) { return fn("get_full_tick")(main_codes(self, code)); },
        "stock_code"_a = py::list());
    c.def(
        "get_divid_factors",
        [](py::object self, py::object code, py::object date) {
            return fn("get_divid_factors")(main_code(self, code), date);
        },
        "stock_code"_a = "", "date"_a = py::none());
    // Accepts any arguments, so that every call reaches the message rather than a complaint about
    // its signature.
    c.def("get_financial_data", [](py::args, py::kwargs) {
        PyErr_SetString(PyExc_Exception, "not implemented, use get_raw_financial_data instead");
        throw py::error_already_set();
    });
    c.def(
        "get_raw_financial_data",
        [](py::object, py::object f, py::object s, py::object a, py::object b, py::object t) {
            return fn("get_raw_financial_data")(f, s, a, b, t);
        },
        "field_list"_a, "stock_list"_a, "start_date"_a = "", "end_date"_a = "",
        "report_type"_a = "announce_time");
    auto instrument = [](py::object self, py::object code, py::object complete) {
        return fn("get_instrument_detail")(main_code(self, code), complete);
    };
    c.def("get_instrument_detail", instrument, "stock_code"_a = "", "iscomplete"_a = false);
    c.def("get_instrumentdetail", instrument, "stock_code"_a = "", "iscomplete"_a = false);
    c.def(
        "get_trading_dates",
        [](py::object, py::object code, py::object a, py::object b, py::object n, py::object period) {
            return fn("get_trading_dates")(code, a, b, n, period);
        },
        "stock_code"_a, "start_date"_a, "end_date"_a, "count"_a = -1, "period"_a = "1d");
    c.def(
        "get_stock_list_in_sector",
        [](py::object, py::object s) { return fn("get_stock_list_in_sector")(s); }, "sector_name"_a);
    c.def(
        "get_his_st_data", [](py::object, py::object s) { return fn("get_his_st_data")(s); }, "stock_code"_a);
    c.def(
        "get_ipo_info", [](py::object, py::object a, py::object b) { return fn("get_ipo_info")(a, b); },
        "start_time"_a = "", "end_time"_a = "");
    c.def(
        "get_option_detail_data", [](py::object, py::object s) { return fn("get_option_detail_data")(s); },
        "optioncode"_a);
    c.def(
        "get_option_undl_data", [](py::object, py::object s) { return fn("get_option_undl_data")(s); },
        "undl_code_ref"_a);
    c.def(
        "get_option_list",
        [](py::object, py::object u, py::object d, py::object t, py::object a) {
            return fn("get_option_list")(u, d, t, a);
        },
        "undl_code"_a, "dedate"_a, "opttype"_a = "", "isavailavle"_a = false);
    c.def(
        "get_option_iv",
        [](py::object self, py::object code) { return fn("get_opt_iv")(code, self.attr("request_id")); },
        "opt_code"_a);
    c.def(
        "bsm_price",
        [](py::object self, py::object type, py::object target, py::object strike, py::object riskfree,
           py::object sigma, py::object days, py::object dividend) -> py::object {
            py::str t = option_type(type);
            py::object rid = self.attr("request_id");
            py::object calc = fn("calc_bsm_price");
            // Only a real list is priced element by element, giving a list in the same order; any
            // other target goes out in a single call. The method takes the target price before the
            // strike, but the pricing function wants the strike first.
            if (PyList_Check(target.ptr())) {
                py::list out;
                for (auto price : target)
                    out.append(round4(calc(t, strike, py::float_(py::reinterpret_borrow<py::object>(price)),
                                           riskfree, sigma, days, dividend, rid)));
                return out;
            }
            return round4(calc(t, strike, target, riskfree, sigma, days, dividend, rid));
        },
        "optType"_a, "targetPrice"_a, "strikePrice"_a, "riskFree"_a, "sigma"_a, "days"_a, "dividend"_a = 0);
    c.def(
        "bsm_iv",
        [](py::object self, py::object type, py::object target, py::object strike, py::object option_price,
           py::object riskfree, py::object days, py::object dividend) {
            // Strike and target change places here too, compared with the method's own parameters.
            return round4(fn("calc_bsm_iv")(option_type(type), strike, target, option_price, riskfree, days,
                                            dividend, self.attr("request_id")));
        },
        "optType"_a, "targetPrice"_a, "strikePrice"_a, "optionPrice"_a, "riskFree"_a, "days"_a,
        "dividend"_a = 0);
    c.def(
        "is_suspended_stock",
        [](py::object self, py::object code, py::object type) -> py::object {
            py::list tl = self.attr("timelist");
            long long n = static_cast<long long>(py::len(tl));
            long long pos = self.attr("barpos").cast<long long>();
            // A position past the end answers False before anything is looked up, and that
            // includes position 0 of an empty list. An empty list with barpos -1 goes on to the
            // instrument record.
            if (pos >= n) return py::bool_(false);
            if ((PyLong_Check(type.ptr()) && type.cast<long long>() == 1) || n == 0) {
                py::object rec = fn("get_instrument_detail")(code);
                if (rec.is_none())
                    throw std::runtime_error("no instrument record for " + std::string(py::str(code)));
                // A record without the status counts as 0 and so as not suspended; values from 1
                // up count as suspended.
                py::object status = rec.attr("get")("InstrumentStatus", 0);
                return py::bool_(py::float_(status).cast<double>() >= 1);
            }
            // The list cannot be empty at this point, so n - 1 is a valid index. Any negative
            // position means the last bar, not just -1.
            py::object t = tl[static_cast<std::size_t>(pos < 0 ? n - 1 : pos)];
            return fn("is_suspended_stock")(code, self.attr("period"), t);
        },
        "stock_code"_a, "type"_a = 0);

    // trading and engine methods
    c.def(
        "passorder",
        [](py::object self, py::object a, py::object b, py::object acct, py::object code, py::object pr,
           py::object model, py::object vol, py::object name, py::object quick, py::object uid) {
            // The order carries the bar position and its time tag, which is None when there is no
            // current bar. The called function's result is dropped, so the script gets None.
            fn("_passorder_impl")(a, b, acct, code, pr, model, vol, name, quick, uid, self.attr("barpos"),
                                  bar_timetag(self, py::none()), "passorder", "", self.attr("request_id"));
        },
        "opType"_a, "orderType"_a, "accountid"_a, "orderCode"_a, "prType"_a, "modelprice"_a, "volume"_a,
        "strategyName"_a, "quickTrade"_a, "userOrderId"_a);
    c.def(
        "set_auto_trade_callback",
        [](py::object self, py::object enable) {
            fn("_set_auto_trade_callback_impl")(enable, self.attr("request_id"));
        },
        "enable"_a);
    c.def(
        "set_account",
        [](py::object self, py::object acct) { fn("set_account")(acct, self.attr("request_id")); },
        "accountid"_a);
    c.def(
        "register_callback",
        [](py::object self, py::object reqid) {
            // Reading the attribute yields a method bound to this context, so whoever keeps it
            // also keeps the context alive. Replacing trade_callback on the instance later does
            // not alter what was registered.
            fn("register_external_resp_callback")(reqid, self.attr("trade_callback"));
        },
        "reqid"_a);
    c.def(
        "trade_callback",
        [](py::object self, py::object type, py::object result, py::object /*error*/) {
            if (!PyUnicode_Check(type.ptr())) return;
            const std::string t = type.cast<std::string>();
            // A hook's failure is reported under the hook's name with its trace, and the run goes on.
            auto call_hook = [&self](const char* name, auto&&... args) {
                // The hook is fetched at each report, so one bound later is picked up. The lookup
                // and the building of the arguments lie outside the try: only errors raised by the
                // hook's own run are reported and swallowed.
                py::object hook = self.attr(name);
                try {
                    hook(std::forward<decltype(args)>(args)...);
                } catch (py::error_already_set& e) {
                    report_hook_error(name, callback_error(hook, e).trace());
                }
            };
            if (t == "accountcallback")
                call_hook("account_callback", detail(result));
            else if (t == "ordercallback")
                call_hook("order_callback", detail(result));
            else if (t == "dealcallback")
                call_hook("deal_callback", detail(result));
            else if (t == "positioncallback")
                call_hook("position_callback", detail(result));
            else if (t == "ordererrorcallback") {
                // Both values start as None, so the hook gets its two arguments even when the
                // report lacks them; detail turns a missing order record into an empty namespace.
                py::object arg = py::none(), msg = py::none();
                if (PyDict_Check(result.ptr())) {
                    py::dict d = result;
                    if (d.contains("passorderArg")) arg = d["passorderArg"];
                    if (d.contains("strMsg")) msg = d["strMsg"];
                }
                call_hook("orderError_callback", detail(arg), msg);
            }
        },
        "type"_a, "result"_a, "error"_a);
    c.def(
        "get_callback_cache",
        [](py::object self, py::object type) {
            return fn("_get_callback_cache_impl")(type, self.attr("request_id"));
        },
        "type"_a);
    c.def(
        "get_backtest_index",
        [](py::object self, py::object path) { fn("get_backtest_index")(self.attr("request_id"), path); },
        "path"_a);
    c.def(
        "get_group_result",
        [](py::object self, py::object path, py::object fields) {
            fn("get_group_result")(self.attr("request_id"), path, fields);
        },
        "path"_a, "fields"_a = py::list());
    return m;
}

}  // namespace brovik::plexotools
