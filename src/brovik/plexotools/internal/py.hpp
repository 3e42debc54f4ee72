// Internal to the strategy framework: the interpreter's lock rules, the holder of Python objects
// kept by C++, and the conversions between Value / tables and Python values.
#pragma once
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/plexotools/embed.hpp"
#include "brovik/subscribe/callback_wrapper.hpp"
#include "common/value.hpp"

namespace brovik::plexotools {

namespace py = pybind11;
using norvane::Value;

// Runs `fn` with the interpreter's lock released; the lock is held again on return or throw.
// Every call into the data-service client and every wait goes through it.
template <class F>
decltype(auto) without_gil(F&& fn) {
    py::gil_scoped_release release;
    return std::forward<F>(fn)();
}

// A module already imported, taken from sys.modules (lock held); imported otherwise. The import
// machinery costs more than a small market-data read, so calls made once per bar look here.
inline py::module_ loaded_module(const char* name) {
    if (PyObject* m = PyImport_GetModule(py::str(name).ptr())) return py::reinterpret_steal<py::module_>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

// Takes the interpreter's lock on a library thread (before calling Python) and releases the
// objects whose last holder went away while the lock was not held.
class PLEXOTOOLS_API Gil {
  public:
    Gil();
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

  private:
    PyGILState_STATE _state;
};

// A Python object held by C++ (a receiver, a callback). Copies share the object. The last copy
// releases it at once when its thread holds the interpreter's lock; otherwise the release waits
// for the next time the framework holds the lock, so the lock is never taken under a C++ lock
// (a client drops its receivers under its own mutex).
class PLEXOTOOLS_API PyRef {
  public:
    PyRef() = default;
    explicit PyRef(py::object object);  // lock held
    py::object get() const;             // lock held
    explicit operator bool() const noexcept { return static_cast<bool>(_ptr); }

  private:
    std::shared_ptr<PyObject> _ptr;
};
// Releases the objects left by PyRef (lock held). Returns how many were released.
PLEXOTOOLS_API std::size_t release_pending();
// Objects waiting for release.
PLEXOTOOLS_API std::size_t pending_releases();

// ---- values ----
PLEXOTOOLS_API py::object to_py(const Value& v);
// None, bool, int, float, str, bytes, list, tuple, dict (keys as their text), numpy scalars and
// arrays; anything else raises TypeError.
PLEXOTOOLS_API Value from_py(py::handle h);
// An argument as text: None is "", a text itself, anything else its str().
std::string text_of(py::handle v);
// A time tag argument as a number: none for None, texts, bytes and whatever float() refuses (also an
// integer beyond a double).
std::optional<double> timetag_of(py::handle v);
// A list of texts: None is none, one text a list of one, else any sequence of texts.
std::vector<std::string> text_list_of(py::handle v);
// A datetime.datetime as a time argument (its time tag); one without zone is market time, like the
// kit's time texts. None for any other object.
std::optional<zodata::TimeArg> datetime_arg(py::handle v);
// A table as a pandas DataFrame: texts or positions as row labels; a time index as the time tags
// themselves (integers, as the library labels the rows), or as date-times without zone where the
// index already holds the market's local time.
enum class TimeIndex { Timetag, Datetime };
// Time-stamp columns as their time tags (integers) or as pandas date-times (files read back).
enum class TimeColumns { Timetag, Datetime };
PLEXOTOOLS_API py::object frame_to_py(const norvane::columnar::Frame& frame,
                                      TimeIndex time = TimeIndex::Timetag,
                                      TimeColumns times = TimeColumns::Timetag);
// The DataFrame pandas makes of `rows` (lists of values) labelled by `labels` and `columns`.
py::object rows_frame(const py::list& rows, const py::list& labels, const py::list& columns);
// A pandas DataFrame column by column (its index is not kept); TypeError for anything else.
norvane::columnar::Frame frame_from_py(py::handle df);
PLEXOTOOLS_API py::object frames_to_py(const zodata::FrameMap& frames, TimeIndex time = TimeIndex::Timetag);
// The per-field tables of a "v2" bar read (field -> DataFrame, rows codes, columns time labels) built
// straight from its arrays in one pass, with both indexes made once: the values and errors of
// field tables turned into frames, in time linear in the bars.
PLEXOTOOLS_API py::dict field_frames_to_py(const zodata::V2Result& raw);
// One code's bars of a "v2" bar read (the row `code` of its index) as rows: labelled by time label, one
// float64 column per field of `fields`, in one pass; what rows_frame makes of the same rows of values
// (a field the read lacks is a column of None). The form `ContextInfo.get_market_data` gives for one
// code with a time or a count.
PLEXOTOOLS_API py::object code_bars_frame(const zodata::V2Result& raw, const std::vector<std::string>& fields,
                                          std::size_t code = 0);

// A Python exception as ScriptError, trace included (lock held; clears nothing of the caller's).
PLEXOTOOLS_API ScriptError script_error(const py::error_already_set& e);

// ---- modules ----
// Built once by ensure_interpreter (lock held).
py::module_ make_functions_module();
py::module_ make_contextinfo_module(const py::module_& functions);
py::module_ make_zodata_module();
// The strategy runner: StrategyLoader, BackTestResult, RealTimeResult; then run_file.
py::module_ make_stgframe_module();
py::module_ make_stgentry_module();
// The library's public names, in the order of its documentation.
const std::vector<std::string>& library_public_names();
// A fresh script namespace (lock held).
PLEXOTOOLS_API py::dict script_namespace();

// A script's callback as a library callback (none: an empty one): called with the lock taken, the
// data decoded into Python values; a Python failure reaches the library's push wrapper as
// zodata::CallbackError (the callable's repr, the Python traceback), which the wrapper prints and
// swallows. The callable is held by PyRef (lock held).
std::function<void(const Value&)> py_callback(py::object callback);
// The failure of `callable` as the push wrapper reports it (lock held; the script's pending
// output is flushed first, so its lines come before the report).
zodata::CallbackError callback_error(py::handle callable, const py::error_already_set& e);

// The context whose back-test handlebar the calling thread runs (null outside one): its market-data
// reads without an end time end at the current bar. Set and restored by the bar walk (lock held).
PyObject*& backtest_bar_context();
// Forgets the bars a back-test's reads were answered from (lock held): a walk reads them afresh.
void forget_held_bars();
// Sends the engine report `func` (a name of static storage) whose reply nothing reads, without
// waiting for it (lock held; released for the send). An error reply is shown on standard error as
// "\"<func>\" report of bar <bar>: <error>" (without the bar when it is negative) by the next
// show_report_errors. A lost connection fails with the client's connection-lost error.
void post_report(datacenter::RPCClient& c, const std::string& request_id, const char* func,
                 const datacenter::Bson& bson, long long bar);
// Shows the error replies of posted reports that came in so far (lock held).
void show_report_errors();
// Orders sent to the engine so far by this process: a bar that sent one waits for their pushes.
std::atomic<std::uint64_t>& orders_sent();
// A back-test's bar walk holds the engine's trade pushes: while a walk holds them, the trade-push
// receiver queues them (no Python touched) instead of running the hooks, and the walk runs them
// between bars, so a hook never runs while handlebar waits on a call.
void hold_trade_pushes();
// Runs the pushes queued so far, in arrival order (lock held; none of this library's locks held
// while they run). True when there were any.
bool run_held_trade_pushes();
// Runs what is queued and stops holding: once nothing is left, pushes run where they arrive again
// (lock held).
void release_trade_pushes();

// The stop token of a download a script starts now: the runner's next stop request stops it.
std::stop_token download_stop_token();
// Stops the downloads that scripts started (the runner's stop request); later downloads start afresh.
void stop_downloads();

// While alive on the main thread of an interpreter this library adopted (a plain python3 that
// imported the modules), the first Ctrl+C asks the runs and downloads in progress to stop (request_stop),
// as norvane-strategy's first one does; a later one goes to the handler it replaced. Nested scopes
// are one. Elsewhere it does nothing: a host that started the interpreter owns the signals. Lock held.
class PLEXOTOOLS_API StopOnInterrupt {
  public:
    StopOnInterrupt();
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  private:
    bool _open = false;
};

// A module ensure_interpreter installed ("zodata", "plexotools", ...), for the import of the
// extension modules. Lock held; ImportError when there is none of that name.
PLEXOTOOLS_API py::object installed_module(const std::string& name);

// "not available" failure of a name whose work belongs to a part of the client not built yet.
[[noreturn]] void not_available(const std::string& name);

}  // namespace brovik::plexotools
