// Tick-like periods through the record result ("v3"), level 2 and the latest ticks, against the
// simulated service.
#include <gtest/gtest.h>

#include <cmath>

#include "brovik/marketdata/test_support.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::MarketDataTest;
using brovik::testkit::ScopedZone;

// 1704159000000 is 2024-01-02 09:30:00 at UTC+8 (01:30:00 UTC).
Value ticks() {
    // Two ticks three seconds apart, with a list-valued askPrice to show that a cell may hold more
    // than a number. "bars" answers the period reads and "ticks" the latest-tick read; 000001.SZ
    // appears only in the latter, so it has no tick history here.
    return Value::parse(R"({"bars": {"600000.SH": {"tick": [
        {"time": 1704159000000, "lastPrice": 10.5, "volume": 100, "askPrice": [10.6, 10.7]},
        {"time": 1704159003000, "lastPrice": 10.55, "volume": 180, "askPrice": [10.6, 10.65]}]}},
      "ticks": {"600000.SH": {"time": 1704159003000, "lastPrice": 10.55, "stockStatus": 3},
                "000001.SZ": {"time": 1704159003000, "lastPrice": 9.5}}})");
}

Value column_values(const Frame& f, const std::string& name) {
    Value out = Value::array();
    for (std::size_t r = 0; r < f.num_rows(); ++r) out.push_back(f.column(name).value(r));
    return out;
}

// Reads the labels as general values, not as texts, so a null label can be compared beside the
// others.
Value index_values(const Frame& f) {
    Value out = Value::array();
    for (std::size_t r = 0; r < f.num_rows(); ++r) out.push_back(f.index().value(r));
    return out;
}

class Records : public MarketDataTest {};

TEST_F(Records, FieldsAreAskedWithTimeAndOnlyTheRequestedRemain) {
    serve(ticks());
    struct Case {
        std::vector<std::string> fields;
        Value asked;
        std::vector<std::string> columns;
    };
    // The row labels are made from time, so it is put in front of the request when missing and
    // removed from the columns afterwards. When the caller names it, the list goes out as given
    // and the column stays where it was asked for. An empty list must stay empty: it stands for
    // all fields, and adding time would narrow it to that one.
    const Case cases[] = {
        {{"lastPrice"}, Value::parse(R"(["time", "lastPrice"])"), {"lastPrice"}},
        {{"volume", "time"}, Value::parse(R"(["volume", "time"])"), {"volume", "time"}},
        {{"volume", "lastPrice"},
         Value::parse(R"(["time", "volume", "lastPrice"])"),
         {"volume", "lastPrice"}},
        {{}, Value::array(), {"time", "lastPrice", "volume", "askPrice"}},
    };
    for (const auto& c : cases) {
        FrameMap out = get_market_data_ex(c.fields, {"600000.SH"}, "tick");
        EXPECT_EQ(last_market_call()["fields"], c.asked);
        EXPECT_EQ(last_market_call()["version"], "v3");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].second.column_names(), c.columns);
        // The labels are the same in the four cases, whether or not time is left among the
        // columns.
        EXPECT_EQ(index_values(out[0].second), Value::parse(R"(["20240102093000", "20240102093003"])"));
    }
}

TEST_F(Records, AKeyNoRecordHasIsAColumnOfNulls) {
    serve(ticks());
    FrameMap out = get_market_data_ex({"lastPrice", "nosuch"}, {"600000.SH"}, "tick");
    ASSERT_EQ(out.size(), 1u);
    // The unknown field keeps its place in the requested order and is as long as the other
    // columns, so code that selects by name still works when the service leaves a field out.
    EXPECT_EQ(out[0].second.column_names(), (std::vector<std::string>{"lastPrice", "nosuch"}));
    EXPECT_EQ(column_values(out[0].second, "nosuch"), Value::parse("[null, null]"));
    EXPECT_EQ(column_values(out[0].second, "lastPrice"), Value::parse("[10.5, 10.55]"));
}

TEST_F(Records, TimeLabelsAreMarketTimeTextsInEveryZone) {
    serve(ticks());
    for (const char* zone : {"Asia/Shanghai", "UTC", "America/New_York"}) {
        ScopedZone tz(zone);
        FrameMap out = get_market_data_ex({"lastPrice"}, {"600000.SH"}, "tick");
        ASSERT_EQ(out.size(), 1u);
        // The instant is 01:30 UTC, and in New York still 20:30 on January 1, so a label made from
        // local time would differ in hour or even in date.
        EXPECT_EQ(out[0].second.index().value(0), "20240102093000") << zone;
    }
}

TEST_F(Records, ATimeThatCannotBeALabelIsNull) {
    // One usable time, one number far beyond any 64-bit millisecond count, and one text. The range
    // has to be checked before converting to an integer, since an out-of-range conversion from
    // double is undefined in C++.
    svc->script_reply("RPCClient", "get_market_data3", Value{{"data", Value::parse(R"({"A.SH": [
        {"time": 1704159000000, "lastPrice": 1.0},
        {"time": 1e300, "lastPrice": 2.0},
        {"time": "soon", "lastPrice": 3.0}]})")}});
    FrameMap out = get_market_data_ex({"lastPrice"}, {"A.SH"}, "tick");
    ASSERT_EQ(out.size(), 1u);
    // The rows stay, with null as their label, so one bad time does not cost the caller the data
    // of that row or of the rows after it.
    EXPECT_EQ(index_values(out[0].second), Value::parse(R"(["20240102093000", null, null])"));
}

TEST_F(Records, EmptyResultIsAnEmptyMapping) {
    serve(ticks());
    // The code is left out altogether and does not get a frame without rows; callers must look for
    // the entry before using it.
    EXPECT_TRUE(get_market_data_ex({"lastPrice"}, {"999999.SH"}, "tick").empty());
    EXPECT_TRUE(get_local_data({}, {"999999.SH"}, "tick").empty());
}

TEST_F(Records, ConvertedPeriodTranslatesNumericKeys) {
    // The table for this period says that "1" is lastPrice and "2" is iopv. The record below also
    // has "9", which the table does not describe.
    kit.write_meta_info(
        Value::parse(R"({"3004": {"fields": {"1": {"desc": "lastPrice"}, "2": {"desc": "iopv"}}}})"));
    svc->script_reply("RPCClient", "get_market_data3", Value{{"data", Value::parse(R"({"510300.SH": [
        {"G": 1704159000000, "1": 3.5, "2": 3.501, "9": 1}]})")}});
    FrameMap out = get_market_data_ex({}, {"510300.SH"}, "snapshotindex");
    ASSERT_EQ(out.size(), 1u);
    const Frame& f = out[0].second;
    // G becomes time, described keys take their names, and "9" stays as it is, so no value is lost
    // when the table is behind the data.
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"time", "lastPrice", "iopv", "9"}));
    EXPECT_EQ(index_values(f), Value::parse(R"(["20240102093000"])"));
    // Local reads do not translate.
    FrameMap local = get_local_data({}, {"510300.SH"}, "snapshotindex");
    EXPECT_EQ(local[0].second.column_names(), (std::vector<std::string>{"G", "1", "2", "9"}));
}

TEST_F(Records, ConvertedPeriodWithoutTimeHasNoTimeIndex) {
    kit.write_meta_info(Value::parse(R"({"4011": {"fields": {"1": {"desc": "iopv"}}}})"));
    svc->script_reply("RPCClient", "get_market_data3",
                      Value{{"data", Value::parse(R"({"510300.SH": [{"1": 3.5}]})")}});
    FrameMap out = get_market_data_ex({}, {"510300.SH"}, "etfiopv");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.column_names(), (std::vector<std::string>{"iopv"}));
    // The record has no G, so there is no time to label rows with, and they are simply numbered
    // instead of the read failing.
    EXPECT_EQ(out[0].second.index().kind(), norvane::columnar::Index::Kind::Range);
}

TEST_F(Records, MarketTimeIndexOfRecordPeriods) {
    serve(ticks());
    for (const char* zone : {"Asia/Shanghai", "UTC"}) {
        ScopedZone tz(zone);
        // The last argument switches off reading from the server, which the next line confirms in
        // the request. The zone rule for the index is the one for bars: 1704159000000 plus
        // 28800000 gives 1704187800000, or 09:30 as a time of no zone.
        FrameMap out =
            get_market_data3({"lastPrice"}, {"600000.SH"}, "tick", "", "", -1, "none", true, false);
        EXPECT_EQ(last_market_call()["read_server"], false);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].second.column_names(), (std::vector<std::string>{"lastPrice"}));
        EXPECT_EQ(out[0].second.index().time_list(),
                  (std::vector<std::int64_t>{1704187800000, 1704187803000}))
            << zone;
    }
}

TEST_F(Records, LevelTwoOfOneCode) {
    serve(Value::parse(R"({"bars": {"600000.SH": {"l2quote": [{"time": 1, "lastPrice": 10.5}]},
                                    "000001.SZ": {"l2order": [{"time": 2, "price": 9.5}]}}})"));
    // Returns the records of the code directly, without a frame or a mapping around them.
    EXPECT_EQ(get_l2_quote({}, "600000.SH"), Value::parse(R"([{"time": 1, "lastPrice": 10.5}])"));
    Value call = last_market_call();
    // Level 2 goes out with an empty version, no data folder, no filling and the server as its
    // only source, unlike the bar reads, which use local data as well by default.
    EXPECT_EQ(call["version"], "");
    EXPECT_EQ(call["codes"], Value::parse(R"(["600000.SH"])"));
    EXPECT_EQ(call["fill_data"], false);
    EXPECT_EQ(call["read_local"], false);
    EXPECT_EQ(call["read_server"], true);
    EXPECT_EQ(call["data_dir"], "");
    EXPECT_EQ(get_l2_order({"price"}, "000001.SZ"), Value::parse(R"([{"time": 2, "price": 9.5}])"));
    EXPECT_EQ(last_market_call()["period"], "l2order");
    // A code the service has no data for.
    EXPECT_TRUE(get_l2_quote({}, "688001.SH").is_null());
    // This code has quotes but no transactions, so null depends on the code and the period
    // together.
    EXPECT_TRUE(get_l2_transaction({}, "600000.SH").is_null());
    // A non-empty result without the code.
    svc->script_reply("RPCClient", "get_market_data3", Value{{"data", Value{{"000001.SZ", Value::array()}}}});
    // An empty result means no data and gives null, but a result that holds only some other code
    // does not answer the request, so it is an error that names the missing code.
    EXPECT_NE(error_of([&] { get_l2_quote({}, "600000.SH"); }).find("no entry for 600000.SH"),
              std::string::npos);
}

TEST_F(Records, LatestTicksAreTheParsedMapping) {
    serve(ticks());
    Value out = get_full_tick({"600000.SH", "688001.SH"});
    // 688001.SH has no latest tick and is simply absent from the mapping.
    EXPECT_EQ(
        out, Value::parse(R"({"600000.SH": {"time": 1704159003000, "lastPrice": 10.55, "stockStatus": 3}})"));
    // The reply is a text that parses well but is a list. The result must be a mapping by code, so
    // this has to be an error and not be handed on.
    svc->script_reply("RPCClient", "get_full_tick", "[1, 2]");
    // error_of gives "<no error>" when the call does not throw, so this asks for some error
    // without fixing its wording.
    EXPECT_NE(error_of([&] { get_full_tick({"600000.SH"}); }), "<no error>");
}

TEST_F(Records, ServiceErrorsReachTheCallerUnchanged) {
    svc->script_error("RPCClient", "get_market_data3", "period not supported");
    // Compared whole, so a prefix such as the one put on malformed data would fail here: the
    // service's own text is what the caller sees.
    EXPECT_EQ(error_of([&] { get_market_data_ex({}, {"A.SH"}, "l2quoteaux"); }), "period not supported");
}

}  // namespace
}  // namespace brovik::zodata
