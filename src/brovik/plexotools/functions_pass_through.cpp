// The function library's pass-through calls: subscriptions, downloads, instruments, options and
// formulas handed to the market-data client with the script's arguments.
#include <Python.h>

#include "brovik/calendar/calendar.hpp"
#include "brovik/formula/formula.hpp"
#include "brovik/formula_batch/formula_batch.hpp"
#include "brovik/plexotools/internal/functions_parts.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/subscribe/download.hpp"
#include "brovik/subscribe/subscribe.hpp"

namespace brovik::plexotools::internal {

using namespace pybind11::literals;

// Arguments are turned into C++ values first, while the interpreter lock is held, because Python
// objects may not be touched without it. Only the client call runs inside without_gil, which lets
// other Python threads, and callbacks arriving on the service's thread, proceed meanwhile. Results
// are converted once the lock is back.
void add_pass_through(py::module_& m) {
    // The adjustment and result type are accepted but dropped, and both times go out empty. So
    // subscribe_quote("600000.SH", "5m", "front", 7) sends a count of 7 and no "front", yet
    // leaving out dividend_type is still a TypeError.
    m.def(
        "subscribe_quote",
        [](std::string code, py::object period, py::object /*dividend_type*/, std::int64_t count,
           py::object /*result_type*/, py::object callback) {
            Value p = from_py(period);
            // Takes over the script's reference to its callable, so it must come before the lock
            // is released.
            auto cb = py_callback(std::move(callback));
            return without_gil(
                [&] { return zodata::subscribe_quote(code, p, "", "", count, std::move(cb)); });
        },
        "stock_code"_a, "period"_a, "dividend_type"_a, "count"_a = 0, "result_type"_a = "",
        "callback"_a = py::none());
    m.def(
        "subscribe_whole_quote",
        [](py::object codes, py::object callback) {
            auto list = text_list_of(codes);
            auto cb = py_callback(std::move(callback));
            // Capturing the locals by reference works because the call has returned before they go
            // out of scope.
            return without_gil([&] { return zodata::subscribe_whole_quote(list, std::move(cb)); });
        },
        "code_list"_a, "callback"_a = py::none());
    m.def(
        "unsubscribe_quote",
        [](std::int64_t id) { return to_py(without_gil([&] { return zodata::unsubscribe_quote(id); })); },
        "subscribe_id"_a);
    m.def(
        "download_history_data",
        [](std::string code, py::object period, py::object start, py::object end) {
            Value p = from_py(period);
            zodata::TimeArg s = text_of(start), e = text_of(end);
            // Named so that it lives until the download returns; an unnamed temporary would be
            // destroyed at the end of this statement.
            StopOnInterrupt interruptible;
            auto stop = download_stop_token();
            // The empty fifth argument is an option that scripts cannot set through this function.
            return to_py(without_gil(
                [&] { return zodata::download_history_data(code, p, s, e, std::nullopt, stop); }));
        },
        "stockcode"_a, "period"_a, "startTime"_a, "endTime"_a);
    m.def(
        "get_instrument_detail",
        [](std::string code, bool complete) {
            return to_py(without_gil([&] { return zodata::get_instrument_detail(code, complete); }));
        },
        "stock_code"_a, "iscomplete"_a = false);
    m.def(
        "get_stock_list_in_sector",
        [](std::string name) {
            return to_py(without_gil([&] { return zodata::get_stock_list_in_sector(name); }));
        },
        "sector_name"_a);
    // Scripts also know this as download_sector_weight, which must be the very same object; a
    // second def would break that identity.
    m.def("download_sector_data",
          [] { return to_py(without_gil([] { return zodata::download_sector_data(); })); });
    m.def(
        "get_his_st_data",
        [](std::string code) { return to_py(without_gil([&] { return zodata::get_his_st_data(code); })); },
        "stock_code"_a);
    m.def(
        "get_option_detail_data",
        [](std::string code) {
            return to_py(without_gil([&] { return zodata::get_option_detail_data(code); }));
        },
        "stock_code"_a);
    m.def(
        "get_option_undl_data",
        [](std::string ref) { return to_py(without_gil([&] { return zodata::get_option_undl_data(ref); })); },
        "undl_code_ref"_a);
    // The keyword isavailavle is part of the script interface, spelled as in zodata's function, so
    // correcting it would break callers.
    m.def(
        "get_option_list",
        [](std::string undl, std::string dedate, std::string opttype, bool available) {
            return without_gil([&] { return zodata::get_option_list(undl, dedate, opttype, available); });
        },
        "undl_code"_a, "dedate"_a, "opttype"_a = "", "isavailavle"_a = false);
    m.def(
        "get_ipo_info",
        [](py::object start, py::object end) {
            std::string s = text_of(start), e = text_of(end);
            return to_py(without_gil([&] { return zodata::get_ipo_info(s, e); }));
        },
        "start_time"_a, "end_time"_a);
    // The default dict is created once, at registration, and shared by later calls, so the body
    // must only read it.
    m.def(
        "subscribe_formula",
        [](std::string name, std::string code, std::string period, py::object start, py::object end,
           std::int64_t count, py::object dividend, py::object extend, py::object callback) {
            Value s = from_py(start), e = from_py(end), x = from_py(extend);
            std::optional<std::string> d;
            // None leaves the adjustment unset, while omitting the argument sends the text "none".
            if (!dividend.is_none()) d = text_of(dividend);
            auto cb = py_callback(std::move(callback));
            return without_gil([&] {
                return zodata::subscribe_formula(name, code, period, s, e, count, d, x, std::move(cb));
            });
        },
        "formula_name"_a, "stock_code"_a, "period"_a, "start_time"_a, "end_time"_a, "count"_a = -1,
        "dividend_type"_a = "none", "extend_params"_a = py::dict(), "callback"_a = py::none());
    m.def(
        "call_formula_batch",
        [](py::object names, py::object codes, std::string period, py::object start, py::object end,
           std::int64_t count, std::string dividend, py::object extend) {
            auto n = text_list_of(names), c = text_list_of(codes);
            Value s = from_py(start), e = from_py(end);
            std::vector<Value> x;
            // None gives an empty list here, since iterating over it would raise. Otherwise each
            // element becomes one Value, so a single parameter dict must be wrapped in a list:
            // iterating over the dict itself would yield its keys.
            if (!extend.is_none())
                for (auto item : extend) x.push_back(from_py(item));
            return to_py(without_gil([&] {
                return brovik::plexotools::call_formula_batch(n, c, period, s, e, count, dividend, x);
            }));
        },
        "formula_names"_a, "stock_codes"_a, "period"_a, "start_time"_a = "", "end_time"_a = "",
        "count"_a = -1, "dividend_type"_a = "none", "extend_params"_a = py::list());
}

}  // namespace brovik::plexotools::internal
