#pragma once
// The entry of the loadable module "zoconstant" (set-up: the loader's norvane_module_init). The
// constants themselves are compile-time values in zoconstant.hpp; loading the module is what
// tells the desk that the kit is installed.

#include "brovik/zoconstant/zoconstant.hpp"

namespace brovik::zoconstant {

class ZoconstantApi {
  public:
    virtual ~ZoconstantApi() = default;
    virtual int direction_by_op_type(int opt) const = 0;
    // The constant named exactly so, or nullptr.
    virtual const ConstantInfo* constant(std::string_view name) const = 0;
};

// `extern "C" ZoconstantApi* brovik_zoconstant_entry()`.
using EntryFn = ZoconstantApi* (*)();
inline constexpr const char* kModuleName = "zoconstant";
inline constexpr const char* kEntrySymbol = "brovik_zoconstant_entry";

}  // namespace brovik::zoconstant
