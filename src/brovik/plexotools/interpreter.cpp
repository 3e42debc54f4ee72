#include <Python.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {
namespace {

bool g_adopted = false;

// Objects whose last holder went away without the interpreter's lock. The mutex is only ever
// taken for a push or a swap, never while waiting for the interpreter's lock.
std::mutex g_pending_mutex;
std::vector<PyObject*>* g_pending = new std::vector<PyObject*>;  // never destroyed (process-wide)

void release_object(PyObject* object) {
    if (!object) return;
    if (Py_IsInitialized() && PyGILState_Check()) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(g_pending_mutex);
    g_pending->push_back(object);
}

// The modules as installed, for the extension modules' import (sys.modules may lose them).
std::map<std::string, py::object>* g_installed = new std::map<std::string, py::object>;  // lock held

void install_modules() {
    py::module_ sys = py::module_::import("sys");
    py::dict modules = sys.attr("modules");
    py::module_ functions = make_functions_module();
    py::module_ contextinfo = make_contextinfo_module(functions);
    py::module_ zodata = make_zodata_module();
    py::module_ package = py::reinterpret_steal<py::module_>(PyModule_New("plexotools"));
    package.attr("__path__") = py::list();
    package.attr("functions") = functions;
    package.attr("contextinfo") = contextinfo;
    package.attr("ContextInfo") = contextinfo.attr("ContextInfo");
    modules["plexotools"] = package;
    modules["plexotools.functions"] = functions;
    modules["plexotools.contextinfo"] = contextinfo;
    modules["zodata"] = zodata;
    // The runner's modules import the ones above.
    py::module_ stgframe = make_stgframe_module();
    modules["plexotools.stgframe"] = stgframe;
    package.attr("stgframe") = stgframe;
    py::module_ stgentry = make_stgentry_module();
    modules["plexotools.stgentry"] = stgentry;
    package.attr("stgentry") = stgentry;
    package.attr("run_strategy_file") = stgentry.attr("run_file");
    for (const char* name : {"plexotools", "plexotools.functions", "plexotools.contextinfo", "zodata",
                             "plexotools.stgframe", "plexotools.stgentry"})
        (*g_installed)[name] = modules[name];
}

// Arenas of small Python objects kept for reuse rather than handed back at once: a long bar read
// makes a str per bar and frees them all with its frames, and mapping that memory afresh for every
// read cost more than making the strs. The frame stack's chunks come this way too, in another size.
// At most kKept blocks; both calls come with the GIL held.
struct ArenaCache {
    static constexpr int kKept = 8;
    PyObjectArenaAllocator base{};
    std::pair<void*, std::size_t> kept[kKept]{};
    int count = 0;
};
ArenaCache* g_arenas = new ArenaCache;  // process-wide, never destroyed

void* arena_alloc(void* ctx, std::size_t size) {
    auto* c = static_cast<ArenaCache*>(ctx);
    for (int i = c->count - 1; i >= 0; --i)
        if (c->kept[i].second == size) {
            void* p = c->kept[i].first;
            c->kept[i] = c->kept[--c->count];
            return p;
        }
    return c->base.alloc(c->base.ctx, size);
}

void arena_free(void* ctx, void* p, std::size_t size) {
    auto* c = static_cast<ArenaCache*>(ctx);
    if (c->count < ArenaCache::kKept)
        c->kept[c->count++] = {p, size};
    else
        c->base.free(c->base.ctx, p, size);
}

void start() {
    if (Py_IsInitialized()) {
        g_adopted = true;
        py::gil_scoped_acquire gil;
        install_modules();
        return;
    }
    // Only for an interpreter of our own: a host's allocators are its business.
    PyObject_GetArenaAllocator(&g_arenas->base);
    PyObjectArenaAllocator arenas{g_arenas, arena_alloc, arena_free};
    PyObject_SetArenaAllocator(&arenas);
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;  // the host owns the signals
    config.parse_argv = 0;
    config.safe_path = 1;  // no script or working folder in front of sys.path
    PyStatus status = PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        throw std::runtime_error(std::string("cannot start the Python interpreter: ") +
                                 (status.err_msg ? status.err_msg : "unknown error"));
    {
        // Nothing of the working folder on the path, whatever the settings gave.
        py::module_ sys = py::module_::import("sys");
        py::module_ os = py::module_::import("os");
        py::list path = sys.attr("path");
        py::list kept;
        py::str cwd = os.attr("getcwd")();
        for (auto entry : path)
            if (!(py::str(entry).equal(py::str("")) || py::str(entry).equal(cwd) ||
                  py::str(entry).equal(py::str("."))))
                kept.append(entry);
        sys.attr("path") = kept;
        install_modules();
    }
    // The starting thread keeps its thread state and lets every other thread in.
    PyEval_SaveThread();
}

}  // namespace

void ensure_interpreter() {
    static std::once_flag once;
    static std::exception_ptr failure;
    std::call_once(once, [] {
        try {
            start();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

py::object installed_module(const std::string& name) {
    ensure_interpreter();
    auto it = g_installed->find(name);
    if (it == g_installed->end()) throw py::import_error("no module " + name);
    return it->second;
}

bool interpreter_adopted() {
    ensure_interpreter();
    return g_adopted;
}

Gil::Gil() : _state(PyGILState_Ensure()) { release_pending(); }

Gil::~Gil() { PyGILState_Release(_state); }

PyRef::PyRef(py::object object) : _ptr(object.release().ptr(), &release_object) {}

py::object PyRef::get() const { return _ptr ? py::reinterpret_borrow<py::object>(_ptr.get()) : py::none(); }

std::size_t release_pending() {
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(g_pending_mutex);
        batch.swap(*g_pending);
    }
    for (PyObject* o : batch) Py_DECREF(o);
    return batch.size();
}

std::size_t pending_releases() {
    std::lock_guard lock(g_pending_mutex);
    return g_pending->size();
}

ScriptError script_error(const py::error_already_set& e) {
    std::string type = "Exception";
    std::string message = e.what();
    std::string trace;
    try {
        py::object t = e.type();
        if (t) type = py::str(t.attr("__name__"));
        message = py::str(e.value());
        py::object tb = py::module_::import("traceback");
        py::list lines = tb.attr("format_exception")(e.type(), e.value(), e.trace());
        for (auto l : lines) trace += py::str(l).cast<std::string>();
    } catch (...) {
        // Formatting failed: the bare message stands.
    }
    return ScriptError(type, message, trace.empty() ? message : trace);
}

py::dict script_namespace() {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = "__main__";
    py::module_ functions = py::module_::import("plexotools.functions");
    for (const auto& name : library_public_names()) ns[py::str(name)] = functions.attr(name.c_str());
    ns["ContextInfo"] = py::module_::import("plexotools.contextinfo").attr("ContextInfo");
    ns["zodata"] = py::module_::import("zodata");
    ns["run_file"] = py::module_::import("plexotools.stgentry").attr("run_file");
    return ns;
}

std::vector<std::string> script_names() {
    std::vector<std::string> out = library_public_names();
    out.push_back("ContextInfo");
    out.push_back("zodata");
    out.push_back("run_file");
    return out;
}

void run_script(const std::string& source, const std::string& filename) {
    ensure_interpreter();
    Gil gil;
    try {
        py::dict ns = script_namespace();
        py::object compile = py::module_::import("builtins").attr("compile");
        py::object code = compile(py::bytes(source), filename, "exec", 0, true, 2);
        py::module_::import("builtins").attr("exec")(code, ns);
    } catch (py::error_already_set& e) {
        throw script_error(e);
    }
}

[[noreturn]] void not_available(const std::string& name) {
    throw std::runtime_error(name + " is not available in this build");
}

}  // namespace brovik::plexotools
