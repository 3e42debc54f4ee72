// The local BSON readers and the head document over record files where the simulated service finds
// them: own files, the whole-table scan with its code filter and count, defaults of absent keys, the
// request order of columns, unknown tables and paths outside the data folder.
#include "brovik/metatable/get_bson.hpp"

#include <gtest/gtest.h>

#include "brovik/metatable/test_support.hpp"

namespace brovik::metatable::get_bson {
namespace {
using brovik::testkit::kDay;
using brovik::testkit::kJan2;
using brovik::testkit::TabularTest;

// Collects a column into an array, so that it can be compared with a JSON literal, nulls included.
Value column_values(const Frame& f, const std::string& name) {
    Value out = Value::array();
    for (std::size_t r = 0; r < f.num_rows(); ++r) out.push_back(f.column(name).value(r));
    return out;
}

// Writes record files for tables 2001 (bond_call_info), 2002 (bond_rating) and 2003 (half_table),
// then loads the descriptions. The contents of the own files and the whole-table files differ on
// purpose, so the values read show which file they came from.
class BsonRead : public TabularTest {
  protected:
    std::string own_path;

    void SetUp() override {
        TabularTest::SetUp();
        // The terminal names where every code's file would be, whether it exists or not.
        Value fixture{{"tables", brovik::testkit::table_descriptions()}};
        // With this switch a code without a file still gets a path, which is what sends it to the
        // whole-table scan.
        fixture["folders"]["name_missing_files"] = true;
        serve(fixture);
        const std::string dir = data.path().string();
        // The second record has no "1", which makes a null in the score column. Its rating "A" is
        // not in the whole-table file for this code, so seeing "A" proves that the own file was
        // read.
        own_path = datacenter::sim::write_local_records(
            dir, 2002, 0, "110001.SH",
            {Value{{"G", kJan2}, {"S", "110001.SH"}, {"0", "AA"}, {"1", 80}},
             Value{{"G", kJan2 + kDay}, {"S", "110001.SH"}, {"0", "A"}}});
        // The single record lacks "1", so the score key is absent from the whole file and the type
        // default must appear.
        datacenter::sim::write_local_records(dir, 2002, 0, "110002.SH",
                                             {Value{{"G", kJan2}, {"S", "110002.SH"}, {"0", "BBB"}}});
        // 110001.SH is here as well as in its own file, so a scan that ignored the filter would
        // show an extra "AA".
        datacenter::sim::write_local_records(
            dir, 2002, 0, "XXXXXX.XX",
            {Value{{"G", kJan2}, {"S", "110001.SH"}, {"0", "AA"}, {"1", 80}},
             Value{{"G", kJan2}, {"S", "113002.SH"}, {"0", "AAA"}, {"1", 95}},
             Value{{"G", kJan2 + kDay}, {"S", "113002.SH"}, {"0", "AA+"}, {"1", 90}},
             Value{{"G", kJan2 + kDay}, {"S", "123003.SZ"}, {"0", "B"}, {"1", 10}}});
        // Table 2001 has a whole-table file only, and its record carries no notice.
        datacenter::sim::write_local_records(dir, 2001, 0, "XXXXXX.XX",
                                             {Value{{"G", kJan2}, {"S", "113002.SH"}, {"0", 101.0}}});
        // A record without "S", for the table that cannot be filtered by code.
        datacenter::sim::write_local_records(dir, 2003, 0, "XXXXXX.XX", {Value{{"0", 1}}});
        ::testing::internal::CaptureStdout();
        // Loads the maps ahead of the tests, so that messages about skipped descriptions do not
        // mix with the output the tests capture.
        loaded_maps(true);
        ::testing::internal::GetCapturedStdout();
    }

    // Reads with the default period and times, and keeps what was printed.
    Frame read(const std::vector<std::string>& codes, const std::vector<std::string>& fields,
               const Value& count = -1) {
        ::testing::internal::CaptureStdout();
        try {
            Frame f = get_tabular_data(codes, fields, "", "", "", count);
            printed = ::testing::internal::GetCapturedStdout();
            return f;
        } catch (...) {
            // The capture must end on the exception path too: GoogleTest allows one stdout capture
            // at a time, so the next one would fail if this one stayed open.
            printed = ::testing::internal::GetCapturedStdout();
            throw;
        }
    }
    std::string printed;
};

TEST_F(BsonRead, OwnFileOfACodeWithTimesAndCountAsGiven) {
    ::testing::internal::CaptureStdout();
    // The count of 5 exceeds the two records in the file; it is there to be found again in the
    // service call below.
    const Frame f = get_tabular_data({"110001.SH"}, {"债券评级"}, "", "20240101", "20240110", 5);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(own_path), std::string::npos) << out;  // the code -> path mapping
    EXPECT_EQ(f.column_names(),
              (std::vector<std::string>{"bond_rating.time", "bond_rating.code", "bond_rating.rating",
                                        "bond_rating.score", "bond_rating.blob"}));
    EXPECT_EQ(column_values(f, "bond_rating.rating"), Value::parse(R"(["AA", "A"])"));
    EXPECT_EQ(column_values(f, "bond_rating.score"), Value::parse("[80, null]"));  // one record has it
    // No record has the blob key, so both rows get the default of empty bytes, unlike the null in
    // score, which one record does have.
    EXPECT_EQ(column_values(f, "bond_rating.blob"), Value::array({Value::binary({}), Value::binary({})}));
    auto paths = svc->calls("commonControl", "getdatafilepath");
    ASSERT_EQ(paths.size(), 1u);
    // The table id and the period in milliseconds must reach the service; the empty period stands
    // for 0.
    EXPECT_EQ(paths[0].args["param"]["metaid"], 2002);
    EXPECT_EQ(paths[0].args["param"]["periodNum"], 0);
    auto reads = svc->calls("RPCClient", "read_local_data");
    ASSERT_EQ(reads.size(), 1u);  // no whole-table scan
    // The times stay text exactly as passed, and for an own file the count goes to the service
    // too.
    EXPECT_EQ(reads[0].args,
              (Value{{"path", own_path}, {"start", "20240101"}, {"end", "20240110"}, {"count", 5}}));
}

TEST_F(BsonRead, CodesWithoutOwnFilesComeFromTheWholeTableScan) {
    // One request against bond_rating with the ratings expected in row order. Counts of -1 and 0
    // both mean no limit. With 113002.SH and 123003.SZ at count 2, the scan skips the "AA" of
    // 110001.SH, keeps "AAA" and "AA+", and stops before "B".
    struct Case {
        std::vector<std::string> codes;
        Value count;
        const char* ratings;
    };
    const Case cases[] = {
        {{"113002.SH"}, -1, R"(["AAA", "AA+"])"},
        {{"113002.SH", "123003.SZ"}, 0, R"(["AAA", "AA+", "B"])"},
        {{"113002.SH", "123003.SZ"}, 2, R"(["AAA", "AA+"])"},  // the first matching records
        {{}, -1, R"(["AA", "AAA", "AA+", "B"])"},
        {{}, 3, R"(["AA", "AAA", "AA+"])"},
        {{"110001.SH", "123003.SZ"}, -1, R"(["AA", "A", "B"])"},  // own file, then the scan
        {{"999999.SH"}, -1, "[]"},
    };
    for (const auto& c : cases) {
        const Frame f = read(c.codes, {"bond_rating.rating"}, c.count);
        // A request that finds no records gives a frame without columns, which is compared as an
        // empty array.
        EXPECT_EQ(f.num_columns() ? column_values(f, "bond_rating.rating") : Value::array(),
                  Value::parse(c.ratings))
            << c.count << " " << c.codes.size();
    }
    // The scan itself has no count.
    svc->clear_calls();
    // Although the caller asks for one record, the service must see -1, because read_records
    // applies the limit after filtering.
    read({"113002.SH"}, {"bond_rating.rating"}, 1);
    auto reads = svc->calls("RPCClient", "read_local_data");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args["count"], -1);
}

TEST_F(BsonRead, CodesTheServiceNamesNoFileForAreSkipped) {
    // A code the path reply leaves out is skipped like one with an empty path: no whole-table scan for
    // it. Only a named path without a file puts the code into the scan's filter.
    serve(Value{{"tables", brovik::testkit::table_descriptions()}});
    // Serving again without name_missing_files means that no path is named for 113002.SH, so
    // nothing is read at all.
    EXPECT_EQ(read({"113002.SH"}, {"bond_rating.rating"}).num_columns(), 0u);
    EXPECT_TRUE(svc->calls("RPCClient", "read_local_data").empty());
    // The code with a file is still read, and the other one adds no rows.
    EXPECT_EQ(column_values(read({"110001.SH", "113002.SH"}, {"bond_rating.rating"}), "bond_rating.rating"),
              Value::parse(R"(["AA", "A"])"));
}

TEST_F(BsonRead, DataFolderOverrideDoesNotMoveTheServiceFiles) {
    // The service names files in its own folder; an override of the data folder does not make them
    // "outside the data folder".
    norvane::testkit::TempDir other{"norvane-other-data"};
    // The path check uses the folder reported by the service, so both the own file and the scan
    // must still work under this override.
    zodata::set_data_dir(other.path().string());
    EXPECT_EQ(column_values(read({"110001.SH", "113002.SH"}, {"bond_rating.rating"}), "bond_rating.rating"),
              Value::parse(R"(["AA", "A", "AAA", "AA+"])"));
    zodata::set_data_dir(std::nullopt);
}

TEST_F(BsonRead, TablesWithoutACodeKeyReadNoScanForCodes) {
    // half_table has no "S" field, so a code without its own file cannot be put into the filter
    // and no scan follows. Without codes the same file is read whole.
    EXPECT_EQ(read({"110001.SH"}, {"half_table"}).num_columns(), 0u);
    EXPECT_EQ(column_values(read({}, {"half_table"}), "half_table.a"), Value::parse("[1]"));
}

TEST_F(BsonRead, ColumnsInRequestOrderAndDefaultsForAbsentKeys) {
    // The request alternates between two tables and includes an unknown field. Columns must follow
    // the request, while rows stay grouped by table: two of bond_rating, then one of
    // bond_call_info.
    const Frame f = read({"113002.SH"}, {"bond_rating.score", "bond_call_info.notice", "nope.x",
                                         "bond_call_info.call_price", "bond_rating.rating"});
    EXPECT_EQ(f.column_names(),
              (std::vector<std::string>{"bond_rating.score", "bond_call_info.notice",
                                        "bond_call_info.call_price", "bond_rating.rating"}));
    EXPECT_EQ(column_values(f, "bond_rating.score"), Value::parse("[95, 90, null]"));
    // The nulls come from stacking, as the bond_rating rows have no such column. The last cell is
    // the string default, since no bond_call_info record has the key.
    EXPECT_EQ(column_values(f, "bond_call_info.notice"), Value::parse(R"([null, null, ""])"));
    EXPECT_EQ(column_values(f, "bond_call_info.call_price"), Value::parse("[null, null, 101.0]"));

    // A single table with no stacking, so the defaults of absent keys show up alone: 0 for score
    // and empty bytes for blob.
    const Frame d = read({"110002.SH"}, {"bond_rating.score", "bond_rating.rating", "bond_rating.blob"});
    EXPECT_EQ(column_values(d, "bond_rating.score"), Value::parse("[0]"));
    EXPECT_EQ(column_values(d, "bond_rating.blob"), Value::array({Value::binary({})}));
}

TEST_F(BsonRead, UnknownTablesRaiseAndUnknownFieldsAreSkipped) {
    // One unknown table fails the whole request, even next to a known one.
    EXPECT_THROW(read({}, {"bond_rating", "nope"}), LookupError);
    EXPECT_THROW(get_tabular_bson({}, {"nope"}), LookupError);
    EXPECT_EQ(read({}, {"nope.x"}).num_columns(), 0u);
    // The message comes from tabular_period_ms, which runs before any name is resolved.
    EXPECT_EQ(error_of([&] { get_tabular_data({}, {"bond_rating"}, "tick"); }), "Unsupported period");
}

TEST_F(BsonRead, BsonFormHeadThenRecordsOfEachTable) {
    ::testing::internal::CaptureStdout();
    const auto docs = get_tabular_bson({"113002.SH"}, {"bond_rating.rating", "bond_call_info.call_price"});
    ::testing::internal::GetCapturedStdout();
    // Five documents: the head, two ratings, the head again, and one call price.
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_EQ(docs[0], get_tabular_bson_head({"bond_rating.rating", "bond_call_info.call_price"}));
    EXPECT_EQ(docs[1], (Value{{"0", "AAA"}}));
    EXPECT_EQ(docs[2], (Value{{"0", "AA+"}}));
    EXPECT_EQ(docs[3], docs[0]);
    // Key "0" meant the rating in the documents above and means the call price here; the repeated
    // head marks where the meaning changes.
    EXPECT_EQ(docs[4], (Value{{"0", 101.0}}));
}

TEST_F(BsonRead, HeadDocument) {
    // What a request with no known field gives: empty names, no fields and no metaId at all.
    const Value none = Value::parse(R"({"modelName": "", "tableNameCn": "", "fields": []})");
    EXPECT_EQ(get_tabular_bson_head({}), none);
    EXPECT_EQ(get_tabular_bson_head({"nope.x"}), none);
    EXPECT_THROW(get_tabular_bson_head({"nope"}), LookupError);

    // A table under its Chinese name plus one field of another table. The head has room for one
    // table only, and the expected id and name are those of bond_rating, the later item.
    const Value h = get_tabular_bson_head({"可转债赎回", "bond_rating.score"});
    std::vector<std::string> keys;
    for (const auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"modelName", "tableNameCn", "fields", "metaId"}));
    EXPECT_EQ(h["metaId"], 2002);
    EXPECT_EQ(h["modelName"], "bond_rating");
    // Four fields come from the whole bond_call_info table and the fifth is the single score
    // field.
    ASSERT_EQ(h["fields"].size(), 5u);
    EXPECT_EQ(h["fields"][4], Value::parse(R"({"key": "1", "fieldNameCn": "得分", "modelName": "score",
        "type": "int", "unit": ""})"));
}

TEST_F(BsonRead, PathsOutsideTheDataFolderAreRefused) {
    // The scripted reply names an existing file outside the data folder. It has to exist, because
    // a path without a file goes to the scan filter and never reaches the folder check.
    svc->script_reply(
        "commonControl", "getdatafilepath",
        Value::binary(datacenter::to_bson(Value{{"result", {{"110001.SH", "/etc/hostname"}}}})));
    ASSERT_TRUE(std::filesystem::exists("/etc/hostname"));
    EXPECT_NE(error_of([&] { read({"110001.SH"}, {"bond_rating"}); }).find("outside the data folder"),
              std::string::npos);
    // The refusal must come before the service is asked to read anything.
    EXPECT_TRUE(svc->calls("RPCClient", "read_local_data").empty());
}

}  // namespace
}  // namespace brovik::metatable::get_bson
