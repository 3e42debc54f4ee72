// Ratio mode against a real broker desk over the real trading client and the simulated terminal.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/zoclient_sim/sim_terminal.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_test_support.hpp"
#include "trade/lot_sizer/lot_sizer.hpp"

namespace norvane::trade {
namespace {

using zoclient::sim::Mode;
using zoclient::sim::SimTerminal;

TEST(LotSizerSim, RatioOfTheTerminalsTotalAssets) {
    ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);  // no update check
    // Selected before the desk is built, so that it connects through the real client. Only the
    // clock remains a fake.
    testkit::use_real_kit();
    norvane::testkit::TempDir folder;
    auto terminal = SimTerminal::create(Mode::Behavioural);
    // Terminal and desk meet through the same folder path, and the account has to exist before the
    // desk connects to it.
    terminal->attach(folder.path().string());
    terminal->add_account("A1", 2, 250000.0);
    {
        BrokerDesk desk(folder.path().string(), "A1",
                        DeskOptions{std::make_shared<testkit::FakeClock>(), {}});
        ASSERT_TRUE(desk.is_connected) << desk.error_message();
        Value config = Value{{"trade", {{"position_mode", "比例"}, {"position_value", "10"}}}};
        // 10% of 250000 is 25000 yuan, which at 12.50 is exactly 2000 shares, so the cost is the
        // full 2.5万.
        auto [ok, record] = LotSizer(config, &desk).calculate_buy_params(12.5, "600000.SH");
        ASSERT_TRUE(ok) << record.dump();
        EXPECT_EQ(record["total_asset"], 250000.0);
        EXPECT_EQ(record["ratio_amount"], 25000.0);
        EXPECT_EQ(record["volume"], 2000);
        EXPECT_EQ(record["amount_wan"], 2.5);

        // 1% of 250,000 at 2,600 a share buys less than one lot.
        config["trade"]["position_value"] = "1";
        auto [sok, srecord] = LotSizer(config, &desk).calculate_buy_params(2600.0);
        EXPECT_FALSE(sok);
        // One lot costs 260000 yuan, 104% of the assets.
        EXPECT_EQ(srecord["suggestion"], "当前总资产 250000.00 元，最小比例需 104.00%");
        desk.stop();
    }
    // Runs after the inner scope has destroyed the stopped desk, so the terminal outlasts its
    // client.
    terminal->detach();
}

}  // namespace
}  // namespace norvane::trade
