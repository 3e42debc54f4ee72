// The module "zotrader": building trading clients, the debug printers and the module entry.
#include <iostream>

#include "brovik/kit/kit.hpp"
#include "brovik/zotrader/internal/trader_core.hpp"
#include "brovik/zotrader/zotrader_api.hpp"

namespace brovik::zotrader {

std::unique_ptr<BrovikTrader> make_trader(const std::string& path, std::int64_t session,
                                          std::shared_ptr<BrovikTraderCallback> callback) {
    // The path must arrive as UTF-8: text already in GB18030 would be misread by this conversion.
    auto client = zoclient::make_client(zoclient::utf8_to_gb18030(path), "brovik", session);
    return std::make_unique<internal::TraderCore>(std::move(client), std::move(callback));
}

namespace {

const std::string kDashes(33, '-');

void frame(const std::string& text) { std::cout << kDashes << text << kDashes << std::endl; }

class Api final : public ZotraderApi {
  public:
    std::unique_ptr<BrovikTrader> make_trader(const std::string& path, std::int64_t session,
                                              std::shared_ptr<BrovikTraderCallback> callback) override {
        // The namespace qualifier is required: an unqualified call would find this member first
        // and recurse without end.
        return zotrader::make_trader(path, session, std::move(callback));
    }
};

}  // namespace

// The default location is evaluated at the call site, so empty text prints the caller's function
// name, not this one's.
void title(const std::string& s, std::source_location where) { frame(s.empty() ? where.function_name() : s); }

void cp(const std::string& s, std::source_location where) {
    Value info{{"title", where.function_name()}, {"line", where.line()}};
    frame(norvane::repr_text(info) + ", " + s);
}

}  // namespace brovik::zotrader

extern "C" __attribute__((visibility("default"))) void norvane_module_init() { brovik::kit::package_start(); }

// C linkage keeps the name unmangled; it must stay equal to kEntrySymbol, or a lookup by that
// constant fails.
extern "C" __attribute__((visibility("default"))) brovik::zotrader::ZotraderApi* brovik_zotrader_entry() {
    // Built on the first call and shared by later ones; callers borrow the pointer and must not
    // delete it.
    static brovik::zotrader::Api api;
    return &api;
}
