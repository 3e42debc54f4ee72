// The modules "zodata" and "plexotools" for a Python this system did not start (a plain python3, a
// notebook). Importing one adopts that interpreter and hands back the very module the embedded
// interpreter gives scripts, over the one process-wide market-data state. NORVANE_PY_MODULE names it.
#include <Python.h>

#include "brovik/plexotools/internal/py.hpp"

#define NORVANE_PY_TEXT2(x) #x
#define NORVANE_PY_TEXT(x) NORVANE_PY_TEXT2(x)
#define NORVANE_PY_JOIN2(a, b) a##b
#define NORVANE_PY_JOIN(a, b) NORVANE_PY_JOIN2(a, b)

namespace {

namespace py = pybind11;

// Multi-phase initialisation: the create step may give a module that already exists, so
// `import zodata` and the name in a script's namespace are one object.
PyObject* create(PyObject*, PyModuleDef*) {
    try {
        return brovik::plexotools::installed_module(NORVANE_PY_TEXT(NORVANE_PY_MODULE)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_create, reinterpret_cast<void*>(&create)}, {0, nullptr}};
PyModuleDef g_def = {PyModuleDef_HEAD_INIT,
                     NORVANE_PY_TEXT(NORVANE_PY_MODULE),
                     nullptr,
                     0,
                     nullptr,
                     g_slots,
                     nullptr,
                     nullptr,
                     nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* NORVANE_PY_JOIN(PyInit_, NORVANE_PY_MODULE)() {
    return PyModuleDef_Init(&g_def);
}
