// Option pricing of the simulated engine against known values.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/datacenter_sim/sim_strategy.hpp"

namespace datacenter::sim {
namespace {

TEST(SimEngine, BlackScholesKnownValues) {
    struct Case {
        const char* type;
        double strike, target, r, sigma, days, q, expected;
    } cases[] = {
        {"CALL", 100, 100, 0.05, 0.2, 365, 0.0, 10.450584},  // the textbook example, T = 1
        {"PUT", 100, 100, 0.05, 0.2, 365, 0.0, 5.573526},
        {"CALL", 100, 100, 0.05, 0.2, 365, 0.03, 8.652529},  // continuous dividend yield
        {"CALL", 90, 100, 0.03, 0.2, 0, 0.0, 10.0},          // expired: intrinsic value
        {"PUT", 90, 100, 0.03, 0.2, 0, 0.0, 0.0},
    };
    // The tolerance fits the expected values, which are written to six decimals.
    for (const auto& c : cases)
        EXPECT_NEAR(bsm_price(c.type, c.strike, c.target, c.r, c.sigma, c.days, c.q), c.expected, 1e-5)
            << c.type << " " << c.strike << " " << c.days << " " << c.q;
    EXPECT_TRUE(std::isnan(bsm_price("", 100, 100, 0.05, 0.2, 365, 0)));
}

// Parity needs no reference prices and holds at any volatility: call minus put equals the target
// discounted at the yield minus the strike discounted at the rate. Strike comes before target in
// the arguments, so here the strike is 11 and the target 10.
TEST(SimEngine, PutCallParityWithDividendYield) {
    const double t = 200.0 / 365.0;
    double c = bsm_price("CALL", 11, 10, 0.03, 0.35, 200, 0.02);
    double p = bsm_price("PUT", 11, 10, 0.03, 0.35, 200, 0.02);
    EXPECT_NEAR(c - p, 10 * std::exp(-0.02 * t) - 11 * std::exp(-0.03 * t), 1e-12);
}

// A round trip: a price made with volatility 0.4321 must lead back to 0.4321.
TEST(SimEngine, ImpliedVolatilityByBisection) {
    double price = bsm_price("CALL", 100, 95, 0.02, 0.4321, 90, 0.01);
    auto iv = bsm_iv("CALL", 100, 95, price, 0.02, 90, 0.01);
    ASSERT_TRUE(iv);
    EXPECT_NEAR(*iv, 0.4321, 1e-9);
    // A call is never worth more than its underlying, so 1000 against a target of 95 is out of
    // reach.
    EXPECT_FALSE(bsm_iv("CALL", 100, 95, 1000.0, 0.02, 90, 0.01));  // no volatility gives that price
    EXPECT_FALSE(bsm_iv("CALL", 100, 95, -1.0, 0.02, 90, 0.01));    // below the lowest volatility's price
    EXPECT_FALSE(bsm_iv("", 100, 95, 1.0, 0.02, 90, 0.01));
}

}  // namespace
}  // namespace datacenter::sim
