// Historical option lists: the per-day selection over an option-contract table, and the batch over
// the simulated service's table files and calendars.
#include <gtest/gtest.h>

#include "brovik/calendar/test_support.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::CalendarTest;
using brovik::testkit::day_tag;
using brovik::testkit::day_tags;
using norvane::columnar::Column;

std::vector<std::string> days_of(const DatedTables& t) {
    std::vector<std::string> out;
    for (const auto& [d, f] : t) out.push_back(d);
    return out;
}

std::vector<std::string> texts_of(const Frame& f, const std::string& column) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < f.num_rows(); ++r) {
        Value v = f.column(column).value(r);
        out.push_back(v.is_string() ? v.get<std::string>() : norvane::to_text(v));
    }
    return out;
}

// One row of the option table. A missing listing or expiry becomes a null cell, while an empty
// direction stays an empty text and is not null.
struct Row {
    const char* day;
    const char* code;
    std::optional<std::int64_t> listed;
    std::optional<std::int64_t> expires;
    const char* direction;
};

// Builds the columns that _select_option_days looks up by name, plus the option code used to
// recognise the rows. The 0 stored for a missing date is covered by a false flag.
Frame table_of(const std::vector<Row>& rows) {
    std::vector<std::int64_t> time, listed, expires;
    std::vector<bool> listed_ok, expires_ok;
    std::vector<std::string> code, dir;
    for (const auto& r : rows) {
        time.push_back(day_tag(r.day));
        code.push_back(r.code);
        listed.push_back(r.listed.value_or(0));
        listed_ok.push_back(r.listed.has_value());
        expires.push_back(r.expires.value_or(0));
        expires_ok.push_back(r.expires.has_value());
        dir.push_back(r.direction);
    }
    Frame f;
    f.set_column("time", Column::of(norvane::columnar::DataType::Int64, time));
    f.set_column("期权编码", Column::texts(code));
    f.set_column("上市日", Column::of(norvane::columnar::DataType::Int64, listed, listed_ok));
    f.set_column("到期日", Column::of(norvane::columnar::DataType::Int64, expires, expires_ok));
    f.set_column("方向", Column::texts(dir));
    return f;
}

class SelectDays : public CalendarTest {};

// Row E puts nulls in both date columns, so this table also takes the converting path of IntCells
// instead of the view.
TEST_F(SelectDays, EachDayTakesTheRowsOfItsSnapshotThatAreLive) {
    const std::vector<Row> rows = {
        // The 2nd: A live, B listed later, C expired, D without direction, E without dates.
        {"20240102", "A", 20231201, 20240301, "认购"},
        {"20240102", "B", 20240105, 20240401, "认沽"},
        {"20240102", "C", 20231001, 20240101, "认购"},
        {"20240102", "D", 20231201, 20240301, ""},
        {"20240102", "E", std::nullopt, std::nullopt, "认购"},
        // No snapshot on the 3rd: that day takes the next one (the 4th), where B is not listed yet.
        {"20240104", "A", 20231201, 20240301, "认购"},
        {"20240104", "B", 20240105, 20240401, "认沽"},
    };
    const Frame table = table_of(rows);
    DatedTables out = _select_option_days(
        table, {day_tag("20240102"), day_tag("20240103"), day_tag("20240104"), day_tag("20240105")});
    // The 5th is missing although B is listed from that day: no snapshot has a time tag at or
    // after it, so there are no rows to choose from.
    EXPECT_EQ(days_of(out), (std::vector<std::string>{"20240102", "20240103", "20240104"}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(texts_of(out[0].second, "期权编码"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(texts_of(out[1].second, "期权编码"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(out[0].second.find("time"), -1);  // the time column is dropped
    EXPECT_EQ(out[0].second.column_names(),
              (std::vector<std::string>{"期权编码", "上市日", "到期日", "方向"}));

    // The same rows in another order give the same days.
    std::vector<Row> shuffled(rows.rbegin(), rows.rend());
    EXPECT_EQ(days_of(_select_option_days(table_of(shuffled), {day_tag("20240102"), day_tag("20240104")})),
              (std::vector<std::string>{"20240102", "20240104"}));
}

TEST_F(SelectDays, DaysBeforeTheFirstListingAreSkipped) {
    // Nothing is live on the 2nd: the smallest listing of that snapshot (the 8th) makes the days before
    // it pass without a search; the 8th itself has its rows.
    const Frame table = table_of({{"20240102", "A", 20240108, 20240301, "认购"},
                                  {"20240102", "B", 20240110, 20240301, "认沽"},
                                  {"20240108", "A", 20240108, 20240301, "认购"},
                                  {"20240108", "B", 20240110, 20240301, "认沽"}});
    // On the 2nd both listings lie ahead, so the limit becomes 20240108 and the 5th is passed
    // over. On the 8th A is live, B is not. The 9th has no snapshot at or after it.
    DatedTables out = _select_option_days(
        table, {day_tag("20240102"), day_tag("20240105"), day_tag("20240108"), day_tag("20240109")});
    EXPECT_EQ(days_of(out), (std::vector<std::string>{"20240108"}));
    // An empty frame returns before any column is looked up, so it need not have a time column.
    EXPECT_TRUE(_select_option_days(Frame(), {day_tag("20240102")}).empty());
    EXPECT_TRUE(_select_option_days(table, {day_tag("20240201")}).empty());  // no snapshot at or after it
}

class HisOptions : public CalendarTest {
  protected:
    // Maps the short keys used by rec() to the column names that the batch asks for. A name
    // changed here or there without the other breaks the lookup.
    void SetUp() override {
        CalendarTest::SetUp();
        kit.write_meta_info(Value::parse(R"({"9502": {"fields": {"a": {"desc": "标的市场"},
            "b": {"desc": "标的编码"}, "c": {"desc": "期权编码"}, "d": {"desc": "期权市场"},
            "e": {"desc": "上市日"}, "f": {"desc": "到期日"}, "g": {"desc": "方向"}}}})"));
    }
    // One stored record: G holds the time tag of the day, and a to g follow the field map set up
    // above.
    static Value rec(const std::string& day, const char* undl_market, const char* undl, const char* code,
                     const char* market, std::int64_t listed, std::int64_t expires, const char* dir) {
        return Value{{"G", day_tag(day)}, {"a", undl_market}, {"b", undl},    {"c", code},
                     {"d", market},       {"e", listed},      {"f", expires}, {"g", dir}};
    }
};

TEST_F(HisOptions, BatchOverARangeFiltersByUnderlyingAndNamesTheCodes) {
    // 510050 is no index underlying, so its options come from the SHO table of the whole market.
    // The 510300 row shares that table and must be filtered out.
    write_local(9502, 86400000, "XXXXXX.SHO",
                {rec("20240102", "SH", "510050", "10006001", "SHO", 20231201, 20240301, "认购"),
                 rec("20240102", "SH", "510300", "10006101", "SHO", 20231201, 20240301, "认购"),
                 rec("20240103", "SH", "510050", "10006001", "SHO", 20231201, 20240301, "认购"),
                 rec("20240103", "SH", "510050", "10006002", "SHO", 20240103, 20240301, "认沽")});
    // The calendar also has the 4th, one day past the range asked for, and that day must not show
    // up in the result.
    serve(
        Value{{"calendars", {{"SHO", {{"trading_days", day_tags({"20240102", "20240103", "20240104"})}}}}}});
    DatedTables out = get_his_option_list_batch("510050.SH", "20240102", "20240103");
    EXPECT_EQ(days_of(out), (std::vector<std::string>{"20240102", "20240103"}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(texts_of(out[0].second, "期权完整代码"), (std::vector<std::string>{"10006001.SHO"}));
    EXPECT_EQ(texts_of(out[1].second, "期权完整代码"),
              (std::vector<std::string>{"10006001.SHO", "10006002.SHO"}));
    EXPECT_EQ(texts_of(out[1].second, "标的完整代码"), (std::vector<std::string>{"510050.SH", "510050.SH"}));
    EXPECT_EQ(out[1].second.find("time"), -1);

    // The table is read once, to 31 days past the end; the days come from the option market.
    auto reads = svc->calls("RPCClient", "read_local_data");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args["start"], "20240102");
    EXPECT_EQ(reads[0].args["end"], "20240203");
    auto days = svc->calls("RPCClient", "get_trading_dates_by_market");
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].args["market"], "SHO");

    // Both contracts count on the 3rd, since 10006002 is listed on that very day.
    auto one = get_his_option_list("510050.SH", "20240103");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->num_rows(), 2u);
    EXPECT_FALSE(get_his_option_list("510050.SH", "").has_value());
    EXPECT_FALSE(get_his_option_list("510050.SH", "20240104").has_value());  // no snapshot that day
    // The table has rows, but none for 510500, so the batch returns empty after the filter.
    EXPECT_TRUE(get_his_option_list_batch("510500.SH", "20240102", "20240103").empty());
}

TEST_F(HisOptions, IndexAndFuturesUnderlyingsReadTheirOwnTables) {
    // The index row has SH as its underlying market but IF as its option market: the filter
    // compares the first, and the table name and calendar use the second.
    write_local(9502, 86400000, "XXXXXX.IF",
                {rec("20240102", "SH", "000300", "IO2401-C-3500", "IF", 20231201, 20240119, "认购")});
    write_local(9502, 86400000, "cu.SF",
                {rec("20240102", "SF", "cu2403", "cu2403C70000", "SF", 20231201, 20240223, "认购")});
    serve(Value{{"calendars",
                 {{"IF", {{"trading_days", day_tags({"20240102"})}}},
                  {"SF", {{"trading_days", day_tags({"20240102"})}}}}}});
    // Empty start and end leave the range open, so no date is moved forward and the calendar's
    // single day decides the result.
    DatedTables index = get_his_option_list_batch("000300.SH", "", "");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(texts_of(index[0].second, "期权完整代码"), (std::vector<std::string>{"IO2401-C-3500.IF"}));

    // Must be scripted before the futures batch, which asks for the instrument detail to learn the
    // product. The index batch above does not ask for it.
    svc->script_reply(
        "RPCClient", "get_instrument_detail",
        Value::binary(datacenter::to_bson(Value{{"InstrumentID", "cu2403"}, {"ProductID", "cu"}})));
    DatedTables futures = get_his_option_list_batch("cu2403.SF", "", "");
    ASSERT_EQ(futures.size(), 1u);
    // For futures this column holds the product "cu", not the contract code cu2403; for SH and SZ
    // it would be the underlying code.
    EXPECT_EQ(texts_of(futures[0].second, "期货品种"), (std::vector<std::string>{"cu"}));
    // Without a dot there is no market to choose a table by, so the call throws before it reads
    // anything.
    EXPECT_THROW(get_his_option_list_batch("510050", "", ""), std::invalid_argument);
}

}  // namespace
}  // namespace brovik::zodata
