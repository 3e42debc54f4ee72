// The strategy runner's driver (StrategyLoader) and result holders (BackTestResult,
// RealTimeResult). The driver's steps are Python over C++ helpers: every engine call and every wait
// is a helper that runs with the interpreter's lock released, and the bar walk, run once per bar in
// back-tests, is C++.
#include <Python.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "brovik/plexotools/internal/py.hpp"
#include "brovik/subscribe/subscribe.hpp"
#include "brovik/zodata_core/zodata_config.hpp"
#include "common/bson.hpp"
#include "plexotools_py/stgframe_loader.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;

// ---- runs, stop requests and timings ----
// Each run (one run_file) has a state of its own: its stop request and the client its main quote
// was subscribed on. A stop request reaches every run in progress when it is made; a run's end
// forgets only its own. Waiters hold a run's mutex only inside the condition wait, with the
// interpreter's lock released.

struct RunState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> stopping{false};  // the same request, read once per bar without the mutex
    // The client the main quote was subscribed on: the live wait watches that one, since asking
    // for the shared client after a drop would connect a new one and wait on it for ever.
    zodata::ClientPtr live_client;
    std::thread::id thread = std::this_thread::get_id();

    void request() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        stopping.store(true, std::memory_order_relaxed);
        wake.notify_all();
    }
    // Waits up to `d`; true when a stop was requested.
    bool wait_stop(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, d, [this] { return stop; });
    }
    bool requested() {
        std::lock_guard lock(mutex);
        return stop;
    }
};

// The runs in progress, oldest first.
std::mutex g_runs_mutex;
std::vector<std::weak_ptr<RunState>> g_runs;

std::mutex g_settings_mutex;
RunnerSettings g_settings;

std::vector<std::shared_ptr<RunState>> runs_in_progress() {
    std::lock_guard lock(g_runs_mutex);
    std::vector<std::shared_ptr<RunState>> out;
    for (const auto& w : g_runs)
        if (auto r = w.lock()) out.push_back(std::move(r));
    return out;
}

// Whom a push of the main quote runs: the loader until the run lets go of it. Touched only with
// the interpreter's lock held.
struct Follower {
    PyRef loader;
};

// A run as the driver holds it: created when run_file begins, closed on every way out.
class Run {
  public:
    Run() : _state(std::make_shared<RunState>()) {
        std::lock_guard lock(g_runs_mutex);
        std::erase_if(g_runs, [](const auto& w) { return w.expired(); });
        g_runs.push_back(_state);
        _interruptible.emplace();
    }
    ~Run() { unregister(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    RunState& state() { return *_state; }
    std::shared_ptr<Follower> follow(py::object loader) {  // lock held
        detach();
        _follower = std::make_shared<Follower>();
        _follower->loader = PyRef(std::move(loader));
        return _follower;
    }
    // The receiver keeps running nothing of this run (lock held).
    void detach() {
        if (_follower) _follower->loader = PyRef();
        _follower.reset();
    }
    void close() {  // lock held
        detach();
        unregister();
        _interruptible.reset();
        zodata::ClientPtr live;
        {
            std::lock_guard lock(_state->mutex);
            live.swap(_state->live_client);
        }
        without_gil([&] { live.reset(); });  // outside the lock, with the interpreter's lock released
    }

  private:
    void unregister() {
        std::lock_guard lock(g_runs_mutex);
        std::erase_if(g_runs, [this](const auto& w) {
            auto r = w.lock();
            return !r || r == _state;
        });
    }

    std::shared_ptr<RunState> _state;
    std::shared_ptr<Follower> _follower;
    // In a Python of the user's own, Ctrl+C stops the run (made and closed on the run's thread).
    std::optional<StopOnInterrupt> _interruptible;
};

// ---- engine calls ----

// Error replies of posted reports, in arrival order, until the runner's thread shows them.
std::mutex g_report_errors_mutex;
std::vector<std::string> g_report_errors;
std::atomic<bool> g_report_errors_waiting{false};

zodata::ClientPtr engine_client() {
    return without_gil([] { return zodata::get_client(); });
}

Value decode_reply(const datacenter::Bson& b) { return b.empty() ? Value::object() : norvane::parse_bson(b); }

Value mapping(py::handle data, const char* what) {
    Value doc = from_py(data);
    if (!doc.is_object()) throw py::type_error(std::string(what) + " must be a mapping");
    return doc;
}

// The shared client is asked for on every call, inside the one release of the lock.
Value engine(const std::string& request_id, const std::string& func, const Value& doc) {
    auto bson = Value::to_bson(doc);
    auto reply = without_gil([&] { return zodata::get_client()->callFormula(request_id, func, bson); });
    return decode_reply(reply);
}

py::object call_formula(py::object request_id, std::string func, py::object data) {
    return to_py(engine(text_of(request_id), func, mapping(data, "the formula data")));
}

// The initialisation report, whose reply the runner ignores: sent without waiting.
void post_initcomplete(py::object request_id, py::object data) {
    auto bson = Value::to_bson(mapping(data, "the formula data"));
    auto c = engine_client();
    post_report(*c, text_of(request_id), "initcomplete", bson, -1);
}

void subscribe_formula(py::object request_id, py::object doc, py::object callback) {
    Value d = mapping(doc, "the registration");
    // The engine's pushes reach the callback through the shared push wrapper (decoded, its errors
    // reported with the callable and its traceback).
    datacenter::PushCallback cb;
    if (!callback.is_none()) cb = zodata::subscribe_callback_wrapper(py_callback(std::move(callback)));
    auto c = engine_client();
    auto bson = Value::to_bson(d);
    const std::string id = text_of(request_id);
    without_gil([&] { c->subscribeFormula(id, bson, std::move(cb)); });
}

void create_view(py::object request_id, py::object doc) {
    auto bson = Value::to_bson(mapping(doc, "the view"));
    auto c = engine_client();
    const std::string id = text_of(request_id);
    without_gil([&] { c->createView(id, bson); });
}

// ---- market data ----

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Value whole_tag(const Value& t) {
    if (t.is_number_float()) {
        double d = t.get<double>();
        if (std::isfinite(d) && d == std::floor(d)) return static_cast<std::int64_t>(d);
    }
    return t;
}

// The main stock's bar time tags, as integers.
py::list main_bar_times(std::string code, py::object period, py::object dividend) {
    Value p = from_py(period);
    const std::string d = text_of(dividend);
    auto frames =
        without_gil([&] { return zodata::get_market_data_ex({"time"}, {code}, p, "", "", -1, d, false); });
    py::list out;
    const auto* frame = zodata::find_frame(frames, code);
    if (!frame) return out;
    const auto col = frame->find("time");
    if (col >= 0) {
        const auto& column = frame->entries()[static_cast<std::size_t>(col)].column;
        using norvane::columnar::DataType;
        if ((column.type() == DataType::Int64 || column.type() == DataType::Timestamp) &&
            column.null_count() == 0) {
            // The usual form: whole milliseconds, taken straight from the column.
            const auto tags = column.values<std::int64_t>();
            py::list fast(tags.size());
            for (std::size_t r = 0; r < tags.size(); ++r) {
                PyObject* t = PyLong_FromLongLong(tags[r]);
                if (!t) throw py::error_already_set();
                PyList_SET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(r), t);
            }
            return fast;
        }
        for (std::size_t r = 0; r < frame->num_rows(); ++r) {
            Value t = whole_tag(column.value(r));
            if (!t.is_null()) out.append(to_py(t));
        }
    } else if (frame->index().kind() == norvane::columnar::Index::Kind::Time) {
        for (auto t : frame->index().time_list()) out.append(py::int_(t));
    }
    return out;
}

// The main quote subscription: each push runs the driver's on_main_quote with the time of the last
// record of the main stock, on the library's thread with the interpreter's lock taken, until the
// run lets go of the driver.
std::int64_t subscribe_main(Run& run, py::object loader, std::string code, py::object period) {
    Value p = from_py(period);
    std::shared_ptr<Follower> follower = run.follow(std::move(loader));
    zodata::QuoteCallback cb = [follower, code](const Value& data) {
        const Value* list = norvane::find_key(data, code);
        if (!list || !list->is_array() || list->empty()) return;
        const Value* t = norvane::find_key(list->back(), "time");
        if (!t || t->is_null()) return;
        const Value tag = whole_tag(*t);
        if (!Py_IsInitialized()) return;
        Gil gil;
        py::object loader = follower->loader.get();
        if (loader.is_none()) return;  // the run has ended
        try {
            // A push still on its way when the run has stopped is dropped.
            if (!truthy(loader.attr("_following"))) return;
            loader.attr("on_main_quote")(to_py(tag));
        } catch (py::error_already_set& e) {
            // The library reports and swallows it; the next push still arrives.
            throw callback_error(loader.attr("on_main_quote"), e);
        }
    };
    auto c = engine_client();
    const auto id = without_gil([&] { return zodata::subscribe_quote(code, p, "", "", 0, std::move(cb)); });
    zodata::ClientPtr old;
    {
        std::lock_guard lock(run.state().mutex);
        old = std::exchange(run.state().live_client, std::move(c));
    }
    without_gil([&] { old.reset(); });
    return id;
}

void unsubscribe(std::int64_t id) {
    without_gil([&] { zodata::unsubscribe_quote(id); });
}

// ---- the bar walk ----

bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Value times_doc(Value list) {
    Value doc = Value::object();
    doc["timelist"] = std::move(list);
    return doc;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// {"timelist": list} as BSON, byte for byte what Value::to_bson writes; written directly for a list
// of integers (the usual bar report, one per bar), through Value otherwise.
datacenter::Bson times_bson(const Value& list) {
    for (const auto& t : list)
        if (!t.is_number_integer()) return Value::to_bson(times_doc(list));
    // Written in one buffer, the two lengths filled in at the end (a bar report is made per bar).
    static constexpr char kName[] = "timelist";
    std::vector<std::uint8_t> out;
    out.reserve(4 + 1 + sizeof kName + 4 + list.size() * 16 + 2);
    put_le(out, 0, 4);
    out.push_back(0x04);
    out.insert(out.end(), kName, kName + sizeof kName);  // the name and its NUL
    const std::size_t array_at = out.size();
    put_le(out, 0, 4);
    char key[24];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::int64_t v = list[i].get<std::int64_t>();
        const bool small =
            v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
        out.push_back(small ? 0x10 : 0x12);
        const auto end = std::to_chars(key, key + sizeof key, i).ptr;
        out.insert(out.end(), key, end);
        out.push_back(0);
        put_le(out, static_cast<std::uint64_t>(v), small ? 4 : 8);
    }
    out.push_back(0);  // the array's end
    out.push_back(0);  // the document's end
    auto set_le = [&](std::size_t at, std::size_t v) {
        for (int b = 0; b < 4; ++b) out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    set_le(array_at, out.size() - 1 - array_at);
    set_le(0, out.size());
    return out;
}

// Waits until every push the engine sent before now has been handled (the orders' pushes of a
// back-test's bar); says so when the bound passed first.
void bar_pushes_wait(datacenter::RPCClient& c, long long bar) {
    const auto bound = runner_settings().backtest_push_bound;
    const bool handled = without_gil([&] {
        try {
            return c.sync_pushes(bound);
        } catch (const datacenter::ConnectionLost&) {
            throw std::runtime_error(zodata::kConnectionLostError);
        }
    });
    if (!handled) {
        if (!c.is_connected()) throw std::runtime_error(zodata::kConnectionLostError);
        py::module_::import("sys").attr("stderr").attr("write")(
            "trade pushes of bar " + std::to_string(bar) + " were still being handled after " +
            std::to_string(bound.count()) + " ms; the next bar runs now\n");
    }
}

// Between two bars of a back-test: the pushes of the bar's orders (and of orders its hooks placed
// meanwhile) reach their hooks, in the order they came, before the next bar runs.
void between_bars(datacenter::RPCClient& c, long long bar, std::uint64_t orders) {
    for (;;) {
        const std::uint64_t now = orders_sent().load(std::memory_order_relaxed);
        if (now != orders) {
            bar_pushes_wait(c, bar);
            orders = now;
        }
        run_held_trade_pushes();
        if (orders_sent().load(std::memory_order_relaxed) == orders) return;
    }
}

// A back-test walk's reports share sends until the next call that waits (a read, the barrier
// after a bar's orders, the closing "index"); let go on every way out of the walk.
struct BatchedReports {
    explicit BatchedReports(datacenter::RPCClient& c) : client(c) {
        without_gil([&] { client.set_post_batching(true); });
    }
    ~BatchedReports() {
        without_gil([&] { client.set_post_batching(false); });
    }
    BatchedReports(const BatchedReports&) = delete;
    BatchedReports& operator=(const BatchedReports&) = delete;
    datacenter::RPCClient& client;
};

// A back-test walk's hold of the trade pushes, let go on every way out of the walk.
struct HeldTradePushes {
    HeldTradePushes() { hold_trade_pushes(); }
    ~HeldTradePushes() { release_trade_pushes(); }
    HeldTradePushes(const HeldTradePushes&) = delete;
    HeldTradePushes& operator=(const HeldTradePushes&) = delete;
};

// From the bar last run to the end of the context's timelist: "runbar" reports carrying the bars
// not yet reported, then handlebar, for every bar inside the window; "index" closes the pass with
// every bar walked and the values painted meanwhile.
// A stop request ends the walk after the bar it finds running. Returns the number of bars handled,
// -1 when a stop request cut the walk short.
long long run_bar(py::object C, Run& run) {
    py::object tl_obj = C.attr("timelist");
    py::list tl = PyList_Check(tl_obj.ptr()) ? py::reinterpret_borrow<py::list>(tl_obj) : py::list(tl_obj);
    const py::object start_num = C.attr("start_time_num");
    const py::object end_num = C.attr("end_time_num");
    const bool from_start = start_num.is_none() || !truthy(start_num);
    const bool to_end = end_num.is_none() || !truthy(end_num);
    const std::string request_id = text_of(C.attr("request_id"));
    const bool backtest = text_of(C.attr("trade_mode")) == "backtest";

    // One client for the pass. The bar reports are sent without waiting for their replies, which
    // nothing reads (an error reply is shown naming the report and the bar); the closing "index"
    // waits, so every reply of the pass is in when it returns. A connection lost during the pass
    // fails it at the next report.
    auto c = engine_client();
    auto post_runbar = [&](const datacenter::Bson& bson, std::size_t bar) {
        post_report(*c, request_id, "runbar", bson, static_cast<long long>(bar));
    };
    const std::atomic<bool>& stopping = run.state().stopping;

    const long long last = C.attr("lastrunbarpos").cast<long long>();
    const std::size_t n = py::len(tl);
    Value pushed = Value::array();
    Value pending = Value::array();
    pushed.get_ref<Value::array_t&>().reserve(n > static_cast<std::size_t>(std::max(last, 0LL))
                                                  ? n - static_cast<std::size_t>(std::max(last, 0LL))
                                                  : 0);
    // Names, the context's attribute mapping and the hook are taken once per pass, not once per
    // bar. The two positions go straight into the context's own mapping unless its class makes
    // them properties.
    const py::str barpos_name("barpos"), last_name("lastrunbarpos");
    py::object attrs;
    if (_PyType_Lookup(Py_TYPE(C.ptr()), barpos_name.ptr()) == nullptr &&
        _PyType_Lookup(Py_TYPE(C.ptr()), last_name.ptr()) == nullptr) {
        attrs = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(C.ptr(), nullptr));
        if (!attrs) PyErr_Clear();
    }
    auto set = [&](const py::str& name, const py::object& v) {
        const int r = attrs ? PyDict_SetItem(attrs.ptr(), name.ptr(), v.ptr())
                            : PyObject_SetAttr(C.ptr(), name.ptr(), v.ptr());
        if (r < 0) throw py::error_already_set();
    };
    py::object hook;
    // A back-test's trade pushes run between its bars, never while handlebar waits on a call.
    std::optional<HeldTradePushes> held;
    if (backtest) held.emplace();
    std::optional<BatchedReports> batched;
    if (backtest) batched.emplace(*c);
    // The history a walk's reads are answered from is read afresh for each walk.
    if (backtest) forget_held_bars();
    std::size_t walked = 0;
    long long handled = 0;
    bool cut = false;
    for (std::size_t i = static_cast<std::size_t>(std::max(last, 0LL)); i < n; ++i) {
        py::int_ pos(i);
        set(barpos_name, pos);
        py::object t = tl[i];
        // Bar times are whole milliseconds as a rule.
        long long whole = 0;
        int overflow = 0;
        if (PyLong_CheckExact(t.ptr())) whole = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
        Value tv =
            PyLong_CheckExact(t.ptr()) && !overflow ? Value(static_cast<std::int64_t>(whole)) : from_py(t);
        pushed.push_back(tv);
        pending.push_back(std::move(tv));
        walked = i;
        if ((from_start || less_equal(start_num, t)) && (to_end || less_equal(t, end_num))) {
            post_runbar(times_bson(pending), i);
            pending.clear();
            if (!hook) hook = C.attr("handlebar");
            if (backtest) {
                PyObject*& bar_context = backtest_bar_context();
                PyObject* const outer = std::exchange(bar_context, C.ptr());
                const std::uint64_t orders = orders_sent().load(std::memory_order_relaxed);
                PyObject* r = PyObject_CallNoArgs(hook.ptr());
                bar_context = outer;
                if (!py::reinterpret_steal<py::object>(r)) throw py::error_already_set();
                between_bars(*c, static_cast<long long>(i), orders);
            } else if (!py::reinterpret_steal<py::object>(PyObject_CallNoArgs(hook.ptr()))) {
                throw py::error_already_set();
            }
            ++handled;
        }
        set(last_name, pos);
        if (stopping.load(std::memory_order_relaxed)) {
            cut = i + 1 < n;
            break;
        }
    }
    if (!pending.empty()) post_runbar(times_bson(pending), walked);
    py::object painted = C.attr("push_result");
    C.attr("push_result") = py::dict();
    Value doc = times_doc(std::move(pushed));
    doc["outputs"] = from_py(painted);
    const auto bson = Value::to_bson(doc);
    std::string index_error;
    without_gil([&] {
        try {
            c->callFormula(request_id, "index", bson);
        } catch (const datacenter::ConnectionLost&) {
            throw std::runtime_error(zodata::kConnectionLostError);
        } catch (const datacenter::Error& e) {
            index_error = e.what();
        }
    });
    show_report_errors();
    if (!index_error.empty())
        py::module_::import("sys").attr("stderr").attr("write")(
            "\"index\" report of the pass: " + index_error + "\n");
    return cut ? -1 : handled;
}

// ---- waits ----

// The fixed delay, then every trade push the engine sent for the run before its end: they reach
// the hooks before on_backtest_finished runs.
void backtest_end_wait() {
    const auto settings = runner_settings();
    const bool all_handled = without_gil([&] {
        std::this_thread::sleep_for(settings.backtest_end_delay);
        zodata::ClientPtr c;
        try {
            c = zodata::get_client();
        } catch (const std::exception&) {
            return true;  // no connection: nothing more can arrive
        }
        return c->sync_pushes(settings.backtest_push_bound) || !c->is_connected();
    });
    if (!all_handled)
        py::module_::import("sys").attr("stderr").attr("write")(
            "trade pushes of the run were still being handled after " +
            std::to_string(settings.backtest_push_bound.count()) + " ms; on_backtest_finished runs now\n");
}

// The live wait: checks the connection at every interval; ends on the run's stop request, fails
// once the connection is lost.
void live_wait(Run& run) {
    zodata::ClientPtr c;
    {
        std::lock_guard lock(run.state().mutex);
        c = run.state().live_client;
    }
    if (!c) c = engine_client();
    RunState& state = run.state();
    without_gil([&] {
        const auto watched = std::move(c);  // let go with the interpreter's lock released
        for (;;) {
            if (state.wait_stop(runner_settings().connection_check)) return;
            if (!watched->is_connected()) throw std::runtime_error(zodata::kConnectionLostError);
        }
    });
}

// The endless wait of simulation and trading runs: only a stop request ends it.
void wait_for_stop(Run& run) {
    RunState& state = run.state();
    without_gil([&] {
        while (!state.wait_stop(std::chrono::seconds(2))) {
        }
    });
}

// TEMP names the folder for result files; without it, the system's temporary folder. Read from
// the process environment each time (os.environ is a copy taken at start).
std::string result_base() {
    const char* temp = std::getenv("TEMP");
    if (temp && *temp) return temp;
    return std::filesystem::temp_directory_path().string();
}

// The module's Python half, py/stgframe_loader.py.
const char* kFrameSource = embedded::stgframe_loader;

}  // namespace

void post_report(datacenter::RPCClient& c, const std::string& request_id, const char* func,
                 const datacenter::Bson& bson, long long bar) {
    without_gil([&] {
        try {
            // The text is made only for an error: a report goes out on every bar.
            c.postFormula(request_id, func, bson, [func, bar](const std::string& error) {
                std::string what = std::string("\"") + func + "\" report";
                if (bar >= 0) what += " of bar " + std::to_string(bar);
                {
                    std::lock_guard lock(g_report_errors_mutex);
                    g_report_errors.push_back(what + ": " + error);
                }
                g_report_errors_waiting.store(true, std::memory_order_release);
            });
        } catch (const datacenter::ConnectionLost&) {
            throw std::runtime_error(zodata::kConnectionLostError);
        }
    });
    show_report_errors();
}

void show_report_errors() {
    if (!g_report_errors_waiting.load(std::memory_order_acquire)) return;
    std::vector<std::string> errors;
    {
        std::lock_guard lock(g_report_errors_mutex);
        errors.swap(g_report_errors);
        g_report_errors_waiting.store(false, std::memory_order_relaxed);
    }
    if (errors.empty()) return;
    std::string text;
    for (const auto& e : errors) text += e + "\n";
    py::object out = py::module_::import("sys").attr("stderr");
    out.attr("write")(text);
    out.attr("flush")();
}

RunnerSettings runner_settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings;
}

void set_runner_settings(const RunnerSettings& settings) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = settings;
}

void request_stop() {
    for (const auto& run : runs_in_progress()) run->request();
    stop_downloads();
}

bool stop_requested() {
    // The calling thread's innermost run, else the newest run in progress.
    const auto runs = runs_in_progress();
    const auto self = std::this_thread::get_id();
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if ((*it)->thread == self) return (*it)->requested();
    return runs.empty() ? false : runs.back()->requested();
}

py::module_ make_stgframe_module() {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.stgframe"));
    m.def("_call_formula", &call_formula, "request_id"_a, "func"_a, "data"_a);
    m.def("_post_initcomplete", &post_initcomplete, "request_id"_a, "data"_a);
    m.def("_subscribe_formula", &subscribe_formula, "request_id"_a, "document"_a, "callback"_a);
    m.def("_create_view", &create_view, "request_id"_a, "document"_a);
    m.def("_main_bar_times", &main_bar_times, "stock_code"_a, "period"_a, "dividend_type"_a);
    // One run's state: its stop request, its live client and its hold of the driver.
    py::class_<Run>(m, "_Run").def(py::init<>()).def("detach", &Run::detach).def("close", &Run::close);
    m.def("_subscribe_main", &subscribe_main, "run"_a, "loader"_a, "stock_code"_a, "period"_a);
    m.def("_unsubscribe", &unsubscribe, "subscribe_id"_a);
    m.def("_run_bar", &run_bar, "C"_a, "run"_a);
    m.def("_backtest_end_wait", &backtest_end_wait);
    m.def("_live_wait", &live_wait, "run"_a);
    m.def("_wait_for_stop", &wait_for_stop, "run"_a);
    m.def("_result_base", &result_base);
    // The market-data module's import step (the data library's initialisation and its array
    // factory), once per process.
    m.def("_import_zodata", [] { without_gil([] { zodata::import_module(); }); });
    m.def(
        "_set_client_guid", [](py::object guid) { zodata_config::set_client_guid(text_of(guid)); }, "guid"_a);
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("exec")(builtins.attr("compile")(kFrameSource, "<plexotools.stgframe>", "exec"),
                          m.attr("__dict__"));
    return m;
}

}  // namespace brovik::plexotools
