// The simulated account's fill rules, case by case, against costs worked out by hand.
#include "platform/datacenter_sim/sim_account.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/datacenter/datacenter_test_support.hpp"

namespace datacenter::sim {
namespace {

using namespace testkit;

// An order of a case: at the bar's close (price type 5) on the second market day unless it says.
struct Order {
    int optype;
    const char* code;
    long long volume;
    int prtype = 5;
    double model = 0;
    // Earlier buys dated `kJan2` therefore count as a previous day's shares, while those dated
    // `kJan2 + kDay` share the order's day.
    std::int64_t bartime = kJan2 + kDay;
};

// What an order comes to: its fill and costs, or its refusal, and the cash left.
struct Outcome {
    // Compared as full text, and its emptiness also tells the case whether a fill is expected.
    const char* reason;  // "" when filled
    double price;
    long long volume;
    double commission, tax, cash;
};
// The expected cash is passed as a sum at the call, so each case shows which amounts and costs
// left the account.
Outcome fills(double price, long long volume, double commission, double tax, double cash) {
    return {"", price, volume, commission, tax, cash};
}
// Nothing traded: no price, volume or costs.
Outcome refused(const char* reason, double cash) { return {reason, 0, 0, 0, 0, cash}; }

OrderRequest request(const Order& o) {
    OrderRequest r;
    r.optype = o.optype;
    r.code = o.code;
    r.volume = o.volume;
    r.prtype = o.prtype;
    r.model_price = o.model;
    r.bartime = o.bartime;
    return r;
}

// One case: an account of `settings`, the orders `before` it, then `order` on `bar`.
void fill_case(const char* what, const char* settings, const std::vector<Order>& before, const Order& order,
               const BarQuote& bar, const Outcome& expected) {
    // All cases fail on the same lines of this helper, so the trace is what names the case.
    SCOPED_TRACE(what);
    // Settings left out keep their defaults, so "{}" starts with 1000000 in cash. T+1 stays off
    // because `from` does not read it, which lets the cases sell shares bought the same day.
    Account account(BacktestSettings::from(Value::parse(settings)));
    // Orders before fill at their own price, on a bar that traded there.
    for (const auto& b : before) ASSERT_TRUE(account.order(request(b), {b.model, NAN}).filled);
    // Only this order meets the case's bar; the earlier ones have already changed cash and
    // holdings.
    const Fill f = account.order(request(order), bar);
    EXPECT_EQ(f.filled, std::string(expected.reason).empty());
    EXPECT_EQ(f.reason, expected.reason);
    // The figures are whole cents on both sides, so the tolerance only absorbs binary noise.
    EXPECT_NEAR(f.price, expected.price, 1e-9);
    EXPECT_EQ(f.volume, expected.volume);
    EXPECT_NEAR(f.commission, expected.commission, 1e-9);
    EXPECT_NEAR(f.tax, expected.tax, 1e-9);
    EXPECT_NEAR(account.cash(), expected.cash, 1e-6);
    // Holds after refusals too, since they leave the cash untouched.
    EXPECT_GE(account.cash(), 0.0);
}

// Each case: settings, the orders placed before (same bar unless said), the order, its bar, and what it
// comes to.
TEST(SimAccount, FillRules) {
    // 3000 x 0.0003 is 0.90, which the minimum lifts to 5.
    fill_case("close fill, rate commission raised to the minimum",
              R"({"asset": 10000, "open_commission": 0.0003, "min_commission": 5})", {},
              {kBuy, "600000.SH", 300}, {10.0, NAN}, fills(10.0, 300, 5.0, 0.0, 10000 - 3000 - 5));
    // The amount is 61700, so the rate gives 18.51 and the tax 61.70; the minimum of 5 plays no
    // part.
    fill_case("rate commission above the minimum, open tax",
              R"({"asset": 100000, "open_commission": 0.0003, "min_commission": 5, "open_tax": 0.001})", {},
              {kBuy, "600000.SH", 5000}, {12.34, NAN},
              fills(12.34, 5000, 18.51, 61.70, 100000 - 61700 - 18.51 - 61.70));
    // The product is first taken to 23535000 micro-yuan, then to 2353.5 cents, which rounds to
    // 2354.
    fill_case("half a cent rounds up, whatever the binary product says (0.0003 x 78450 = 23.535)",
              R"({"asset": 100000, "open_commission": 0.0003})", {}, {kBuy, "600000.SH", 100}, {784.5, NAN},
              fills(784.5, 100, 23.54, 0.0, 100000 - 78450 - 23.54));
    // 1000 shares x 0.002 yuan make 2.00; the price of 9.87 does not enter the commission.
    fill_case("per-share commission", R"({"asset": 10000, "comsisson_type": 1, "open_commission": 0.002})",
              {}, {kBuy, "000001.SZ", 1000}, {9.87, NAN}, fills(9.87, 1000, 2.0, 0.0, 10000 - 9870 - 2));
    fill_case("fixed slippage on a buy", R"({"asset": 10000, "slippage_type": 1, "slippage": 0.02})", {},
              {kBuy, "600000.SH", 100}, {10.0, NAN}, fills(10.02, 100, 0, 0, 10000 - 1002));
    // The slippage is 0.01234, so the sell price is 12.32766 before rounding. The shares were
    // bought at 10.0 the day before, which explains the 1000 taken from the cash.
    fill_case("ratio slippage on a sell, rounded to the cent",
              R"({"asset": 10000, "slippage_type": 2, "slippage": 0.001})",
              {{kBuy, "600000.SH", 100, 11, 10.0, kJan2}}, {kSell, "600000.SH", 100}, {12.34, NAN},
              fills(12.33, 100, 0, 0, 10000 - 1000 + 1233));
    // With slippage applied the fill would be at 10.49, so a slip into the model branch shows at
    // once.
    fill_case("a model price inside the bar fills at that price, without slippage",
              R"({"asset": 10000, "slippage_type": 1, "slippage": 0.5})", {},
              {kBuy, "600000.SH", 100, 11, 9.99}, {10.0, NAN, 9.9, 10.2},
              fills(9.99, 100, 0, 0, 10000 - 999));
    fill_case("a model price is rounded to the cent", R"({"asset": 10000})", {},
              {kBuy, "600000.SH", 100, 11, 9.876}, {10.0, NAN, 9.8, 10.2},
              fills(9.88, 100, 0, 0, 10000 - 988));
    // The expected text also checks the trimmed zeros: 10, 10.5 and 11 rather than six decimals.
    fill_case("a buy below the bar's low is refused", R"({"asset": 10000})", {},
              {kBuy, "600000.SH", 100, 11, 10.0}, {10.8, NAN, 10.5, 11.0},
              refused("price 10 is outside the bar's range 10.5 to 11", 10000));
    // The amount would be 1e11, well within the cash of 1e12, so the range alone refuses it. The
    // price must also print in full, without an exponent.
    fill_case("a price far above the bar's high is refused", R"({"asset": 1e12})", {},
              {kBuy, "600000.SH", 100, 11, 1e9}, {10.8, NAN, 10.5, 11.0},
              refused("price 1000000000 is outside the bar's range 10.5 to 11", 1e12));
    fill_case("the bar's low and high themselves fill", R"({"asset": 10000})",
              {{kBuy, "600000.SH", 100, 11, 10.5, kJan2 + kDay}}, {kBuy, "600000.SH", 100, 11, 11.0},
              {10.8, NAN, 10.5, 11.0}, fills(11.0, 100, 0, 0, 10000 - 1050 - 1100));
    // Low and high both fall back to 10, so a single cent above is already outside.
    fill_case("a bar with only a close trades at its close alone", R"({"asset": 10000})", {},
              {kBuy, "600000.SH", 100, 11, 10.01}, {10.0, NAN},
              refused("price 10.01 is outside the bar's range 10 to 10", 10000));
    // With close, low and high all NaN the range test is skipped, and the model price alone keeps
    // this from being "no price".
    fill_case("without any figure of the code its own price is taken, rounded", R"({"asset": 10000})", {},
              {kBuy, "600000.SH", 100, 11, 9.876}, {NAN, NAN}, fills(9.88, 100, 0, 0, 10000 - 988));
    // The amount of 2200 at 0.001 gives 2.2 for each cost; the close-today rate would have given
    // 22.
    fill_case(
        "close and tax on a sell of shares held from an earlier day",
        R"({"asset": 10000, "close_commission": 0.001, "close_today_commission": 0.01, "close_tax": 0.001})",
        {{kBuy, "600000.SH", 200, 11, 10.0, kJan2}}, {kSell, "600000.SH", 200}, {11.0, NAN},
        fills(11.0, 200, 2.2, 2.2, 10000 - 2000 + 2200 - 2.2 - 2.2));
    // The 100 earlier shares cost 1000 x 0.001 = 1 and the 200 of the same day 2000 x 0.01 = 20.
    // Buying and selling at 10.0 leaves only the commission missing from the cash.
    fill_case("same-day shares pay the close-today rate, earlier ones first at the close rate",
              R"({"asset": 10000, "close_commission": 0.001, "close_today_commission": 0.01})",
              {{kBuy, "600000.SH", 100, 11, 10.0, kJan2}, {kBuy, "600000.SH", 200, 11, 10.0, kJan2 + kDay}},
              {kSell, "600000.SH", 300}, {10.0, NAN},
              fills(10.0, 300, 1.0 + 20.0, 0, 10000 - 3000 + 3000 - 21));
    // 5550 x 0.1 is 555, cut to 500; the other 500 shares asked for are not filled.
    fill_case("volume capped at max_vol_rate of the bar, in lots",
              R"({"asset": 100000, "max_vol_rate": 0.1})", {}, {kBuy, "600000.SH", 1000}, {10.0, 5550},
              fills(10.0, 500, 0, 0, 100000 - 5000));
    // 9000 x 0.01 is 90, which cuts to zero lots.
    fill_case("a cap below one lot rejects", R"({"asset": 100000, "max_vol_rate": 0.01})", {},
              {kBuy, "600000.SH", 1000}, {10.0, 9000},
              refused("volume beyond max_vol_rate of the bar's volume", 100000));
    fill_case("stocks trade in lots of 100", "{}", {}, {kBuy, "600000.SH", 150}, {10.0, NAN},
              refused("stock orders are in lots of 100", 1000000));
    // 50 is neither a multiple of 100 nor the whole position of 100. The cash of 9000 is what the
    // earlier buy left.
    fill_case("a sell of part of a lot", R"({"asset": 10000})", {{kBuy, "600000.SH", 100, 11, 10.0, kJan2}},
              {kSell, "600000.SH", 50}, {10.0, NAN}, refused("stock orders are in lots of 100", 9000));
    // The amount is 3 x 3500 = 10500, with no contract multiplier.
    fill_case("futures are not in lots", R"({"asset": 100000})", {}, {kBuy, "IF2401.IF", 3}, {3500.0, NAN},
              fills(3500.0, 3, 0, 0, 100000 - 10500));
    // 1001 for the shares and 5 of minimum commission need 1006, one yuan more than there is.
    fill_case("the costs count against the cash",
              R"({"asset": 1005, "open_commission": 0.0003, "min_commission": 5})", {},
              {kBuy, "600000.SH", 100}, {10.01, NAN}, refused("available cash is not enough", 1005));
    // The same 1006 now matches the cash exactly, and a balance of zero is accepted.
    fill_case("just enough cash for amount and costs",
              R"({"asset": 1006, "open_commission": 0.0003, "min_commission": 5})", {},
              {kBuy, "600000.SH", 100}, {10.01, NAN}, fills(10.01, 100, 5, 0, 0));
    // 200 is a whole number of lots, so only the position of 100 can refuse it.
    fill_case("a sell beyond the position", R"({"asset": 10000})",
              {{kBuy, "600000.SH", 100, 11, 10.0, kJan2}}, {kSell, "600000.SH", 200}, {10.0, NAN},
              refused("position is not enough", 9000));
    // Price type 5 has no price of its own to fall back on when the close is NaN.
    fill_case("no price", "{}", {}, {kBuy, "600000.SH", 100}, {NAN, NAN},
              refused("no price for 600000.SH", 1000000));
    fill_case("not an order type", "{}", {}, {25, "600000.SH", 100}, {10.0, NAN},
              refused("unsupported order type 25", 1000000));
    fill_case("no volume", "{}", {}, {kBuy, "600000.SH", 0}, {10.0, NAN},
              refused("volume must be positive", 1000000));
}

}  // namespace
}  // namespace datacenter::sim
