// The desk's entry of the loaded module "zodata" answers from the reads.
#include <gtest/gtest.h>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/zodata/module_test_support.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::MarketDataTest;

using Module = brovik::testkit::ModuleTest<MarketDataTest>;

TEST_F(Module, DeskReadsAnswerFromTheService) {
    serve(Value::parse(R"({"bars": {"600000.SH": {"1d": [{"time": 1704124800000, "close": 10.5, "volume": 7}],
                                                 "l2quote": [{"time": 1, "name": "浦发银行"}]}},
                          "ticks": {"600000.SH": {"time": 1, "lastPrice": 10.5}}})"));
    // A frame crosses the module boundary as plain data: index, columns and rows. With no fields
    // named, time appears both as the index and as a column.
    EXPECT_EQ(api->get_market_data_ex({}, {"600000.SH"}, "1d", "", "", -1, "none", true),
              Value::parse(R"({"600000.SH": {"index": [1704124800000], "columns": ["time", "close", "volume"],
                                             "data": [[1704124800000, 10.5, 7]]}})"));
    EXPECT_EQ(api->get_full_tick({"600000.SH"}),
              Value::parse(R"({"600000.SH": {"time": 1, "lastPrice": 10.5}})"));
    // Level 2 data comes back as bare records without the code around them, and the Chinese name
    // must survive the crossing unchanged.
    EXPECT_EQ(api->get_l2_quote({}, "600000.SH", "", "", -1),
              Value::parse(R"([{"time": 1, "name": "浦发银行"}])"));
    // A code without data is null, not an empty list, so callers can test for it.
    EXPECT_TRUE(api->get_l2_quote({}, "000001.SZ", "", "", -1).is_null());
}

}  // namespace
}  // namespace brovik::zodata
