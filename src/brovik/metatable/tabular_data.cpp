/*
 * Chooses the reader by the period: a bar name goes to the market-data reader, anything else to
 * the feather reader, and the chosen reader's frame is returned as it is.
 */
#include "brovik/metatable/tabular_data.hpp"

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/metatable/get_arrow.hpp"

namespace brovik::zodata {
namespace {

// Bar names only; a pair goes to the feather reader like any other period.
bool bar_period(const Value& period) {
    // The string test must come first, as get_ref on an array such as a period pair would throw.
    return period.is_string() && is_bar_period(period.get_ref<const std::string&>());
}

}  // namespace

norvane::columnar::Frame get_tabular_data(const std::vector<std::string>& field_list,
                                          const std::vector<std::string>& stock_list, const Value& period,
                                          const std::string& start_time, const std::string& end_time,
                                          const Value& count, const std::string& dividend_type,
                                          bool fill_data) {
    if (bar_period(period)) {
        const std::int64_t n = count.is_number_integer() ? count.get<std::int64_t>() : -1;
        return _get_market_data_ex_250414(field_list, stock_list, period, start_time, end_time, n,
                                          dividend_type, fill_data);
    }
    // This reader takes the stocks before the fields, the reverse of the call above. Both are
    // string vectors, so a swap would still compile.
    return metatable::get_tabular_fe_data(stock_list, field_list, period, start_time, end_time, count,
                                          Value{{"dividend_type", dividend_type}, {"fill_data", fill_data}});
}

}  // namespace brovik::zodata
