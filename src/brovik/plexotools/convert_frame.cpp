// Tables as pandas DataFrames: frame_to_py and frames_to_py build pandas' own blocks over the columns'
// buffers (no copy where pandas allows), sharing axes across a batch; rows_frame for rows of values.
// Lock held.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "brovik/marketdata/results.hpp"
#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {

using namespace pybind11::literals;

namespace {

using norvane::columnar::Column;
using norvane::columnar::DataType;

// Holds a column's buffers for as long as a numpy array looks at them.
py::capsule layout_capsule(const Column& c) {
    auto* holder =
        new std::shared_ptr<const Column::Layout>(std::make_shared<const Column::Layout>(c.layout()));
    return py::capsule(holder,
                       [](void* p) { delete static_cast<std::shared_ptr<const Column::Layout>*>(p); });
}

template <class T>
py::object numeric_array(const Column& c) {
    const std::size_t n = c.size();
    if (c.null_count() == 0) {
        // Over the column's own buffer: pandas copies it once into its block.
        auto values = c.values<T>();
        return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                              values.data(), layout_capsule(c));
    }
    // Missing values as NaN, as pandas shows numbers with gaps.
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    double* o = out.mutable_data();
    auto values = c.values<T>();
    for (std::size_t r = 0; r < n; ++r)
        o[r] = c.is_null(r) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(values[r]);
    return out;
}

// An empty column as an empty object array (an empty list would become a float column).
py::object empty_objects() { return loaded_module("numpy").attr("empty")(0, "dtype"_a = "object"); }

py::object text_list(const Column& c) {
    const std::size_t n = c.size();
    if (n == 0) return empty_objects();
    py::list out(n);
    const bool text = c.type() == DataType::Utf8;
    for (std::size_t r = 0; r < n; ++r) {
        PyObject* o;
        if (c.is_null(r)) {
            o = Py_None;
            Py_INCREF(o);
        } else {
            std::string_view b = c.bytes_at(r);
            o = text ? PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "surrogateescape")
                     : PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
            if (!o) throw py::error_already_set();
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), o);
    }
    return out;
}

py::object cell_list(const Column& c) {
    if (c.size() == 0) return empty_objects();
    py::list out(c.size());
    for (std::size_t r = 0; r < c.size(); ++r) out[r] = to_py(c.value(r));
    return out;
}

// One column as pandas gets it: numbers and time tags as numpy arrays, texts in one pass.
py::object column_to_py(const Column& c, TimeColumns times, const py::module_& pd) {
    switch (c.type()) {
        case DataType::Int8:
            return numeric_array<std::int8_t>(c);
        case DataType::Int16:
            return numeric_array<std::int16_t>(c);
        case DataType::Int32:
            return numeric_array<std::int32_t>(c);
        case DataType::Int64:
            return numeric_array<std::int64_t>(c);
        case DataType::UInt8:
            return numeric_array<std::uint8_t>(c);
        case DataType::UInt16:
            return numeric_array<std::uint16_t>(c);
        case DataType::UInt32:
            return numeric_array<std::uint32_t>(c);
        case DataType::UInt64:
            return numeric_array<std::uint64_t>(c);
        case DataType::Float32:
            return numeric_array<float>(c);
        case DataType::Float64:
            return numeric_array<double>(c);
        case DataType::Timestamp: {
            if (times == TimeColumns::Timetag) return numeric_array<std::int64_t>(c);
            py::array_t<std::int64_t> ms(static_cast<py::ssize_t>(c.size()));
            auto values = c.values<std::int64_t>();
            std::int64_t* o = ms.mutable_data();
            for (std::size_t r = 0; r < c.size(); ++r)
                o[r] = c.is_null(r) ? std::numeric_limits<std::int64_t>::min() : values[r];  // NaT
            py::object dt = ms.attr("view")("datetime64[ms]");
            if (c.timezone().empty()) return dt;
            return pd.attr("DatetimeIndex")(dt).attr("tz_localize")("UTC").attr("tz_convert")(c.timezone());
        }
        case DataType::Bool:
            if (c.null_count() == 0) {
                py::array_t<bool> out(static_cast<py::ssize_t>(c.size()));
                bool* o = out.mutable_data();
                for (std::size_t r = 0; r < c.size(); ++r) o[r] = c.bool_at(r);
                return out;
            }
            return cell_list(c);
        case DataType::Utf8:
        case DataType::Binary:
            return text_list(c);
        default:
            return cell_list(c);
    }
}

}  // namespace

namespace {

// Copies column `c` into `row` (the numbers as D, gaps as NaN).
template <class T, class D>
void fill_row(const Column& c, D* row) {
    auto values = c.values<T>();
    for (std::size_t r = 0; r < values.size(); ++r)
        row[r] = c.is_null(r) ? std::numeric_limits<D>::quiet_NaN() : static_cast<D>(values[r]);
}

void fill_doubles(const Column& c, double* row) {
    switch (c.type()) {
        case DataType::Int8:
            return fill_row<std::int8_t>(c, row);
        case DataType::Int16:
            return fill_row<std::int16_t>(c, row);
        case DataType::Int32:
            return fill_row<std::int32_t>(c, row);
        case DataType::Int64:
        case DataType::Timestamp:
            return fill_row<std::int64_t>(c, row);
        case DataType::UInt8:
            return fill_row<std::uint8_t>(c, row);
        case DataType::UInt16:
            return fill_row<std::uint16_t>(c, row);
        case DataType::UInt32:
            return fill_row<std::uint32_t>(c, row);
        case DataType::UInt64:
            return fill_row<std::uint64_t>(c, row);
        case DataType::Float32:
            return fill_row<float>(c, row);
        case DataType::Float64:
            return fill_row<double>(c, row);
        default:
            break;
    }
}

// A 1 x rows block over the column's own buffer: no copy; the block's base holds the buffer.
template <class T>
py::object view_block(const Column& c) {
    auto values = c.values<T>();
    const auto n = static_cast<py::ssize_t>(values.size());
    return py::array_t<T>({py::ssize_t{1}, n},
                          {n * static_cast<py::ssize_t>(sizeof(T)), static_cast<py::ssize_t>(sizeof(T))},
                          values.data(), layout_capsule(c));
}

// One column as a pandas block of one row (columns x rows): numbers without gaps over the column's
// buffer, numbers with gaps as float64 with NaN, booleans, and everything else as Python objects;
// none for a column the general road must take (date-time columns of files read back).
py::object column_block(const Column& c, TimeColumns times) {
    const bool gaps = c.null_count() > 0;
    const auto n = static_cast<py::ssize_t>(c.size());
    const bool number = c.type() >= DataType::Int8 && c.type() <= DataType::Float64;
    if (c.type() == DataType::Timestamp && times == TimeColumns::Datetime) return py::none();
    if ((number || c.type() == DataType::Timestamp) && gaps) {
        py::array_t<double> out({py::ssize_t{1}, n});
        fill_doubles(c, out.mutable_data());
        return out;
    }
    switch (c.type()) {
        case DataType::Int8:
            return view_block<std::int8_t>(c);
        case DataType::Int16:
            return view_block<std::int16_t>(c);
        case DataType::Int32:
            return view_block<std::int32_t>(c);
        case DataType::Int64:
        case DataType::Timestamp:
            return view_block<std::int64_t>(c);
        case DataType::UInt8:
            return view_block<std::uint8_t>(c);
        case DataType::UInt16:
            return view_block<std::uint16_t>(c);
        case DataType::UInt32:
            return view_block<std::uint32_t>(c);
        case DataType::UInt64:
            return view_block<std::uint64_t>(c);
        case DataType::Float32:
            return view_block<float>(c);
        case DataType::Float64:
            return view_block<double>(c);
        case DataType::Bool:
            if (!gaps) {
                py::array_t<bool> out({py::ssize_t{1}, n});
                bool* o = out.mutable_data();
                for (std::size_t r = 0; r < c.size(); ++r) o[r] = c.bool_at(r);
                return out;
            }
            break;
        default:
            break;
    }
    // Objects: numpy fills a fresh object array with None; each cell replaces its None.
    py::array out(py::dtype("object"), std::vector<py::ssize_t>{1, n});
    auto** cells = static_cast<PyObject**>(out.mutable_data());
    const bool text = c.type() == DataType::Utf8, binary = c.type() == DataType::Binary;
    for (std::size_t r = 0; r < c.size(); ++r) {
        PyObject* o;
        if (c.is_null(r)) {
            continue;
        } else if (text || binary) {
            std::string_view b = c.bytes_at(r);
            o = text ? PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "surrogateescape")
                     : PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
            if (!o) throw py::error_already_set();
        } else {
            o = to_py(c.value(r)).release().ptr();
        }
        Py_XDECREF(cells[r]);
        cells[r] = o;
    }
    return out;
}

// pandas' block constructors, looked up once (kept for the process: the interpreter is never finalised).
struct PandasBlocks {
    py::object new_block, placement, manager, frame_new, frame_init;
    py::object index_new;  // Index of an object array as it is (what Index() ends in for one)
};

const PandasBlocks* pandas_blocks() {
    static const PandasBlocks* blocks = []() -> const PandasBlocks* {
        try {
            auto* b = new PandasBlocks;
            b->new_block = loaded_module("pandas.core.internals.blocks").attr("new_block");
            b->placement = loaded_module("pandas._libs.internals").attr("BlockPlacement");
            b->manager = loaded_module("pandas.core.internals").attr("BlockManager");
            b->frame_new = loaded_module("pandas").attr("DataFrame");
            b->index_new = loaded_module("pandas").attr("Index").attr("_simple_new");
            return b;
        } catch (py::error_already_set&) {
            return nullptr;  // another pandas: the general road only
        }
    }();
    return blocks;
}

// The DataFrame straight from one block per column (pandas' own layout, left unconsolidated), so the
// numbers reach pandas without a copy; none when a column needs the general road.
py::object frame_from_blocks(const norvane::columnar::Frame& frame, const py::object& columns_index,
                             const py::object& row_index, TimeColumns times) {
    const PandasBlocks* pb = pandas_blocks();
    if (!pb) return py::none();
    py::tuple blocks(frame.num_columns());
    for (std::size_t i = 0; i < frame.num_columns(); ++i) {
        py::object values = column_block(frame.entries()[i].column, times);
        if (values.is_none()) return py::none();
        py::object place =
            pb->placement(py::slice(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(i + 1), 1));
        blocks[i] = pb->new_block(values, "placement"_a = place, "ndim"_a = 2);
    }
    py::list axes;
    axes.append(columns_index);
    axes.append(row_index);
    // The blocks are made to fit the axes above, so pandas need not check them again.
    py::object mgr = pb->manager(blocks, axes, "verify_integrity"_a = false);
    return pb->frame_new(mgr);
}

}  // namespace

namespace {

// Axes made for the previous frame of a batch: frames of one read mostly share their time labels and
// column names, and pandas indexes are immutable, so one index object serves them all.
struct SharedAxes {
    std::vector<std::int64_t> times;
    TimeIndex time_kind = TimeIndex::Timetag;
    py::object time_index;
    std::vector<std::string> names;
    py::object columns;
};

py::object frame_to_py_shared(const norvane::columnar::Frame& frame, TimeIndex time, TimeColumns times,
                              SharedAxes* shared) {
    using norvane::columnar::Index;
    py::module_ pd = loaded_module("pandas");
    std::vector<std::string> name_list = frame.column_names();
    py::object columns_index;
    if (shared && shared->columns && shared->names == name_list) {
        columns_index = shared->columns;
    } else {
        py::list names;
        for (const auto& n : name_list) names.append(py::str(n));
        columns_index = pd.attr("Index")(names, "dtype"_a = "object");
        if (shared) {
            shared->names = name_list;
            shared->columns = columns_index;
        }
    }
    py::object index = py::none();
    const Index& ix = frame.index();
    if (ix.kind() == Index::Kind::Labels) {
        py::list labels(ix.size());
        for (std::size_t r = 0; r < ix.size(); ++r)
            labels[r] = ix.label_valid(r) ? py::object(py::str(ix.label_list()[r])) : py::object(py::none());
        index = pd.attr("Index")(labels, "dtype"_a = "object");
    } else if (ix.kind() == Index::Kind::Time) {
        const auto& t = ix.time_list();
        if (shared && shared->time_index && shared->time_kind == time && shared->times == t) {
            index = shared->time_index;
        } else {
            py::array_t<std::int64_t> ms(static_cast<py::ssize_t>(t.size()));
            std::copy(t.begin(), t.end(), ms.mutable_data());
            index = time == TimeIndex::Datetime ? pd.attr("to_datetime")(ms, "unit"_a = "ms")
                                                : pd.attr("Index")(ms, "dtype"_a = "int64");
            if (shared) {
                shared->times = t;
                shared->time_kind = time;
                shared->time_index = index;
            }
        }
    }
    if (frame.num_columns() > 0 && frame.num_rows() > 0) {
        py::object rows = index.is_none() ? pd.attr("RangeIndex")(frame.num_rows()) : index;
        py::object df = frame_from_blocks(frame, columns_index, rows, times);
        if (!df.is_none()) return df;
    }
    py::dict columns;
    py::list names;
    for (std::size_t i = 0; i < frame.num_columns(); ++i) {
        py::str name(name_list[i]);
        columns[name] = column_to_py(frame.entries()[i].column, times, pd);
        names.append(name);
    }
    if (index.is_none()) return pd.attr("DataFrame")(columns, "columns"_a = names);
    return pd.attr("DataFrame")(columns, "index"_a = index, "columns"_a = names);
}

}  // namespace

py::object frame_to_py(const norvane::columnar::Frame& frame, TimeIndex time, TimeColumns times) {
    return frame_to_py_shared(frame, time, times, nullptr);
}

// Rows of floats only go in as one float block under ready-made indexes: the frame pandas would
// infer from the lists, without its per-cell inference (most of the cost of a small frame read on
// every bar). Other rows take pandas' own road.
py::object rows_frame(const py::list& rows, const py::list& labels, const py::list& columns) {
    py::module_ pd = loaded_module("pandas");
    const auto nrows = static_cast<py::ssize_t>(py::len(rows));
    const auto ncols = static_cast<py::ssize_t>(py::len(columns));
    bool floats = nrows > 0 && ncols > 0;
    for (py::ssize_t r = 0; floats && r < nrows; ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        floats = PyList_Check(row) && PyList_GET_SIZE(row) == ncols;
        for (py::ssize_t c = 0; floats && c < ncols; ++c)
            floats = PyFloat_CheckExact(PyList_GET_ITEM(row, c));
    }
    if (!floats) return pd.attr("DataFrame")(rows, "index"_a = labels, "columns"_a = columns);
    // A block holds its columns as rows.
    py::array_t<double> values({ncols, nrows});
    auto cells = values.mutable_unchecked<2>();
    for (py::ssize_t r = 0; r < nrows; ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        for (py::ssize_t c = 0; c < ncols; ++c) cells(c, r) = PyFloat_AS_DOUBLE(PyList_GET_ITEM(row, c));
    }
    const PandasBlocks* pb = pandas_blocks();
    // The type itself, not its name: pandas looks a name up among its extension types first.
    const py::object object_type = loaded_module("builtins").attr("object");
    py::module_ np = loaded_module("numpy");
    auto index = [&](const py::list& names) {
        py::object texts = np.attr("array")(names, "dtype"_a = object_type);
        return pb ? pb->index_new(texts) : pd.attr("Index")(texts, "dtype"_a = object_type, "copy"_a = false);
    };
    py::object row_index = index(labels), columns_index = index(columns);
    if (!pb)
        return pd.attr("DataFrame")(values.attr("T"), "index"_a = row_index, "columns"_a = columns_index,
                                    "copy"_a = false);
    py::object block =
        pb->new_block(values, "placement"_a = pb->placement(py::slice(0, ncols, 1)), "ndim"_a = 2);
    py::list axes;
    axes.append(columns_index);
    axes.append(row_index);
    return pb->frame_new(pb->manager(py::make_tuple(block), axes, "verify_integrity"_a = false));
}

py::object frames_to_py(const zodata::FrameMap& frames, TimeIndex time) {
    py::dict out;
    SharedAxes shared;
    for (const auto& [code, frame] : frames)
        out[py::str(code)] = frame_to_py_shared(frame, time, TimeColumns::Timetag, &shared);
    return out;
}

namespace {

// Element (i, j) of a "v2" array as the field tables take it: every type as a double, narrower
// signed integers sign-extended, unsigned ones as they are.
double v2_cell(const std::uint8_t* p, const zodata::results::PackedType& t) {
    switch (t.type) {
        case DataType::Float64: {
            double d;
            std::memcpy(&d, p, 8);
            return d;
        }
        case DataType::Float32: {
            float x;
            std::memcpy(&x, p, 4);
            return x;
        }
        default: {
            std::int64_t x = 0;
            std::memcpy(&x, p, t.width);  // little-endian
            const int shift = 64 - static_cast<int>(t.width * 8);
            const bool is_signed = t.type == DataType::Int8 || t.type == DataType::Int16 ||
                                   t.type == DataType::Int32 || t.type == DataType::Int64;
            if (shift > 0 && is_signed)
                x = static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << shift) >> shift;
            return static_cast<double>(x);
        }
    }
}

}  // namespace

namespace {

// The element types of a "v2" bar read's arrays, each checked against the index as the C++ field tables
// check it: a read gives all its tables or fails before any is made.
std::vector<zodata::results::PackedType> checked_v2(const zodata::V2Result& raw) {
    using namespace zodata::results;
    const Value& index = raw.index;
    if (!index.is_array() || index.size() != 2 || !index[0].is_array() || !index[1].is_array())
        bad_reply("\"v2\" bar index is not (codes, time labels)");
    const std::size_t nrows = index[0].size(), ncols = index[1].size();
    std::vector<PackedType> types;
    for (const auto& [field, a] : raw.arrays) {
        if (a->shape.size() != 2 || a->shape[0] != static_cast<std::int64_t>(nrows) ||
            a->shape[1] != static_cast<std::int64_t>(ncols))
            bad_reply("\"v2\" array shape does not match its index");
        if (!a->dtype.is_string()) bad_reply("\"v2\" bar array has no element type");
        auto t = packed_type(a->dtype.get<std::string>());
        if (!t || t->type == DataType::Bool || t->width != a->item_size)
            bad_reply("\"v2\" array element type \"" + norvane::to_text(a->dtype) + "\" with item size " +
                      std::to_string(a->item_size));
        if (ncols > 0 && a->capsule.size < nrows * ncols * t->width)
            bad_reply("\"v2\" array larger than its block");
        types.push_back(*t);
    }
    return types;
}

// A str of UTF-8 text; ASCII (every time label) copied straight in, without decoding.
PyObject* text_object(const std::string& t) {
    unsigned char high = 0;
    for (const char c : t) high |= static_cast<unsigned char>(c);
    if (high >= 0x80) return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(t.size()), 127);
    if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), t.data(), t.size());
    return o;
}

// An object Index of labels as the field tables take them: texts as they are, anything else as its text.
py::object label_index(const Value& texts) {
    const PandasBlocks* pb = pandas_blocks();
    py::array items(py::dtype("object"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(texts.size())});
    auto** cells = static_cast<PyObject**>(items.mutable_data());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Value& v = texts[i];
        std::string other;
        if (!v.is_string()) other = norvane::to_text(v);
        const std::string& t = v.is_string() ? v.get_ref<const std::string&>() : other;
        PyObject* o = text_object(t);
        if (!o) throw py::error_already_set();
        Py_XDECREF(cells[i]);  // numpy filled the fresh array with None
        cells[i] = o;
    }
    if (pb) return pb->index_new(items);
    return loaded_module("pandas").attr("Index")(items, "dtype"_a = "object", "copy"_a = false);
}

// A DataFrame of one float64 block (columns x rows) under ready-made axes.
py::object float_block_frame(py::array_t<double> values, const py::object& row_index,
                             const py::object& columns_index) {
    const PandasBlocks* pb = pandas_blocks();
    const auto ncols = static_cast<py::ssize_t>(values.shape(0));
    if (!pb || values.shape(1) == 0)
        return loaded_module("pandas").attr("DataFrame")(values.attr("T"), "index"_a = row_index,
                                                         "columns"_a = columns_index);
    py::object block =
        pb->new_block(values, "placement"_a = pb->placement(py::slice(0, ncols, 1)), "ndim"_a = 2);
    py::list axes;
    axes.append(columns_index);
    axes.append(row_index);
    return pb->frame_new(pb->manager(py::make_tuple(block), axes, "verify_integrity"_a = false));
}

}  // namespace

py::dict field_frames_to_py(const zodata::V2Result& raw) {
    const auto types = checked_v2(raw);
    const Value& codes = raw.index[0];
    const Value& labels = raw.index[1];
    const std::size_t nrows = codes.size(), ncols = labels.size();
    py::dict out;
    if (ncols == 0) {
        for (const auto& [field, a] : raw.arrays)
            out[py::str(field)] = frame_to_py(norvane::columnar::Frame());
        return out;
    }
    const py::object row_index = label_index(codes), columns_index = label_index(labels);
    for (std::size_t k = 0; k < raw.arrays.size(); ++k) {
        const auto& [field, a] = raw.arrays[k];
        const auto t = types[k];
        // A block holds its columns (the time labels) as rows.
        py::array_t<double> values({static_cast<py::ssize_t>(ncols), static_cast<py::ssize_t>(nrows)});
        double* cells = values.mutable_data();
        const std::uint8_t* src = a->data();
        for (std::size_t i = 0; i < nrows; ++i)
            for (std::size_t j = 0; j < ncols; ++j)
                cells[j * nrows + i] = v2_cell(src + (i * ncols + j) * t.width, t);
        out[py::str(field)] = float_block_frame(values, row_index, columns_index);
    }
    return out;
}

py::object code_bars_frame(const zodata::V2Result& raw, const std::vector<std::string>& fields,
                           std::size_t code) {
    const auto types = checked_v2(raw);
    const Value& labels = raw.index[1];
    const std::size_t nrows = raw.index[0].size(), ncols = labels.size();
    std::vector<std::ptrdiff_t> source(fields.size(), -1);  // the array of each field, first of its name
    for (std::size_t f = 0; f < fields.size(); ++f)
        for (std::size_t k = 0; k < raw.arrays.size() && source[f] < 0; ++k)
            if (raw.arrays[k].first == fields[f]) source[f] = static_cast<std::ptrdiff_t>(k);
    auto cell = [&](std::size_t f, std::size_t j) {
        const auto k = static_cast<std::size_t>(source[f]);
        return v2_cell(raw.arrays[k].second->data() + (code * ncols + j) * types[k].width, types[k]);
    };
    py::list columns;
    for (const auto& f : fields) columns.append(py::str(f));
    const bool whole = code < nrows && ncols > 0 && !fields.empty() &&
                       std::all_of(source.begin(), source.end(), [](std::ptrdiff_t k) { return k >= 0; });
    if (!whole) {
        // A field the read lacks is a column of None: the rows go the general road.
        py::list rows, names;
        if (code < nrows)
            for (std::size_t j = 0; j < ncols; ++j) {
                py::list row;
                for (std::size_t f = 0; f < fields.size(); ++f)
                    row.append(source[f] >= 0 ? py::object(py::float_(cell(f, j))) : py::object(py::none()));
                rows.append(row);
                names.append(py::str(labels[j].is_string() ? labels[j].get<std::string>()
                                                           : norvane::to_text(labels[j])));
            }
        return rows_frame(rows, names, columns);
    }
    py::array_t<double> values({static_cast<py::ssize_t>(fields.size()), static_cast<py::ssize_t>(ncols)});
    double* out = values.mutable_data();
    for (std::size_t f = 0; f < fields.size(); ++f)
        for (std::size_t j = 0; j < ncols; ++j) out[f * ncols + j] = cell(f, j);
    const py::object object_type = loaded_module("builtins").attr("object");
    const py::object columns_index =
        pandas_blocks() ? pandas_blocks()->index_new(
                              loaded_module("numpy").attr("array")(columns, "dtype"_a = object_type))
                        : loaded_module("pandas").attr("Index")(columns, "dtype"_a = object_type);
    return float_block_frame(values, label_index(labels), columns_index);
}

}  // namespace brovik::plexotools
