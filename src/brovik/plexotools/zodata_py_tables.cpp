// zodata's tabular tables: the descriptions (list, configuration, information, fields), the
// description download, and the readers (a DataFrame, or BSON documents as bytes led by the head).
#include <Python.h>

#include "brovik/metatable/tabular_data.hpp"
#include "brovik/plexotools/internal/py.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::plexotools {
namespace {

// An unknown table is a failed lookup by name: KeyError, as a mapping lookup gives.
template <class F>
decltype(auto) by_name(F&& fn) {
    try {
        // The handler sits outside the call made without the interpreter's lock, so the Python
        // exception is built only after without_gil has unwound.
        return without_gil(std::forward<F>(fn));
    } catch (const metatable::LookupError& e) {
        // Only LookupError becomes KeyError; other exceptions pass through unchanged.
        throw py::key_error(e.what());
    }
}

// Creates Python objects, so callers finish the read inside without_gil and convert afterwards.
// Order is kept, so a head stays first.
py::list documents_to_py(const std::vector<Value>& docs) {
    py::list out;
    for (const auto& d : docs) {
        auto bytes = zoutil::encode_document(d);
        // py::bytes copies, so the encoded buffer may die with this pass. The size is passed
        // because BSON holds zero bytes.
        out.append(py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return out;
}

// Python wrappers that add keyword names and defaults. _FIELD_TYPES.get(t, t) turns "int" into the
// type int and leaves a name it doesn't know as text. get_tabular_bson accepts extra keywords and
// drops them. _core is looked up at call time in the namespace these are run in.
constexpr const char* kTableSignatures = R"(
_FIELD_TYPES = {"int": int, "float": float, "str": str, "bytes": bytes}
def download_metatable_data(): return _core.download_metatable_data()
def get_metatable_list(): return _core.get_metatable_list()
def get_metatable_config(table): return _core.get_metatable_config(table)
def get_metatable_info(table):
    info = _core.get_metatable_info(table)
    for f in info.get("fields", []):
        f["type"] = _FIELD_TYPES.get(f["type"], f["type"])
    return info
def get_metatable_fields(table):
    frame = _core.get_metatable_fields(table)
    if "type" in frame.columns:
        frame["type"] = [_FIELD_TYPES.get(t, t) for t in frame["type"]]
    return frame
def get_tabular_data(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                     dividend_type="none", fill_data=True):
    return _core.get_tabular_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                  fill_data)
def get_tabular_bson(codes, fields, period, start_time, end_time, count=-1, **kwargs):
    return _core.get_tabular_bson(codes, fields, period, start_time, end_time, count)
)";

}  // namespace

// The functions put into core have no argument names or defaults; the wrappers call them by
// position. A change of parameter order here must also be made in kTableSignatures.
void add_zodata_tables(py::module_& m, py::module_& core) {
    core.def("download_metatable_data",
             [] { return to_py(without_gil([] { return zodata::download_metatable_data(); })); });
    core.def("get_metatable_list",
             [] { return to_py(without_gil([] { return zodata::get_metatable_list(); })); });
    core.def("get_metatable_config", [](std::string table) {
        return to_py(by_name([&] { return zodata::get_metatable_config(table); }));
    });
    core.def("get_metatable_info", [](std::string table) {
        return to_py(by_name([&] { return zodata::get_metatable_info(table); }));
    });
    core.def("get_metatable_fields", [](std::string table) {
        return frame_to_py(by_name([&] { return zodata::get_metatable_fields(table); }));
    });
    core.def("get_tabular_data", [](py::object f, py::object s, py::object p, py::object a, py::object b,
                                    py::object n, std::string d, bool fill) {
        // Python arguments become C++ values while the lock is held; the lambda run without it
        // touches only those.
        auto fl = text_list_of(f), sl = text_list_of(s);
        Value period = from_py(p), count = from_py(n);
        auto ta = text_of(a), tb = text_of(b);
        return frame_to_py(
            without_gil([&] { return zodata::get_tabular_data(fl, sl, period, ta, tb, count, d, fill); }));
    });
    core.def("get_tabular_bson",
             [](py::object c, py::object f, py::object p, py::object a, py::object b, py::object n) {
                 // Codes come first here, whereas get_tabular_data takes the fields first.
                 auto cl = text_list_of(c), fl = text_list_of(f);
                 Value period = from_py(p), count = from_py(n);
                 auto ta = text_of(a), tb = text_of(b);
                 return documents_to_py(
                     without_gil([&] { return zodata::get_tabular_bson(cl, fl, period, ta, tb, count); }));
             });
    // Running the text with m's dictionary as globals makes each def an attribute of m.
    py::exec(kTableSignatures, m.attr("__dict__"));
}

}  // namespace brovik::plexotools
