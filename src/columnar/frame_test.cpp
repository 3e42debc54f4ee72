/*
 * Checks Frame together with the Column and Index builders it rests on, mostly by comparing the
 * dumped JSON text of a whole table. Most tests start from bars(), a three-row frame with a null,
 * a dictionary column and a time index, then select, stack or take from it. The others build
 * frames from records or feed the builders bad input and expect ColumnarError. Comparing dumps
 * also pins column order and number form, so 11.0 and 11 count as different.
 */
#include "columnar/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace norvane;
using namespace norvane::columnar;

namespace {

// Row 1 of volume stores 0 but is marked invalid, so a test that sees 0 instead of null has lost
// the validity bits. The index is set last and must match the three rows already there.
Frame bars() {
    Frame f;
    f.set_column("open", Column::of<double>(DataType::Float64, {10.5, 11.0, 12.25}));
    f.set_column("volume", Column::of<int32_t>(DataType::Int32, {100, 0, 7}, {true, false, true}));
    f.set_column("code", Column::dictionary({0, 1, 0}, Column::texts({"600000.SH", "000001.SZ"})));
    f.set_index(Index::times({1000, 2000, 3000}));
    return f;
}

TEST(Frame, SelectKeepsTheCallersOrderAndGivesAbsentColumnsAsNulls) {
    Frame f = bars();
    Frame s = f.select({"code", "missing", "open", "code"});
    EXPECT_EQ(s.column_names(), (std::vector<std::string>{"code", "missing", "open"}));
    EXPECT_EQ(s.column("missing").type(), DataType::Null);
    EXPECT_EQ(s.column("missing").null_count(), 3u);
    EXPECT_EQ(s.index().time_list(), (std::vector<int64_t>{1000, 2000, 3000}));
    // The selection shares the buffers, it does not copy them.
    EXPECT_EQ(s.column("open").values<double>().data(), f.column("open").values<double>().data());
    EXPECT_THROW(f.column("nope"), ColumnarError);
    // Asking for the wrong C++ type throws; the doubles are not reinterpreted as integers.
    EXPECT_THROW(f.column("open").values<int64_t>(), ColumnarError);
}

TEST(Frame, ToValueMatchesTheDesksTableForm) {
    Value v = bars().to_value();
    EXPECT_EQ(v.dump(), R"({"index":[1000,2000,3000],"columns":["open","volume","code"],)"
                        R"("data":[[10.5,100,"600000.SH"],[11.0,null,"000001.SZ"],[12.25,7,"600000.SH"]]})");
    Frame labelled;
    labelled.set_column("x", Column::booleans({true, false}));
    labelled.set_index(Index::labels({"a", "b"}));
    EXPECT_EQ(labelled.to_value().dump(), R"({"index":["a","b"],"columns":["x"],"data":[[true],[false]]})");
    // A default frame still gives all three keys, each with an empty list.
    EXPECT_EQ(Frame().to_value().dump(), R"({"index":[],"columns":[],"data":[]})");
    EXPECT_EQ(bars().to_records()[1].dump(), R"({"open":11.0,"volume":null,"code":"000001.SZ"})");
}

TEST(Frame, StackingJoinsRowsAndFillsMissingColumnsWithNulls) {
    Frame a = bars();
    Frame b;
    // Plain text here meets the dictionary column of bars(), so stacking has to join both storage
    // forms into one Utf8 column.
    b.set_column("code", Column::texts({"平安"}));
    b.set_column("extra", Column::of<int64_t>(DataType::Int64, {5}));
    b.set_index(Index::times({4000}));
    Frame c;
    c.set_column("open", Column::of<int64_t>(DataType::Int64, {9}));  // another type: cells become objects
    c.set_index(Index::times({5000}));
    std::vector<Frame> parts{a, b, c};
    Frame s = Frame::stack(parts);
    EXPECT_EQ(s.column_names(), (std::vector<std::string>{"open", "volume", "code", "extra"}));
    EXPECT_EQ(s.num_rows(), 5u);
    EXPECT_EQ(s.index().time_list(), (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000}));
    EXPECT_EQ(s.column("code").type(), DataType::Utf8);
    // Frames b and c have no volume; their null filler must not turn the column into Object.
    EXPECT_EQ(s.column("volume").type(), DataType::Int32);
    EXPECT_EQ(s.column("open").type(), DataType::Object);
    // As an Object cell the integer stays 9; a column widened to Float64 would print 9.0.
    EXPECT_EQ(s.to_value()["data"].dump(),
              R"([[10.5,100,"600000.SH",null],[11.0,null,"000001.SZ",null],[12.25,7,"600000.SH",null],)"
              R"([null,null,"平安",5],[9,null,null,null]])");
    // Mixed index kinds fall back to positions.
    Frame d;
    // No index is set, so d has a Range index of one row. Stacked under the times of a, the four
    // rows are numbered 0 to 3.
    d.set_column("open", Column::of<double>(DataType::Float64, {1}));
    std::vector<Frame> mixed{a, d};
    EXPECT_EQ(Frame::stack(mixed).index().kind(), Index::Kind::Range);
}

TEST(Frame, RecordsBecomeTypedColumns) {
    // Each record lacks some key: late in the first, vol in the second, code in the third. The
    // third also holds explicit nulls, which must read the same as missing keys.
    Value records = parse_json(R"([
        {"code": "600000.SH", "price": 10, "vol": 1, "ok": true, "bids": [1.0, 2.0]},
        {"code": "000001.SZ", "price": 9.5, "ok": false, "bids": [3.0], "late": 18446744073709551615},
        {"price": null, "vol": -3, "ok": null, "bids": null}
    ])");
    Frame f = Frame::from_records(records);
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"code", "price", "vol", "ok", "bids", "late"}));
    EXPECT_EQ(f.column("code").type(), DataType::Utf8);
    // 10 and 9.5 together need Float64, so the first price is dumped as 10.0 below.
    EXPECT_EQ(f.column("price").type(), DataType::Float64);
    EXPECT_EQ(f.column("vol").type(), DataType::Int64);
    EXPECT_EQ(f.column("ok").type(), DataType::Bool);
    EXPECT_EQ(f.column("bids").type(), DataType::Object);
    // 18446744073709551615 is 2^64 - 1, above the int64 maximum, so only UInt64 can hold it.
    EXPECT_EQ(f.column("late").type(), DataType::UInt64);
    EXPECT_EQ(
        f.to_value()["data"].dump(),
        R"([["600000.SH",10.0,1,true,[1.0,2.0],null],["000001.SZ",9.5,null,false,[3.0],18446744073709551615],)"
        R"([null,null,-3,null,null,null]])");
    EXPECT_EQ(f.index().kind(), Index::Kind::Range);
    // Beyond int64 with small positives stays unsigned; with a negative no integer type fits.
    std::vector<Value> big{Value(uint64_t(18446744073709551615ull)), Value(int64_t(3))};
    EXPECT_EQ(Column::from_values(big).type(), DataType::UInt64);
    big.push_back(Value(int64_t(-1)));
    EXPECT_EQ(Column::from_values(big).type(), DataType::Object);
    // A list of non-mappings and a mapping that is not in a list are both refused, while an empty
    // list is valid and gives no rows.
    EXPECT_THROW(Frame::from_records(parse_json(R"([1, 2])")), ColumnarError);
    EXPECT_THROW(Frame::from_records(parse_json(R"({"a": 1})")), ColumnarError);
    EXPECT_EQ(Frame::from_records(Value::array()).num_rows(), 0u);
}

TEST(Frame, TakeFiltersAndReordersRowsOfEveryKind) {
    Frame f = bars();
    f.set_column("flag", Column::booleans({true, false, true}, {true, true, false}));
    // The length is passed explicitly because a string built from the bare literal would stop at
    // the NUL and be empty.
    f.set_column("bin", Column::texts({"a", std::string("\0", 1), "c"}, {}, DataType::Binary));
    f.set_column("obj", Column::objects({Value::array({1}), nullptr, Value("x")}));
    // Descending order shows that take follows the caller's order, and leaving out row 1 shows
    // that it filters.
    std::vector<size_t> rows{2, 0};
    Frame t = f.take(rows);
    // Row 2 comes first: its flag is null through the validity list, and its binary c is byte 99.
    // Row 0 follows with a as byte 97.
    EXPECT_EQ(t.to_value()["data"].dump(),
              R"([[12.25,7,"600000.SH",null,{"bytes":[99],"subtype":null},"x"],)"
              R"([10.5,100,"600000.SH",true,{"bytes":[97],"subtype":null},[1]]])");
    EXPECT_EQ(t.index().time_list(), (std::vector<int64_t>{3000, 1000}));
    // Taking rows keeps the dictionary form instead of expanding the texts.
    EXPECT_TRUE(t.column("code").is_dictionary());
    // 3 is the first row past the end of a three-row frame.
    std::vector<size_t> bad{3};
    EXPECT_THROW(f.take(bad), ColumnarError);
}

TEST(Frame, BuildersCheckTheirInput) {
    Frame f;
    f.set_column("a", Column::nulls(2));
    EXPECT_THROW(f.set_column("b", Column::nulls(3)), ColumnarError);
    EXPECT_THROW(f.set_index(Index::range(3)), ColumnarError);
    // The byte 0xff never occurs in valid UTF-8, so a Utf8 column refuses it.
    EXPECT_THROW(Column::texts({"\xff"}), ColumnarError);
    // In order: an index beyond a one-entry dictionary, one validity entry for two values, and
    // int32_t values offered as Int64, which are not widened.
    EXPECT_THROW(Column::dictionary({3}, Column::texts({"a"})), ColumnarError);
    EXPECT_THROW(Column::of<int32_t>(DataType::Int32, {1, 2}, {true}), ColumnarError);
    EXPECT_THROW(Column::of<int32_t>(DataType::Int64, {1}), ColumnarError);
    // The replacement has two rows like the column it replaces; the row count stays fixed even
    // when a is the only column.
    f.set_column("a", Column::of<int8_t>(DataType::Int8, {1, 2}));  // replaces
    EXPECT_EQ(f.num_columns(), 1u);
    f.rename(0, "z");
    EXPECT_EQ(f.find("z"), 0);
}

}  // namespace
