// run_file: one strategy run from its script file to the ending its trade mode asks for, and the
// C++ entry that the norvane-strategy executable and the benchmarks call.
#include <Python.h>

#include "brovik/plexotools/py.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;

const char* kEntrySource = R"PY(
import os
import sys
import types

from plexotools.contextinfo import ContextInfo
import plexotools.stgframe as _frame

_HOOKS = ("init", "after_init", "handlebar", "on_backtest_finished", "stop", "account_callback",
          "order_callback", "deal_callback", "position_callback", "orderError_callback")


def _compile_file(path):
    with open(path, "rb") as f:
        source = f.read()
    return compile(source, path, "exec", dont_inherit=True, optimize=2)


def _run(user_script, param):
    _frame._import_zodata()
    pythonpath = param.get("pythonpath")
    if pythonpath:
        front = []
        for part in str(pythonpath).split(";"):
            folder = os.path.abspath(part) if part else None
            if folder and folder not in front:
                front.append(folder)
        sys.path[:] = front + [p for p in sys.path if p not in front]

    # Each run has a namespace of its own: no name or hook of an earlier script is seen.
    namespace = _namespace()
    user_args = param.get("user_args")
    if isinstance(user_args, dict):
        for name, value in user_args.items():
            namespace[name] = value

    code = _compile_file(user_script)
    try:
        entrance = param.get("pywentrance", "")
        config = os.path.normpath(os.path.join("" if entrance is None else str(entrance), "..", "user_config.py"))
        exec(_compile_file(config), namespace)
    except BaseException:
        pass
    exec(code, namespace)

    C = ContextInfo()
    C._param = param
    C.user_script = user_script
    for name in _HOOKS:
        hook = namespace.get(name)
        if hook:
            setattr(C, name, types.MethodType(hook, C))

    loader = _frame.StrategyLoader()
    loader.C = C
    loader.init()
    loader.start()
    loader.run()
    loader.stop()
    loader.shutdown()

    if C.trade_mode == "backtest":
        return _frame.BackTestResult(C.request_id)
    if C.trade_mode in ("simulation", "trading"):
        _frame._wait_for_stop()
    return None


def run_file(user_script, param={}):
    try:
        return _run(user_script, {} if param is None else dict(param))
    finally:
        _frame._clear_stop()
)PY";

}  // namespace

py::module_ make_stgentry_module() {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.stgentry"));
    m.def("_namespace", [] { return script_namespace(); });
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("exec")(builtins.attr("compile")(kEntrySource, "<plexotools.stgentry>", "exec"),
                          m.attr("__dict__"));
    return m;
}

StrategyOutcome run_strategy_file(const std::string& script, const std::string& param_json) {
    ensure_interpreter();
    Gil gil;
    py::object param;
    try {
        param = py::module_::import("json").attr("loads")(py::str(param_json));
    } catch (py::error_already_set& e) {
        throw std::invalid_argument("the parameters are not JSON: " + std::string(py::str(e.value())));
    }
    if (!PyDict_Check(param.ptr())) throw std::invalid_argument("the parameters must be a JSON object");
    try {
        py::object result = py::module_::import("plexotools.stgentry").attr("run_file")(script, param);
        StrategyOutcome out;
        if (py::isinstance(result, py::module_::import("plexotools.stgframe").attr("BackTestResult"))) {
            out.backtest = true;
            out.request_id = py::str(result.attr("request_id"));
        }
        return out;
    } catch (py::error_already_set& e) {
        throw script_error(e);
    }
}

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
