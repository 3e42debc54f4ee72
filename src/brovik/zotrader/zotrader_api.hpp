#pragma once
// The entry of the loadable module "zotrader": its load-time set-up is the loader's
// norvane_module_init (the kit's package start), and kEntrySymbol returns this table.

#include "brovik/zotrader/zotrader.hpp"

namespace brovik::zotrader {

class ZotraderApi {
  public:
    virtual ~ZotraderApi() = default;
    virtual std::unique_ptr<BrovikTrader> make_trader(
        const std::string& path, std::int64_t session,
        std::shared_ptr<BrovikTraderCallback> callback = nullptr) = 0;
};

// Exported C symbol of the module: `extern "C" ZotraderApi* brovik_zotrader_entry()`.
using EntryFn = ZotraderApi* (*)();
inline constexpr const char* kModuleName = "zotrader";
inline constexpr const char* kEntrySymbol = "brovik_zotrader_entry";

}  // namespace brovik::zotrader
