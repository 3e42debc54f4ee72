// The module "zoconstant": lookups over the generated tables, and the module entry.
#include "brovik/kit/kit.hpp"
#include "brovik/zoconstant/zoconstant_api.hpp"

namespace {

// Serves the constant lookups as a loadable module: norvane_module_init starts the kit package,
// and brovik_zoconstant_entry hands out the interface.
class Api final : public brovik::zoconstant::ZoconstantApi {
  public:
    int direction_by_op_type(int opt) const override { return brovik::zoconstant::getDirectionByOpType(opt); }
    const brovik::zoconstant::ConstantInfo* constant(std::string_view name) const override {
        return brovik::zoconstant::find_constant(name);
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void norvane_module_init() { brovik::kit::package_start(); }

extern "C" __attribute__((visibility("default"))) brovik::zoconstant::ZoconstantApi*
brovik_zoconstant_entry() {
    // Built on the first call and shared by all callers, who must not delete it.
    static Api api;
    return &api;
}
