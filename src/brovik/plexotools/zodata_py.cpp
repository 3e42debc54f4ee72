// The Python module "zodata" over the C++ market-data client: the connection and time functions,
// the market-data queries, subscriptions and downloads, instruments, sectors and financial data, under their
// own names with their keyword arguments and defaults (a Python layer gives each function its real signature;
// the work is done in C++ with the interpreter's lock released).
#include <Python.h>
#include <pybind11/numpy.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <stop_token>

#include "brovik/plexotools/internal/py.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/subscribe/download.hpp"
#include "brovik/subscribe/subscribe.hpp"
#include "brovik/zodata_core/field_list.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "common/market_time.hpp"
#include "plexotools_py/zodata_signatures.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;
using zodata::TimeArg;

// Downloads started from scripts share one stop source; a stop request of the runner stops them and
// leaves a fresh source for later downloads.
std::mutex g_download_mutex;
// The pointer stays fixed and what it points to is swapped, so the source is read or replaced with
// g_download_mutex held: download_stop_token takes tokens from it and stop_downloads exchanges it.
std::stop_source* g_download_stop = new std::stop_source;  // process-wide, never destroyed

// A start or end: a text, or a date-time (its time tag).
TimeArg time_arg(py::handle v) {
    if (v.is_none()) return TimeArg("");
    if (PyUnicode_Check(v.ptr())) return TimeArg(v.cast<std::string>());
    // datetime_arg gives no value for anything but a datetime, and the call then goes on to the
    // plain text form below. It raises ValueError itself when a datetime cannot be converted, so
    // such a value never ends up as text.
    if (auto when = datetime_arg(v)) return *when;
    // Other objects go by their str(), so the number 20240102 reaches the library as the text
    // "20240102".
    return TimeArg(std::string(py::str(v)));
}

// None becomes no value, which stays distinct from an empty text. An object that is not text
// raises in the cast instead of being turned into text as time_arg does.
std::optional<std::string> opt_text(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return v.cast<std::string>();
}

// A "v2" array over the library's block: no copy; the array's base holds the block.
py::object array_to_py(const std::shared_ptr<const zodata::Array>& a) {
    py::module_ np = py::module_::import("numpy");
    py::object dtype;
    // A list of [name, type] pairs describes records and becomes a structured numpy dtype:
    // [["time", "<i8"], ["close", "<f8"]] gives items of 16 bytes with two named fields. A single
    // type text gives a plain array.
    if (a->dtype.is_array()) {
        py::list fields;
        for (const auto& f : a->dtype)
            fields.append(py::make_tuple(f[0].get<std::string>(), f[1].get<std::string>()));
        dtype = np.attr("dtype")(fields);
    } else {
        dtype = np.attr("dtype")(a->dtype.get<std::string>());
    }
    // numpy steps through the block by its own item size, so that size must equal the one the
    // block was laid out with. With ten items of 12 bytes and a dtype of 16, numpy would read 160
    // bytes out of 120.
    if (dtype.attr("itemsize").cast<std::size_t>() != a->item_size)
        throw std::runtime_error(
            "malformed market data from the data service: item size does not match its type");
    // This heap copy of the shared pointer is the array's share in the block. The capsule deletes
    // it when the last numpy array or view based on it is gone, which may be long after the
    // query's result was destroyed.
    auto* holder = new std::shared_ptr<const zodata::Array>(a);
    py::capsule base(holder, [](void* p) { delete static_cast<std::shared_ptr<const zodata::Array>*>(p); });
    std::vector<py::ssize_t> shape(a->shape.begin(), a->shape.end());
    // Passing a base makes pybind11 wrap the memory where it lies; without one it would copy. No
    // strides are given, so the items are taken as contiguous in C order.
    py::array out(py::dtype::from_args(dtype), shape, static_cast<const void*>(a->data()), base);
    return out;
}

// The shape of the result depends on the index: without one the caller gets the dict of arrays
// alone, with one a tuple (index, arrays). The arrays share the library's memory, while the index
// is converted to Python objects.
py::object v2_to_py(const zodata::V2Result& r) {
    py::dict arrays;
    for (const auto& [key, a] : r.arrays) arrays[py::str(key)] = array_to_py(a);
    if (r.index.is_null()) return arrays;
    return py::make_tuple(to_py(r.index), arrays);
}

py::object frame_map(const zodata::FrameMap& m) { return frames_to_py(m); }

// Keeps three states apart: None is "not given" and is passed on as no value, not as false.
// Numbers are accepted by their truth, so 1 gives true and 0 gives false.
std::optional<bool> opt_bool(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return v.cast<bool>();
}

std::optional<int> opt_int(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return v.cast<int>();
}

// One price, a (low, high) pair or a list of prices.
std::optional<zodata::ThousandPrice> thousand_price(py::handle v) {
    if (v.is_none()) return std::nullopt;
    // The container type chooses the meaning: (10.0, 10.5) is the range between two prices, while
    // [10.0, 10.5] is two separate prices. A tuple of any other length raises ValueError, and a
    // bare number is one price.
    if (PyTuple_Check(v.ptr())) {
        auto pair = v.cast<std::vector<double>>();
        if (pair.size() != 2) throw py::value_error("price range needs (low, high)");
        return zodata::ThousandPrice::range(pair[0], pair[1]);
    }
    if (PyList_Check(v.ptr())) return zodata::ThousandPrice::list(v.cast<std::vector<double>>());
    return zodata::ThousandPrice::single(v.cast<double>());
}

// A date-time value as the local text the library reads; anything else as text_of.
std::string time_text(py::handle v) {
    py::module_ dt = py::module_::import("datetime");
    // A datetime of 2024-01-02 09:30 gives "20240102093000", and a plain date gives zeros for the
    // time, "20240102000000". A datetime with a time zone is written by its own clock reading,
    // with no conversion.
    if (py::isinstance(v, dt.attr("datetime")) || py::isinstance(v, dt.attr("date")))
        return py::reinterpret_borrow<py::object>(v).attr("strftime")("%Y%m%d%H%M%S").cast<std::string>();
    return text_of(v);
}

// A filesystem failure as the matching OSError subclass (FileNotFoundError for a missing folder).
template <class F>
decltype(auto) os_call(F&& fn) {
    // The handler below builds Python objects, so it relies on without_gil having taken the
    // interpreter's lock back by the time the exception leaves it.
    try {
        return without_gil(std::forward<F>(fn));
    } catch (const std::filesystem::filesystem_error& e) {
        // Called with an error number, a message and a file name, Python's OSError constructor
        // returns the subclass that fits the number: ENOENT gives a FileNotFoundError.
        py::object err = py::module_::import("builtins")
                             .attr("OSError")(e.code().value(), e.code().message(), e.path1().string());
        // The type is read from the object just built, because it may be a subclass of OSError.
        // error_already_set then picks up the pending Python error and carries it through the C++
        // frames to pybind11.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
}

// A tabular download's failure: RuntimeError with the whole progress status as its `detail`.
template <class F>
decltype(auto) download_call(F&& fn) {
    try {
        return without_gil(std::forward<F>(fn));
    } catch (const zodata::TabularDownloadError& e) {
        // The exception object is made by hand because it needs the extra attribute before it is
        // raised; letting pybind11 translate the C++ exception would carry over the message alone.
        py::object err = py::module_::import("builtins").attr("RuntimeError")(e.what());
        err.attr("detail") = to_py(e.status());
        PyErr_SetObject(PyExc_RuntimeError, err.ptr());
        throw py::error_already_set();
    }
}

// Registers the subscription and download functions. The bindings follow one order: Python
// arguments are turned into C++ values while the interpreter's lock is held, the library call runs
// without the lock, and the result is converted once the lock is back. Touching a Python object
// inside the without_gil lambdas would break this. The arguments have no names or defaults here,
// so the Python layer must pass all of them by position.
void add_subscription_core(py::module_& core) {
    core.def("subscribe_quote", [](std::string code, py::object p, py::object a, py::object b, std::int64_t n,
                                   py::object d, py::object cb) {
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        auto dd = opt_text(d);
        // The callable is wrapped before the lock is released, since taking over a Python
        // reference needs the lock. The wrapper is then moved into the library call, so fn must
        // not be used after it.
        auto fn = py_callback(std::move(cb));
        return without_gil(
            [&] { return zodata::subscribe_quote2(code, period, ta, tb, n, dd, std::move(fn)); });
    });
    core.def("subscribe_l2thousand", [](std::string code, py::object gear, py::object cb) {
        auto g = opt_int(gear);
        auto fn = py_callback(std::move(cb));
        return without_gil([&] { return zodata::subscribe_l2thousand(code, g, std::move(fn)); });
    });
    // The callback comes before the gear here, while subscribe_l2thousand takes the gear first. As
    // arguments are matched by position, changing either order means changing the Python text that
    // calls it.
    core.def("subscribe_l2thousand_queue", [](std::string code, py::object cb, py::object gear,
                                              py::object price) {
        auto g = opt_int(gear);
        auto pr = thousand_price(price);
        auto fn = py_callback(std::move(cb));
        return without_gil([&] { return zodata::subscribe_l2thousand_queue(code, std::move(fn), g, pr); });
    });
    core.def("get_l2thousand_queue", [](std::string code, py::object gear, py::object price) {
        auto g = opt_int(gear);
        auto pr = thousand_price(price);
        return to_py(without_gil([&] { return zodata::get_l2thousand_queue(code, g, pr); }));
    });
    core.def("get_transactioncount", [](py::object codes) {
        auto cl = text_list_of(codes);
        return to_py(without_gil([&] { return zodata::get_transactioncount(cl); }));
    });
    core.def("get_fullspeed_orderbook", [](py::object codes) {
        auto cl = text_list_of(codes);
        return to_py(without_gil([&] { return zodata::get_fullspeed_orderbook(cl); }));
    });
    core.def("subscribe_whole_quote", [](py::object codes, py::object cb) {
        auto cl = text_list_of(codes);
        auto fn = py_callback(std::move(cb));
        return without_gil([&] { return zodata::subscribe_whole_quote(cl, std::move(fn)); });
    });
    core.def("unsubscribe_quote", [](std::int64_t seq) {
        return to_py(without_gil([&] { return zodata::unsubscribe_quote(seq); }));
    });
    core.def("get_order_rank", [](std::string code, py::object t, std::string type, double price,
                                  std::int64_t volume, std::int64_t left) {
        auto ta = time_arg(t);
        return to_py(
            without_gil([&] { return zodata::get_order_rank(code, ta, type, price, volume, left); }));
    });
    core.def("get_current_connect_sub_info",
             [] { return to_py(without_gil([] { return zodata::get_current_connect_sub_info(); })); });
    core.def("get_all_sub_info",
             [] { return to_py(without_gil([] { return zodata::get_all_sub_info(); })); });
    core.def("watch_brovik_status", [](py::object cb) {
        auto fn = py_callback(std::move(cb));
        without_gil([&] { zodata::watch_brovik_status(std::move(fn)); });
    });
    core.def("download_history_data",
             [](std::string code, py::object p, py::object a, py::object b, py::object inc) {
                 Value period = from_py(p);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto i = opt_bool(inc);
                 // Lives until the lambda returns, so it spans the whole time the library call
                 // runs without the lock.
                 StopOnInterrupt interruptible;
                 // The token belongs to this one call: a stop_downloads after this line ends the
                 // download, while an earlier one has no effect on it because the source was
                 // replaced then.
                 auto stop = download_stop_token();
                 return to_py(without_gil(
                     [&] { return zodata::download_history_data(code, period, ta, tb, i, stop); }));
             });
    core.def("download_history_data2",
             [](py::object codes, py::object p, py::object a, py::object b, py::object cb, py::object inc) {
                 auto cl = text_list_of(codes);
                 Value period = from_py(p);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto i = opt_bool(inc);
                 auto fn = py_callback(std::move(cb));
                 StopOnInterrupt interruptible;
                 auto stop = download_stop_token();
                 return to_py(without_gil([&] {
                     return zodata::download_history_data2(cl, period, ta, tb, std::move(fn), i, stop);
                 }));
             });
    core.def("download_financial_data",
             [](py::object codes, py::object tables, py::object a, py::object b, py::object inc) {
                 auto cl = text_list_of(codes), tl = text_list_of(tables);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto i = opt_bool(inc);
                 // No stop token is handed over here, unlike in download_history_data, so
                 // stop_downloads does not reach this call through the shared source.
                 without_gil([&] { zodata::download_financial_data(cl, tl, ta, tb, i); });
             });
    core.def("download_financial_data2",
             [](py::object codes, py::object tables, py::object a, py::object b, py::object cb) {
                 auto cl = text_list_of(codes), tl = text_list_of(tables);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto fn = py_callback(std::move(cb));
                 without_gil([&] { zodata::download_financial_data2(cl, tl, ta, tb, std::move(fn)); });
             });
    core.def("download_sector_data",
             [] { return to_py(without_gil([] { return zodata::download_sector_data(); })); });
    core.def("download_holiday_data",
             [](bool inc) { return to_py(without_gil([&] { return zodata::download_holiday_data(inc); })); });
    core.def("download_index_weight", [] { without_gil([] { zodata::download_index_weight(); }); });
    core.def("download_history_contracts",
             [](bool inc) { without_gil([&] { zodata::download_history_contracts(inc); }); });
    core.def("download_cb_data",
             [] { return to_py(without_gil([] { return zodata::download_cb_data(); })); });
    core.def("download_etf_info", [] { without_gil([] { zodata::download_etf_info(); }); });
    core.def("download_his_st_data",
             [] { return to_py(without_gil([] { return zodata::download_his_st_data(); })); });
    core.def("download_tabular_data", [](py::object codes, py::object p, py::object a, py::object b,
                                         py::object inc, std::string type, std::string source) {
        auto cl = text_list_of(codes);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        auto i = opt_bool(inc);
        StopOnInterrupt interruptible;
        auto stop = download_stop_token();
        // Goes through download_call instead of plain without_gil, so that a TabularDownloadError
        // reaches the script as a RuntimeError with its status in detail. Nothing is returned on
        // success, which Python sees as None.
        download_call([&] { zodata::download_tabular_data(cl, period, ta, tb, i, type, source, stop); });
    });
}

// Registers instruments, sectors and financial data, with the same order of conversion and lock
// release as the subscription functions. The names and argument positions are what the Python text
// relies on.
void add_refdata_core(py::module_& core) {
    core.def("get_instrument_detail", [](std::string code, bool complete) {
        return to_py(without_gil([&] { return zodata::get_instrument_detail(code, complete); }));
    });
    core.def("get_instrument_detail_list", [](py::object codes, bool complete) {
        auto cl = text_list_of(codes);
        return to_py(without_gil([&] { return zodata::get_instrument_detail_list(cl, complete); }));
    });
    core.def("get_instrument_type", [](std::string code, py::object varieties) {
        std::optional<std::vector<std::string>> v;
        // None leaves v without a value, whereas an empty list is passed on as a given but empty
        // list; the library can tell the two apart.
        if (!varieties.is_none()) v = text_list_of(varieties);
        return to_py(without_gil([&] { return zodata::get_instrument_type(code, v); }));
    });
    core.def("is_stock_type", [](std::string stock, std::string tag) {
        return without_gil([&] { return zodata::is_stock_type(stock, tag); });
    });
    core.def("get_stock_list_in_sector", [](std::string name, py::object timetag) {
        Value t = from_py(timetag);
        return to_py(without_gil([&] { return zodata::get_stock_list_in_sector(name, t); }));
    });
    core.def("get_index_weight", [](std::string code) {
        return to_py(without_gil([&] { return zodata::get_index_weight(code); }));
    });
    core.def("get_sector_list", [] { return to_py(without_gil([] { return zodata::get_sector_list(); })); });
    core.def("get_sector_info", [](std::string name) {
        // os_call turns a filesystem failure into the matching OSError. The frame is built after
        // it returns, when the lock is held again.
        return frame_to_py(os_call([&] { return zodata::get_sector_info(name); }));
    });
    core.def("create_sector_folder", [](std::string parent, std::string name, bool overwrite) {
        return to_py(without_gil([&] { return zodata::create_sector_folder(parent, name, overwrite); }));
    });
    core.def("create_sector", [](std::string parent, std::string name, bool overwrite) {
        return to_py(without_gil([&] { return zodata::create_sector(parent, name, overwrite); }));
    });
    core.def("sector_members", [](std::string op, std::string name, py::object codes) {
        auto cl = text_list_of(codes);
        return to_py(without_gil([&] {
            // One binding serves three operations. Any op other than "add" and "remove" falls
            // through to reset_sector, so a new operation needs its own test above that last line.
            // The three calls must also keep one return type, as the lambda deduces it from all of
            // them.
            if (op == "add") return zodata::add_sector(name, cl);
            if (op == "remove") return zodata::remove_stock_from_sector(name, cl);
            return zodata::reset_sector(name, cl);
        }));
    });
    core.def("remove_sector", [](std::string name) {
        return to_py(without_gil([&] { return zodata::remove_sector(name); }));
    });
    // The two dates are plain strings here and do not pass through time_arg, so a datetime object
    // is refused by pybind11 with a TypeError.
    core.def("get_financial_data",
             [](py::object codes, py::object tables, std::string a, std::string b, std::string report) {
                 auto cl = text_list_of(codes), tl = text_list_of(tables);
                 auto data = without_gil([&] { return zodata::get_financial_data(cl, tl, a, b, report); });
                 py::dict out;
                 // The result is nested: each code maps to its own dict of frames. The loop
                 // creates Python objects and therefore stays outside the without_gil call.
                 for (const auto& [code, frames] : data) out[py::str(code)] = frames_to_py(frames);
                 return out;
             });
    core.def("get_financial_data_ori", [](py::object codes, py::object tables, std::string a, std::string b,
                                          std::string report) {
        auto cl = text_list_of(codes), tl = text_list_of(tables);
        return to_py(without_gil([&] { return zodata::get_financial_data_ori(cl, tl, a, b, report); }));
    });
    core.def("get_etf_info", [] { return to_py(without_gil([] { return zodata::get_etf_info(); })); });
    core.def("get_markets", [] { return to_py(without_gil([] { return zodata::get_markets(); })); });
    core.def("get_wp_market_list",
             [] { return to_py(without_gil([] { return zodata::get_wp_market_list(); })); });
    core.def("get_authorized_market_list",
             [] { return to_py(without_gil([] { return zodata::get_authorized_market_list(); })); });
}

// The Python layer (py/zodata_signatures.py): each public name with its signature, calling the C++ core.
constexpr const char* kSignatures = embedded::zodata_signatures;

}  // namespace

// Converts a Python datetime to a point in time with millisecond precision, and gives no value for
// other objects. A plain date is not a datetime and so gives no value either; the caller decides
// what to do with it.
std::optional<TimeArg> datetime_arg(py::handle v) {
    py::module_ dt = py::module_::import("datetime");
    if (!py::isinstance(v, dt.attr("datetime"))) return std::nullopt;
    py::object d = py::reinterpret_borrow<py::object>(v);
    long long ms;
    // Asks utcoffset() and not tzinfo, because Python also treats a datetime as naive when its
    // zone object returns no offset.
    if (!d.attr("utcoffset")().is_none()) {
        // An aware datetime already names one instant: 2024-01-02 00:00 at UTC+8 has the timestamp
        // 1704124800 and gives 1704124800000 ms.
        ms = static_cast<long long>(d.attr("timestamp")().cast<double>() * 1000.0);
    } else {
        // A naive datetime goes through market_time, because Python's timestamp() would read it in
        // the machine's own time zone. std::tm counts years from 1900 and months from 0, so
        // 2024-01-02 is stored as 124, 0 and 2.
        std::tm tm{};
        tm.tm_year = d.attr("year").cast<int>() - 1900;
        tm.tm_mon = d.attr("month").cast<int>() - 1;
        tm.tm_mday = d.attr("day").cast<int>();
        tm.tm_hour = d.attr("hour").cast<int>();
        tm.tm_min = d.attr("minute").cast<int>();
        tm.tm_sec = d.attr("second").cast<int>();
        auto secs = norvane::market_time::from_tm(tm);
        if (!secs) throw py::value_error("date-time out of range");
        // The microseconds are added separately since std::tm has no field for them, and what is
        // below a millisecond is dropped: 250999 microseconds add 250 ms.
        ms = *secs * 1000 + d.attr("microsecond").cast<long long>() / 1000;
    }
    return TimeArg(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// The lock is needed because stop_downloads may be swapping the source on another thread. The
// returned token keeps its own stop state alive, so it stays valid after that swap.
std::stop_token download_stop_token() {
    std::lock_guard lock(g_download_mutex);
    return g_download_stop->get_token();
}

void stop_downloads() {
    // Starts as a new source with no stop requested. The swap puts it in place for later downloads
    // and leaves here the old one, whose tokens the running downloads hold.
    std::stop_source stopping;
    {
        std::lock_guard lock(g_download_mutex);
        std::swap(stopping, *g_download_stop);
    }
    // A callback that asked for a new token under the lock would deadlock, as std::mutex is not
    // recursive. A download that starts between the swap and this line already has the new source
    // and is not stopped.
    stopping.request_stop();  // outside the lock: the downloads' stop callbacks run here
}

// The other areas of the module, each in its own file: C++ core functions and their Python text.
void add_zodata_calendar(py::module_& m, py::module_& core);
void add_zodata_tables(py::module_& m, py::module_& core);
void add_zodata_formula(py::module_& m, py::module_& core);
void add_zodata_views(py::module_& m, py::module_& core);

// Builds the module in steps whose order matters: the C++ functions go onto core, the Python text
// that calls them runs inside the module, the other areas add theirs, and last the module changes
// its class. The interpreter's lock must be held throughout. The module is returned without being
// entered in sys.modules here.
py::module_ make_zodata_module() {
    // The module's import step, whoever loads it first: the library's initialisation and the array factory.
    zodata::import_module();
    // PyModule_New returns a new reference, so it is stolen; borrowing it would leave one count
    // too many. The dotted name of core is just a label, and core is reached through the module's
    // _core attribute.
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("zodata"));
    py::module_ core = py::reinterpret_steal<py::module_>(PyModule_New("zodata._core"));
    core.def("connect", [](std::string ip, py::object port, bool remember) {
        Value p = from_py(port);
        without_gil([&] { zodata::connect(ip, p, remember); });
    });
    core.def("reconnect", [](std::string ip, py::object port, bool remember) {
        Value p = from_py(port);
        without_gil([&] { zodata::reconnect(ip, p, remember); });
    });
    core.def("disconnect", [] { without_gil([] { zodata::disconnect(); }); });
    core.def("hello", [] {
        // The text is collected first because the library writes it without the lock. It is then
        // printed through Python, so it follows a redirected sys.stdout, and the empty end adds no
        // line break of its own.
        std::ostringstream out;
        without_gil([&] { zodata::hello(out); });
        py::print(out.str(), "end"_a = "");
    });
    core.def("get_data_dir", [] { return without_gil([] { return zodata::get_data_dir(); }); });
    core.def("get_field_list", [](py::object metaid) {
        Value id = from_py(metaid);
        return to_py(without_gil([&] { return zodata::get_field_list(id); }));
    });
    core.def("datetime_to_timetag", [](std::string text, std::string format) {
        // A text that does not match its format reaches the script as ValueError with the
        // library's message. The conversion runs with the lock held.
        try {
            return zodata::datetime_to_timetag(text, format);
        } catch (const std::invalid_argument& e) {
            throw py::value_error(e.what());
        }
    });
    core.def("timetag_to_datetime", [](py::object t, py::object format) -> py::object {
        // Only numbers convert and only a text formats; anything else gives None, never an error.
        const auto tag = timetag_of(t);
        if (!tag || !PyUnicode_Check(format.ptr())) return py::none();
        auto r = zodata::timetag_to_datetime(*tag, format.cast<std::string>());
        return r ? py::object(py::str(*r)) : py::object(py::none());
    });
    core.def("get_enable_hello", [] { return zodata::enable_hello(); });
    core.def("set_enable_hello", [](bool on) { zodata::set_enable_hello(on); });
    core.def("get_data_dir_override", []() -> py::object {
        auto d = zodata::data_dir();
        return d ? py::object(py::str(*d)) : py::object(py::none());
    });
    core.def("set_data_dir_override", [](py::object dir) {
        // None is passed on as no value, not as the text "None". The second arm is spelled as an
        // optional because nullopt and a string have no common type for the conditional.
        zodata::set_data_dir(dir.is_none() ? std::nullopt : std::optional<std::string>(text_of(dir)));
    });
    core.def("get_debug_mode", [] { return zodata::debug_mode(); });
    core.def("set_debug_mode", [](int mode) { zodata::set_debug_mode(mode); });
    core.def("decode_bson", [](py::bytes data) {
        // The bytes are copied into b and the span merely points into it, so b must outlive the
        // decoding.
        std::string b = data;
        return to_py(zoutil::decode_document(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
    });
    core.def("covert_hk_broke_data", [](py::object data) {
        Value v = from_py(data);
        return to_py(without_gil([&] { return zodata::_covert_hk_broke_data(std::move(v)); }));
    });
    core.def("convert_component_info", [](py::object data, py::object table) {
        return to_py(zodata::_convert_component_info(from_py(data), from_py(table)));
    });
    core.def("get_hk_broker_dict", [] {
        // Keyed by the ids as the records carry them (numbers stay numbers).
        Value pairs = without_gil([] { return zodata::get_hk_broker_pairs(); });
        py::dict out;
        for (const auto& p : pairs) out[to_py(p[0])] = to_py(p[1]);
        return out;
    });
    // Script callbacks need the interpreter's lock, so it has to be free for as long as this call
    // stays in the library; otherwise none of them could run meanwhile.
    core.def("run", [] { without_gil([] { zodata::run(); }); });
    core.def("get_market_data_ori", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                       long long n, std::string d, bool fill, bool server, py::object dir) {
        auto fl = text_list_of(f);
        auto sl = text_list_of(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        auto dd = opt_text(dir);
        // The arrays are not copied on this path: v2_to_py gives each numpy array its own share in
        // the library's block, so they outlive the temporary result.
        return v2_to_py(without_gil(
            [&] { return zodata::get_market_data_ori(fl, sl, period, ta, tb, n, d, fill, server, dd); }));
    });
    core.def("get_market_data",
             [](py::object f, py::object s, py::object p, py::object a, py::object b, long long n,
                std::string d, bool fill) -> py::object {
                 auto fl = text_list_of(f);
                 auto sl = text_list_of(s);
                 Value period = from_py(p);
                 auto ta = time_arg(a), tb = time_arg(b);
                 // The "v2" arrays become the per-field frames here, in one pass.
                 auto raw = without_gil(
                     [&] { return zodata::get_market_data_ori(fl, sl, period, ta, tb, n, d, fill); });
                 // is_bar_period takes a name, so a period given as text is used as it is and any
                 // other form is validated first to obtain its name.
                 const std::string name =
                     period.is_string() ? period.get<std::string>() : zodata::_validate_period(period).name;
                 // Per-field frames exist for bar periods alone. For other periods the raw arrays
                 // are returned when there is no index, and an empty dict when there is one.
                 if (!zodata::is_bar_period(name)) return raw.index.is_null() ? v2_to_py(raw) : py::dict();
                 // Must run before the loop below, which empties the parts of raw.index; anything
                 // else that needs the labels belongs above that loop too.
                 py::dict frames = field_frames_to_py(raw);
                 // A label per bar, freed one by one rather than through a work list of them all.
                 if (raw.index.is_array())
                     for (auto& part : raw.index) norvane::clear_members(part);
                 return frames;
             });
    core.def("get_market_data_ex_ori",
             [](py::object f, py::object s, py::object p, py::object a, py::object b, long long n,
                std::string d, bool fill, bool server, py::object dir) {
                 auto fl = text_list_of(f);
                 auto sl = text_list_of(s);
                 Value period = from_py(p);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto dd = opt_text(dir);
                 return to_py(without_gil([&] {
                     return zodata::get_market_data_ex_ori(fl, sl, period, ta, tb, n, d, fill, server, dd);
                 }));
             });
    core.def("get_market_data_ex", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                      long long n, std::string d, bool fill) {
        auto fl = text_list_of(f);
        auto sl = text_list_of(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        return frame_map(
            without_gil([&] { return zodata::get_market_data_ex(fl, sl, period, ta, tb, n, d, fill); }));
    });
    core.def("get_market_data3", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                    long long n, std::string d, bool fill, bool server) {
        auto fl = text_list_of(f);
        auto sl = text_list_of(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        // Asks for a datetime index explicitly, whereas get_market_data_ex goes through frame_map
        // and takes the default index of frames_to_py.
        return frames_to_py(
            without_gil([&] { return zodata::get_market_data3(fl, sl, period, ta, tb, n, d, fill, server); }),
            TimeIndex::Datetime);
    });
    core.def("get_local_data", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                  long long n, std::string d, bool fill, py::object dir) {
        auto fl = text_list_of(f);
        auto sl = text_list_of(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        auto dd = opt_text(dir);
        return frame_map(
            without_gil([&] { return zodata::get_local_data(fl, sl, period, ta, tb, n, d, fill, dd); }));
    });
    core.def("get_l2",
             [](std::string kind, py::object f, std::string code, py::object a, py::object b, long long n) {
                 auto fl = text_list_of(f);
                 auto ta = time_arg(a), tb = time_arg(b);
                 return to_py(without_gil([&] {
                     // Any kind other than "quote" and "order" is answered with transactions, so a
                     // further kind needs its test before the last return.
                     if (kind == "quote") return zodata::get_l2_quote(fl, code, ta, tb, n);
                     if (kind == "order") return zodata::get_l2_order(fl, code, ta, tb, n);
                     return zodata::get_l2_transaction(fl, code, ta, tb, n);
                 }));
             });
    core.def("get_divid_factors", [](std::string code, py::object start, py::object end) {
        // This library function takes texts, so the dates go through time_text and not time_arg:
        // date(2024, 1, 2) is sent as "20240102000000".
        const std::string a = time_text(start), b = time_text(end);
        return frame_to_py(without_gil([&] { return zodata::get_divid_factors(code, a, b); }));
    });
    core.def("getDividFactors", [](std::string code, py::object date) {
        // A text is passed unchanged and any other object by its str(), so the number 20240102
        // works as well as "20240102".
        std::string d = PyUnicode_Check(date.ptr()) ? date.cast<std::string>() : std::string(py::str(date));
        return to_py(without_gil([&] { return zodata::getDividFactors(code, d); }));
    });
    core.def("get_full_tick", [](py::object codes) {
        auto cl = text_list_of(codes);
        return to_py(without_gil([&] { return zodata::get_full_tick(cl); }));
    });
    core.def("get_period_list", [] { return to_py(without_gil([] { return zodata::get_period_list(); })); });
    core.def("get_broker_queue_data", [](py::object s, py::object a, py::object b, long long n, bool names) {
        auto sl = text_list_of(s);
        auto ta = time_arg(a), tb = time_arg(b);
        return to_py(without_gil([&] { return zodata::get_broker_queue_data(sl, ta, tb, n, names); }));
    });
    core.def("get_full_kline", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                  long long n, std::string d, bool fill) {
        auto fl = text_list_of(f);
        auto sl = text_list_of(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        return frame_map(
            without_gil([&] { return zodata::get_full_kline(fl, sl, period, ta, tb, n, d, fill); }));
    });
    core.def("read_feather", [](std::string path) {
        auto r = without_gil([&] { return zodata::read_feather(path); });
        // Returns a pair of the stored parameters and the frame, in the order in which
        // write_feather takes them. The index keeps time tags while time columns are asked for as
        // datetimes.
        return py::make_tuple(to_py(r.first),
                              frame_to_py(r.second, TimeIndex::Timetag, TimeColumns::Datetime));
    });
    core.def("write_feather", [](std::string path, py::object param, py::object df) {
        Value p = from_py(param);
        auto frame = frame_from_py(df);
        return without_gil([&] { return zodata::write_feather(path, p, frame); });
    });

    // Both sets are registered before the Python text runs, so that the text can refer to these
    // functions even while it is being executed.
    add_subscription_core(core);
    add_refdata_core(core);

    // Set before the text is executed, because its functions find the C++ functions through this
    // name.
    m.attr("_core") = core;
    m.attr("_core_placeholder") = py::none();
    // Running the text with the module's own dict as globals makes its definitions module
    // attributes. Its functions look names up in that same dict, so they also see what the later
    // steps add.
    py::exec(kSignatures, m.attr("__dict__"));
    // The other areas come after the main text, so their own Python text can build on the names it
    // has defined.
    add_zodata_calendar(m, core);
    add_zodata_tables(m, core);
    add_zodata_formula(m, core);
    add_zodata_views(m, core);
    // Python allows a module's class to be replaced by a subclass of the module type, which lets
    // the module have properties and its own attribute handling. It comes last so that the steps
    // above set attributes on an ordinary module. The class must have been defined by one of the
    // executed texts, or this raises AttributeError.
    m.attr("__class__") = m.attr("_ZodataModule");
    // The class has done its work once it is assigned, and the module's type keeps it alive, so
    // its name is removed from what scripts see.
    py::delattr(m, "_ZodataModule");
    return m;
}

}  // namespace brovik::plexotools
