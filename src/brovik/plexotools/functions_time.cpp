// The function library's time conversions: texts of 8, 12 or 14 digits to time tags and back, in
// market time.
#include <Python.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "brovik/plexotools/internal/functions_parts.hpp"
#include "common/market_time.hpp"

namespace brovik::plexotools::internal {
namespace {

using namespace pybind11::literals;

// The empty check is needed because std::all_of is true for an empty range. Taking each character
// as unsigned char keeps std::isdigit defined for bytes above 127, as in UTF-8 text.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A given format is used as it stands, with no check of digits or length. Without one, the length
// picks the pattern: "202301010930" has 12 digits and is read as "%Y%m%d%H%M".
double datetime_to_timetag(const std::string& text, py::object format) {
    std::string fmt;
    if (!format.is_none()) {
        fmt = format.cast<std::string>();
    } else if (all_digits(text) && text.size() == 8) {
        fmt = "%Y%m%d";
    } else if (all_digits(text) && text.size() == 12) {
        fmt = "%Y%m%d%H%M";
    } else if (all_digits(text) && text.size() == 14) {
        fmt = "%Y%m%d%H%M%S";
    } else {
        throw py::value_error("time data '" + text + "' is not a date of 8, 12 or 14 digits");
    }
    try {
        return static_cast<double>(norvane::market_time::parse(text, fmt));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

}  // namespace

py::object timetag_to_datetime(double timetag, py::object format) {
    std::string fmt;
    if (!format.is_none()) {
        fmt = format.cast<std::string>();
    } else {
        // The tag counts milliseconds from the UTC epoch, so the remainder is the time of day in
        // UTC. Midnight in market time, eight hours ahead, is 16:00 UTC, or 57600000 ms, and gives
        // the date alone.
        double m = std::fmod(timetag, 86400000.0);
        // std::fmod keeps the sign of the tag, so times before 1970 need a day added: -28800000
        // becomes 57600000, again a market midnight.
        if (m < 0) m += 86400000.0;
        fmt = m == 57600000.0 ? "%Y%m%d" : "%Y%m%d%H%M%S";
    }
    if (!std::isfinite(timetag)) throw py::value_error("time tag is not a finite number");
    auto text = norvane::market_time::format(timetag, fmt.c_str());
    if (!text) throw py::value_error("time tag out of range");
    return py::str(*text);
}

namespace {

// What scripts call: a value that cannot be converted (None, a text, a number beyond any date) gives
// None instead of an error.
py::object timetag_to_datetime_of(py::object timetag, py::object format) {
    const auto tag = timetag_of(timetag);
    if (!tag || !std::isfinite(*tag)) return py::none();
    try {
        return timetag_to_datetime(*tag, std::move(format));
    } catch (const py::value_error&) {
        return py::none();
    }
}

}  // namespace

void add_time_conversions(py::module_& m) {
    m.def("datetime_to_timetag", &datetime_to_timetag, "timelabel"_a, "format"_a = py::none());
    // Scripts get the wrapper that returns None, while C++ callers of timetag_to_datetime get the
    // exceptions.
    m.def("timetag_to_datetime", &timetag_to_datetime_of, "timetag"_a, "format"_a = py::none());
}

}  // namespace brovik::plexotools::internal
