// The module "zotype": the account handle by dynamic id, and the module entry.
#include "brovik/kit/kit.hpp"
#include "brovik/zotype/zotype_api.hpp"

namespace {

class Api final : public brovik::zotype::ZotypeApi {
  public:
    std::variant<brovik::zotype::StockAccount, std::string> make_stock_account(
        const norvane::Value& account_id, std::string_view account_type) override {
        return brovik::zotype::StockAccount::make(account_id, account_type);
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void norvane_module_init() { brovik::kit::package_start(); }

extern "C" __attribute__((visibility("default"))) brovik::zotype::ZotypeApi* brovik_zotype_entry() {
    static Api api;
    return &api;
}
