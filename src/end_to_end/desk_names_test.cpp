// The broker desk finds stock names through the real market-data module: the desk and the kit
// modules loaded by name, the simulated terminal for trading, the simulated data service for the
// instrument records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "brovik/zodata_core/test_support.hpp"
#include "common/log.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"
#include "testing/build_modules.hpp"
#include "testing/log_capture.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace brovik::zodata {
namespace {

using norvane::trade::BrokerDesk;
using zoclient::sim::Mode;
using zoclient::sim::SimTerminal;

// Builds a desk on a simulated data service for names and a simulated terminal for trading. The
// service, the modules and the terminal with its account must be ready before the desk, which
// connects in its constructor.
class DeskNames : public brovik::testkit::ZodataTest {
  protected:
    void SetUp() override {
        ZodataTest::SetUp();
        ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);  // no update check
        // The first name has blanks around it to show that the desk trims it; the second has none.
        use_service(Value::parse(R"({"instruments": {
            "600000.SH": {"ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": " 浦发银行 ",
                          "ExtendInfo": {"OptionType": -1}},
            "000001.SZ": {"ExchangeID": "SZ", "InstrumentID": "000001", "InstrumentName": "平安银行"}}})"));
        // Only the build's own modules: the real zotrader, zotype, zoconstant and zodata.
        modules.emplace();
        norvane::trade::testkit::reset_kit_state();
        terminal = SimTerminal::create(Mode::Behavioural);
        terminal->attach(folder.path().string());
        terminal->add_account("A1", 2, 1000000.0);
        desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1");
        // A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_TRUE(desk->is_connected) << desk->error_message();
    }
    void TearDown() override {
        // The desk goes first, while the terminal and modules it was built on still exist.
        desk.reset();
        terminal->detach();
        modules.reset();
        norvane::trade::testkit::reset_kit_state();
        ZodataTest::TearDown();
    }

    // Lists the codes the service was asked for, in call order, which shows how the desk completed
    // each one.
    std::vector<std::string> asked_codes() const {
        std::vector<std::string> out;
        for (const auto& c : svc->calls("RPCClient", "get_instrument_detail")) out.push_back(c.args["code"]);
        return out;
    }

    // Optional so that SetUp and TearDown choose when the modules come and go, instead of the
    // member order.
    std::optional<norvane::testkit::BuildModules> modules;
    norvane::testkit::TempDir folder{"norvane-desk"};
    norvane::testkit::LogCapture cap{norvane::log::app()};
    std::shared_ptr<SimTerminal> terminal;
    std::unique_ptr<BrokerDesk> desk;
};

TEST_F(DeskNames, NamesComeFromTheInstrumentRecord) {
    EXPECT_EQ(desk->_get_stock_name("600000"), "浦发银行");
    EXPECT_EQ(desk->_get_stock_name("000001.SZ"), "平安银行");
    // The bare 600000 is completed to 600000.SH, while 000001.SZ passes unchanged; each name costs
    // one request.
    EXPECT_THAT(asked_codes(), ::testing::ElementsAre("600000.SH", "000001.SZ"));
    // The log line prints the name before trimming, hence the two blanks after the arrow.
    EXPECT_TRUE(cap.any_contains("[名称] ✅ InstrumentDetail获取成功: 600000 ->  浦发银行 "));
}

TEST_F(DeskNames, PositionsWithoutANameGetItFromTheDataService) {
    // No name is given with the position, so the one returned below can only come from the
    // instrument record.
    terminal->set_position("A1", "600000.SH", 1000, 800, 7.5);
    Value items = desk->get_all_positions();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["stock_code"], "600000.SH");
    EXPECT_EQ(items[0]["stock_name"], "浦发银行");
}

TEST_F(DeskNames, AnUnknownCodeIsAskedAndTheLookupGoesOn) {
    // 300750 is absent from the fixture. It is still completed to 300750.SZ and asked for once,
    // then the lookup ends with an empty name.
    const std::string name = desk->_get_stock_name("300750");
    EXPECT_THAT(asked_codes(), ::testing::ElementsAre("300750.SZ"));
    EXPECT_FALSE(cap.any_contains("InstrumentDetail获取成功"));
    EXPECT_FALSE(cap.any_contains("InstrumentDetail失败"));  // none is no failure of the record
    EXPECT_EQ(name, "");
}

}  // namespace
}  // namespace brovik::zodata
