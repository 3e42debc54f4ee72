// The user-data folder the trading client is given finds its terminal, whatever its name.
#include <gtest/gtest.h>

#include "brovik/zotrader/zotrader_test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::sim::Mode;
using zoclient::sim::SimTerminal;

namespace {

TEST(TraderPath, FolderWithChineseNameReachesItsTerminalAndUnknownFoldersDoNot) {
    auto dir = make_user_dir("国金证券QMT交易端/userdata_mini");
    auto term = SimTerminal::create(Mode::Scripted);
    term->attach(dir.string());
    auto t = make_trader(dir.string(), 5);
    t->start();
    EXPECT_EQ(t->connect(), 0);
    EXPECT_TRUE(term->has_client());
    auto lost = make_trader((dir / "elsewhere").string(), 5);
    lost->start();
    EXPECT_EQ(lost->connect(), -1);
    t->stop();
    term->detach();
}

}  // namespace
