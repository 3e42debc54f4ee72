#pragma once
// The broker kit's named numbers and texts (account, order and price types, markets, states,
// operation codes, flags), its three lookup tables and getDirectionByOpType. The values go over
// the trading library unchanged; names and values are generated from brovik_constants.def.

#include <algorithm>
#include <optional>
#include <string_view>

#include "brovik/zoconstant/zoconstant_table.hpp"

namespace brovik::zoconstant {

// DIRECTION_FLAG_BUY for the buy-side operation codes, DIRECTION_FLAG_SELL for every other value.
constexpr int getDirectionByOpType(int opt) {
    return std::binary_search(kBuySideOpTypes.begin(), kBuySideOpTypes.end(), opt) ? DIRECTION_FLAG_BUY
                                                                                   : DIRECTION_FLAG_SELL;
}

// The market number of a market text, or none when the table lacks it.
constexpr std::optional<int> market_enum_of(std::string_view market) {
    for (const auto& [text, number] : MARKET_STR_TO_ENUM_MAPPING) {
        if (text == market) return number;
    }
    return std::nullopt;
}

// The account-type code of a name of ACCOUNT_TYPE_DICT (exact spelling), or none.
constexpr std::optional<int> account_type_of(std::string_view name) {
    for (const auto& [code, entry] : ACCOUNT_TYPE_DICT) {
        if (entry == name) return code;
    }
    return std::nullopt;
}

constexpr bool in_order_type_set(int order_type) {
    return std::binary_search(ORDER_TYPE_SET.begin(), ORDER_TYPE_SET.end(), order_type);
}

// A constant by its exact name, or nullptr.
constexpr const ConstantInfo* find_constant(std::string_view name) {
    for (const auto& c : kConstants) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace brovik::zoconstant
