// A script's callable as a library callback, and a callable's failure as the push wrapper reports it.
#include <Python.h>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {

zodata::CallbackError callback_error(py::handle callable, const py::error_already_set& e) {
    std::string trace = script_error(e).trace();
    std::string text = "<callback>";
    try {
        text = py::repr(callable);
    } catch (py::error_already_set&) {
        // a repr that fails leaves the placeholder
    }
    try {
        loaded_module("sys").attr("stdout").attr("flush")();
    } catch (py::error_already_set&) {
    }
    return zodata::CallbackError(std::move(text), std::move(trace));
}

std::function<void(const Value&)> py_callback(py::object callback) {
    if (callback.is_none()) return {};
    PyRef holder(std::move(callback));
    return [holder](const Value& data) {
        if (!Py_IsInitialized()) return;
        Gil gil;
        py::object fn = holder.get();
        try {
            fn(to_py(data));
        } catch (py::error_already_set& e) {
            throw callback_error(fn, e);
        }
    };
}

}  // namespace brovik::plexotools
