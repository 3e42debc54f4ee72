// zodata's formula service: subscriptions with pushes into Python callbacks, results, one-off runs,
// stored formulas, index and factor-index tasks, custom market data and batch results as tabular
// BSON documents (bytes). Waits run with the interpreter's lock released, so pushes and other threads
// go on meanwhile.
#include <Python.h>

#include "brovik/formula/formula.hpp"
#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {
namespace {

// None becomes an empty optional, so an omitted dividend_type or result_path stays distinct from
// any text. Other values go through text_of and therefore need the interpreter's lock.
std::optional<std::string> opt_text_of(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return text_of(v);
}

// A failure the service reported: RuntimeError with the reply or status as its `detail`.
template <class F>
decltype(auto) formula_call(F&& fn) {
    // Runs fn with the lock released, so fn must not touch Python objects; callers convert their
    // arguments first and the result afterwards. The try block encloses without_gil, so the
    // handler, which builds Python objects, runs after the exception has left the unlocked region.
    try {
        // Returning the call directly works for void functions too, which lets bindings without a
        // result share this helper.
        return without_gil(std::forward<F>(fn));
    } catch (const zodata::FormulaError& e) {
        // An exception instance is built by hand because `detail` has to be set on the object
        // itself; what() becomes the text that str(e) gives.
        py::object err = py::module_::import("builtins").attr("RuntimeError")(e.what());
        err.attr("detail") = to_py(e.detail());
        // The instance already has the type passed here, so Python raises this very object and
        // `detail` survives. error_already_set then takes over the pending error and carries it
        // through pybind11 to the script.
        PyErr_SetObject(PyExc_RuntimeError, err.ptr());
        throw py::error_already_set();
    }
}

// These Python wrappers hold the keyword names and defaults, since the native functions are
// registered without argument names. Arguments are passed on by position, so a parameter added or
// moved here must change in the matching lambda as well. Both reset_market_* functions share one
// native function and differ in its first argument. get_tabular_formula accepts extra keyword
// arguments and does not pass them on.
constexpr const char* kFormulaSignatures = R"(
def subscribe_formula(formula_name, stock_code, period, start_time="", end_time="", count=-1, dividend_type=None,
                      extend_param={}, callback=None):
    return _core.subscribe_formula(formula_name, stock_code, period, start_time, end_time, count, dividend_type,
                                   extend_param, callback)
def get_formula_result(request_id, start_time="", end_time="", count=-1, timeout_second=-1):
    return _core.get_formula_result(request_id, start_time, end_time, count, timeout_second)
def bind_formula(request_id, callback=None): return _core.bind_formula(request_id, callback)
def unsubscribe_formula(request_id): return _core.unsubscribe_formula(request_id)
def call_formula(formula_name, stock_code, period, start_time="", end_time="", count=-1, dividend_type=None,
                 extend_param={}):
    return _core.call_formula(formula_name, stock_code, period, start_time, end_time, count, dividend_type,
                              extend_param)
def create_formula(formula_name, formula_content, formula_params={}):
    return _core.create_formula(formula_name, formula_content, formula_params)
def import_formula(formula_name, file_path): return _core.import_formula(formula_name, file_path)
def del_formula(formula_name): return _core.del_formula(formula_name)
def get_formulas(): return _core.get_formulas()
def generate_index_data(formula_name, formula_param={}, stock_list=[], period="1d", dividend_type="none",
                        start_time="", end_time="", fill_mode="fixed", fill_value=float("nan"), result_path=None):
    return _core.generate_index_data(formula_name, formula_param, stock_list, period, dividend_type, start_time,
                                     end_time, fill_mode, fill_value, result_path)
def gen_factor_index(data_name, formula_name, vars, sector_list, start_time="", end_time="", period="1d",
                     dividend_type="none"):
    return _core.gen_factor_index(data_name, formula_name, vars, sector_list, start_time, end_time, period,
                                  dividend_type)
def reset_market_trading_day_list(market, datas): return _core.reset_market_list("tradingdays", market, datas)
def reset_market_stock_list(market, datas): return _core.reset_market_list("stocks", market, datas)
def push_custom_data(meta, datas, coverall=False): return _core.push_custom_data(meta, datas, coverall)
def get_tabular_formula(codes, fields, period, start_time, end_time, count=-1, dividend_type="none", **kwargs):
    return _core.get_tabular_formula(codes, fields, period, start_time, end_time, count, dividend_type)
)";

}  // namespace

// Puts the native functions on core and the script-facing wrappers on m. A binding that takes
// Python objects works in a fixed order: convert the arguments while the lock is held, call the
// service inside formula_call, then turn the result into Python objects once the lock is back.
void add_zodata_formula(py::module_& m, py::module_& core) {
    core.def(
        "subscribe_formula", [](std::string name, std::string code, std::string period, py::object a,
                                py::object b, std::int64_t n, py::object d, py::object x, py::object cb) {
            // These conversions read Python objects, so they must stay outside the lambda given to
            // formula_call. Start and end travel as Values here, whereas generate_index_data and
            // gen_factor_index turn them into text.
            Value ta = from_py(a), tb = from_py(b), extend = from_py(x);
            auto dt = opt_text_of(d);
            // The callable is wrapped while the lock is held. The lambda below then moves fn out,
            // so that lambda may run just once.
            auto fn = py_callback(std::move(cb));
            return formula_call([&] {
                return zodata::subscribe_formula(name, code, period, ta, tb, n, dt, extend, std::move(fn));
            });
        });
    core.def("get_formula_result", [](std::int64_t id, py::object a, py::object b, std::int64_t n, double t) {
        Value ta = from_py(a), tb = from_py(b);
        // to_py sits outside formula_call because it creates Python objects, which needs the lock
        // that the call has released.
        return to_py(formula_call([&] { return zodata::get_formula_result(id, ta, tb, n, t); }));
    });
    core.def("bind_formula", [](std::int64_t id, py::object cb) {
        auto fn = py_callback(std::move(cb));
        // Replaces no lambda state: fn is a local captured by reference and moved into the service
        // during the call.
        formula_call([&] { zodata::bind_formula(id, std::move(fn)); });
    });
    core.def("unsubscribe_formula",
             [](std::int64_t id) { formula_call([&] { zodata::unsubscribe_formula(id); }); });
    // Takes the arguments of subscribe_formula without the callback and returns the result
    // converted to Python.
    core.def("call_formula", [](std::string name, std::string code, std::string period, py::object a,
                                py::object b, std::int64_t n, py::object d, py::object x) {
        Value ta = from_py(a), tb = from_py(b), extend = from_py(x);
        auto dt = opt_text_of(d);
        return to_py(
            formula_call([&] { return zodata::call_formula(name, code, period, ta, tb, n, dt, extend); }));
    });
    core.def("create_formula", [](std::string name, std::string content, py::object params) {
        Value p = from_py(params);
        return to_py(formula_call([&] { return zodata::create_formula(name, content, p); }));
    });
    core.def("import_formula", [](std::string name, std::string path) {
        return to_py(formula_call([&] { return zodata::import_formula(name, path); }));
    });
    core.def("del_formula",
             [](std::string name) { return to_py(formula_call([&] { return zodata::del_formula(name); })); });
    core.def("get_formulas", [] { return to_py(formula_call([] { return zodata::get_formulas(); })); });
    core.def("generate_index_data",
             [](std::string name, py::object param, py::object stocks, std::string period, std::string dt,
                py::object a, py::object b, std::string fill_mode, double fill_value, py::object path) {
                 Value p = from_py(param);
                 auto sl = text_list_of(stocks);
                 // Both times must be text at this point, so the wrapper's defaults are "" and not
                 // None.
                 auto ta = text_of(a), tb = text_of(b);
                 // A None path stays an empty optional, which tells the service that no result
                 // path was given.
                 auto rp = opt_text_of(path);
                 formula_call([&] {
                     zodata::generate_index_data(name, p, sl, period, dt, ta, tb, fill_mode, fill_value, rp);
                 });
             });
    core.def("gen_factor_index",
             [](std::string data_name, std::string name, py::object vars, py::object sectors, py::object a,
                py::object b, std::string period, std::string dt) {
                 // vars and sector_list are passed as general Values, not as text lists, so their
                 // structure reaches the service as the script wrote it.
                 Value v = from_py(vars), s = from_py(sectors);
                 auto ta = text_of(a), tb = text_of(b);
                 return to_py(formula_call(
                     [&] { return zodata::gen_factor_index(data_name, name, v, s, ta, tb, period, dt); }));
             });
    core.def("reset_market_list", [](std::string which, std::string market, py::object datas) {
        Value d = from_py(datas);
        formula_call([&] {
            // Only "stocks" picks the stock list; any other text falls to the trading days. The
            // wrappers send "stocks" and "tradingdays", so a further kind of list needs its own
            // branch here.
            if (which == "stocks")
                zodata::reset_market_stock_list(market, d);
            else
                zodata::reset_market_trading_day_list(market, d);
        });
    });
    core.def("push_custom_data", [](py::object meta, py::object datas, bool coverall) {
        Value mt = from_py(meta), d = from_py(datas);
        formula_call([&] { zodata::push_custom_data(mt, d, coverall); });
    });
    core.def("get_tabular_formula", [](py::object codes, py::object fields, std::string period, py::object a,
                                       py::object b, std::int64_t n, std::string dt) {
        // Codes and fields become C++ text lists before the lock is released, as the service
        // cannot read Python lists during the call.
        auto cl = text_list_of(codes), fl = text_list_of(fields);
        Value ta = from_py(a), tb = from_py(b);
        auto docs = formula_call([&] { return zodata::get_tabular_formula(cl, fl, period, ta, tb, n, dt); });
        py::list out;
        // The size is passed explicitly because BSON contains zero bytes, at which a plain C
        // string would end. py::bytes copies the data, so the Python objects outlive docs.
        for (const auto& d : docs) out.append(py::bytes(reinterpret_cast<const char*>(d.data()), d.size()));
        return out;
    });
    // Running the text in the module's own namespace makes the wrappers module attributes. They
    // look up `_core` there when called, so m must hold that name by the first call.
    py::exec(kFormulaSignatures, m.attr("__dict__"));
}

}  // namespace brovik::plexotools
