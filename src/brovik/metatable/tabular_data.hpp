// The market-data module's get_tabular_data: bar periods through the "v5" reader, every other period
// through the feather reader of the tabular tables. The module also takes over the package's names.
#pragma once
#include <string>
#include <vector>

#include "brovik/metatable/metatable.hpp"
#include "columnar/frame.hpp"
#include "common/value.hpp"

namespace brovik::zodata {

// The package's names, taken over by the market-data module.
using metatable::download_metatable_data;
using metatable::get_metatable_config;
using metatable::get_metatable_fields;
using metatable::get_metatable_info;
using metatable::get_metatable_list;
using metatable::get_tabular_bson;
using metatable::get_tabular_fe_bson;
using metatable::get_tabular_fe_data;

// Arguments as the readers take them; the feather reader also gets the dividend type and fill flag by
// name (and ignores them). Throws "Unsupported period" for a period neither reader knows.
norvane::columnar::Frame get_tabular_data(const std::vector<std::string>& field_list = {},
                                          const std::vector<std::string>& stock_list = {},
                                          const norvane::Value& period = "1d",
                                          const std::string& start_time = "",
                                          const std::string& end_time = "", const norvane::Value& count = -1,
                                          const std::string& dividend_type = "none", bool fill_data = true);

}  // namespace brovik::zodata
