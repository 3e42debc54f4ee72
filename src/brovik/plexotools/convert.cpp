// Values between the library's Value and Python: to_py, from_py (numpy scalars and arrays included)
// and the argument readers text_of, timetag_of and text_list_of. Lock held.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {

using namespace pybind11::literals;

// Converts recursively between the library's Value trees and Python objects, with to_py and
// from_py as near mirrors of each other. Both use surrogateescape for text, so bytes that are not
// valid UTF-8 survive a trip through Python. The readers between them interpret loosely typed call
// arguments and treat None as absent.
py::object to_py(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return py::none();
        case Value::value_t::boolean:
            return py::bool_(v.get<bool>());
        case Value::value_t::number_integer:
            return py::int_(v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return py::int_(v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return py::float_(v.get<double>());
        case Value::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // A stray byte 0xFF becomes the code point U+DCFF, which from_py turns back into 0xFF.
            // The explicit length keeps embedded zero bytes.
            PyObject* o =
                PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
            if (!o) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        }
        case Value::value_t::binary: {
            const auto& b = v.get_binary();
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
        case Value::value_t::array: {
            py::list out(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) out[i] = to_py(v[i]);
            return out;
        }
        case Value::value_t::object: {
            py::dict out;
            for (auto it = v.begin(); it != v.end(); ++it) out[to_py(it.key())] = to_py(it.value());
            return out;
        }
    }
    return py::none();
}

std::string text_of(py::handle v) {
    if (v.is_none()) return "";
    if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
    return std::string(py::str(v));
}

// Text is refused before the conversion because Python would parse it: "20240101" would otherwise
// pass for a time tag. A failed conversion clears the Python error, since the empty result already
// reports it.
std::optional<double> timetag_of(py::handle v) {
    if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return std::nullopt;
    PyObject* number = PyNumber_Float(v.ptr());
    if (!number) {
        PyErr_Clear();
        return std::nullopt;
    }
    const double tag = PyFloat_AsDouble(number);
    Py_DECREF(number);
    return tag;
}

// A single str is a list of one code. Anything else must be a sequence of texts, or the cast
// throws.
std::vector<std::string> text_list_of(py::handle v) {
    if (v.is_none()) return {};
    if (PyUnicode_Check(v.ptr())) return {v.cast<std::string>()};
    return v.cast<std::vector<std::string>>();
}

Value from_py(py::handle h) {
    if (h.is_none()) return Value();
    // Must come before the integer test, as Python's bool is a subclass of int and True would turn
    // into 1.
    if (PyBool_Check(h.ptr())) return h.cast<bool>();
    if (PyLong_Check(h.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        if (overflow == 0) return static_cast<std::int64_t>(x);
        // Integers take the narrowest loss: 2**63 no longer fits the signed type and is kept as
        // unsigned, while 2**64 and values below -2**63 become doubles and may lose low digits.
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(h.ptr());
            if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
            PyErr_Clear();
        }
        return PyLong_AsDouble(h.ptr());
    }
    if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
    if (PyUnicode_Check(h.ptr())) {
        py::bytes b =
            py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogateescape"));
        if (!b) throw py::error_already_set();
        return std::string(b);
    }
    if (PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr())) {
        std::string s = py::bytes(py::reinterpret_borrow<py::object>(h));
        return Value::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
    }
    if (PyDict_Check(h.ptr())) {
        // Entries are appended: a lookup per key would make large mappings (painted values of
        // every bar) quadratic. Two keys with the same text (1 and "1") keep the last value.
        Value out = Value::object();
        auto& entries = out.get_ref<Value::object_t&>();
        entries.reserve(static_cast<std::size_t>(PyDict_Size(h.ptr())));
        std::unordered_map<std::string, std::size_t> seen;
        for (auto item : py::reinterpret_borrow<py::dict>(h)) {
            std::string key = PyUnicode_Check(item.first.ptr()) ? from_py(item.first).get<std::string>()
                                                                : std::string(py::str(item.first));
            Value value = from_py(item.second);
            // The size before appending is the new entry's index. For {1: "a", "1": "b"} the
            // second key finds index 0 and overwrites its value, so the entry keeps its first
            // place. The map copies the key, which leaves it free to be moved into the entry.
            auto [it, fresh] = seen.emplace(key, entries.size());
            if (fresh)
                entries.emplace_back(std::move(key), std::move(value));
            else
                (entries.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
        }
        return out;
    }
    // Tuples and lists both become arrays, so a tuple comes back from to_py as a list.
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
        Value out = Value::array();
        for (auto item : h) out.push_back(from_py(item));
        return out;
    }
    // numpy scalars and arrays
    if (py::hasattr(h, "dtype")) {
        // An array's tolist gives nested lists of Python values, and a scalar's gives the bare
        // value; the recursion then lands in the branches above.
        if (py::hasattr(h, "tolist")) return from_py(h.attr("tolist")());
        if (py::hasattr(h, "item")) return from_py(h.attr("item")());
    }
    throw py::type_error("cannot convert a value of type " +
                         std::string(py::str(h.get_type().attr("__name__"))));
}

}  // namespace brovik::plexotools
