// zodata's quote servers (QuoteServer and the service's server lists, status and status pushes), and
// the kit's small modules beside it: zoview (views, schedules, custom view data, chart panels over a
// connection of its own), zoextend (FileLock, Extender, extend data) and zotools. Each of the three is
// a submodule (zodata.zoview, zodata.zoextend, zodata.zotools); their names also sit in zodata itself,
// except zoview's connect, reconnect and get_client, which would hide zodata's own.
#include <Python.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "brovik/plexotools/internal/py.hpp"
#include "brovik/quoteserver/quote_server.hpp"
#include "brovik/zoextend/zoextend.hpp"
#include "brovik/zotools/zotools.hpp"
#include "brovik/zoview/zoview.hpp"

namespace brovik::plexotools {
namespace {

// ---- quote servers ----

py::object quote_server_call(const std::string& op, py::object info, py::object arg) {
    // Each call builds its own server from the information the caller has now, so a change to the
    // Python object's `info` counts from the next call on. Conversions need the interpreter's
    // lock; only the service call runs inside without_gil, which lets other Python threads go on
    // meanwhile.
    zodata::QuoteServer server(from_py(info));
    if (op == "connect") return to_py(without_gil([&] { return server.connect(); }));
    if (op == "disconnect") {
        without_gil([&] { server.disconnect(); });
        return py::none();
    }
    if (op == "set_key") {
        auto keys = text_list_of(arg);
        without_gil([&] { server.set_key(keys); });
        return py::none();
    }
    if (op == "test_load") return to_py(without_gil([&] { return server.test_load(); }));
    if (op == "get_available_quote_key")
        return to_py(without_gil([&] { return server.get_available_quote_key(); }));
    // Whatever op is left ends here; the Python text sends "get_server_list". The result is a list
    // of plain information objects, which the Python class wraps again.
    py::list out;
    for (const auto& s : without_gil([&] { return server.get_server_list(); })) out.append(to_py(s.info()));
    return out;
}

// ---- extend data ----

// One C++ lock per Python object; its calls are serialised, as Python threads may share the object
// while the interpreter's lock is released.
struct LockBox {
    // Taken after the interpreter's lock has been released and freed before that lock is taken
    // back, because each guard lives inside the without_gil lambda. The methods below thus never
    // wait for one of the two locks while holding the other, which would invite a deadlock.
    std::mutex mu;
    std::unique_ptr<zoextend::FileLock> lock;
};

struct ExtenderBox {
    std::mutex mu;
    std::unique_ptr<zoextend::Extender> extender;
};

// The result is a variant: a text comes back as a plain str, data as the tuple (stocks, data), so
// a Python caller tells the two apart by type. The interpreter's lock must be held, since Python
// objects are built here.
py::object extend_to_py(const zoextend::ExtendResult& r) {
    if (const auto* text = std::get_if<std::string>(&r)) return py::str(*text);
    const auto& d = std::get<zoextend::ExtendData>(r);
    py::list stocks;
    if (d.stocks)
        for (const auto& s : *d.stocks) stocks.append(py::str(s));
    py::dict data;
    // Each date becomes an int key whose list keeps the order of the cells: {1.5, 2} and {0.7, 1}
    // under key 7 give {7: [(1.5, 2), (0.7, 1)]}.
    for (const auto& [date, cells] : d.data) {
        py::list pairs;
        for (const auto& c : cells) pairs.append(py::make_tuple(c.value, c.rank));
        data[py::int_(date)] = pairs;
    }
    return py::make_tuple(stocks, data);
}

// Runs in zodata's own namespace, where the functions look up `_core` when they are called, not
// when they are defined. The class stores `info` only after the check has passed and hands it over
// whole on each call. A bad address surfaces as ValueError, pybind11's translation of
// std::invalid_argument.
constexpr const char* kQuoteServerText = R"(
class QuoteServer:
    def __init__(self, info):
        _core.quote_server_check(info)
        self.info = info
    def __str__(self): return _core.quote_server_text(self.info)
    __repr__ = __str__
    def connect(self): return _core.quote_server("connect", self.info, None)
    def disconnect(self): _core.quote_server("disconnect", self.info, None)
    def set_key(self, key_list=[]): _core.quote_server("set_key", self.info, key_list)
    def test_load(self): return _core.quote_server("test_load", self.info, None)
    def get_available_quote_key(self): return _core.quote_server("get_available_quote_key", self.info, None)
    def get_server_list(self):
        return [QuoteServer(i) for i in _core.quote_server("get_server_list", self.info, None)]
def get_quote_server_config(): return [QuoteServer(i) for i in _core.get_quote_server_config()]
def get_quote_server_status(): return {k: QuoteServer(i) for k, i in _core.get_quote_server_status()}
def show_quote_server_status(): return _core.show_quote_server_status()
def watch_quote_server_status(callback): return _core.watch_quote_server_status(callback)
def fetch_quote_server_from_config(root_path, key_list):
    return _core.fetch_quote_server_from_config(root_path, key_list)
)";

// The wrappers hold the defaults and pass their arguments by position, so the order here has to
// match the lambdas in add_zoview_core. Related calls share one core function and name the action
// in the first argument: add_schedule and modify_schedule_task both go to `schedule`. UIPanel is
// plain Python data with its own copy of `figures`; its attributes are read when
// apply_ui_panel_control is called, so later changes to a panel need another call.
constexpr const char* kZoviewText = R"(
def connect(ip="", port=None, remember_if_success=True): _core.zoview_connect("connect", ip, port, remember_if_success)
def reconnect(ip="", port=None, remember_if_success=True):
    _core.zoview_connect("reconnect", ip, port, remember_if_success)
def get_client(): _core.zoview_connect("get", "", None, False)
def create_view(viewID, view_type, title, group_id): return _core.create_view(viewID, view_type, title, group_id)
def close_view(viewID): return _core.close_view(viewID)
def push_view_data(viewID, datas): return _core.push_view_data(viewID, datas)
def switch_graph_view(stock_code=None, period=None, dividendtype=None, graphtype=None):
    _core.switch_graph_view(stock_code, period, dividendtype, graphtype)
def add_schedule(schedule_name, begin_time="", finish_time="", interval=60, run=False, only_work_date=False,
                 always_run=False):
    _core.schedule("add", schedule_name, begin_time, finish_time, interval, run, only_work_date, always_run)
def modify_schedule_task(schedule_name, begin_time="", finish_time="", interval=60, run=False, only_work_date=False,
                         always_run=False):
    _core.schedule("modify", schedule_name, begin_time, finish_time, interval, run, only_work_date, always_run)
def add_schedule_download_task(schedule_name, stock_code=[], period="", recentday=0, start_time="", end_time="",
                               incrementally=False):
    _core.add_schedule_download_task(schedule_name, stock_code, period, recentday, start_time, end_time,
                                     incrementally)
def remove_schedule(schedule_name): _core.remove_schedule(schedule_name)
def remove_schedule_download_task(schedule_name, task_id): _core.remove_schedule_download_task(schedule_name, task_id)
def query_schedule_task(): return _core.query_schedule_task()
def push_zoview_data(data_type, time, datas): _core.push_zoview_data(data_type, time, datas)
class UIPanel:
    def __init__(self, code, period="1d", figures=[], startX=-1, startY=-1, width=-1, height=-1):
        self.code = code
        self.period = period
        self.figures = list(figures)
        self.startX = startX
        self.startY = startY
        self.width = width
        self.height = height
def apply_ui_panel_control(info):
    _core.apply_ui_panel_control([{"code": p.code, "period": p.period, "figures": p.figures, "startX": p.startX,
                                   "startY": p.startY, "width": p.width, "height": p.height} for p in info])
)";

// Paths go through str(), so a pathlib.Path works as well as text, while `path` and `base_dir`
// keep the object the caller gave. The C++ state sits in the core objects `_lock` and `_extender`.
constexpr const char* kZoextendText = R"(
class FileLock:
    def __init__(self, path, auto_lock=False):
        self.path = path
        self._lock = _core.FileLockCore(str(path), auto_lock)
    def is_lock(self): return self._lock.is_lock()
    def lock(self): return self._lock.lock()
    def unlock(self): return self._lock.unlock()
    def clean(self): return self._lock.clean()
class Extender:
    def __init__(self, base_dir):
        self.base_dir = base_dir
        self._extender = _core.ExtenderCore(str(base_dir))
    def show_extend_data(self, file, times): return self._extender.show_extend_data(file, times)
def show_extend_data(file, times): return _core.show_extend_data(file, times)
)";

constexpr const char* kZotoolsText = R"(
def init_qt_plugin_path(): return _core.init_qt_plugin_path()
)";

// A submodule of zodata with its own Python text over the shared core; its public names are also
// copied into zodata, except those in `own`.
void add_submodule(py::module_& m, py::module_& core, const char* name, const char* text,
                   const std::vector<std::string>& own = {}) {
    const std::string full = std::string("zodata.") + name;
    // PyModule_New hands over a new reference, so it is stolen; borrowing it would leave one count
    // too many.
    py::module_ sub = py::reinterpret_steal<py::module_>(PyModule_New(full.c_str()));
    sub.attr("_core") = core;
    py::exec(text, sub.attr("__dict__"));
    // The entry in sys.modules is what lets `import zodata.zoview` find a module that has no file
    // of its own.
    py::module_::import("sys").attr("modules")[py::str(full)] = sub;
    m.attr(name) = sub;
    py::dict names = sub.attr("__dict__");
    for (auto item : names) {
        std::string key = py::str(item.first);
        // For zoview, `create_view` is copied, `_core` is skipped by its underscore and `connect`
        // by `own`. The copy binds the same object, so a function goes on using the submodule's
        // globals; a name zodata already has is replaced.
        if (key.empty() || key[0] == '_' || std::find(own.begin(), own.end(), key) != own.end()) continue;
        m.attr(item.first) = item.second;
    }
}

void add_quote_server_core(py::module_& core) {
    // The object is built and dropped at once: the constructor's check of ip and port is the whole
    // purpose, and its exception stops QuoteServer.__init__ in Python.
    core.def("quote_server_check", [](py::object info) { zodata::QuoteServer s(from_py(info)); });
    core.def("quote_server_text", [](py::object info) { return zodata::QuoteServer(from_py(info)).text(); });
    core.def("quote_server", &quote_server_call);
    core.def("get_quote_server_config", [] {
        py::list out;
        for (const auto& s : without_gil([] { return zodata::get_quote_server_config(); }))
            out.append(to_py(s.info()));
        return out;
    });
    // Goes out as (key, info) pairs in the service's order; the Python text makes the dict of
    // QuoteServer objects from them.
    core.def("get_quote_server_status", [] {
        py::list out;
        for (const auto& [key, s] : without_gil([] { return zodata::get_quote_server_status(); }))
            out.append(py::make_tuple(py::str(key), to_py(s.info())));
        return out;
    });
    core.def("show_quote_server_status",
             [] { return to_py(without_gil([] { return zodata::show_quote_server_status(); })); });
    core.def("watch_quote_server_status", [](py::object cb) {
        // The Python callable is wrapped while the interpreter's lock is still held; the wrapper
        // is then moved into the subscription, which outlives this call.
        auto fn = py_callback(std::move(cb));
        without_gil([&] { zodata::watch_quote_server_status(std::move(fn)); });
    });
    core.def("fetch_quote_server_from_config", [](std::string root, py::object keys) {
        auto kl = text_list_of(keys);
        without_gil([&] { zodata::fetch_quote_server_from_config(root, kl); });
    });
}

void add_zoview_core(py::module_& core) {
    core.def("zoview_connect", [](std::string op, std::string ip, py::object port, bool remember) {
        // The port defaults to None, which an int parameter would refuse, so it travels as a
        // Value. Any op but "connect" and "reconnect" means get_client, whose result is dropped:
        // Python gets None from all three.
        Value p = from_py(port);
        without_gil([&] {
            if (op == "connect")
                zoview::connect(ip, p, remember);
            else if (op == "reconnect")
                zoview::reconnect(ip, p, remember);
            else
                zoview::get_client();
        });
    });
    // pybind11 converts these arguments before the body runs, so an id that is not text raises
    // TypeError and nothing is sent.
    core.def("create_view", [](std::string id, int type, std::string title, int group) {
        return to_py(without_gil([&] { return zoview::create_view(id, type, title, group); }));
    });
    core.def("close_view",
             [](std::string id) { return to_py(without_gil([&] { return zoview::close_view(id); })); });
    core.def("push_view_data", [](std::string id, py::object datas) {
        Value d = from_py(datas);
        return to_py(without_gil([&] { return zoview::push_view_data(id, d); }));
    });
    core.def("switch_graph_view", [](py::object code, py::object period, py::object dt, py::object gt) {
        Value c = from_py(code), p = from_py(period), d = from_py(dt), g = from_py(gt);
        without_gil([&] { zoview::switch_graph_view(c, p, d, g); });
    });
    core.def("schedule", [](std::string op, std::string name, py::object begin, py::object finish,
                            std::int64_t interval, bool run, bool only_work_date, bool always_run) {
        // The times are made text here, before the lock is released; the other arguments arrive
        // already converted by pybind11. Any op other than "add" modifies.
        auto b = text_of(begin), f = text_of(finish);
        without_gil([&] {
            if (op == "add")
                zoview::add_schedule(name, b, f, interval, run, only_work_date, always_run);
            else
                zoview::modify_schedule_task(name, b, f, interval, run, only_work_date, always_run);
        });
    });
    core.def("add_schedule_download_task", [](std::string name, py::object codes, std::string period,
                                              std::int64_t recentday, py::object a, py::object b, bool inc) {
        // The arguments come by position: `a` is start_time in the Python text, `b` is end_time
        // and `inc` is incrementally.
        auto cl = text_list_of(codes);
        auto ta = text_of(a), tb = text_of(b);
        without_gil([&] { zoview::add_schedule_download_task(name, cl, period, recentday, ta, tb, inc); });
    });
    core.def("remove_schedule",
             [](std::string name) { without_gil([&] { zoview::remove_schedule(name); }); });
    core.def("remove_schedule_download_task", [](std::string name, py::object ids) {
        Value t = from_py(ids);
        without_gil([&] { zoview::remove_schedule_download_task(name, t); });
    });
    core.def("query_schedule_task",
             [] { return to_py(without_gil([] { return zoview::query_schedule_task(); })); });
    core.def("push_zoview_data", [](py::object type, py::object time, py::object datas) {
        Value t = from_py(type), tm = from_py(time), d = from_py(datas);
        without_gil([&] { zoview::push_zoview_data(t, tm, d); });
    });
    core.def("apply_ui_panel_control", [](py::list panels) {
        std::vector<zoview::UIPanel> info;
        for (auto item : panels) {
            // reinterpret_borrow does not check the type. It relies on the Python text, which
            // builds each item as a dict with these seven keys. A value that a cast refuses raises
            // before anything is sent, as the whole vector is filled first.
            py::dict p = py::reinterpret_borrow<py::dict>(item);
            info.emplace_back(p["code"].cast<std::string>(), p["period"].cast<std::string>(),
                              from_py(p["figures"]), p["startX"].cast<int>(), p["startY"].cast<int>(),
                              p["width"].cast<int>(), p["height"].cast<int>());
        }
        without_gil([&] { zoview::apply_ui_panel_control(info); });
    });
}

void add_zoextend_core(py::module_& core) {
    // The holder has to match the shared_ptr that the factory returns. The box is made on the heap
    // because std::mutex can be neither copied nor moved.
    py::class_<LockBox, std::shared_ptr<LockBox>>(core, "FileLockCore")
        .def(py::init([](std::string path, bool auto_lock) {
            auto box = std::make_shared<LockBox>();
            // No `mu` is needed here: nothing else can reach the box before it is returned.
            without_gil([&] { box->lock = std::make_unique<zoextend::FileLock>(path, auto_lock); });
            return box;
        }))
        .def("is_lock",
             [](LockBox& b) {
                 return without_gil([&] {
                     std::lock_guard g(b.mu);
                     return b.lock->is_lock();
                 });
             })
        .def("lock",
             [](LockBox& b) {
                 return without_gil([&] {
                     std::lock_guard g(b.mu);
                     return b.lock->lock();
                 });
             })
        .def("unlock",
             [](LockBox& b) {
                 return without_gil([&] {
                     std::lock_guard g(b.mu);
                     return b.lock->unlock();
                 });
             })
        .def("clean", [](LockBox& b) {
            return without_gil([&] {
                std::lock_guard g(b.mu);
                return b.lock->clean();
            });
        });
    py::class_<ExtenderBox, std::shared_ptr<ExtenderBox>>(core, "ExtenderCore")
        .def(py::init([](std::string base_dir) {
            auto box = std::make_shared<ExtenderBox>();
            box->extender = std::make_unique<zoextend::Extender>(base_dir);
            return box;
        }))
        .def("show_extend_data", [](ExtenderBox& b, std::string file, py::object times) {
            Value t = from_py(times);
            // The lambda yields a C++ value, and extend_to_py starts only after without_gil has
            // returned, with the interpreter's lock held again as it requires.
            return extend_to_py(without_gil([&] {
                std::lock_guard g(b.mu);
                return b.extender->show_extend_data(file, t);
            }));
        });
    // Uses no box and therefore no `mu`: concurrent calls are not serialised at this level.
    core.def("show_extend_data", [](std::string file, py::object times) {
        Value t = from_py(times);
        return extend_to_py(without_gil([&] { return zoextend::show_extend_data(file, t); }));
    });
}

}  // namespace

// The quote server text runs in zodata first and the submodules follow in turn, so if two of them
// defined the same public name, the one added last would win in zodata.
void add_zodata_views(py::module_& m, py::module_& core) {
    add_quote_server_core(core);
    add_zoview_core(core);
    add_zoextend_core(core);
    core.def("init_qt_plugin_path", [] {
        auto [ok, error] = without_gil([] { return zotools::init_qt_plugin_path(); });
        // os.environ is the interpreter's copy, taken at its start: it must see the new value too.
        if (ok)
            if (const char* folder = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"))
                py::module_::import("os").attr("environ")["QT_QPA_PLATFORM_PLUGIN_PATH"] = py::str(folder);
        // Without an error text the second part is None, as in (True, None). Both arms are made
        // py::object because the conditional operator needs one common type.
        return py::make_tuple(ok, error ? py::object(py::str(*error)) : py::object(py::none()));
    });
    py::exec(kQuoteServerText, m.attr("__dict__"));
    add_submodule(m, core, "zoview", kZoviewText, {"connect", "reconnect", "get_client"});
    add_submodule(m, core, "zoextend", kZoextendText);
    add_submodule(m, core, "zotools", kZotoolsText);
}

}  // namespace brovik::plexotools
