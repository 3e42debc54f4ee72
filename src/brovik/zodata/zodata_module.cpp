// The loadable module "zodata": its load-time set-up is the market-data side's import step, and its
// entry serves the desk over the shared core. The functions of later parts of the market-data client
// are not built yet; they fail plainly instead of answering as if they had worked.
#include <stdexcept>

#include "brovik/zodata/zodata_api.hpp"
#include "brovik/zodata_core/zodata.hpp"

namespace brovik::zodata {
namespace {

[[noreturn]] void not_available(const char* name) {
    throw std::runtime_error(std::string("zodata.") + name + " is not available in this build");
}

class Module final : public ZodataApi {
  public:
    Value get_instrument_detail(const std::string&, bool) override { not_available("get_instrument_detail"); }
    Value download_history_data(const std::string&, const Value&, const std::string&, const std::string&,
                                std::optional<bool>) override {
        not_available("download_history_data");
    }
    Value get_full_tick(const std::vector<std::string>&) override { not_available("get_full_tick"); }
    Value get_l2_quote(const std::vector<std::string>&, const std::string&, const std::string&,
                       const std::string&, int) override {
        not_available("get_l2_quote");
    }
    Value get_market_data_ex(const std::vector<std::string>&, const std::vector<std::string>&, const Value&,
                             const std::string&, const std::string&, int, const std::string&, bool) override {
        not_available("get_market_data_ex");
    }
};

}  // namespace
}  // namespace brovik::zodata

extern "C" __attribute__((visibility("default"))) void norvane_module_init() {
    brovik::zodata::import_module();
}

extern "C" __attribute__((visibility("default"))) brovik::zodata::ZodataApi* brovik_zodata_entry() {
    static brovik::zodata::Module module;
    return &module;
}
