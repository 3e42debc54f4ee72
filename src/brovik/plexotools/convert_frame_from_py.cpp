// A pandas DataFrame as a table, column by column by dtype (frame_from_py). Lock held.
#include <pybind11/numpy.h>

#include <cmath>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {

using namespace pybind11::literals;

namespace {

using norvane::columnar::Column;
using norvane::columnar::DataType;

template <class T>
Column typed_column(DataType type, py::handle values) {
    py::array_t<T, py::array::c_style | py::array::forcecast> a = py::reinterpret_borrow<py::object>(values);
    return Column::of(type, std::vector<T>(a.data(), a.data() + a.size()));
}

// One pandas column as a typed column: numbers, booleans and date-times by their dtype (so an empty
// frame keeps its column types), texts as text, anything else cell by cell.
Column column_from_py(py::handle series, const py::module_& pd) {
    py::object dtype = series.attr("dtype");
    // pandas' own column types (nullable integers, categories) go cell by cell.
    const bool plain = py::isinstance(dtype, loaded_module("numpy").attr("dtype"));
    const std::string kind = plain ? std::string(py::str(dtype.attr("kind"))) : std::string("O");
    const std::size_t width = dtype.attr("itemsize").cast<std::size_t>();
    py::object values = series.attr("to_numpy")();
    if (kind == "M" || py::str(dtype).cast<std::string>().rfind("datetime64", 0) == 0) {
        // Zone-aware columns: their instants in UTC, the zone kept with the column.
        std::string zone;
        py::object s = py::reinterpret_borrow<py::object>(series);
        py::object tz = s.attr("dt").attr("tz");
        if (!tz.is_none()) {
            zone = py::str(tz);
            s = s.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none());
        }
        py::object isna = s.attr("isna")().attr("to_numpy")();
        py::array_t<std::int64_t> ms =
            s.attr("to_numpy")().attr("astype")("datetime64[ms]").attr("view")("int64");
        py::array_t<bool> na = isna;
        std::vector<std::int64_t> out(ms.data(), ms.data() + ms.size());
        std::vector<bool> valid;
        bool any_na = false;
        for (py::ssize_t i = 0; i < na.size(); ++i) any_na = any_na || na.data()[i];
        if (any_na)
            for (py::ssize_t i = 0; i < na.size(); ++i) valid.push_back(!na.data()[i]);
        return Column::timestamps(std::move(out), zone, std::move(valid));
    }
    if (kind == "i") {
        switch (width) {
            case 1:
                return typed_column<std::int8_t>(DataType::Int8, values);
            case 2:
                return typed_column<std::int16_t>(DataType::Int16, values);
            case 4:
                return typed_column<std::int32_t>(DataType::Int32, values);
            default:
                return typed_column<std::int64_t>(DataType::Int64, values);
        }
    }
    if (kind == "u") {
        switch (width) {
            case 1:
                return typed_column<std::uint8_t>(DataType::UInt8, values);
            case 2:
                return typed_column<std::uint16_t>(DataType::UInt16, values);
            case 4:
                return typed_column<std::uint32_t>(DataType::UInt32, values);
            default:
                return typed_column<std::uint64_t>(DataType::UInt64, values);
        }
    }
    if (kind == "f") {
        if (width == 4) return typed_column<float>(DataType::Float32, values);
        return typed_column<double>(DataType::Float64, values);
    }
    if (kind == "b") {
        py::array_t<bool> a = values;
        return Column::booleans(std::vector<bool>(a.data(), a.data() + a.size()));
    }
    const std::size_t n = py::len(series);
    if (n == 0) return Column::texts({});  // an empty text column, as pandas makes them
    py::object datetime_type = loaded_module("datetime").attr("datetime");
    py::object nat = pd.attr("NaT"), na = pd.attr("NA");
    std::vector<Value> cells;
    cells.reserve(n);
    for (auto cell : values) {
        if (py::isinstance(cell, datetime_type)) {
            // A date-time object in a mixed column: its time tag.
            cells.emplace_back(static_cast<std::int64_t>(std::llround(
                py::reinterpret_borrow<py::object>(cell).attr("timestamp")().cast<double>() * 1000.0)));
        } else if (cell.is_none() || cell.ptr() == nat.ptr() || cell.ptr() == na.ptr()) {
            cells.emplace_back(nullptr);  // None, NaT and pandas' NA
        } else {
            cells.push_back(from_py(cell));
        }
    }
    return Column::from_values(cells);
}

}  // namespace

norvane::columnar::Frame frame_from_py(py::handle df) {
    norvane::columnar::Frame frame;
    py::module_ pd = loaded_module("pandas");
    if (!py::isinstance(df, pd.attr("DataFrame"))) throw py::type_error("df must be a pandas DataFrame");
    py::object columns = df.attr("columns");
    py::object iloc = df.attr("iloc");
    const std::size_t n = py::len(columns);
    for (std::size_t i = 0; i < n; ++i) {
        py::object name = columns[py::int_(i)];
        py::object series = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        frame.set_column(text_of(name), column_from_py(series, pd));
    }
    return frame;
}

}  // namespace brovik::plexotools
