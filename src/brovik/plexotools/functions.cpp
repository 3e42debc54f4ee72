// The strategy function library, plexotools.functions: the module made of its parts (time
// conversions, pass-through calls, market data, engine commands) and its public names.
#include <Python.h>

#include "brovik/plexotools/internal/functions_parts.hpp"

namespace brovik::plexotools {

using namespace pybind11::literals;

// The list becomes the module's __all__, so it decides what a star import gives a script. Each
// name here must exist on the module, or that import raises AttributeError. A function added to a
// part but not listed here can still be reached, though only by asking for it by name, as with
// _passorder_impl.
const std::vector<std::string>& library_public_names() {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the returned reference.
    static const std::vector<std::string> names{"datetime_to_timetag",
                                                "timetag_to_datetime",
                                                "fetch_ContextInfo",
                                                "subscribe_quote",
                                                "subscribe_whole_quote",
                                                "unsubscribe_quote",
                                                "get_market_data",
                                                "get_market_data_ex",
                                                "get_full_tick",
                                                "get_divid_factors",
                                                "download_history_data",
                                                "get_raw_financial_data",
                                                "get_instrument_detail",
                                                "get_trading_dates",
                                                "get_stock_list_in_sector",
                                                "download_sector_data",
                                                "download_sector_weight",
                                                "get_his_st_data",
                                                "passorder",
                                                "get_trade_detail_data",
                                                "register_external_resp_callback",
                                                "set_auto_trade_callback",
                                                "set_account",
                                                "get_account_callback_cache",
                                                "get_order_callback_cache",
                                                "get_deal_callback_cache",
                                                "get_position_callback_cache",
                                                "get_ordererror_callback_cache",
                                                "get_option_detail_data",
                                                "get_option_undl_data",
                                                "get_option_list",
                                                "get_opt_iv",
                                                "calc_bsm_price",
                                                "calc_bsm_iv",
                                                "get_ipo_info",
                                                "get_backtest_index",
                                                "get_group_result",
                                                "subscribe_formula",
                                                "call_formula_batch",
                                                "is_suspended_stock"};
    return names;
}

// Needs a running interpreter and its lock, since each step creates or changes Python objects. The
// module comes back without an entry in sys.modules: PyModule_New makes none, so the caller has to
// enter it before scripts can import it by name.
py::module_ make_functions_module() {
    // PyModule_New hands over a new reference, so it is taken as it is; borrowing would add a
    // second count and the module could never be freed.
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.functions"));
    internal::add_time_conversions(m);
    m.def("fetch_ContextInfo", &internal::fetch_context);

    internal::add_pass_through(m);
    // Both names share one function object. The right side is read at once, so
    // download_sector_data must already be on the module, or this line raises AttributeError.
    m.attr("download_sector_weight") = m.attr("download_sector_data");
    internal::add_market_data(m);
    internal::add_engine_commands(m);

    // Copied into a new Python list, so a script that changes __all__ leaves the C++ names as they
    // were.
    py::list all;
    for (const auto& n : library_public_names()) all.append(py::str(n));
    m.attr("__all__") = all;
    return m;
}

}  // namespace brovik::plexotools
