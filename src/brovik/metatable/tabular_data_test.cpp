// The market-data module's get_tabular_data: which reader each period reaches, with what arguments.
#include "brovik/metatable/tabular_data.hpp"

#include <gtest/gtest.h>

#include "brovik/metatable/test_support.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::kJan2;
using brovik::testkit::TabularTest;
using norvane::columnar::Column;
using norvane::columnar::DataType;

class Dispatch : public TabularTest {
  protected:
    void SetUp() override {
        TabularTest::SetUp();
        // The base SetUp serves the tables alone; here they are served together with the bars.
        serve(Value{
            {"tables", brovik::testkit::table_descriptions()},
            {"bars", Value::parse(R"({"110001.SH": {"1d": [{"time": 1704124800000, "close": 120.5}]}})")}});
        Frame f;
        f.set_column("_time", Column::of<std::int64_t>(DataType::Int64, {kJan2}));
        f.set_column("_stock", Column::texts({"110001.SH"}));
        f.set_column("call_price", Column::of<double>(DataType::Float64, {100.5}));
        write_feather("bond_call_info", f);
        ::testing::internal::CaptureStdout();
        // Loads the maps up front and drops what is printed meanwhile, so the tests start with the
        // tables registered.
        metatable::loaded_maps(true);
        ::testing::internal::GetCapturedStdout();
    }
};

// Count 7, "front" and false all differ from the defaults, so an argument lost on the way would
// show up.
TEST_F(Dispatch, BarPeriodsGoToTheStreamReaderWithTheArgumentsAsGiven) {
    const Frame f =
        get_tabular_data({"close"}, {"110001.SH"}, "1d", "20240101", "20240105", 7, "front", false);
    auto calls = svc->calls("RPCClient", "get_market_data3");
    ASSERT_EQ(calls.size(), 1u);
    const Value& a = calls[0].args;
    EXPECT_EQ(a["version"], "v5");
    EXPECT_EQ(a["fields"], Value::array({"close"}));
    EXPECT_EQ(a["codes"], Value::array({"110001.SH"}));
    EXPECT_EQ(a["period"], "1d");
    EXPECT_EQ(a["start"], "20240101");
    EXPECT_EQ(a["end"], "20240105");
    EXPECT_EQ(a["count"], 7);
    EXPECT_EQ(a["dividend_type"], "front");
    EXPECT_EQ(a["fill_data"], false);
    ASSERT_EQ(f.num_rows(), 1u);
    EXPECT_EQ(f.column("close").value(0), 120.5);
}

// An empty period is not a bar name. The column carries the table and field code, and no
// market-data call may have been made.
TEST_F(Dispatch, OtherPeriodsGoToTheFeatherReader) {
    const Frame f =
        get_tabular_data({"bond_call_info.call_price"}, {"110001.SH"}, "", "", "", -1, "front", false);
    EXPECT_TRUE(svc->calls("RPCClient", "get_market_data3").empty());
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"bond_call_info.call_price"}));
    EXPECT_EQ(f.column("bond_call_info.call_price").value(0), 100.5);
    // "tick" is a string but no bar name, and the pair is not a string at all, so both pass the
    // bar check by different routes and are refused by the feather reader.
    for (const Value& p : {Value("tick"), Value::array({3001, 86400000})})
        EXPECT_EQ(error_of([&] { get_tabular_data({"bond_call_info"}, {}, p); }), "Unsupported period");
}

}  // namespace
}  // namespace brovik::zodata
