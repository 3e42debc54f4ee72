// run_file: one strategy run from its script file to the ending its trade mode asks for, and the
// C++ entry that the norvane-strategy executable and the benchmarks call.
#include <Python.h>

#include "brovik/plexotools/internal/py.hpp"
#include "plexotools_py/stgentry_run_file.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;

// The module's Python half, py/stgentry_run_file.py.
const char* kEntrySource = embedded::stgentry_run_file;

}  // namespace

// The Python source runs with the module's own dictionary as its globals, so what it defines
// becomes module attributes and it can call _namespace, which is therefore put in first.
py::module_ make_stgentry_module() {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.stgentry"));
    m.def("_namespace", [] { return script_namespace(); });
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("exec")(builtins.attr("compile")(kEntrySource, "<plexotools.stgentry>", "exec"),
                          m.attr("__dict__"));
    return m;
}

// Bad parameters raise std::invalid_argument before any script runs; a Python exception from the
// run itself leaves as script_error's exception.
StrategyOutcome run_strategy_file(const std::string& script, const std::string& param_json) {
    ensure_interpreter();
    Gil gil;
    // Declared after the Gil, so its reference is dropped while the lock is still held.
    py::object param;
    try {
        param = py::module_::import("json").attr("loads")(py::str(param_json));
    } catch (py::error_already_set& e) {
        throw std::invalid_argument("the parameters are not JSON: " + std::string(py::str(e.value())));
    }
    // Valid JSON is not enough: "[1]" parses to a list and is refused here.
    if (!PyDict_Check(param.ptr())) throw std::invalid_argument("the parameters must be a JSON object");
    try {
        py::object result = py::module_::import("plexotools.stgentry").attr("run_file")(script, param);
        StrategyOutcome out;
        // Any other result leaves the outcome at its defaults, with no request id.
        if (py::isinstance(result, py::module_::import("plexotools.stgframe").attr("BackTestResult"))) {
            out.backtest = true;
            out.request_id = py::str(result.attr("request_id"));
        }
        return out;
    } catch (py::error_already_set& e) {
        throw script_error(e);
    }
}

// Needs only the request id: a result holder is built from it and no strategy is run.
std::string backtest_index_text(const std::string& request_id) {
    ensure_interpreter();
    Gil gil;
    try {
        py::object result = py::module_::import("plexotools.stgframe").attr("BackTestResult")(request_id);
        return py::str(result.attr("get_backtest_index")().attr("to_string")());
    } catch (py::error_already_set& e) {
        throw script_error(e);
    }
}

}  // namespace brovik::plexotools
