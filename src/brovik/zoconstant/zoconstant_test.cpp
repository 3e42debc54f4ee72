// The constant tables: counts per family, the listed spellings and values, the lookups.
#include "brovik/zoconstant/zoconstant.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "brovik/zoconstant/zostocktype.hpp"

namespace zc = brovik::zoconstant;
namespace zs = brovik::zostocktype;

namespace {

// Pins the generated constant tables to known counts, spellings and values, so that a change in
// the generator's input shows up here. Fixed values are checked with static_assert and stop the
// build, while counts, uniqueness and lookups are checked when the tests run. family_counts
// tallies the main table by family for the first test; the others read the tables and lookup
// functions directly. The last test covers the separate table of security-type ids.
std::map<std::string_view, int> family_counts() {
    std::map<std::string_view, int> n;
    for (const auto& c : zc::kConstants) ++n[c.family];
    return n;
}

TEST(Zoconstant, CountsPerFamily) {
    EXPECT_EQ(zc::kConstants.size(), 535u);
    auto n = family_counts();
    // The fifteen counts add up to 535, the size of the table, so no constant can sit in a family
    // missing from this list. A family that vanished would read as 0, since operator[] inserts a
    // zero.
    EXPECT_EQ(n["account_type"], 16);
    EXPECT_EQ(n["order_type"], 16);
    EXPECT_EQ(n["price_type"], 16);
    EXPECT_EQ(n["market"], 22);
    EXPECT_EQ(n["order_status"], 11);
    EXPECT_EQ(n["account_status"], 11);
    EXPECT_EQ(n["direction_offset"], 11);
    EXPECT_EQ(n["transfer"], 9);
    EXPECT_EQ(n["future_op"], 24);
    EXPECT_EQ(n["stock_option_op"], 10);
    EXPECT_EQ(n["compose_op"], 16);
    EXPECT_EQ(n["trade_type"], 38);
    EXPECT_EQ(n["command_state"], 47);
    EXPECT_EQ(n["small"], 25);
    EXPECT_EQ(n["op"], 263);
    // A set drops duplicates, so equal sizes prove the names unique. find_constant relies on that,
    // as it returns the first match.
    std::set<std::string_view> names;
    for (const auto& c : zc::kConstants) names.insert(c.name);
    EXPECT_EQ(names.size(), 535u);
}

TEST(Zoconstant, ListedSpellingsAndValues) {
    // Values are not unique across families: STOCK_BUY and CREDIT_BUY are both 23, so a number
    // alone does not identify a constant.
    static_assert(zc::STOCK_BUY == 23 && zc::STOCK_SELL == 24 && zc::CREDIT_BUY == 23 && zc::FIX_PRICE == 11);
    static_assert(zc::SH_MARKET == 0 && zc::SZ_MARKET == 1 && zc::MARKET_ENUM_BEIJING == 70);
    static_assert(zc::ORDER_UNREPORTED == 48 && zc::ORDER_JUNK == 57 && zc::ORDER_UNKNOWN == 255);
    // The lower-case "l" in ClOSEYESTERDAY and the triple N in RUNNNING are part of the names;
    // callers must spell them so.
    static_assert(zc::OFFSET_FLAG_ClOSEYESTERDAY == 52 && zc::OCS_PATCH_RUNNNING == 13);
    static_assert(zc::OCS_INTERBANK_MANAUL_FINISHED == 203 && zc::ACCOUNT_STATUSING == 2 &&
                  zc::EESO_ActiveFirst == 0);
    static_assert(zc::OCS_CMD_INVALID == -2 && zc::ACCOUNT_STATUS_INVALID == -1 && zc::FUTURE_HEDGE == 400);
    static_assert(zc::OPT_INVALID == -1 && zc::OPT_ETF_STOCK_SELL == 74 && zc::OPT_OTC_DRAW_DEPOSIT == 210);
    static_assert(zc::OPT_OTC_STOCK_PURCHASE == 231 && zc::OPT_FICC_TRADECANCEL_CONFIRM_SELL_REJECT == 1172);
    static_assert(zc::OPT_OTC_FUND_BEGIN == 200 && zc::OPT_OPTION_NS_BEGIN == 1001);
    static_assert(zc::TDT_DIGICOIN == 262144 && zc::TDT_TRANSFER == 1073741824 && zc::TDT_BANK == 262145);
    // TDT_BANK is TDT_DIGICOIN (bit 18) with bit 0 added, so the two overlap when tested as masks.
    static_assert((zc::TDT_BANK ^ zc::TDT_DIGICOIN) == 1);
    static_assert(zc::FUNDS_TRANSFER_NORMAL_TO_SPEED == 510 && zc::TRANS_TRANSFER_CREDIT_SHARE == 2);
    static_assert(zc::MARKET_SHENZHEN_STOCK_OPTION == "SZO" && zc::MARKET_INTL_ENERGY_FUTURE == "INE");
    // Builds a mask from runs of bit numbers with both ends included: {0, 1} gives 3, and {29, 29}
    // gives the single bit 536870912.
    auto bits = [](std::initializer_list<std::pair<int, int>> runs) {
        long v = 0;
        for (auto [a, b] : runs)
            for (int i = a; i <= b; ++i) v |= 1L << i;
        return v;
    };
    EXPECT_EQ(zc::TDT_NOT_COMPOSE, bits({{0, 1}, {3, 12}, {14, 15}, {20, 23}, {29, 29}}));
    EXPECT_EQ(zc::TDT_NORMALTRADE, bits({{0, 8}, {10, 14}, {20, 29}}));
    EXPECT_EQ(zc::TDT_TRADE, bits({{0, 15}, {18, 18}, {20, 30}}));
    // Bits 18, 19 and 30 are not in TDT_ALL, so masking with it drops TDT_TRANSFER, which is bit
    // 30.
    EXPECT_EQ(zc::TDT_ALL, bits({{0, 17}, {20, 29}}));
    EXPECT_EQ(zc::TDT_INTEGRATED, bits({{0, 8}, {10, 12}, {14, 14}, {18, 19}}));
    ASSERT_NE(zc::find_constant("OFFSET_FLAG_ClOSEYESTERDAY"), nullptr);
    // The lookup is case-sensitive: the same name with a capital L is not found.
    EXPECT_EQ(zc::find_constant("OFFSET_FLAG_CLOSEYESTERDAY"), nullptr);
    EXPECT_TRUE(zc::find_constant("MARKET_SHANGHAI")->is_text);
    EXPECT_EQ(zc::find_constant("MARKET_SHANGHAI")->text, "SH");
}

TEST(Zoconstant, Tables) {
    ASSERT_EQ(zc::ACCOUNT_TYPE_DICT.size(), 16u);
    std::vector<std::string_view> order;
    // Collected in table order, so the comparison fixes the sequence of the entries as well as
    // their names.
    for (auto [code, name] : zc::ACCOUNT_TYPE_DICT) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string_view>{"FUTURE", "STOCK", "CREDIT", "FUTURE_OPTION",
                                                    "STOCK_OPTION", "HUGANGTONG", "SHENGANGTONG", "NEW3BOARD",
                                                    "INCOME_SWAP", "OFFSITEBANKING", "OUTTER_FUTURE", "IB",
                                                    "NS_TRUSTBANK", "INTERBANK", "BANK", "OTC"}));
    EXPECT_EQ(zc::ACCOUNT_TYPE_DICT[6].first, 11);
    EXPECT_EQ(zc::MARKET_STR_TO_ENUM_MAPPING.size(), 11u);
    EXPECT_EQ(zc::market_enum_of("SZO"), 67);
    EXPECT_EQ(zc::market_enum_of("BJ"), 70);
    EXPECT_EQ(zc::market_enum_of("GF"), 75);
    // "HK" is absent from this table, and the lookup reports that as none instead of a default
    // number.
    EXPECT_EQ(zc::market_enum_of("HK"), std::nullopt);
    EXPECT_EQ(zc::MARKET_STR_TO_ENUM_MAPPING[0].first, "SH");
    // Smaller than the order_type family, which has 16 constants. The lookup is a binary search,
    // so the set must stay in ascending order.
    EXPECT_EQ(zc::ORDER_TYPE_SET.size(), 14u);
    EXPECT_TRUE(zc::in_order_type_set(45));
    EXPECT_FALSE(zc::in_order_type_set(33));
}

TEST(Zoconstant, DirectionByOpType) {
    struct Case {
        int opt, dir;
    };
    // 48 is buy and 49 is sell. Codes outside the table, such as -1 and 99999, count as sell, and
    // the neighbours 1156 and 1157 fall on different sides.
    for (auto c : {Case{18, 48}, Case{19, 49}, Case{200, 48}, Case{-1, 49}, Case{0, 48}, Case{1156, 48},
                   Case{1157, 49}, Case{99999, 49}, Case{1154, 48}, Case{1, 49}}) {
        EXPECT_EQ(zc::getDirectionByOpType(c.opt), c.dir) << c.opt;
    }
    EXPECT_EQ(zc::kBuySideOpTypes.size(), 86u);
    // Every buy-side code must be the value of some constant in the "op" family, which catches a
    // stray number in the list.
    for (int v : zc::kBuySideOpTypes) {
        bool named = false;
        for (const auto& c : zc::kConstants) named |= (c.family == "op" && c.value == v);
        EXPECT_TRUE(named) << v;
    }
}

TEST(Zostocktype, CountsRunsAndDistinctValues) {
    EXPECT_EQ(zs::kConstants.size(), 373u);
    std::set<int> values;
    int pledge = 0;
    for (const auto& c : zs::kConstants) {
        values.insert(c.value);
        // A name has one of two prefixes. The longer one ends in "S" so that it covers both the SH
        // and the SZ terms; 18 such names leave 355 of the first kind.
        bool ge = c.name.substr(0, 6) == "ZO_GE_";
        if (!ge) {
            EXPECT_EQ(c.name.substr(0, 22), "ZO_PLEDGE_REPURCHASE_S") << c.name;
            ++pledge;
        }
    }
    EXPECT_EQ(values.size(), 373u);
    EXPECT_EQ(pledge, 18);
    static_assert(zs::ZO_GE_MARKET_SH == 1 && zs::ZO_GE_MARKET_NEW3BOARD == 9);
    static_assert(zs::ZO_GE_SH_A == 101 && zs::ZO_GE_SH_LOAN_CBB_SCB_NEW == 187 &&
                  zs::ZO_GE_SF_FIXED_INCOME_ETF == 155);
    // ENTERPROSE, and below it CONVERTIBALE and ALLOTMEN, are the spellings in the table; changing
    // one there breaks this build.
    static_assert(zs::ZO_GE_SH_ENTERPROSE_SUPPORT_BOND == 191 && zs::ZO_GE_SH_INNOVATE_DISTRIBUTION == 193);
    static_assert(zs::ZO_GE_SH_DIRECTIONAL_CONVERTIBALE_BOND == 303 &&
                  zs::ZO_PLEDGE_REPURCHASE_SH_DAY_365 == 287);
    static_assert(zs::ZO_GE_SH_TECH_BOARD_ETF_ETFCODE == 364 && zs::ZO_GE_SZ_A == 10001);
    static_assert(zs::ZO_GE_BANK_LOAN == 10051 && zs::ZO_GE_SZ_LOAN_DIRECTIONAL == 10069);
    static_assert(zs::ZO_PLEDGE_REPURCHASE_SZ_DAY_1 == 10057 && zs::ZO_GE_SZ_ETF_CROSS_MARKET == 10079);
    static_assert(zs::ZO_GE_MARKET_NEW3BOARD_DELISTED == 20000 && zs::ZO_GE_BJ == 20002);
    static_assert(zs::ZO_GE_EXTRA_STOCK_A == 100001 && zs::ZO_GE_EXTRA_REPURCHASE_DAY_28_UPPER == 100047);
    static_assert(zs::ZO_GE_SHARES_ALLOTMEN == 100033 && zs::ZO_GE_INE_FTOPTION == 100058);
    static_assert(zs::ZO_GE_EXTRA_NOT_CLOSING_AUCTION_MATCH == 100070 && zs::ZO_GE_EXTRA_FICC == 100090);
    static_assert(zs::ZO_GE_EXTRA_SZ_CORPORATE_LOAN == 100107 && zs::ZO_GE_BOND_DISTRIBUTION == 100200);
}

}  // namespace
