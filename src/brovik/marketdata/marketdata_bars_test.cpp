// Bars through the packed-column ("v4"), array ("v2") and stream ("v5") results, against the
// simulated service.
#include <gtest/gtest.h>

#include <cmath>

#include "brovik/marketdata/test_support.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::MarketDataTest;
using brovik::testkit::ScopedZone;

// Two codes of daily bars; 1704124800000 is 2024-01-02 00:00 at UTC+8.
Value day_bars() {
    // The first code has bars on 2024-01-02 and 2024-01-03, the second only on 2024-01-03. That
    // gap matters to the users of this data: it becomes a NaN cell in the code by date tables and
    // a group of a single row in the stream result. Records list open before close, so a result
    // with close first shows that the order came from the request.
    return Value::parse(R"({"bars": {
        "600000.SH": {"1d": [
            {"time": 1704124800000, "open": 10.5, "close": 10.75, "volume": 1200},
            {"time": 1704211200000, "open": 10.75, "close": 11.0, "volume": 1300}]},
        "000001.SZ": {"1d": [
            {"time": 1704211200000, "open": 9.25, "close": 9.5, "volume": 700}]}}})");
}

// Gathers a column into one array so that a single comparison covers both its length and its
// values. A frame without rows gives an empty array, not null.
Value column_values(const Frame& f, const std::string& name) {
    Value out = Value::array();
    for (std::size_t r = 0; r < f.num_rows(); ++r) out.push_back(f.column(name).value(r));
    return out;
}

// Adds nothing to MarketDataTest; it gives these tests a suite name of their own, and gtest builds
// a fresh fixture object for each of them.
class Bars : public MarketDataTest {};

TEST_F(Bars, DayBarsAreTheRequestedFieldsOfThePackedColumns) {
    serve(day_bars());
    // The result is a sequence of code and frame pairs in the order of the requested codes, which
    // is why the checks below go by position. Fields are asked for as close, open, against the
    // stored order.
    FrameMap out = get_market_data_ex({"close", "open"}, {"600000.SH", "000001.SZ", "999999.SH"}, "1d");
    ASSERT_EQ(out.size(), 2u);  // the code without data is absent
    EXPECT_EQ(out[0].first, "600000.SH");
    const Frame& a = out[0].second;
    EXPECT_EQ(a.column_names(), (std::vector<std::string>{"close", "open"}));
    EXPECT_EQ(column_values(a, "close"), Value::parse("[10.75, 11.0]"));
    EXPECT_EQ(a.index().kind(), norvane::columnar::Index::Kind::Time);
    EXPECT_EQ(a.index().time_list(), (std::vector<std::int64_t>{1704124800000, 1704211200000}));

    // The arguments as the service received them. The read above passes only fields, codes and
    // period, so the rest shows what the defaults turn into on the wire: both sources on, no
    // dividend adjustment, filling on, and -1 as the count.
    Value call = last_market_call();
    EXPECT_EQ(call["version"], "v4");
    EXPECT_EQ(call["period"], "1d");
    EXPECT_EQ(call["read_local"], true);
    EXPECT_EQ(call["read_server"], true);
    EXPECT_EQ(call["fields"], Value::parse(R"(["close", "open"])"));
    EXPECT_EQ(call["data_dir"], get_data_dir());
    EXPECT_EQ(call["dividend_type"], "none");
    EXPECT_EQ(call["fill_data"], true);
    EXPECT_EQ(call["count"], -1);
}

TEST_F(Bars, PackedColumnsKeepTheirTypesAndBitsAndAreNotCopied) {
    // The seeded generator gives both reads below the same 50 bars, so they can be compared
    // without writing out the values.
    serve(Value::parse(R"({"generator": {"seed": 7, "base_price": 20.0, "count": 50}})"));
    FrameMap v4 = get_market_data_ex({}, {"600000.SH"}, "1m");
    // This read returns plain records, one object per bar under its code, and serves as the
    // reference for the packed columns.
    Value v3 = get_market_data_ex_ori({}, {"600000.SH"}, "1m");
    ASSERT_EQ(v4.size(), 1u);
    const Frame& f = v4[0].second;
    // Must hold before the loops run: they are bounded by the number of rows, so a frame without
    // rows would pass them with nothing compared.
    ASSERT_EQ(f.num_rows(), 50u);
    // Volume stays a 64-bit integer and is not widened to a floating type on the way, while prices
    // are doubles.
    EXPECT_EQ(f.column("volume").type(), norvane::columnar::DataType::Int64);
    EXPECT_EQ(f.column("close").type(), norvane::columnar::DataType::Float64);
    // The same service data read through the two versions agree value by value.
    const Value& records = v3["600000.SH"];
    // Eight fields by 50 rows make 400 comparisons; the ASSERT ends the test at the first
    // difference instead of printing a failure for each one.
    for (const char* field : {"time", "open", "high", "low", "close", "volume", "amount", "openInterest"})
        for (std::size_t r = 0; r < f.num_rows(); ++r)
            ASSERT_EQ(f.column(field).value(r), records[r][field]) << field << " row " << r;
    // The frame views the bytes it was handed: a copy of the frame shares them.
    Frame copy = f;
    // Equal addresses prove the sharing; equal values would also hold for a deep copy.
    EXPECT_EQ(copy.column("close").values<double>().data(), f.column("close").values<double>().data());
}

TEST_F(Bars, DamagedPackedColumnsAreClearErrors) {
    struct Case {
        const char* what;
        Value data;
        const char* message_part;
    };
    // The content is zero throughout because the cases turn on the number of bytes, the type name
    // or the nesting, not on the numbers inside.
    auto bytes = [](std::size_t n) { return Value::binary(std::vector<std::uint8_t>(n, 0)); };
    // Well-formed data is a list of (code, row labels, columns), with each column a (field,
    // element type, bytes) triple, and each case breaks one rule of that shape. The byte count
    // must match exactly in both directions: two rows of <f8 need 16 bytes, so 15 is refused, and
    // one row of <i4 needs 4, so 8 is refused too. Big-endian >f8 is not among the known types.
    // Row labels may come as a list or as packed bytes, but not as a single number.
    const Case cases[] = {
        {"short column",
         Value::array({Value::array(
             {"A.SH", Value::array({1, 2}), Value::array({Value::array({"close", "<f8", bytes(15)})})})}),
         "holds 15 bytes for 2 rows"},
        {"long column",
         Value::array({Value::array(
             {"A.SH", Value::array({1}), Value::array({Value::array({"close", "<i4", bytes(8)})})})}),
         "holds 8 bytes for 1 rows"},
        {"unknown type",
         Value::array({Value::array(
             {"A.SH", Value::array({1}), Value::array({Value::array({"close", ">f8", bytes(8)})})})}),
         "unknown element type"},
        {"not a triple", Value::array({Value::array({"A.SH", Value::array({1})})}),
         "not (code, row labels, columns)"},
        {"column without bytes",
         Value::array(
             {Value::array({"A.SH", Value::array({1}), Value::array({Value::array({"close", "<f8", 5})})})}),
         "not (field, element type, bytes)"},
        {"labels not a list", Value::array({Value::array({"A.SH", 3, Value::array()})}), "row labels"},
        {"packed labels cut short", Value::array({Value::array({"A.SH", bytes(7), Value::array()})}),
         "packed row labels hold 7 bytes"},
        {"not a list", Value{{"A.SH", 1}}, "not a list"},
    };
    for (const auto& c : cases) {
        svc->script_reply("RPCClient", "get_market_data3", Value{{"data", c.data}});
        std::string err = error_of([&] { get_market_data_ex({}, {"A.SH"}, "1d"); });
        // The specific part shows that the intended check fired; without it, a case caught by some
        // other check would pass on the shared "malformed market data" text alone.
        EXPECT_NE(err.find(c.message_part), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("malformed market data"), std::string::npos) << c.what;
    }
}

TEST_F(Bars, BarPairGoesToTheLocalTableFilesNotTheBarRead) {
    // The record is stored under the same pair, 3001 and 60000, that the read below gives as its
    // period. Its time sits under the key G, and 1704160800000 is 10:00 on 2024-01-02 at UTC+8.
    write_local(3001, 60000, "600000.SH", {Value{{"G", 1704160800000}, {"close", 10.5}}});
    FrameMap out = get_market_data_ex({"close"}, {"600000.SH"}, Value::array({3001, 60000}));
    // A pair must not reach the bar call at all; the path request that follows is what replaces
    // it.
    EXPECT_TRUE(svc->calls("RPCClient", "get_market_data3").empty());
    auto paths = svc->calls("commonControl", "getdatafilepath");
    ASSERT_EQ(paths.size(), 1u);
    // The pair is split into metaid and periodNum and the period text stays empty. No end is given
    // in this call, and the date goes out as 20380119.
    EXPECT_EQ(paths[0].args["param"],
              Value::parse(R"({"stocklist": ["600000.SH"], "period": "", "metaid": 3001,
        "periodNum": 60000, "date": "20380119"})"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(column_values(out[0].second, "close"), Value::parse("[10.5]"));
}

TEST_F(Bars, MarketTimeIndexIsTheSameInEveryZone) {
    serve(day_bars());
    for (const char* zone : {"Asia/Shanghai", "UTC", "America/New_York"}) {
        // Lives for one pass of the loop, so each read runs wholly under one zone. A conversion
        // that used the local zone of the process would give a different index in at least two of
        // the three passes.
        ScopedZone tz(zone);
        FrameMap out = get_market_data3({"close"}, {"600000.SH"}, "1d");
        ASSERT_EQ(out.size(), 1u);
        const Frame& f = out[0].second;
        EXPECT_EQ(f.column_names(), (std::vector<std::string>{"close"})) << zone;
        // 2024-01-02 00:00 market time, written as a time of no zone.
        EXPECT_EQ(f.index().time_list(), (std::vector<std::int64_t>{1704153600000, 1704240000000})) << zone;
        // The query asked for `time` so the index could be made.
        EXPECT_EQ(last_market_call()["fields"], Value::parse(R"(["time", "close"])"));
    }
}

TEST_F(Bars, MarketDataTablesHaveCodesAsRowsAndTimesAsColumns) {
    serve(day_bars());
    MarketData md = get_market_data({"close", "volume"}, {"600000.SH", "000001.SZ"}, "1d");
    EXPECT_EQ(last_market_call()["version"], "v2");
    // One table per requested field, in request order, so position 0 is close and position 1 is
    // volume.
    ASSERT_EQ(md.tables.size(), 2u);
    EXPECT_EQ(md.tables[0].first, "close");
    const Frame& close = md.tables[0].second;
    // The columns are the dates on which at least one of the codes has a bar, written as eight
    // digits. A code missing on one of them keeps its row and gets NaN there.
    EXPECT_EQ(close.column_names(), (std::vector<std::string>{"20240102", "20240103"}));
    EXPECT_EQ(close.index().label_list(), (std::vector<std::string>{"600000.SH", "000001.SZ"}));
    EXPECT_EQ(close.column("20240102").value(0), 10.75);
    EXPECT_TRUE(std::isnan(close.column("20240102").value(1).get<double>()));  // no bar that day
    EXPECT_EQ(column_values(close, "20240103"), Value::parse("[11.0, 9.5]"));
    const Frame& volume = md.tables[1].second;
    EXPECT_EQ(column_values(volume, "20240103"), Value::parse("[1300.0, 700.0]"));
    // The raw result views the library's memory.
    ASSERT_EQ(md.raw.arrays.size(), 2u);
    // Two codes by two dates, the same layout as the tables: the first dimension follows the codes
    // and the second the times.
    EXPECT_EQ(md.raw.arrays[0].second->shape, (std::vector<std::int64_t>{2, 2}));
}

TEST_F(Bars, OtherPeriodsReturnTheRecordArraysAsTheyCame) {
    serve(Value::parse(
        R"({"bars": {"600000.SH": {"tick": [{"time": 5, "lastPrice": 1.5}, {"time": 8, "lastPrice": 2.5}]}}})"));
    MarketData md = get_market_data({}, {"600000.SH"}, "tick");
    // Ticks have no common time axis across codes, so no tables are built and the index is null;
    // the arrays are keyed by code here, not by field.
    EXPECT_TRUE(md.tables.empty());
    EXPECT_TRUE(md.raw.index.is_null());
    ASSERT_EQ(md.raw.arrays.size(), 1u);
    const Array& a = *md.raw.arrays[0].second;
    EXPECT_EQ(a.shape, (std::vector<std::int64_t>{2}));
    // The element type is a list of (name, type) pairs, so the one-dimensional array holds whole
    // records of 8 + 8 = 16 bytes.
    EXPECT_EQ(a.dtype, Value::parse(R"([["time", "<i8"], ["lastPrice", "<f8"]])"));
    double second_price;
    // Skips the first 16-byte record and the 8-byte time of the second, landing at byte 24 where
    // its lastPrice starts. Copying with memcpy avoids reading a double through a byte pointer,
    // which could break the alignment and aliasing rules.
    std::memcpy(&second_price, a.data() + 16 + 8, 8);
    EXPECT_EQ(second_price, 2.5);
}

TEST_F(Bars, BadArrayShapesAreClearErrors) {
    struct Case {
        const char* what;
        Value shape;
        Value dtype;
        std::size_t itemsize;
        std::size_t bytes;
    };
    // The index below names one code and two dates, so the only fitting shape is 1 by 2. In each
    // case the byte count equals the shape times the item size (for example 1 x 2 x 16 = 32 for
    // <c16), so a check of the total size alone would let them through. The shape, the item size
    // and the element type each need their own check.
    const Case cases[] = {
        {"rows do not match the codes", Value::array({2, 1}), "<f8", 8, 16},
        {"item size below the element type", Value::array({1, 2}), "<f8", 1, 2},
        {"record type for bars", Value::array({1, 2}), Value::parse(R"([["x", "<f8"]])"), 8, 16},
        {"unknown element type", Value::array({1, 2}), "<c16", 16, 32},
    };
    for (const auto& c : cases) {
        Value arr{{"bytes", Value::binary(std::vector<std::uint8_t>(c.bytes, 0))},
                  {"shape", c.shape},
                  {"dtype", c.dtype},
                  {"itemsize", c.itemsize}};
        svc->script_reply("RPCClient", "get_market_data3",
                          Value{{"v2_index", Value::parse(R"([["A.SH"], ["20240102", "20240103"]])")},
                                {"v2_arrays", Value::array({Value::array({"close", arr})})}});
        // The reply is built from raw parts, with index and arrays given separately, because
        // well-formed bars served the normal way could not produce these mismatches.
        std::string err = error_of([&] { get_market_data({"close"}, {"A.SH"}, "1d"); });
        EXPECT_NE(err.find("malformed market data"), std::string::npos) << c.what << ": " << err;
    }
}

TEST_F(Bars, StreamResultIsOneTableIndexedByMarketTime) {
    serve(day_bars());
    Frame f = _get_market_data_ex_250414({"close"}, {"600000.SH", "000001.SZ"}, "1d");
    EXPECT_EQ(last_market_call()["version"], "v5");
    // Two bars of the first code and one of the second, stacked in one table. The stock column
    // tells the codes apart.
    ASSERT_EQ(f.num_rows(), 3u);
    EXPECT_EQ(column_values(f, "stock"), Value::parse(R"(["600000.SH", "600000.SH", "000001.SZ"])"));
    // 1704240000000 appears twice, once per code, so a time in this index does not identify a row
    // by itself; it has to be paired with stock.
    EXPECT_EQ(f.index().time_list(),
              (std::vector<std::int64_t>{1704153600000, 1704240000000, 1704240000000}));
}

TEST_F(Bars, LocalDataReadsOnlyTheGivenFolder) {
    serve(day_bars());
    // The folder is given for this one call and replaces the default data folder in the request.
    // The start of 20240103 goes out as the text it was given and leaves one of the two bars.
    FrameMap out =
        get_local_data({"close"}, {"600000.SH"}, "1d", "20240103", "", -1, "none", true, "/srv/other");
    Value call = last_market_call();
    EXPECT_EQ(call["read_server"], false);
    EXPECT_EQ(call["read_local"], true);
    EXPECT_EQ(call["data_dir"], "/srv/other");
    EXPECT_EQ(call["start"], "20240103");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(column_values(out[0].second, "close"), Value::parse("[11.0]"));
}

TEST_F(Bars, DateTimeBoundsReachTheLibraryAsTimeTags) {
    serve(day_bars());
    using namespace std::chrono;
    // 123 ms past the midnight of the 2024-01-03 bar. The odd milliseconds show that the bound
    // keeps its full precision: rounded down to the second or the day, it would let that bar in.
    const system_clock::time_point start{milliseconds(1704211200123)};
    FrameMap out = get_market_data_ex({"close"}, {"600000.SH"}, "1d", start, "", 1);
    Value call = last_market_call();
    // A time point becomes an integer of milliseconds, while the empty end given as text stays an
    // empty text.
    EXPECT_EQ(call["start"], 1704211200123);
    EXPECT_EQ(call["end"], "");
    EXPECT_EQ(call["count"], 1);
    // A code that has bars but none in the range keeps its entry with a frame of zero rows. That
    // differs from a code without any data, which is left out of the result.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.num_rows(), 0u);  // no bar at or after that instant
}

TEST_F(Bars, WithoutAServiceTheConnectionErrorReachesTheCaller) {
    // Leaves only an address that cannot be connected to, so the read fails before any market call
    // is made. The text is compared whole: nothing may be added in front of it.
    svc->set_reachable_addresses({"none:0"});
    EXPECT_EQ(error_of([&] { get_market_data_ex({}, {"600000.SH"}, "1d"); }), zodata::kNoServiceError);
}

}  // namespace
}  // namespace brovik::zodata
