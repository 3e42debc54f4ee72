// Internal to the strategy function library (plexotools.functions): what its parts share and the part
// each file adds to the module. Lock held throughout; every call into the client releases it.
#pragma once
#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools::internal {

// The process's market-data client (fetched with the lock released).
inline zodata::ClientPtr client() {
    return without_gil([] { return zodata::get_client(); });
}

// A time tag as text in market time: by `format`, else "%Y%m%d" for a market midnight and
// "%Y%m%d%H%M%S" otherwise. ValueError for a tag that is not finite or out of range.
py::object timetag_to_datetime(double timetag, py::object format);
// The script's ContextInfo: the nearest one among the calling frames' locals; None without one.
py::object fetch_context();

// The module's parts, in the order make_functions_module adds them.
void add_time_conversions(py::module_& m);  // datetime_to_timetag, timetag_to_datetime
void add_pass_through(py::module_& m);      // calls handed to the market-data client as they are
void add_market_data(py::module_& m);       // market data shaped for strategies
void add_engine_commands(py::module_& m);   // orders, trade details, options and results

}  // namespace brovik::plexotools::internal
