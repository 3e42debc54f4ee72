// Ratio mode against a real broker desk (over a scripted trading client).
#include <gtest/gtest.h>

#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_test_support.hpp"
#include "trade/lot_sizer/lot_sizer.hpp"

namespace norvane::trade {
namespace {

using testkit::Answer;

class LotSizerDeskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testkit::use_fake_kit();
        clock = std::make_shared<testkit::FakeClock>();
        script = std::make_shared<testkit::FakeScript>();
    }
    // Called by each test and not by SetUp, because building the desk already connects and must
    // find the script prepared.
    std::unique_ptr<BrokerDesk> make_desk() {
        return std::make_unique<BrokerDesk>(folder.path().string(), "A1",
                                            DeskOptions{clock, testkit::fake_factory(script)});
    }

    norvane::testkit::TempDir folder;
    std::shared_ptr<testkit::FakeClock> clock;
    std::shared_ptr<testkit::FakeScript> script;
    // A fixture member, so it outlives the sizers in the tests that keep a reference to it.
    Value config = Value{{"trade", {{"position_mode", "比例"}, {"position_value", "20"}}}};
};

TEST_F(LotSizerDeskTest, RatioOfTheDesksTotalAssets) {
    // Set before the desk exists, since connecting queries the assets as well. This one answer
    // serves that check and both calculations.
    script->asset = {
        Answer::of(Value{{"m_dCash", 40000.0}, {"m_dTotalAsset", 100000.0}, {"m_dMarketValue", 60000.0}})};
    auto desk = make_desk();
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    size_t asked_before = script->calls_of("query_stock_asset").size();  // the connect check asks too
    LotSizer sizer(config, desk.get());
    // 20% of 100000 is 20000 yuan, which at 20.00 buys 1000 shares or 10 lots.
    auto [ok, record] = sizer.calculate_buy_params(20.0, "600000.SH");
    ASSERT_TRUE(ok) << record.dump();
    EXPECT_EQ(record["total_asset"], 100000.0);
    EXPECT_EQ(record["volume"], 1000);
    EXPECT_EQ(record["message"],
              "按比例 20.0% 买入，总资产 100000.00 元，可用 20000.00 元，可买 1000 股 (10 手)");
    EXPECT_EQ(calculate_buy_volume(config, 20.0, desk.get()).first, 1000);
    EXPECT_EQ(script->calls_of("query_stock_asset").size(), asked_before + 2);  // asked afresh at every call
}

TEST_F(LotSizerDeskTest, EmptyAndFailingAssetQueries) {
    auto desk = make_desk();
    ASSERT_TRUE(desk->is_connected);
    {
        // Replaced only after the connection is up, so the connect check doesn't use up these
        // answers. The desk is already running, hence the lock.
        std::lock_guard<std::mutex> g(script->mutex);
        script->asset = {Answer::of(Value()), Answer::error("terminal busy")};
    }
    LotSizer sizer(config, desk.get());
    // The first pass gets the null answer and the second the error. Both must end in the same
    // record, so the caller can't tell an empty reply from a failed one.
    for (int i = 0; i < 2; ++i) {
        auto [ok, record] = sizer.calculate_buy_params(20.0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(record.dump(),
                  Value({{"error", "无法获取账户资产信息"}, {"suggestion", "请检查Plexo连接状态"}}).dump());
    }
}

TEST_F(LotSizerDeskTest, DeskThatNeverConnected) {
    script->connect_codes = {-1};
    auto desk = make_desk();
    ASSERT_FALSE(desk->is_connected);
    auto [ok, record] = LotSizer(config, desk.get()).calculate_buy_params(20.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(record["error"], "交易客户端未连接，无法获取账户资产");
    // The connection is tested before the query, so a desk that is down is never asked for its
    // assets.
    EXPECT_TRUE(script->calls_of("query_stock_asset").empty());
}

}  // namespace
}  // namespace norvane::trade
