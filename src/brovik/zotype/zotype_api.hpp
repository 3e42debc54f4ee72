#pragma once
// The entry of the loadable module "zotype" (set-up: the loader's norvane_module_init).

#include "brovik/zotype/zotype.hpp"

namespace brovik::zotype {

class ZotypeApi {
  public:
    virtual ~ZotypeApi() = default;
    // StockAccount::make: a handle, or the failure text for a non-text id; throws AccountTypeError.
    virtual std::variant<StockAccount, std::string> make_stock_account(
        const Value& account_id, std::string_view account_type = "STOCK") = 0;
};

// `extern "C" ZotypeApi* brovik_zotype_entry()`.
using EntryFn = ZotypeApi* (*)();
inline constexpr const char* kModuleName = "zotype";
inline constexpr const char* kEntrySymbol = "brovik_zotype_entry";

}  // namespace brovik::zotype
