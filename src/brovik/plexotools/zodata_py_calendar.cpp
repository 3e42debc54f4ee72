// zodata's calendars, contracts and options: trading days and calendars, trading periods, main
// contracts, convertible bonds, option details and lists, new issues and ST history. Each name gets its
// Python signature below; the C++ work runs with the interpreter's lock released.
#include <Python.h>

#include "brovik/calendar/calendar.hpp"
#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {
namespace {

// Trading dates take a date-time too (its time tag), as the other market-data reads do.
zodata::TimeArg time_of(py::handle v) {
    // Text and None skip the date-time attempt and go straight to text_of below. Any other object
    // is offered to datetime_arg first, and an empty result there is not an error: it falls
    // through to the text route as well.
    if (!v.is_none() && !PyUnicode_Check(v.ptr()))
        if (auto when = datetime_arg(v)) return *when;
    // Reached by three kinds of input: None, a Python str, and an object that datetime_arg did not
    // take.
    return zodata::TimeArg(text_of(v));
}

// Creates Python objects, so the interpreter lock must be held. The callers below meet this by
// passing in the finished result of without_gil, never by calling this inside it. An empty vector
// gives an empty list, not None.
py::list text_list(const std::vector<std::string>& v) {
    py::list out;
    for (const auto& s : v) out.append(py::str(s));
    return out;
}

// None, a code text, or a series of contract changes indexed by their time tags.
py::object contract_to_py(const zodata::ContractAnswer& a) {
    // The answer holds one alternative at a time. A single code and a series are tested for here,
    // and whatever else it holds ends as None at the bottom.
    if (const auto* code = std::get_if<std::string>(&a)) return py::str(*code);
    if (const auto* s = std::get_if<zodata::ContractSeries>(&a)) {
        // pandas is imported only on this branch, so an answer of None or a single code does not
        // need it here.
        py::module_ pd = py::module_::import("pandas");
        py::list index, values;
        // Index and values are filled in two separate passes and paired by position, so both must
        // have the same length; pandas raises an error on a mismatch. The dtypes are given
        // explicitly so that an empty series has the same int64 index and object values as a
        // filled one.
        for (auto t : s->index) index.append(py::int_(t));
        for (const auto& v : s->values) values.append(py::str(v));
        return pd.attr("Series")(values,
                                 py::arg("index") = pd.attr("Index")(index, py::arg("dtype") = "int64"),
                                 py::arg("dtype") = "object");
    }
    return py::none();
}

using ContractFn = zodata::ContractAnswer (*)(const std::string&, const std::string&, const std::string&);
using BondFn = zodata::Frame (*)(const std::string&, const std::string&, const std::string&);

// The defaults and keyword names exist only in this text, because the core.def calls below declare
// none. Each wrapper passes its arguments by position, so their order here must match the lambda's
// parameters. For example, get_trading_dates("X") reaches the core function as "X", "", "", -1.
constexpr const char* kCalendarSignatures = R"(
def get_trading_dates(market, start_time="", end_time="", count=-1):
    return _core.get_trading_dates(market, start_time, end_time, count)
def get_holidays(): return _core.get_holidays()
def get_market_last_trade_date(market): return _core.get_market_last_trade_date(market)
def get_trading_calendar(market, start_time="", end_time=""):
    return _core.get_trading_calendar(market, start_time, end_time)
def compute_coming_trading_calendar(market, start_time="", end_time=""):
    return _core.compute_coming_trading_calendar(market, start_time, end_time)
def get_trading_period(stock_code): return _core.get_trading_period(stock_code)
def get_kline_trading_period(stock_code): return _core.get_kline_trading_period(stock_code)
def get_all_trading_periods(): return _core.get_all_trading_periods()
def get_all_kline_trading_periods(): return _core.get_all_kline_trading_periods()
def get_main_contract(code_market, start_time="", end_time=""):
    return _core.main_contract("main", code_market, start_time, end_time)
def get_sec_main_contract(code_market, start_time="", end_time=""):
    return _core.main_contract("sec", code_market, start_time, end_time)
def get_trading_contract_list(stockcode, date=None): return _core.get_trading_contract_list(stockcode, date)
def get_cb_info(stockcode): return _core.get_cb_info(stockcode)
def bnd_get_conversion_price(stock_code, start_time="", end_time=""):
    return _core.bond_table("conversion_price", stock_code, start_time, end_time)
def bnd_get_call_info(stock_code, start_time="", end_time=""):
    return _core.bond_table("call_info", stock_code, start_time, end_time)
def bnd_get_put_info(stock_code, start_time="", end_time=""):
    return _core.bond_table("put_info", stock_code, start_time, end_time)
def bnd_get_amount_change(stock_code, start_time="", end_time=""):
    return _core.bond_table("amount_change", stock_code, start_time, end_time)
def get_option_detail_data(optioncode): return _core.get_option_detail_data(optioncode)
def get_option_undl_data(undl_code_ref): return _core.get_option_undl_data(undl_code_ref)
def get_option_list(undl_code, dedate, opttype="", isavailavle=False):
    return _core.get_option_list(undl_code, dedate, opttype, isavailavle)
def get_his_option_list(undl_code, dedate): return _core.get_his_option_list(undl_code, dedate)
def get_his_option_list_batch(undl_code, start_time="", end_time=""):
    return _core.get_his_option_list_batch(undl_code, start_time, end_time)
def get_ipo_info(start_time="", end_time=""): return _core.get_ipo_info(start_time, end_time)
def get_his_st_data(stock_code): return _core.get_his_st_data(stock_code)
)";

}  // namespace

// Fills two modules: core receives the C++ callables, and m receives the Python wrappers that
// forward to them. The wrappers look up _core among m's globals when they are called, so that name
// must be bound there by then.
void add_zodata_calendar(py::module_& m, py::module_& core) {
    // The order matters here and in the functions below. Python arguments become C++ values while
    // the lock is held, the library call uses only those values, and the result is turned into
    // Python objects once the lock is back. Moving time_of or to_py inside the without_gil lambda
    // would touch Python objects without the lock.
    core.def("get_trading_dates", [](std::string market, py::object a, py::object b, std::int64_t n) {
        auto ta = time_of(a), tb = time_of(b);
        return to_py(without_gil([&] { return zodata::get_trading_dates(market, ta, tb, n); }));
    });
    core.def("get_holidays", [] { return text_list(without_gil([] { return zodata::get_holidays(); })); });
    core.def("get_market_last_trade_date", [](std::string market) {
        return to_py(without_gil([&] { return zodata::get_market_last_trade_date(market); }));
    });
    // Both bounds go through text_of, not time_of, so the date-time handling of get_trading_dates
    // does not apply to them.
    core.def("get_trading_calendar", [](std::string market, py::object a, py::object b) {
        auto ta = text_of(a), tb = text_of(b);
        return text_list(without_gil([&] { return zodata::get_trading_calendar(market, ta, tb); }));
    });
    core.def("compute_coming_trading_calendar", [](std::string market, py::object a, py::object b) {
        auto ta = text_of(a), tb = text_of(b);
        return text_list(
            without_gil([&] { return zodata::compute_coming_trading_calendar(market, ta, tb); }));
    });
    core.def("get_trading_period", [](std::string code) {
        return to_py(without_gil([&] { return zodata::get_trading_period(code); }));
    });
    core.def("get_kline_trading_period", [](std::string code) {
        return to_py(without_gil([&] { return zodata::get_kline_trading_period(code); }));
    });
    core.def("get_all_trading_periods",
             [] { return to_py(without_gil([] { return zodata::get_all_trading_periods(); })); });
    core.def("get_all_kline_trading_periods",
             [] { return to_py(without_gil([] { return zodata::get_all_kline_trading_periods(); })); });
    // Only the exact text "sec" picks the second function; any other value, including "main",
    // picks get_main_contract. Both share one signature, so a single call and a single conversion
    // serve the two Python names.
    core.def("main_contract", [](std::string which, std::string code, py::object a, py::object b) {
        auto ta = text_of(a), tb = text_of(b);
        ContractFn fn = which == "sec" ? &zodata::get_sec_main_contract : &zodata::get_main_contract;
        return contract_to_py(without_gil([&] { return fn(code, ta, tb); }));
    });
    // None leaves the optional empty, while an empty string still fills it, so the library can
    // tell an omitted date from a blank one.
    core.def("get_trading_contract_list", [](std::string code, py::object date) {
        std::optional<std::string> d;
        if (!date.is_none()) d = text_of(date);
        return text_list(without_gil([&] { return zodata::get_trading_contract_list(code, d); }));
    });
    core.def("get_cb_info",
             [](std::string code) { return to_py(without_gil([&] { return zodata::get_cb_info(code); })); });
    // The names are tested in turn and the last function is the fallback: "put_info" fails two
    // tests and matches the third, while "amount_change" matches none and lands on
    // bnd_get_amount_change. A new table therefore needs its own test before the fallback as well
    // as a wrapper in the signature text.
    core.def("bond_table", [](std::string table, std::string code, py::object a, py::object b) {
        auto ta = text_of(a), tb = text_of(b);
        BondFn fn = table == "conversion_price" ? &zodata::bnd_get_conversion_price
                    : table == "call_info"      ? &zodata::bnd_get_call_info
                    : table == "put_info"       ? &zodata::bnd_get_put_info
                                                : &zodata::bnd_get_amount_change;
        return frame_to_py(without_gil([&] { return fn(code, ta, tb); }));
    });
    core.def("get_option_detail_data", [](std::string code) {
        return to_py(without_gil([&] { return zodata::get_option_detail_data(code); }));
    });
    core.def("get_option_undl_data", [](std::string code) {
        return to_py(without_gil([&] { return zodata::get_option_undl_data(code); }));
    });
    // Only dedate is taken as a free object and converted by text_of. The option type must already
    // be text, so passing None for it raises a TypeError before the body runs.
    core.def("get_option_list", [](std::string code, py::object dedate, std::string type, bool available) {
        auto d = text_of(dedate);
        return text_list(without_gil([&] { return zodata::get_option_list(code, d, type, available); }));
    });
    // A missing table is returned as None, so Python callers must check for it before using the
    // result as a frame.
    core.def("get_his_option_list", [](std::string code, py::object dedate) -> py::object {
        auto d = text_of(dedate);
        auto table = without_gil([&] { return zodata::get_his_option_list(code, d); });
        return table ? frame_to_py(*table) : py::object(py::none());
    });
    // The result is a dict from day text to frame, filled in the order the library returns the
    // days. With no days it is an empty dict, unlike the single-day call above, which returns
    // None.
    core.def("get_his_option_list_batch", [](std::string code, py::object a, py::object b) {
        auto ta = text_of(a), tb = text_of(b);
        auto tables = without_gil([&] { return zodata::get_his_option_list_batch(code, ta, tb); });
        py::dict out;
        for (const auto& [day, frame] : tables) out[py::str(day)] = frame_to_py(frame);
        return out;
    });
    core.def("get_ipo_info", [](py::object a, py::object b) {
        auto ta = text_of(a), tb = text_of(b);
        return to_py(without_gil([&] { return zodata::get_ipo_info(ta, tb); }));
    });
    core.def("get_his_st_data", [](std::string code) {
        return to_py(without_gil([&] { return zodata::get_his_st_data(code); }));
    });
    // Running the text in m's own namespace makes the wrappers attributes of m and makes m's names
    // their globals, which is how _core resolves. A mistake in the Python text shows up here at
    // run time, not when the C++ is built.
    py::exec(kCalendarSignatures, m.attr("__dict__"));
}

}  // namespace brovik::plexotools
