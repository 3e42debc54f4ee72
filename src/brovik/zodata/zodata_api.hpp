// The market-data module's entry: the functions of zodata that other modules call through a loaded
// module ("zodata", loaded through common/module_loader). Its load-time set-up is the loader's
// norvane_module_init (a throw makes the load fail); kEntrySymbol returns the function table below. Every
// call runs on the caller's thread and throws std::exception with the market-data client's text message on
// failure.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;

class ZodataApi {
  public:
    virtual ~ZodataApi() = default;

    // InstrumentDetail mapping of one code ("600000.SH"), or null when the code is unknown.
    virtual Value get_instrument_detail(const std::string& stock_code, bool iscomplete) = 0;

    // Downloads one code's history and returns when the download has finished. `period` is a name
    // ("1d") or a pair [metaid, period ms]; empty times mean the defaults; incrementally none = chosen
    // from the start time.
    virtual Value download_history_data(const std::string& stock_code, const Value& period,
                                        const std::string& start_time, const std::string& end_time,
                                        std::optional<bool> incrementally) = 0;

    // Latest ticks: mapping code -> tick record.
    virtual Value get_full_tick(const std::vector<std::string>& code_list) = 0;

    // Level-2 quotes of one code: the array of that code's records in time order, or null when the
    // service has none.
    virtual Value get_l2_quote(const std::vector<std::string>& field_list, const std::string& stock_code,
                               const std::string& start_time, const std::string& end_time, int count) = 0;

    // Mapping code -> table. A table is written as {"index": [row labels], "columns": [names],
    // "data": [[one row's values], ...]}.
    virtual Value get_market_data_ex(const std::vector<std::string>& field_list,
                                     const std::vector<std::string>& stock_list, const Value& period,
                                     const std::string& start_time, const std::string& end_time, int count,
                                     const std::string& dividend_type, bool fill_data) = 0;
};

// Exported C symbol of the module: `extern "C" ZodataApi* brovik_zodata_entry()`.
using EntryFn = ZodataApi* (*)();
inline constexpr const char* kModuleName = "zodata";
inline constexpr const char* kEntrySymbol = "brovik_zodata_entry";

}  // namespace brovik::zodata
