// The Python module "zodata" over the C++ market-data client: the connection and time functions and
// the market-data queries, under their own names with their keyword arguments and defaults (a
// Python layer gives each function its real signature; the work is done in C++ with the
// interpreter's lock released).
#include <Python.h>

#include <sstream>

#include "brovik/plexotools/py.hpp"
#include "brovik/zodata_core/field_list.hpp"

namespace brovik::plexotools {
namespace {

using namespace pybind11::literals;
using zodata::TimeArg;

std::vector<std::string> texts(py::handle v) {
    if (v.is_none()) return {};
    if (PyUnicode_Check(v.ptr())) return {v.cast<std::string>()};
    return v.cast<std::vector<std::string>>();
}

// A start or end: a text, or a date-time (its time tag).
TimeArg time_arg(py::handle v) {
    if (v.is_none()) return TimeArg("");
    if (PyUnicode_Check(v.ptr())) return TimeArg(v.cast<std::string>());
    py::module_ dt = py::module_::import("datetime");
    if (py::isinstance(v, dt.attr("datetime"))) {
        double secs = py::reinterpret_borrow<py::object>(v).attr("timestamp")().cast<double>();
        return TimeArg(std::chrono::system_clock::time_point(
            std::chrono::milliseconds(static_cast<long long>(secs * 1000.0))));
    }
    return TimeArg(std::string(py::str(v)));
}

std::optional<std::string> opt_text(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return v.cast<std::string>();
}

py::object array_to_py(const zodata::Array& a) {
    py::module_ np = py::module_::import("numpy");
    py::object dtype;
    if (a.dtype.is_array()) {
        py::list fields;
        for (const auto& f : a.dtype)
            fields.append(py::make_tuple(f[0].get<std::string>(), f[1].get<std::string>()));
        dtype = np.attr("dtype")(fields);
    } else {
        dtype = np.attr("dtype")(a.dtype.get<std::string>());
    }
    py::bytes raw(reinterpret_cast<const char*>(a.data()), a.size() * a.item_size);
    py::list shape;
    for (auto d : a.shape) shape.append(d);
    return np.attr("frombuffer")(raw, "dtype"_a = dtype).attr("reshape")(py::tuple(shape)).attr("copy")();
}

py::object v2_to_py(const zodata::V2Result& r) {
    py::dict arrays;
    for (const auto& [key, a] : r.arrays) arrays[py::str(key)] = array_to_py(*a);
    if (r.index.is_null()) return arrays;
    return py::make_tuple(to_py(r.index), arrays);
}

py::object frame_map(const zodata::FrameMap& m) { return frames_to_py(m); }

norvane::columnar::Frame frame_from_py(py::object df) {
    Value records = from_py(df.attr("to_dict")("records"));
    return norvane::columnar::Frame::from_records(records);
}

// The Python layer: each public name with its signature, calling the C++ core.
constexpr const char* kSignatures = R"(
def connect(ip="", port=None, remember_if_success=True): return _core.connect(ip, port, remember_if_success)
def reconnect(ip="", port=None, remember_if_success=True): return _core.reconnect(ip, port, remember_if_success)
def disconnect(): return _core.disconnect()
def hello(): return _core.hello()
def get_data_dir(): return _core.get_data_dir()
def get_field_list(metaid): return _core.get_field_list(metaid)
def datetime_to_timetag(datetime, format="%Y%m%d%H%M%S"): return _core.datetime_to_timetag(datetime, format)
def timetag_to_datetime(timetag, format="%Y%m%d%H%M%S"): return _core.timetag_to_datetime(timetag, format)
def t2d(timetag, format="%Y%m%d%H%M%S"): return _core.timetag_to_datetime(timetag, format)
def timetagToDateTime(timetag, format="%Y%m%d%H%M%S"): return _core.timetag_to_datetime(timetag, format)
def run(): return _core.run()
def get_market_data_ori(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                        dividend_type="none", fill_data=True, enable_read_from_server=True, data_dir=None):
    return _core.get_market_data_ori(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                     fill_data, enable_read_from_server, data_dir)
def get_market_data(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                    dividend_type="none", fill_data=True):
    return _core.get_market_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                 fill_data)
gmd = get_market_data
def get_market_data_ex_ori(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                           dividend_type="none", fill_data=True, enable_read_from_server=True, data_dir=None):
    return _core.get_market_data_ex_ori(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                        fill_data, enable_read_from_server, data_dir)
def get_market_data_ex(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                       dividend_type="none", fill_data=True):
    return _core.get_market_data_ex(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                    fill_data)
gmd2 = get_market_data_ex
def get_market_data3(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                     dividend_type="none", fill_data=True, enable_read_from_server=True):
    return _core.get_market_data3(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                  fill_data, enable_read_from_server)
gmd3 = get_market_data3
def get_local_data(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                   dividend_type="none", fill_data=True, data_dir=None):
    return _core.get_local_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                fill_data, data_dir)
gld = get_local_data
def get_l2_quote(field_list=[], stock_code="", start_time="", end_time="", count=-1):
    return _core.get_l2("quote", field_list, stock_code, start_time, end_time, count)
def get_l2_order(field_list=[], stock_code="", start_time="", end_time="", count=-1):
    return _core.get_l2("order", field_list, stock_code, start_time, end_time, count)
def get_l2_transaction(field_list=[], stock_code="", start_time="", end_time="", count=-1):
    return _core.get_l2("transaction", field_list, stock_code, start_time, end_time, count)
def get_divid_factors(stock_code, start_time="", end_time=""): return _core.get_divid_factors(stock_code, start_time, end_time)
def getDividFactors(stock_code, date): return _core.getDividFactors(stock_code, date)
def get_full_tick(code_list): return _core.get_full_tick(code_list)
def get_period_list(): return _core.get_period_list()
def get_hk_broker_dict(): return _core.get_hk_broker_dict()
def get_broker_queue_data(stock_list=[], start_time="", end_time="", count=-1, show_broker_name=False):
    return _core.get_broker_queue_data(stock_list, start_time, end_time, count, show_broker_name)
def get_full_kline(field_list=[], stock_list=[], period="1m", start_time="", end_time="", count=1,
                   dividend_type="none", fill_data=True):
    return _core.get_full_kline(field_list, stock_list, period, start_time, end_time, count, dividend_type, fill_data)
def read_feather(file_path): return _core.read_feather(file_path)
def write_feather(dest_path, param, df): return _core.write_feather(dest_path, param, df)
del _core_placeholder
)";

}  // namespace

py::module_ make_zodata_module() {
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
        try {
            return zodata::datetime_to_timetag(text, format);
        } catch (const std::invalid_argument& e) {
            throw py::value_error(e.what());
        }
    });
    core.def("timetag_to_datetime", [](double t, std::string format) -> py::object {
        auto r = zodata::timetag_to_datetime(t, format);
        return r ? py::object(py::str(*r)) : py::object(py::none());
    });
    core.def("run", [] { without_gil([] { zodata::run(); }); });
    core.def("get_market_data_ori", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                       long long n, std::string d, bool fill, bool server, py::object dir) {
        auto fl = texts(f);
        auto sl = texts(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        auto dd = opt_text(dir);
        return v2_to_py(without_gil(
            [&] { return zodata::get_market_data_ori(fl, sl, period, ta, tb, n, d, fill, server, dd); }));
    });
    core.def("get_market_data",
             [](py::object f, py::object s, py::object p, py::object a, py::object b, long long n,
                std::string d, bool fill) -> py::object {
                 auto fl = texts(f);
                 auto sl = texts(s);
                 Value period = from_py(p);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto r =
                     without_gil([&] { return zodata::get_market_data(fl, sl, period, ta, tb, n, d, fill); });
                 if (r.raw.index.is_null() && r.tables.empty()) return v2_to_py(r.raw);
                 return frame_map(r.tables);
             });
    core.def("get_market_data_ex_ori",
             [](py::object f, py::object s, py::object p, py::object a, py::object b, long long n,
                std::string d, bool fill, bool server, py::object dir) {
                 auto fl = texts(f);
                 auto sl = texts(s);
                 Value period = from_py(p);
                 auto ta = time_arg(a), tb = time_arg(b);
                 auto dd = opt_text(dir);
                 return to_py(without_gil([&] {
                     return zodata::get_market_data_ex_ori(fl, sl, period, ta, tb, n, d, fill, server, dd);
                 }));
             });
    core.def("get_market_data_ex", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                      long long n, std::string d, bool fill) {
        auto fl = texts(f);
        auto sl = texts(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        return frame_map(
            without_gil([&] { return zodata::get_market_data_ex(fl, sl, period, ta, tb, n, d, fill); }));
    });
    core.def("get_market_data3", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                    long long n, std::string d, bool fill, bool server) {
        auto fl = texts(f);
        auto sl = texts(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        return frames_to_py(
            without_gil([&] { return zodata::get_market_data3(fl, sl, period, ta, tb, n, d, fill, server); }),
            TimeIndex::Datetime);
    });
    core.def("get_local_data", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                  long long n, std::string d, bool fill, py::object dir) {
        auto fl = texts(f);
        auto sl = texts(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        auto dd = opt_text(dir);
        return frame_map(
            without_gil([&] { return zodata::get_local_data(fl, sl, period, ta, tb, n, d, fill, dd); }));
    });
    core.def("get_l2",
             [](std::string kind, py::object f, std::string code, py::object a, py::object b, long long n) {
                 auto fl = texts(f);
                 auto ta = time_arg(a), tb = time_arg(b);
                 return to_py(without_gil([&] {
                     if (kind == "quote") return zodata::get_l2_quote(fl, code, ta, tb, n);
                     if (kind == "order") return zodata::get_l2_order(fl, code, ta, tb, n);
                     return zodata::get_l2_transaction(fl, code, ta, tb, n);
                 }));
             });
    core.def("get_divid_factors", [](std::string code, std::string a, std::string b) {
        return frame_to_py(without_gil([&] { return zodata::get_divid_factors(code, a, b); }));
    });
    core.def("getDividFactors", [](std::string code, py::object date) {
        std::string d = PyUnicode_Check(date.ptr()) ? date.cast<std::string>() : std::string(py::str(date));
        return to_py(without_gil([&] { return zodata::getDividFactors(code, d); }));
    });
    core.def("get_full_tick", [](py::object codes) {
        auto cl = texts(codes);
        return to_py(without_gil([&] { return zodata::get_full_tick(cl); }));
    });
    core.def("get_period_list", [] { return to_py(without_gil([] { return zodata::get_period_list(); })); });
    core.def("get_hk_broker_dict",
             [] { return to_py(without_gil([] { return zodata::get_hk_broker_dict(); })); });
    core.def("get_broker_queue_data", [](py::object s, py::object a, py::object b, long long n, bool names) {
        auto sl = texts(s);
        auto ta = time_arg(a), tb = time_arg(b);
        return to_py(without_gil([&] { return zodata::get_broker_queue_data(sl, ta, tb, n, names); }));
    });
    core.def("get_full_kline", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                  long long n, std::string d, bool fill) {
        auto fl = texts(f);
        auto sl = texts(s);
        Value period = from_py(p);
        auto ta = time_arg(a), tb = time_arg(b);
        return frame_map(
            without_gil([&] { return zodata::get_full_kline(fl, sl, period, ta, tb, n, d, fill); }));
    });
    core.def("read_feather", [](std::string path) {
        auto r = without_gil([&] { return zodata::read_feather(path); });
        return py::make_tuple(to_py(r.first), frame_to_py(r.second));
    });
    core.def("write_feather", [](std::string path, py::object param, py::object df) {
        Value p = from_py(param);
        auto frame = frame_from_py(df);
        return without_gil([&] { return zodata::write_feather(path, p, frame); });
    });

    m.attr("_core") = core;
    m.attr("_core_placeholder") = py::none();
    py::exec(kSignatures, m.attr("__dict__"));
    return m;
}

}  // namespace brovik::plexotools
