// Sector membership (name cleaning, time tags), sector descriptions over sector files, and the
// user's sector commands against the simulated service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/refdata/refdata.hpp"
#include "columnar/ipc.hpp"
#include "testing/build_dir.hpp"

namespace brovik::zodata {
namespace {

namespace fs = std::filesystem;
namespace col = norvane::columnar;
using brovik::testkit::MarketDataTest;

// Adds sector files and a view of the recorded calls to the market data fixture. The folder is not
// created up front, because one test needs it to be missing.
class Sectors : public MarketDataTest {
  protected:
    fs::path folder() const { return data.path() / "SectorData" / "latest"; }

    // A sector file as the terminal writes it: one column, the description in the schema metadata.
    void write_sector(const std::string& file, col::Metadata metadata) {
        // Does nothing when the folder already exists, so a test can write several files in a row.
        fs::create_directories(folder());
        Frame f;
        // The codes are filler: the sector table is built from the metadata alone.
        f.set_column("code", col::Column::texts({"600000.SH", "000001.SZ"}));
        f.set_metadata(std::move(metadata));
        col::write_file(folder() / file, f);
    }

    // (sector, category) rows of a table.
    static std::vector<std::pair<std::string, std::string>> rows(const Frame& f) {
        // Checking the headings here covers each table that a test turns into rows.
        EXPECT_EQ(f.column_names(), (std::vector<std::string>{"sector", "category"}));
        std::vector<std::pair<std::string, std::string>> out;
        for (std::size_t i = 0; i < f.num_rows(); ++i)
            out.emplace_back(f.column(0).bytes_at(i), f.column(1).bytes_at(i));
        return out;
    }
    // Directory listings come in no fixed order, so they are sorted before comparing. The order is
    // by bytes: "bank" stands before "沪深300" because ASCII bytes are smaller than the lead bytes
    // of Chinese characters.
    static std::vector<std::pair<std::string, std::string>> sorted_rows(const Frame& f) {
        auto r = rows(f);
        std::sort(r.begin(), r.end());
        return r;
    }

    // Needs at least one recorded call, since back() on an empty list is undefined.
    Value last_sector_call() const { return svc->calls("RPCClient", "get_stock_list_in_sector").back().args; }
    Value last_command(const std::string& name) const {
        auto calls = svc->calls("commonControl", name);
        // Without a recorded call the null Value makes the comparison in the test fail cleanly
        // instead of reaching into an empty list.
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

// Compares what is sent to the service, not what comes back, since cleaning and conversion both
// happen before the request.
TEST_F(Sectors, NamesAreCleanedAndTimeTagsConverted) {
    struct Case {
        const char* what;
        std::string name;
        Value timetag;
        std::string sent_name;
        std::int64_t sent_timetag;
    };
    // Midnight of 2017-12-09 in market time, eight hours ahead of UTC, is 16:00 UTC on the 8th, or
    // 1512748800 seconds; in milliseconds that is the tag expected for "20171209". The tag ending
    // in 123 shows that a number is not rounded to a day.
    const std::vector<Case> cases = {
        {"current membership", "沪深300", -1, "沪深300", -1},
        {"a separator is removed", "沪深/300", -1, "沪深300", -1},
        {"every forbidden character is removed", "a\\b/c:d*e?f\"g<h>i|j", -1, "abcdefghij", -1},
        {"a date text is local midnight in ms", "沪深300", "20171209", "沪深300", 1512748800000},
        {"the empty text is the current membership", "沪深300", "", "沪深300", -1},
        {"a time tag passes unchanged", "沪深300", 1512748800123, "沪深300", 1512748800123},
        {"a time tag that came as a double", "沪深300", 1512748800000.0, "沪深300", 1512748800000},
    };
    for (const auto& c : cases) {
        gsl(c.name, c.timetag);
        Value call = last_sector_call();
        EXPECT_EQ(call["sector"], c.sent_name) << c.what;
        EXPECT_EQ(call["timetag"], c.sent_timetag) << c.what;
    }
    // The count taken here must be unchanged at the end, which proves that the refused dates threw
    // before a request went out.
    const std::size_t before = svc->calls("RPCClient", "get_stock_list_in_sector").size();
    // Dashes do not fit the year, month, day pattern, and the next text lacks its day.
    EXPECT_THROW(get_stock_list_in_sector("沪深300", "2017-12-09"), std::invalid_argument);
    EXPECT_THROW(get_stock_list_in_sector("沪深300", "201712"), std::invalid_argument);
    // A date that names no real day is refused, not moved into March.
    EXPECT_THROW(get_stock_list_in_sector("沪深300", "20170230"), std::invalid_argument);
    EXPECT_EQ(svc->calls("RPCClient", "get_stock_list_in_sector").size(), before);  // nothing asked
}

TEST_F(Sectors, MembershipNowAndAtATime) {
    // The plain member list answers a question without a time, the history one with a time. The
    // entries at 1000 and 2000 each hold from their own time on.
    serve(Value::parse(R"({"sectors": {"沪深300": ["600000.SH", "000001.SZ"], "上证50": ["600000.SH"]},
        "refdata": {"sector_history": {"沪深300": [{"time": 1000, "members": ["600519.SH"]},
                                                 {"time": 2000, "members": ["600036.SH", "600000.SH"]}]}}})"));
    EXPECT_EQ(get_stock_list_in_sector("沪深300"), Value::parse(R"(["600000.SH", "000001.SZ"])"));
    // 1500 lies between the two entries, so the one from 1000 applies; 2500 below falls after both
    // and takes the later one.
    EXPECT_EQ(get_stock_list_in_sector("沪深300", 1500), Value::parse(R"(["600519.SH"])"));
    EXPECT_EQ(get_stock_list_in_sector("沪深300", 2500), Value::parse(R"(["600036.SH", "600000.SH"])"));
    // An unknown sector is answered with an empty list, not with an error.
    EXPECT_EQ(get_stock_list_in_sector("无此板块"), Value::array());
    EXPECT_EQ(get_sector_list(), Value::parse(R"(["沪深300", "上证50"])"));
}

// One folder holds good, incomplete and broken files together, so the listing also has to show
// that a bad file does not stop the others from being read.
TEST_F(Sectors, InfoNamedAndListedWithEmptyAndDamagedFiles) {
    write_sector("hs300.fe", {{"original_name", "沪深300"}, {"category", "指数"}});
    write_sector("bank.fe", {{"original_name", ""}, {"category", "行业"}});
    // An empty category separates the two forms: the named lookup returns this row, the listing
    // drops it.
    write_sector("nocat.fe", {{"original_name", "无类别"}, {"category", ""}});
    write_sector("nometa.fe", {});
    // The bytes ff and fe never occur in UTF-8, so the row is refused although its category is
    // valid.
    write_sector("badutf8.fe", {{"original_name", "\xff\xfe"}, {"category", "行业"}});
    // A directory whose name ends like a sector file passes the extension test in the listing and
    // has to be turned away when it is read.
    fs::create_directories(folder() / "adir.fe");
    norvane::testkit::write_file(folder() / "garbage.fe", "this is not a column file at all");
    // Has the wrong extension, so the listing passes over it without trying to read it.
    norvane::testkit::write_file(folder() / "notes.txt", "ignored");
    {
        // A good file cut short: its footer is gone.
        auto bytes = col::write_file_bytes([] {
            Frame f;
            f.set_column("x", col::Column::texts({"a"}));
            f.set_metadata({{"original_name", "截断"}, {"category", "行业"}});
            return f;
        }());
        norvane::testkit::write_file(folder() / "cut.fe", std::string(bytes.begin(), bytes.end() - 12));
    }
    // A file written by the independent Arrow writer: original_name "沪深300", no category.
    fs::copy_file(norvane::testkit::source_dir() / "src/columnar/testdata/metadata.arrow",
                  folder() / "independent.fe");

    using Rows = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Rows expected;
    };
    // Each lookup gives one row or an empty table; a file that cannot be used looks the same to
    // the caller as one that does not exist.
    const std::vector<Case> named = {
        {"hs300", {{"沪深300", "指数"}}},
        {"bank", {{"bank", "行业"}}},  // empty original name: the given name
        {"nocat", {{"无类别", ""}}},   // empty category kept in the named form
        {"nometa", {{"nometa", ""}}},  // no metadata: both empty
        {"independent", {{"沪深300", ""}}},
        {"badutf8", {}},
        {"garbage", {}},
        {"cut", {}},
        {"adir", {}},
        {"missing", {}},
    };
    for (const auto& c : named) EXPECT_EQ(rows(get_sector_info(c.name)), c.expected) << c.name;

    // Two rows remain. nocat, nometa and independent have no category, badutf8, garbage, cut and
    // adir give no row, and notes.txt has another extension.
    EXPECT_EQ(sorted_rows(get_sector_info()), (Rows{{"bank", "行业"}, {"沪深300", "指数"}}));
}

TEST_F(Sectors, InfoNamesThatAreNoPlainFileNameGiveNoRow) {
    // This readable file is what some of the names below would reach if they were taken as paths.
    write_sector("inside.fe", {{"original_name", "内"}, {"category", "行业"}});
    // A file one level up, which "../outside" would reach.
    norvane::testkit::write_file(data.path() / "SectorData" / "outside.fe", [] {
        // The outer file is complete and has a category, so following "../outside" would produce a
        // visible row.
        Frame f;
        f.set_column("x", col::Column::texts({"a"}));
        f.set_metadata({{"original_name", "外"}, {"category", "行业"}});
        auto b = col::write_file_bytes(f);
        return std::string(b.begin(), b.end());
    }());
    // The last name is ten bytes long and ends in a NUL. A system call that stops at the NUL would
    // open the existing inside.fe, whatever extension is added after it.
    for (const std::string& name : std::vector<std::string>{"../outside", "..", ".", "sub/inside",
                                                            "..\\outside", std::string("inside.fe\0", 10)})
        EXPECT_EQ(get_sector_info(name).num_rows(), 0u) << name;
    // The plain name finds its row, so the empty tables above are due to the names and not to an
    // unreadable file.
    EXPECT_EQ(rows(get_sector_info("inside")),
              (std::vector<std::pair<std::string, std::string>>{{"内", "行业"}}));
}

// The order matters: the first two checks need the folder to be missing, and only then is it
// created.
TEST_F(Sectors, InfoListingWithoutTheFolderRaisesAndAnEmptyFolderGivesAnEmptyTable) {
    EXPECT_THROW(get_sector_info(), fs::filesystem_error);
    // The named lookup treats the missing folder like a missing file, while the listing above lets
    // the directory iterator's error out.
    EXPECT_EQ(get_sector_info("hs300").num_rows(), 0u);
    fs::create_directories(folder());
    Frame empty = get_sector_info();
    EXPECT_EQ(empty.num_rows(), 0u);
    EXPECT_EQ(empty.column_names(), (std::vector<std::string>{"sector", "category"}));
}

// The simulated service keeps its sectors between calls, so the steps build on one another and
// cannot be reordered.
TEST_F(Sectors, TheUsersSectorsLiveInTheTerminal) {
    serve(Value::parse(R"({"sectors": {"沪深300": ["600000.SH"]}})"));
    struct Case {
        const char* what;
        std::function<Value()> call;
        const char* command;
        Value param;
        Value result;
    };
    // The folder made by the first case is needed by the next three, and the sector made in the
    // fourth by the two that change its members.
    const std::vector<Case> cases = {
        {"a folder under the default top folder",
         [] { return create_sector_folder("", "自选"); },
         "createsectorfolder",
         {{"parent", ""}, {"foldername", "自选"}, {"overwrite", true}},
         "自选"},
        {"the same folder again, overwrite: left in place",
         [] { return create_sector_folder("", "自选"); },
         "createsectorfolder",
         {{"parent", ""}, {"foldername", "自选"}, {"overwrite", true}},
         "自选"},
        {"the same folder without overwrite: the next number",
         [] { return create_sector_folder("", "自选", false); },
         "createsectorfolder",
         {{"parent", ""}, {"foldername", "自选"}, {"overwrite", false}},
         "自选1"},
        {"a sector in the folder",
         [] { return create_sector("自选", "观察"); },
         "createsector",
         {{"parent", "自选"}, {"sectorname", "观察"}, {"overwrite", true}},
         "观察"},
        {"members added",
         [] {
             return add_sector("观察", {"600000.SH", "000001.SZ", "600519.SH"});
         },
         "addsector",
         {{"sectorname", "观察"}, {"stocklist", {"600000.SH", "000001.SZ", "600519.SH"}}},
         true},
        {"one member removed",
         [] { return remove_stock_from_sector("观察", {"000001.SZ"}); },
         "removestockfromsector",
         {{"sectorname", "观察"}, {"stocklist", {"000001.SZ"}}},
         true},
    };
    // Checks the reply and also the parameters as sent, which shows that overwrite is on unless
    // the caller turns it off.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(last_command(c.command), c.param) << c.what;
    }
    // Three members were added and 000001.SZ was taken out, so the other two remain in their old
    // order.
    EXPECT_EQ(get_stock_list_in_sector("观察"), Value::parse(R"(["600000.SH", "600519.SH"])"));
    EXPECT_EQ(get_sector_list(), Value::parse(R"(["沪深300", "观察"])"));

    // The old members disappear: the list read back holds the new stock alone.
    EXPECT_EQ(reset_sector("观察", {"300750.SZ"}), true);
    EXPECT_EQ(last_command("resetsector"), (Value{{"sectorname", "观察"}, {"stocklist", {"300750.SZ"}}}));
    EXPECT_EQ(get_stock_list_in_sector("观察"), Value::parse(R"(["300750.SZ"])"));
    // The name is taken and overwrite is off, so the service appends a number; this second sector
    // is used by the removal checks below.
    EXPECT_EQ(create_sector("自选", "观察", false), "观察1");

    // Removing "观察" must leave "观察1" in place, so the name is matched as a whole and not as a
    // prefix.
    EXPECT_EQ(remove_sector("观察"), true);
    EXPECT_EQ(last_command("removesector"), (Value{{"sectorname", "观察"}}));
    EXPECT_EQ(get_sector_list(), Value::parse(R"(["沪深300", "观察1"])"));

    // The service's errors reach the caller; a reply without a result gives none.
    EXPECT_THROW(add_sector("无此板块", {"600000.SH"}), std::exception);
    // The scripted reply is an empty document. It has no result field, so the command hands back a
    // null Value.
    svc->script_reply("commonControl", "removesector",
                      Value::binary(zoutil::encode_document(Value::object())));
    EXPECT_TRUE(remove_sector("观察1").is_null());
}

}  // namespace
}  // namespace brovik::zodata
