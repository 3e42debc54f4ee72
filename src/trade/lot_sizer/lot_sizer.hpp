// Turns the configured position setting (section "trade") into the volume of one buy order,
// in whole lots of 100 shares. No I/O, no logging; everything runs on the caller's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"
#include "trade/account_info_provider.hpp"

namespace norvane::trade {

// (success flag, BuyParams record): on success the keys mode, mode_label, original_value, original_unit,
// price, volume, amount, amount_wan[, total_asset, ratio_amount], message; on failure at least "error".
using BuyResult = std::pair<bool, Value>;

class LotSizer {
  public:
    static constexpr std::string_view MODE_AMOUNT = "金额";
    static constexpr std::string_view MODE_VOLUME = "数量";
    static constexpr std::string_view MODE_RATIO = "比例";

    // With no configuration (or a null or empty one) the sizer keeps an empty mapping of its own.
    LotSizer();
    // Keeps a reference to `config`: changes the caller makes in place count at the next call.
    // `broker_desk` is not owned and must outlive the sizer; only ratio mode uses it.
    // Throws std::invalid_argument when `config` is neither null nor a mapping.
    explicit LotSizer(const Value& config, AccountInfoProvider* broker_desk = nullptr);
    // A temporary configuration is taken over instead of referenced.
    explicit LotSizer(Value&& config, AccountInfoProvider* broker_desk = nullptr);

    // trade.position_mode: MODE_AMOUNT when absent, nullopt when null.
    std::optional<std::string> get_position_mode() const;
    // trade.position_value: "" when absent, nullopt when null.
    std::optional<std::string> get_position_value() const;

    // `ts_code` is accepted and ignored.
    BuyResult calculate_buy_params(double stock_price, std::string_view ts_code = "") const;

    // Steps of calculate_buy_params; they expect a positive value and price.
    BuyResult _calculate_by_amount(double amount_wan, double price) const;
    BuyResult _calculate_by_volume(double volume_shou, double price) const;
    BuyResult _calculate_by_ratio(double ratio_percent, double price) const;

    // (valid flag, message) for the stored setting.
    std::pair<bool, std::string> validate_config() const;

    // Multi-line text for a BuyParams record; throws std::invalid_argument for a non-mapping
    // or for non-numeric figures.
    static std::string format_display(const Value& result);

    const Value& config() const noexcept { return *_config; }
    AccountInfoProvider* broker_desk() const noexcept { return _broker_desk; }

  private:
    std::shared_ptr<const Value> _own;
    const Value* _config = nullptr;
    AccountInfoProvider* _broker_desk = nullptr;
};

// Builds a LotSizer and returns (volume, message), or (0, error text) on failure.
// Throws std::invalid_argument when `config` is null or not a mapping.
std::pair<std::int64_t, std::string> calculate_buy_volume(const Value& config, double stock_price,
                                                          AccountInfoProvider* broker_desk = nullptr,
                                                          std::string_view ts_code = "");

// Locale-free decimal parse: optional sign, digits, point, exponent, surrounding white space.
// nullopt for anything else and for values that are not finite.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace norvane::trade
