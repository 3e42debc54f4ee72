// The feather readers over files written with the columnar writer: time limits in local time, codes,
// counts, column naming, stacking of tables, absent fields, BSON-form documents and names that would
// leave the data folder.
#include "brovik/metatable/get_arrow.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "brovik/metatable/test_support.hpp"

namespace brovik::metatable {
namespace {
using brovik::testkit::kDay;
using brovik::testkit::kJan2;
using brovik::testkit::TabularTest;
using norvane::columnar::Column;
using norvane::columnar::Compression;
using norvane::columnar::DataType;

// Collects a column cell by cell, so that nulls and values can be compared with one parsed JSON
// array.
Value column_values(const Frame& f, const std::string& name) {
    Value out = Value::array();
    for (std::size_t r = 0; r < f.num_rows(); ++r) out.push_back(f.column(name).value(r));
    return out;
}

// Six rows placed around the day borders: the last millisecond before 2 January, its first, ten
// hours in (36000000 ms), its last, the first of 3 January, and 5.5 seconds later. Only the third
// row belongs to 113002.SH. Each price occurs once, so a list of prices shows which rows were
// kept.
Frame call_info_rows() {
    Frame f;
    f.set_column("_time", Column::of<std::int64_t>(DataType::Int64,
                                                   {kJan2 - 1, kJan2, kJan2 + 36000000, kJan2 + kDay - 1,
                                                    kJan2 + kDay, kJan2 + kDay + 5500}));
    f.set_column("_stock", Column::texts({"110001.SH", "110001.SH", "113002.SH", "110001.SH", "110001.SH",
                                          "110001.SH"}));
    f.set_column("call_price",
                 Column::of<double>(DataType::Float64, {100.1, 100.2, 101.0, 100.3, 100.4, 100.5}));
    return f;
}

// One row per code and per day, so a filter on either one leaves a single row.
Frame rating_rows() {
    Frame f;
    f.set_column("_time", Column::of<std::int64_t>(DataType::Int64, {kJan2, kJan2 + kDay}));
    f.set_column("_stock", Column::texts({"110001.SH", "113002.SH"}));
    f.set_column("rating", Column::texts({"AA", "AAA"}));
    return f;
}

// Gives each test two tables on disk with the maps loaded. One file is written with Lz4Frame and
// the other with the writer's default, so both settings are read throughout.
class FeatherRead : public TabularTest {
  protected:
    void SetUp() override {
        TabularTest::SetUp();
        write_feather("bond_call_info", call_info_rows(), Compression::Lz4Frame);
        write_feather("bond_rating", rating_rows());
        ::testing::internal::CaptureStdout();  // the load's report of the bad items
        loaded_maps(true);
        ::testing::internal::GetCapturedStdout();
    }
};

// Naming a table alone asks for all its fields, in the table's own order.
TEST_F(FeatherRead, OneCodeWholeTableEveryFieldNamedByTable) {
    const Frame f = get_tabular_fe_data({"110001.SH"}, {"bond_call_info"}, "", "", "");
    EXPECT_EQ(f.column_names(),
              (std::vector<std::string>{"bond_call_info.time", "bond_call_info.code",
                                        "bond_call_info.call_price", "bond_call_info.notice"}));
    // 101.0 is absent because that row belongs to 113002.SH; the other five stay in file order.
    EXPECT_EQ(column_values(f, "bond_call_info.call_price"),
              Value::parse("[100.1, 100.2, 100.3, 100.4, 100.5]"));
    EXPECT_EQ(column_values(f, "bond_call_info.code")[0], "110001.SH");
    EXPECT_EQ(column_values(f, "bond_call_info.time")[1], kJan2);
    // The file has no notice column: an empty one.
    EXPECT_EQ(column_values(f, "bond_call_info.notice"), Value::parse("[null, null, null, null, null]"));
    // No codes: every code.
    EXPECT_EQ(get_tabular_fe_data({}, {"bond_call_info"}).num_rows(), 6u);
}

// Each case keeps to one code, so 101.0 never shows and the prices differ only through the time
// limits.
TEST_F(FeatherRead, TimeLimitsInLocalTime) {
    struct Case {
        const char* start;
        const char* end;
        const char* prices;
    };
    // The two ends on 3 January differ by one second around the row at 5500 ms: 000004 reaches
    // 4999 ms and drops 100.5, while 000005 reaches 5999 ms and keeps it. In the last case the
    // start lies after the end, so no row can pass.
    const Case cases[] = {
        {"", "", "[100.1, 100.2, 100.3, 100.4, 100.5]"},
        {"20240102", "20240102", "[100.2, 100.3]"},            // an eight-digit end takes the whole day
        {"20240102", "2024", "[100.2, 100.3, 100.4, 100.5]"},  // an end of another length: none
        {"", "20240103000004", "[100.1, 100.2, 100.3, 100.4]"},
        {"", "20240103000005", "[100.1, 100.2, 100.3, 100.4, 100.5]"},  // to the last ms of the second
        {"20240102000000", "", "[100.2, 100.3, 100.4, 100.5]"},
        {"2024010x", "2024010x", "[100.1, 100.2, 100.3, 100.4, 100.5]"},  // unreadable: no limit
        {"20240103", "20240101", "[]"},
    };
    for (const auto& c : cases) {
        const Frame f =
            get_tabular_fe_data({"110001.SH"}, {"bond_call_info.call_price"}, "1d", c.start, c.end);
        // When no row passes, the frame has no columns at all, so looking one up by name has to be
        // avoided.
        const Value got = f.num_columns() ? column_values(f, "bond_call_info.call_price") : Value::array();
        EXPECT_EQ(got, Value::parse(c.prices)) << c.start << " / " << c.end;
    }
}

// The count applies to each table separately, before the tables are stacked.
TEST_F(FeatherRead, CountKeepsTheLastRowsOfEachTable) {
    struct Case {
        Value count;
        std::size_t rows;
    };
    // Unfiltered, the tables give 6 + 2 = 8 rows. A count of 3 leaves 3 + 2 = 5, since the second
    // table has only two. The text "3" and 1.5 are not integers and limit nothing, and 100 is more
    // than either table holds.
    const Case cases[] = {{-1, 8}, {0, 8}, {"3", 8}, {1.5, 8}, {3, 5}, {100, 8}};
    for (const auto& c : cases) {
        const Frame f =
            get_tabular_fe_data({}, {"bond_call_info.call_price", "bond_rating.rating"}, "", "", "", c.count);
        EXPECT_EQ(f.num_rows(), c.rows) << c.count;
    }
    const Frame f =
        get_tabular_fe_data({}, {"bond_call_info.call_price", "bond_rating.rating"}, "", "", "", 3);
    // The last two rows come from bond_rating, which has no call_price, so they are null here.
    EXPECT_EQ(column_values(f, "bond_call_info.call_price"),
              Value::parse("[100.3, 100.4, 100.5, null, null]"));
}

// The unknown field and the unknown table in the middle of the request leave no trace in the
// result.
TEST_F(FeatherRead, TwoTablesStackedInRequestOrder) {
    const Frame f = get_tabular_fe_data(
        {"110001.SH", "113002.SH"},
        {"bond_rating.rating", "nope.x", "bond_call_info.call_price", "missing_table", "bond_rating.code"},
        "", "20240102", "20240102");
    // bond_rating.code is asked for last but sits next to bond_rating.rating, because fields are
    // grouped under the first mention of their table.
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"bond_rating.rating", "bond_rating.code",
                                                          "bond_call_info.call_price"}));
    // On 2 January bond_rating has one row and bond_call_info three, so the stack has four rows,
    // and each table's columns are null in the rows of the other.
    EXPECT_EQ(column_values(f, "bond_rating.rating"), Value::parse(R"(["AA", null, null, null])"));
    EXPECT_EQ(column_values(f, "bond_call_info.call_price"), Value::parse("[null, 100.2, 101.0, 100.3]"));
}

TEST_F(FeatherRead, TablesByChineseNameUseThatFile) {
    // The file is looked up under the name as given.
    EXPECT_EQ(get_tabular_fe_data({}, {"可转债赎回"}).num_columns(), 0u);
    // The bond_call_info file was there from the start and was not used; only a file under the
    // requested name is. Its rows come from rating_rows, so time and code are found but call_price
    // and notice are not.
    write_feather("可转债赎回", rating_rows());
    const Frame f = get_tabular_fe_data({}, {"可转债赎回"});
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"可转债赎回.time", "可转债赎回.code",
                                                          "可转债赎回.call_price", "可转债赎回.notice"}));
    // Two nulls, one for each row: the time and code columns are enough to keep the table from
    // being skipped.
    EXPECT_EQ(column_values(f, "可转债赎回.call_price"), Value::parse("[null, null]"));
}

// None of these requests produces a part to stack, so the result has neither columns nor rows.
TEST_F(FeatherRead, NothingReadGivesAnEmptyTable) {
    const std::vector<std::vector<std::string>> requests = {
        {}, {"nope"}, {"nope.field"}, {"half_table"}, {"../bond_call_info"}, {"bond_rating.blob"}};
    for (const auto& r : requests) {
        const Frame f = get_tabular_fe_data({}, r);
        EXPECT_EQ(f.num_columns(), 0u) << (r.empty() ? "" : r[0]);
        EXPECT_EQ(f.num_rows(), 0u);
    }
    // Here the table and its file exist, but the code matches no row, and the result is the same
    // empty frame.
    EXPECT_EQ(get_tabular_fe_data({"999999.SH"}, {"bond_rating"}).num_columns(), 0u);  // no row left
}

TEST_F(FeatherRead, NamesThatLeaveTheTableFolderReadAsMissing) {
    // "../bond_call_info" would resolve to <data>/bond_call_info_Xdat2/data.fe.
    datacenter::sim::write_tabular_feather(data.path().string(), "x/../../bond_call_info", call_info_rows());
    // The file really has to be at the place the name would lead to; otherwise the empty results
    // below would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(data.path() / "bond_call_info_Xdat2" / "data.fe"));
    EXPECT_EQ(get_tabular_fe_data({}, {"../bond_call_info"}).num_columns(), 0u);
    // The name still resolves to a table, so its head is written, and then the refused path reads
    // as a missing file.
    EXPECT_EQ(get_tabular_fe_bson({}, {"../bond_call_info"}).size(), 1u);  // the head alone
    // The backslash is refused too, also on systems where it does not separate folders.
    for (const std::string bad : {"", ".", "..", "a/b", "a\\b"})
        EXPECT_TRUE(tabular_file("/d", bad).empty()) << bad;
    EXPECT_EQ(tabular_file("/d", "bond_call_info"), "/d/EP/bond_call_info_Xdat2/data.fe");
}

// The other folder holds the six call rows under the name bond_rating, so a row count of 6 or 2
// tells which folder was read.
TEST_F(FeatherRead, DataFolderOverrideAndLostService) {
    norvane::testkit::TempDir other{"norvane-other-data"};
    datacenter::sim::write_tabular_feather(other.path().string(), "bond_rating", call_info_rows());
    zodata::set_data_dir(other.path().string());
    EXPECT_EQ(get_tabular_fe_data({}, {"bond_rating.code"}).num_rows(), 6u);
    // Clearing the override brings back the folder that the service reports.
    zodata::set_data_dir(std::nullopt);
    EXPECT_EQ(get_tabular_fe_data({}, {"bond_rating.code"}).num_rows(), 2u);

    // Every read takes the data folder from the service, so a lost service is an error, not an empty table.
    svc->drop_clients();
    // Dropping the clients alone would let the next read connect again, so the address list is
    // replaced as well.
    svc->set_reachable_addresses({"none:0"});
    EXPECT_EQ(error_of([] { get_tabular_fe_data({}, {"bond_rating"}); }), zodata::kNoServiceError);
}

// Names must match exactly, so the trailing space in "1d " is refused, and so is a pair of
// numbers. Both readers check the period through limits(), before any file is opened.
TEST_F(FeatherRead, PeriodOutsideTheTableIsRefused) {
    for (const Value& p : {Value("tick"), Value("1d "), Value::array({2001, 0})}) {
        EXPECT_EQ(error_of([&] { get_tabular_fe_data({}, {"bond_rating"}, p); }), "Unsupported period");
        EXPECT_EQ(error_of([&] { get_tabular_fe_bson({}, {"bond_rating"}, p); }), "Unsupported period");
    }
}

TEST_F(FeatherRead, DictionaryCodesAndTimestampTimes) {
    Frame f;
    f.set_column("_time", Column::timestamps({kJan2, kJan2 + kDay, kJan2 + 2 * kDay}, "Asia/Shanghai"));
    // The indices 1, 0, 1 point into the two texts, so the rows read 110001.SH, 113002.SH,
    // 110001.SH. The code filter drops B and the end limit drops C, which lies on 4 January,
    // leaving A.
    f.set_column("_stock", Column::dictionary({1, 0, 1}, Column::texts({"113002.SH", "110001.SH"})));
    f.set_column("rating", Column::texts({"A", "B", "C"}));
    write_feather("bond_rating", f, Compression::Zstd);
    const Frame out = get_tabular_fe_data({"110001.SH"}, {"bond_rating.rating"}, "", "20240102", "20240103");
    EXPECT_EQ(column_values(out, "bond_rating.rating"), Value::parse(R"(["A"])"));
}

TEST_F(FeatherRead, TimesThatAreNoWholeNumberSkipTheirRow) {
    // Float times from a damaged file: NaN, infinities and values beyond int64 name no time, so even an
    // end-only limit (which a NaN cast to the smallest integer would pass) leaves them out.
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    Frame f;
    // A Float64 column takes the cell-by-cell conversion in time_at instead of the integer span.
    // The two whole numbers among the seven values are the only ones that convert.
    f.set_column("_time",
                 Column::of<double>(DataType::Float64, {nan, static_cast<double>(kJan2), -inf, inf, -1e300,
                                                        1e300, static_cast<double>(kJan2 + kDay)}));
    f.set_column("_stock", Column::texts(std::vector<std::string>(7, "110001.SH")));
    f.set_column("rating", Column::texts({"nan", "A", "-inf", "inf", "-huge", "huge", "B"}));
    write_feather("bond_rating", f);
    EXPECT_EQ(column_values(get_tabular_fe_data({}, {"bond_rating.rating"}, "", "", "20240102"),
                            "bond_rating.rating"),
              Value::parse(R"(["A"])"));
    // With only a start limit, inf and 1e300 would pass a plain comparison as floats, so their
    // absence shows that they were skipped and not compared.
    EXPECT_EQ(column_values(get_tabular_fe_data({}, {"bond_rating.rating"}, "", "20240101", ""),
                            "bond_rating.rating"),
              Value::parse(R"(["A", "B"])"));
}

TEST_F(FeatherRead, BsonFormHeadThenRowsByFieldKey) {
    // From 3 January on, this code has the rows 100.4 and 100.5, and the count of 1 keeps the
    // later, so the list is the head and one row.
    const auto docs = get_tabular_fe_bson({"110001.SH"}, {"bond_call_info.call_price", "bond_call_info.time"},
                                          "", "20240103", "", 1);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0], Value::parse(R"({"modelName": "bond_call_info", "tableNameCn": "可转债赎回",
        "fields": [{"key": "0", "fieldNameCn": "赎回价", "modelName": "call_price", "type": "double", "unit": "元"},
                   {"key": "G", "fieldNameCn": "时间", "modelName": "time", "type": "long", "unit": "ms"}],
        "metaId": 2001})"));
    // Rows are keyed by field key, "0" and "G", and the head's field list gives the names for
    // those keys.
    EXPECT_EQ(docs[1], (Value{{"0", 100.5}, {"G", kJan2 + kDay + 5500}}));

    // Two tables: each group led by the head of the whole request; a missing file gives the head alone;
    // a file with none of the requested columns likewise.
    const auto two =
        get_tabular_fe_bson({"113002.SH"}, {"bond_rating.rating", "可转债赎回", "bond_call_info.notice"});
    // Three tables give three heads, and only bond_rating adds a row, the one for 113002.SH.
    ASSERT_EQ(two.size(), 4u);
    EXPECT_EQ(two[0]["metaId"], 2001);  // the last requested table
    // The head counts the fields of the whole request: 1 for rating, 4 for the table named alone,
    // and 1 for notice.
    EXPECT_EQ(two[0]["fields"].size(), 6u);
    EXPECT_EQ(two[1], (Value{{"0", "AAA"}}));
    EXPECT_EQ(two[2], two[0]);  // 可转债赎回: no such file
    // The file does have a row for 113002.SH, but with no requested column in it no document is
    // written.
    EXPECT_EQ(two[3], two[0]);  // bond_call_info: no notice column
}

}  // namespace
}  // namespace brovik::metatable
