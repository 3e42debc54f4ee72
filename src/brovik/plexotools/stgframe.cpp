// The strategy runner's driver (StrategyLoader) and result holders (BackTestResult,
// RealTimeResult). The driver's steps are Python over C++ helpers: every engine call and every wait
// is a helper that runs with the interpreter's lock released, and the bar walk, run once per bar in
// back-tests, is C++.
#include <Python.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "brovik/plexotools/py.hpp"
#include "brovik/subscribe/subscribe.hpp"
#include "brovik/zodata_core/zodata_config.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;

// ---- stop requests and timings ----
// Waiters hold the mutex only inside the condition wait, with the interpreter's lock released.

std::mutex g_mutex;
std::condition_variable g_wake;
bool g_stop = false;
RunnerSettings g_settings;
// The client the main quote was subscribed on: the live wait watches that one, since asking for
// the shared client after a drop would connect a new one and wait on it for ever.
zodata::ClientPtr g_live_client;

// Waits up to `d`; true when a stop was requested.
bool wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(g_mutex);
    return g_wake.wait_for(lock, d, [] { return g_stop; });
}

// ---- engine calls ----

zodata::ClientPtr client() {
    return without_gil([] { return zodata::get_client(); });
}

Value decode(const datacenter::Bson& b) { return b.empty() ? Value::object() : Value::from_bson(b); }

Value mapping(py::handle data, const char* what) {
    Value doc = from_py(data);
    if (!doc.is_object()) throw py::type_error(std::string(what) + " must be a mapping");
    return doc;
}

// The shared client is asked for on every call, inside the one release of the lock.
Value engine(const std::string& request_id, const std::string& func, const Value& doc) {
    auto bson = Value::to_bson(doc);
    auto reply = without_gil([&] { return zodata::get_client()->callFormula(request_id, func, bson); });
    return decode(reply);
}

py::object call_formula(py::object request_id, std::string func, py::object data) {
    return to_py(engine(text_of(request_id), func, mapping(data, "the formula data")));
}

void subscribe_formula(py::object request_id, py::object doc, py::object callback) {
    Value d = mapping(doc, "the registration");
    datacenter::PushCallback cb;
    if (!callback.is_none()) {
        PyRef holder(std::move(callback));
        cb = [holder](const datacenter::PushData& data) {
            if (!Py_IsInitialized()) return;
            Value v;
            if (const auto* b = std::get_if<datacenter::Bson>(&data))
                v = decode(*b);
            else
                v = std::get<Value>(data);
            Gil gil;
            try {
                holder.get()(to_py(v));
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("strategy formula push");
            }
        };
    }
    auto c = client();
    auto bson = Value::to_bson(d);
    const std::string id = text_of(request_id);
    without_gil([&] { c->subscribeFormula(id, bson, std::move(cb)); });
}

void create_view(py::object request_id, py::object doc) {
    auto bson = Value::to_bson(mapping(doc, "the view"));
    auto c = client();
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
    auto frames = without_gil([&] {
        return zodata::get_market_data_ex({"time"}, {code}, p, "", "", -1, d.empty() ? "none" : d, false);
    });
    py::list out;
    const auto* frame = zodata::find_frame(frames, code);
    if (!frame) return out;
    const auto col = frame->find("time");
    if (col >= 0) {
        const auto& column = frame->entries()[static_cast<std::size_t>(col)].column;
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
// record of the main stock, on the library's thread with the interpreter's lock taken.
std::int64_t subscribe_main(py::object loader, std::string code, py::object period) {
    Value p = from_py(period);
    PyRef holder(std::move(loader));
    zodata::QuoteCallback cb = [holder, code](const Value& data) {
        const Value* list = norvane::find_key(data, code);
        if (!list || !list->is_array() || list->empty()) return;
        const Value* t = norvane::find_key(list->back(), "time");
        if (!t || t->is_null()) return;
        const Value tag = whole_tag(*t);
        if (!Py_IsInitialized()) return;
        Gil gil;
        try {
            py::object loader = holder.get();
            // A push still on its way when the run has stopped is dropped.
            if (!truthy(loader.attr("_following"))) return;
            loader.attr("on_main_quote")(to_py(tag));
        } catch (py::error_already_set& e) {
            // The library reports and swallows it; the next push still arrives.
            throw std::runtime_error(script_error(e).trace());
        }
    };
    auto c = client();
    const auto id = without_gil([&] { return zodata::subscribe_quote(code, p, "", "", 0, std::move(cb)); });
    std::lock_guard lock(g_mutex);
    g_live_client = std::move(c);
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

// From the bar last run to the end of the context's timelist: "runbar" reports carrying the bars
// not yet reported, then handlebar, for every bar inside the window; "index" closes the pass with
// every bar walked and the values painted meanwhile.
void run_bar(py::object C) {
    py::object tl_obj = C.attr("timelist");
    py::list tl = PyList_Check(tl_obj.ptr()) ? py::reinterpret_borrow<py::list>(tl_obj) : py::list(tl_obj);
    const py::object start_num = C.attr("start_time_num");
    const py::object end_num = C.attr("end_time_num");
    const bool from_start = start_num.is_none() || !truthy(start_num);
    const bool to_end = end_num.is_none() || !truthy(end_num);
    const std::string request_id = text_of(C.attr("request_id"));

    // One client for the pass; the reports' replies are not read, so they are not decoded.
    auto c = client();
    auto report = [&](const char* func, const Value& doc) {
        auto bson = Value::to_bson(doc);
        without_gil([&] { c->callFormula(request_id, func, bson); });
    };

    const long long last = C.attr("lastrunbarpos").cast<long long>();
    const std::size_t n = py::len(tl);
    Value pushed = Value::array();
    Value pending = Value::array();
    pushed.get_ref<Value::array_t&>().reserve(n > static_cast<std::size_t>(std::max(last, 0LL))
                                                  ? n - static_cast<std::size_t>(std::max(last, 0LL))
                                                  : 0);
    // Attribute names made once per pass, not once per bar.
    const py::str barpos_name("barpos"), last_name("lastrunbarpos"), hook_name("handlebar");
    auto set = [&](const py::str& name, const py::object& v) {
        if (PyObject_SetAttr(C.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
    };
    for (std::size_t i = static_cast<std::size_t>(std::max(last, 0LL)); i < n; ++i) {
        py::int_ pos(i);
        set(barpos_name, pos);
        py::object t = tl[i];
        Value tv = from_py(t);
        pushed.push_back(tv);
        pending.push_back(std::move(tv));
        if ((from_start || less_equal(start_num, t)) && (to_end || less_equal(t, end_num))) {
            report("runbar", times_doc(std::move(pending)));
            pending = Value::array();
            if (!py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(C.ptr(), hook_name.ptr())))
                throw py::error_already_set();
        }
        set(last_name, pos);
    }
    if (!pending.empty()) report("runbar", times_doc(std::move(pending)));
    py::object painted = C.attr("push_result");
    C.attr("push_result") = py::dict();
    Value doc = times_doc(std::move(pushed));
    doc["outputs"] = from_py(painted);
    report("index", doc);
}

// ---- waits ----

void backtest_end_wait() {
    const auto d = runner_settings().backtest_end_delay;
    without_gil([d] { std::this_thread::sleep_for(d); });
}

// The live wait: checks the connection at every interval; ends on a stop request, fails once the
// connection is lost.
void live_wait() {
    zodata::ClientPtr c;
    {
        std::lock_guard lock(g_mutex);
        c = g_live_client;
    }
    if (!c) c = client();
    without_gil([&] {
        const auto watched = std::move(c);  // let go with the interpreter's lock released
        for (;;) {
            if (wait_stop(runner_settings().connection_check)) return;
            if (!watched->is_connected()) throw std::runtime_error(zodata::kConnectionLostError);
        }
    });
}

// The endless wait of simulation and trading runs: only a stop request ends it.
void wait_for_stop() {
    without_gil([] {
        while (!wait_stop(std::chrono::seconds(2))) {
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

void clear_stop() {
    zodata::ClientPtr live;
    {
        std::lock_guard lock(g_mutex);
        g_stop = false;
        live.swap(g_live_client);
    }
    without_gil([&] { live.reset(); });  // outside the lock, with the interpreter's lock released
}

const char* kFrameSource = R"PY(
import os
import shutil
import time
import uuid

import pandas
import plexotools.functions as _functions

_PERIODS = {0: "tick", 60000: "1m", 180000: "3m", 300000: "5m", 600000: "10m", 900000: "15m",
            1800000: "30m", 3600000: "1h", 86400000: "1d", 604800000: "1w", 2592000000: "1mon",
            7776000000: "1q", 15552000000: "1hy", 31536000000: "1y"}

_BACKTEST_SETTINGS = (("asset", 1000000.0), ("margin_ratio", 0.05), ("slippage_type", 2), ("slippage", 0.0),
                      ("max_vol_rate", 0.0), ("comsisson_type", 0), ("open_tax", 0.0), ("close_tax", 0.0),
                      ("min_commission", 0.0), ("open_commission", 0.0), ("close_commission", 0.0),
                      ("close_today_commission", 0.0), ("benchmark", "000300.SH"))


def _text(v):
    return "" if v is None else v if isinstance(v, str) else str(v)


def _read_time(C, which):
    # <which>_time_str / _num from <which>_time; a text that cannot be read means no bound (0).
    text = _text(getattr(C, which + "_time"))
    if not text:
        setattr(C, which + "_time_str", "")
        setattr(C, which + "_time_num", None)
        return
    digits = text.replace("-", "").replace(" ", "").replace(":", "")
    setattr(C, which + "_time_str", digits)
    try:
        num = int(_functions.datetime_to_timetag(digits))
    except Exception:
        num = 0
    setattr(C, which + "_time_num", num)


def _report_time(C, which):
    if not _text(getattr(C, which + "_time")):
        return ""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(getattr(C, which + "_time_num") / 1000))


class StrategyLoader:
    def __init__(self):
        self.C = None
        self.main_quote_subid = 0
        self._following = False

    def init(self):
        C = self.C
        param = C._param
        C.guid = param.get("guid", str(uuid.uuid4()))
        C.request_id = _text(param.get("requestid", "")) + "_" + _text(C.guid)
        C.quote_mode = param.get("quote_mode", "history")
        C.trade_mode = param.get("trade_mode", "backtest")
        C.do_back_test = 1 if C.trade_mode == "backtest" else 0
        C.title = param.get("title", "")
        if not C.title:
            C.title = os.path.basename(os.path.abspath(C.user_script)).replace(".py", "")
        C.stock_code = param.get("stock_code", "")
        C.period = param.get("period", "")
        C.start_time = param.get("start_time", "")
        C.end_time = param.get("end_time", "")
        C.start_time_str = ""
        C.end_time_str = ""
        if isinstance(C.period, int) and not isinstance(C.period, bool):
            C.period = _PERIODS.get(C.period, "")
        C.dividend_type = param.get("dividend_type", "none")
        backtest = param.get("backtest", {})
        if isinstance(backtest, dict) and backtest:
            for name, default in _BACKTEST_SETTINGS:
                setattr(C, name, backtest.get(name, default))
        _set_client_guid(param.get("clientguid"))
        _read_time(C, "start")
        _read_time(C, "end")

        self.create_formula()
        C.init()

        code = _text(C.stock_code)
        if "." in code:
            left, _, right = code.rpartition(".")
            C.stockcode = left
            C.market = right.upper()
            if C.stockcode and C.market:
                C.stock_code = C.stockcode + "." + C.market
        if isinstance(C.period, str):
            C.period = C.period.lower()
        if not C.stockcode or not C.market:
            raise RuntimeError("股票代码为空")
        if not param.get("requestid"):
            self.create_view(C.title)

        _read_time(C, "start")
        _read_time(C, "end")
        backtest_part = {"start_time": _report_time(C, "start"), "end_time": _report_time(C, "end")}
        for name, _ in _BACKTEST_SETTINGS:
            backtest_part[name] = getattr(C, name)
        report = {
            "config": {"request_id": C.request_id, "quote_mode": C.quote_mode, "trade_mode": C.trade_mode},
            "quote": {"stock_code": C.stock_code, "stockcode": C.stockcode, "market": C.market,
                      "period": C.period, "start_time": C.start_time, "end_time": C.end_time,
                      "dividend_type": C.dividend_type},
            "trade": {},
            "backtest": backtest_part,
        }
        self.call_formula("initcomplete", report)
        C.register_callback(0)

    def start(self):
        C = self.C
        if C.quote_mode in ("history", "all"):
            self.load_main_history()
        C.after_init()
        self.run_bar()
        if C.quote_mode in ("realtime", "all"):
            self.load_main_realtime()
        if C.trade_mode == "backtest":
            _backtest_end_wait()
            C.on_backtest_finished()

    def load_main_history(self):
        C = self.C
        C.timelist = _main_bar_times(_text(C.stock_code), C.period, C.dividend_type)

    def load_main_realtime(self):
        C = self.C
        self._following = True
        self.main_quote_subid = _subscribe_main(self, _text(C.stock_code), C.period)

    def on_main_quote(self, timetag):
        timelist = self.C.timelist
        if not timelist or timelist[-1] < timetag:
            timelist.append(timetag)
        self.run_bar()

    def run_bar(self):
        _run_bar(self.C)

    def run(self):
        if self.C.quote_mode in ("realtime", "all"):
            _live_wait()

    def stop(self):
        self._following = False
        if self.main_quote_subid:
            _unsubscribe(self.main_quote_subid)
            self.main_quote_subid = 0
        self.C.stop()

    def shutdown(self):
        pass

    def create_formula(self, callback=None):
        C = self.C
        given = 1 if callback is not None else 0
        document = {"formulaname": "", "stockcode": C.stock_code, "period": C.period,
                    "starttime": C.start_time_str, "endtime": C.end_time_str, "count": 1,
                    "dividendtype": C.dividend_type, "create": True, "pyrunmode": 1, "title": C.title,
                    "historycallback": given, "realtimecallback": given}
        _subscribe_formula(C.request_id, document, callback)

    def call_formula(self, func, data):
        return _call_formula(self.C.request_id, func, data)

    def create_view(self, title):
        C = self.C
        _create_view(C.request_id, {"viewtype": 0, "title": title, "groupid": -1,
                                    "stockcode": _text(C.market) + _text(C.stockcode), "period": C.period,
                                    "dividendtype": C.dividend_type})


def _result_folder():
    # A private folder of its own for each fetch: the engine writes the tables into it.
    folder = _result_base() + "/" + "backtest_" + str(uuid.uuid4())
    os.mkdir(folder, 0o700)
    return folder


def _read_table(folder, name):
    return pandas.read_csv(os.path.join(folder, name + ".csv"), encoding="utf-8")


def _check_result_name(name):
    # The names become file names inside the result folder.
    if (not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\\" in name
            or "\0" in name):
        raise ValueError("group result name %r cannot name a file" % (name,))


class BackTestResult:
    def __init__(self, request_id):
        self.request_id = request_id

    def get_backtest_index(self):
        folder = _result_folder()
        try:
            _functions.get_backtest_index(self.request_id, folder)
            return _read_table(folder, "backtestindex")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def get_group_result(self, fields=[]):
        if isinstance(fields, (str, bytes)):
            raise TypeError("fields must be a list of result names")
        names = list(fields)
        for name in names:
            _check_result_name(name)
        folder = _result_folder()
        try:
            _functions.get_group_result(self.request_id, folder, names)
            return {name: _read_table(folder, name) for name in (names or ["order", "deal", "position"])}
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class RealTimeResult:
    def __init__(self, request_id):
        self.request_id = request_id
)PY";

}  // namespace

RunnerSettings runner_settings() {
    std::lock_guard lock(g_mutex);
    return g_settings;
}

void set_runner_settings(const RunnerSettings& settings) {
    std::lock_guard lock(g_mutex);
    g_settings = settings;
}

void request_stop() {
    {
        std::lock_guard lock(g_mutex);
        g_stop = true;
    }
    g_wake.notify_all();
    stop_downloads();
}

bool stop_requested() {
    std::lock_guard lock(g_mutex);
    return g_stop;
}

py::module_ make_stgframe_module() {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.stgframe"));
    m.def("_call_formula", &call_formula, "request_id"_a, "func"_a, "data"_a);
    m.def("_subscribe_formula", &subscribe_formula, "request_id"_a, "document"_a, "callback"_a);
    m.def("_create_view", &create_view, "request_id"_a, "document"_a);
    m.def("_main_bar_times", &main_bar_times, "stock_code"_a, "period"_a, "dividend_type"_a);
    m.def("_subscribe_main", &subscribe_main, "loader"_a, "stock_code"_a, "period"_a);
    m.def("_unsubscribe", &unsubscribe, "subscribe_id"_a);
    m.def("_run_bar", &run_bar, "C"_a);
    m.def("_backtest_end_wait", &backtest_end_wait);
    m.def("_live_wait", &live_wait);
    m.def("_wait_for_stop", &wait_for_stop);
    m.def("_clear_stop", &clear_stop);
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
