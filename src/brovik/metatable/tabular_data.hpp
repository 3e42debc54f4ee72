// The market-data module's get_tabular_data: bar periods through the "v5" reader, every other period
// through the feather reader of the tabular tables.
#pragma once
#include <string>
#include <vector>

#include "columnar/frame.hpp"
#include "common/value.hpp"

namespace brovik::zodata {

// Arguments as the readers take them; the feather reader also gets the dividend type and fill flag by
// name (and ignores them). Throws "Unsupported period" for a period neither reader knows.
norvane::columnar::Frame get_tabular_data(const std::vector<std::string>& field_list = {},
                                          const std::vector<std::string>& stock_list = {},
                                          const norvane::Value& period = "1d",
                                          const std::string& start_time = "",
                                          const std::string& end_time = "", const norvane::Value& count = -1,
                                          const std::string& dividend_type = "none", bool fill_data = true);

}  // namespace brovik::zodata
