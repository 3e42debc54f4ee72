// The loadable module "zodata": its load-time set-up is the market-data side's import step, and its
// entry serves the desk over the shared core.
#include <stdexcept>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/subscribe/download.hpp"
#include "brovik/zodata/zodata_api.hpp"
#include "brovik/zodata_core/zodata.hpp"

namespace brovik::zodata {
namespace {

// Adapts the market-data functions to the ZodataApi interface, so that the desk can call them
// through a loaded module. The loader's set-up hook runs import_module, and the entry function
// returns the one Module object. Its methods keep no state and pass their arguments straight on;
// only get_market_data_ex reshapes the result.
class Module final : public ZodataApi {
  public:
    Value get_instrument_detail(const std::string& stock_code, bool iscomplete) override {
        // The zodata:: prefix is needed here and in the methods below: the bare name would find
        // this member first and call itself without end.
        return zodata::get_instrument_detail(stock_code, iscomplete);
    }
    Value download_history_data(const std::string& stock_code, const Value& period,
                                const std::string& start_time, const std::string& end_time,
                                std::optional<bool> incrementally) override {
        return zodata::download_history_data(stock_code, period, start_time, end_time, incrementally);
    }
    Value get_full_tick(const std::vector<std::string>& code_list) override {
        return zodata::get_full_tick(code_list);
    }
    Value get_l2_quote(const std::vector<std::string>& field_list, const std::string& stock_code,
                       const std::string& start_time, const std::string& end_time, int count) override {
        return zodata::get_l2_quote(field_list, stock_code, start_time, end_time, count);
    }
    Value get_market_data_ex(const std::vector<std::string>& field_list,
                             const std::vector<std::string>& stock_list, const Value& period,
                             const std::string& start_time, const std::string& end_time, int count,
                             const std::string& dividend_type, bool fill_data) override {
        // Starts as an object, so a result with no codes is an empty mapping and not null.
        Value out = Value::object();
        for (const auto& [code, table] : zodata::get_market_data_ex(
                 field_list, stock_list, period, start_time, end_time, count, dividend_type, fill_data))
            out[code] = table.to_value();
        return out;
    }
};

}  // namespace
}  // namespace brovik::zodata

// An exception from import_module is left to pass through, which is how the loader learns that the
// load failed.
extern "C" __attribute__((visibility("default"))) void norvane_module_init() {
    brovik::zodata::import_module();
}

extern "C" __attribute__((visibility("default"))) brovik::zodata::ZodataApi* brovik_zodata_entry() {
    // Created on the first call and owned by the module; callers must not delete it.
    static brovik::zodata::Module module;
    return &module;
}
