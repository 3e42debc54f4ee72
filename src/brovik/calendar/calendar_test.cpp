// Trading days, the trading calendar, trading periods, main contracts, convertible-bond and new-issue
// information and the ST history, against the simulated service.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "brovik/calendar/test_support.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::CalendarTest;
using brovik::testkit::day_tag;
using brovik::testkit::day_tags;

// A week of known trading days (Mon 16 to Fri 20 December 2024) and holidays listed out of order:
// the largest (Christmas 2024) is not the last one listed.
Value calendar_fixture() {
    // Holidays are served as numbers, so the calendar tests also cover their conversion to date
    // text.
    return Value{{"calendars",
                  {{"SH",
                    {{"trading_days", day_tags({"20241216", "20241217", "20241218", "20241219", "20241220"})},
                     {"holidays", Value::array({20231002, 20241225, 20230101})}}}}}};
}

// Serves the December week before each test. Tests that need other data call `serve` again.
class Calendar : public CalendarTest {
  protected:
    void SetUp() override {
        CalendarTest::SetUp();
        serve(calendar_fixture());
    }
};

TEST_F(Calendar, KnownDaysThenFutureWeekdaysWithoutHolidays) {
    struct Case {
        const char* start;
        const char* end;
        std::vector<std::string> days;
    };
    // Computing starts on Saturday the 21st, the day after the last known one. Of the days to the
    // 31st, the weekends 21, 22, 28 and 29 and the holiday on the 25th drop out, which leaves 23,
    // 24, 26, 27, 30 and 31. The last case ends inside the known week, so nothing is computed.
    const Case cases[] = {
        // Weekends and the 25th skipped; the end defaults to 31 December of the largest holiday's year.
        {"",
         "",
         {"20241216", "20241217", "20241218", "20241219", "20241220", "20241223", "20241224", "20241226",
          "20241227", "20241230", "20241231"}},
        {"20241218",
         "20241227",
         {"20241218", "20241219", "20241220", "20241223", "20241224", "20241226", "20241227"}},
        // A start past the known days: future days from the start on.
        {"20241226", "20241231", {"20241226", "20241227", "20241230", "20241231"}},
        {"20241217", "20241218", {"20241217", "20241218"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_trading_calendar("SH", c.start, c.end), c.days) << c.start << "-" << c.end;
    }
    // The holiday list must be refreshed incrementally, not downloaded in full; the first logged
    // call stands for the others.
    auto refresh = svc->calls("commonControl", "downloadholidaydata");
    ASSERT_FALSE(refresh.empty());
    EXPECT_EQ(refresh[0].args["param"], (Value{{"incrementally", true}}));
    auto reads = svc->calls("RPCClient", "get_trading_dates_by_market");
    ASSERT_FALSE(reads.empty());
    // The request carries neither dates nor a count limit, because `get_trading_calendar` needs
    // the last known day and cuts the list to the range itself.
    EXPECT_EQ(reads[0].args, (Value{{"market", "SH"}, {"start", ""}, {"end", ""}, {"count", -1}}));
}

TEST_F(Calendar, FailuresNameTheirCause) {
    // The largest holiday is 20241225, so 2024 is the last year covered and an end in 2025 is
    // refused. The message names the end as given and the last day allowed.
    EXPECT_EQ(error_of([] { get_trading_calendar("SH", "", "20250102"); }),
              "end_time(20250102) 超出现有节假日数据(20241231)");
    EXPECT_THROW(get_trading_calendar("SH", "2024-12-18", ""), std::invalid_argument);
    // Dates that name no real day are refused, not moved to the next month.
    EXPECT_THROW(get_trading_calendar("SH", "20241131", "20241218"), std::invalid_argument);
    // The start is a real day here, so the exception can only come from the end text.
    EXPECT_THROW(get_trading_calendar("SH", "20241201", "20241232"), std::invalid_argument);

    // Empties the call log, so that the check after the loop sees only what the refused markets
    // caused.
    svc->clear_calls();
    // "SZO" shows that the whole name is compared and not just its beginning; the empty name is
    // refused as well.
    for (const char* market : {"IF", "SZO", "HK", ""}) {
        EXPECT_EQ(error_of([&] { get_trading_calendar(market); }), kCalendarMarketError);
        EXPECT_EQ(error_of([&] { compute_coming_trading_calendar(market); }), kCalendarMarketError);
    }
    EXPECT_TRUE(svc->calls().empty());  // refused before any call

    // With holidays but no trading days, the check on the known days fails first. The next fixture
    // turns this round to reach the holiday check.
    serve(Value{{"calendars", {{"SZ", {{"holidays", Value::array({20241225})}}}}}});
    EXPECT_EQ(error_of([] { get_trading_calendar("SZ"); }), kNoTradingDaysError);
    serve(Value{{"calendars", {{"SZ", {{"trading_days", day_tags({"20241216"})}}}}}});
    EXPECT_EQ(error_of([] { get_trading_calendar("SZ"); }), kNoHolidaysError);
}

TEST_F(CalendarTest, ComingCalendarKeepsTheServiceDaysInsideTheWindow) {
    // 20381231 lies exactly on the default upper bound and must be kept; 20390103 lies past it and
    // must go.
    serve(Value{{"calendar_service",
                 {{"coming_trade_days", day_tags({"20250102", "20250103", "20381231", "20390103"})}}}});
    EXPECT_EQ(compute_coming_trading_calendar("SZ"),
              (std::vector<std::string>{"20250102", "20250103", "20381231"}));
    // A window of a single day shows that both bounds are included.
    EXPECT_EQ(compute_coming_trading_calendar("SH", "20250103", "20250103"),
              (std::vector<std::string>{"20250103"}));
    auto sent = svc->calls("commonControl", "getcomingtradedate");
    // Each call sends its own command, since nothing is kept from the one before.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].args["param"], Value::object());  // the market is not sent
    // A service without any coming days gives an empty list, not an error.
    serve(Value::object());
    EXPECT_TRUE(compute_coming_trading_calendar("SH").empty());
}

TEST_F(CalendarTest, DaysThatAreNoWholeNumberAreSkipped) {
    // NaN, infinities and doubles beyond int64 from the service name no day; the others still count.
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    Value coming = day_tags({"20250102"});
    // 1e300 is finite and has no fraction, so it must be refused for its size alone; NaN and the
    // infinities fail for other reasons.
    for (double bad : {nan, inf, -inf, 1e300, -1e300}) coming.push_back(bad);
    // A good day after the bad entries proves that reading goes on past them instead of stopping
    // at the first.
    coming.push_back(day_tag("20250103"));
    Value fixture = Value::object();
    fixture["calendar_service"]["coming_trade_days"] = coming;
    fixture["calendars"]["SH"]["trading_days"] = coming;
    // A holiday in 2025 makes that the last covered year; without it, the end of 20250106 used
    // below would be refused.
    fixture["calendars"]["SH"]["holidays"] = Value::array({20251225});
    serve(fixture);
    EXPECT_EQ(compute_coming_trading_calendar("SH"), (std::vector<std::string>{"20250102", "20250103"}));
    // The 2nd and 3rd are the known days that survive the bad entries. The 4th and 5th of January
    // 2025 are a weekend, so the only computed day is Monday the 6th.
    EXPECT_EQ(get_trading_calendar("SH", "20250102", "20250106"),
              (std::vector<std::string>{"20250102", "20250103", "20250106"}));
}

TEST_F(CalendarTest, TradingDaysHolidaysAndLastDayPassThrough) {
    serve(Value{{"calendars",
                 {{"SH",
                   {{"trading_days", day_tags({"20241216", "20241217", "20241218"})},
                    {"holidays", Value::array({20241225, 20250101})}}}}}});
    // The library forwards the range and the count, and the simulated service applies them. A
    // count of 1 therefore gives the latest day, not the first.
    EXPECT_EQ(get_trading_dates("SH", "20241217", "", -1), day_tags({"20241217", "20241218"}));
    EXPECT_EQ(get_trading_dates("SH", "", "", 1), day_tags({"20241218"}));
    auto calls = svc->calls("RPCClient", "get_trading_dates_by_market");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (Value{{"market", "SH"}, {"start", "20241217"}, {"end", ""}, {"count", -1}}));
    // The service lists these as numbers, but the caller gets text.
    EXPECT_EQ(get_holidays(), (std::vector<std::string>{"20241225", "20250101"}));
    EXPECT_EQ(get_market_last_trade_date("SH"), day_tag("20241218"));
}

TEST_F(CalendarTest, TradingPeriodRepliesPassUnchanged) {
    const Value periods = Value::parse(R"({"market": "SH", "codeRegex": "^6", "product": [], "category": [1],
        "tradings": [{"status": 2, "time": [0, [91500, 1], [92500, 0]]},
                     {"status": 3, "time": [0, [93000, 0], [113000, 0]]}]})");
    const Value bars = Value::parse(R"({"market": "SH", "tradings": [{"type": "continuous",
        "bartime": [0, 93000, 113000]}]})");
    serve(Value{{"calendar_service",
                 {{"trading_periods", {{"600000.SH", periods}}},
                  {"kline_trading_periods", {{"600000.SH", bars}}},
                  {"all_trading_periods", Value::array({periods})}}}});
    EXPECT_EQ(get_trading_period("600000.SH"), periods);
    EXPECT_EQ(get_kline_trading_period("600000.SH"), bars);
    // A code without periods gives the service's empty reply as it is, because the functions for
    // one stock do not unwrap a `result`.
    EXPECT_EQ(get_trading_period("000001.SZ"), Value::object());
    // The lists over all periods are unwrapped: the caller gets the content of `result`, not the
    // reply around it.
    EXPECT_EQ(get_all_trading_periods(), Value::array({periods}));
    EXPECT_EQ(get_all_kline_trading_periods(), Value::array());  // no `result`
    auto sent = svc->calls("commonControl", "getopencloseklinetimebystock");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args["param"], (Value{{"stockcode", "600000.SH"}}));
}

// Holds two sources that answer differently: a local history table for questions with a start
// time, and the service's current contracts for questions without any time.
class MainContract : public CalendarTest {
  protected:
    void SetUp() override {
        CalendarTest::SetUp();
        // Gives the stored fields "1" and "2" the column names under which the main and the
        // secondary contract are looked up in the table.
        kit.write_meta_info(Value::parse(R"({"5004": {"fields": {"1": {"desc": "合约在交易所的代码"},
            "2": {"desc": "次主力合约代码"}}}})"));
        // Main contract IF2401 until it changes on the 10th and again on the 15th.
        write_local(5004, 86400000, "IF00.IF",
                    {row("20240102", "IF2401", "IF2402"), row("20240103", "IF2401", "IF2402"),
                     row("20240110", "IF2402", "IF2403"), row("20240115", "IF2403", "IF2404")});
        // "IF001.IF" is the code that `get_sec_main_contract` builds from "IF00.IF", so the two
        // functions get different answers.
        serve(Value{
            {"calendar_service", {{"main_contracts", {{"IF00.IF", "IF2402"}, {"IF001.IF", "IF2403"}}}}}});
    }
    // One stored row: the day as a time tag, then the main and the secondary contract without
    // their market suffix.
    static Value row(const std::string& day, const char* main, const char* second) {
        return Value{{"G", day_tag(day)}, {"1", main}, {"2", second}};
    }
};

TEST_F(MainContract, NowAtADateAndOverARange) {
    using S = ContractSeries;
    struct Case {
        const char* start;
        const char* end;
        ContractAnswer main;
        ContractAnswer second;
    };
    // On 20240102 the main contract has a row of that very day, while the secondary one needs an
    // earlier row and finds none. Over the full range, the row of the 3rd repeats the contracts of
    // the 2nd and adds no entry. A range after the last row stays empty and does not fall back to
    // the contract still in force.
    const Case cases[] = {
        {"", "", std::string("IF2402.IF"), std::string("IF2403.IF")},
        // A change recorded on the day itself counts for the main contract, not the secondary one.
        {"20240110", "", std::string("IF2402.IF"), std::string("IF2402.IF")},
        {"20240102", "", std::string("IF2401.IF"), std::string("")},
        {"20240101", "", std::string(""), std::string("")},
        {"20240102", "20240115",
         S{{day_tag("20240102"), day_tag("20240110"), day_tag("20240115")},
           {"IF2401.IF", "IF2402.IF", "IF2403.IF"}},
         S{{day_tag("20240102"), day_tag("20240110"), day_tag("20240115")},
           {"IF2402.IF", "IF2403.IF", "IF2404.IF"}}},
        {"20240103", "20240112", S{{day_tag("20240103"), day_tag("20240110")}, {"IF2401.IF", "IF2402.IF"}},
         S{{day_tag("20240103"), day_tag("20240110")}, {"IF2402.IF", "IF2403.IF"}}},
        {"20240201", "20240301", std::string(""), std::string("")},
        {"", "20240115", std::monostate{}, std::monostate{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_main_contract("IF00.IF", c.start, c.end), c.main) << c.start << "-" << c.end;
        EXPECT_EQ(get_sec_main_contract("IF00.IF", c.start, c.end), c.second) << c.start << "-" << c.end;
    }
    auto asked = svc->calls("RPCClient", "get_main_contract");
    // Only the case without times reaches the service, once for each function. The others,
    // including the one with just an end, must send no such request.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].args["code"], "IF00.IF");
    EXPECT_EQ(asked[1].args["code"], "IF001.IF");
}

TEST_F(MainContract, EmptyAnswersAndCodesWithoutSuffix) {
    // The service knows no main contract: an empty code, not a bare ".SF".
    EXPECT_EQ(get_main_contract("cu00.SF"), ContractAnswer(std::string("")));
    // The service is asked for "cu001.SF" here and does not know that code either.
    EXPECT_EQ(get_sec_main_contract("cu00.SF"), ContractAnswer(std::string("")));
    // Only continuous codes ending in "00" have a secondary main contract without times.
    EXPECT_EQ(get_sec_main_contract("IF01.IF"), ContractAnswer(std::monostate{}));
    // The service would answer this code as well, but a start time sends the question to the
    // table, whose row of the 10th names IF2402.
    EXPECT_EQ(get_main_contract("IF00.IF", "20240110", ""), ContractAnswer(std::string("IF2402.IF")));
    EXPECT_THROW(get_main_contract("IF00"), std::invalid_argument);
    EXPECT_THROW(get_sec_main_contract("IF00"), std::invalid_argument);
    // A continuous code without table rows.
    EXPECT_EQ(get_main_contract("IC00.IF", "20240110", ""), ContractAnswer(std::string("")));
}

TEST_F(CalendarTest, ConvertibleBondInformationIsDecoded) {
    const Value info = Value::parse(R"({"bondCode": "113050", "convPrice": 7.5, "stockCode": "600000"})");
    serve(Value{{"calendar_service", {{"cb_info", {{"113050.SH", info}}}}}});
    EXPECT_EQ(get_cb_info("113050.SH"), info);
    // A bond the service does not know gives an empty mapping, not an error.
    EXPECT_EQ(get_cb_info("110000.SH"), Value::object());
}

TEST_F(CalendarTest, NewIssueRecordsCarryExactlyTheirKeys) {
    // The first item lists its keys in another order, carries one unknown key and lacks most of
    // the known ones; the second starts in March, outside the window asked for.
    serve(Value{
        {"calendar_service", {{"ipo", Value::parse(R"([{"lwr": 0.05, "securityCode": "732001", "extra": 1,
                    "codeName": "新股", "startDate": 20240105}, {"securityCode": "732002", "startDate": 20240301}])")}}}});
    Value out = get_ipo_info("20240101", "20240131");
    ASSERT_EQ(out.size(), 1u);
    const std::vector<std::string> keys{
        "securityCode",    "codeName",     "market",     "actIssueQty",     "onlineIssueQty", "onlineSubCode",
        "onlineSubMaxQty", "publishPrice", "startDate",  "onlineSubMinQty", "isProfit",       "industryPe",
        "beforePE",        "afterPE",      "listedDate", "declareDate",     "paymentDate",    "lwr"};
    std::vector<std::string> got;
    // Comparing the keys as a sequence checks their order and also that "extra" was dropped.
    for (auto it = out[0].begin(); it != out[0].end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(out[0]["securityCode"], "732001");
    EXPECT_EQ(out[0]["lwr"], 0.05);
    // The item has no "market", yet the record must still hold the key, with null as its value.
    EXPECT_TRUE(out[0]["market"].is_null());
    auto sent = svc->calls("RPCClient", "get_ipo_info");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (Value{{"start", "20240101"}, {"end", "20240131"}}));
    // Without dates both items come back, so it was the service's window that removed the March
    // item above.
    EXPECT_EQ(get_ipo_info().size(), 2u);
}

class StHistory : public CalendarTest {
  protected:
    // The terminal keeps the file in "data" beside its data folder.
    std::filesystem::path data_dir = data.path() / "userdata" / "datadir";
    std::filesystem::path file = data.path() / "userdata" / "data" / "SH_XXXXXX_2011_86400000.csv";

    void SetUp() override {
        CalendarTest::SetUp();
        // The data folder must exist, since a path through ".." may fail to resolve when the
        // folder before it is missing.
        std::filesystem::create_directories(data_dir);
        // Any earlier connection is dropped before the service that reports this test's data
        // folder is put in place.
        zodata::disconnect();
        use_service(Value{{"folders", {{"data_dir", data_dir.string()}}}});
    }
};

TEST_F(StHistory, PeriodsFromTheFileWithEitherLineEnd) {
    std::filesystem::create_directories(file.parent_path());
    for (const char* eol : {"\n", "\r\n"}) {
        const std::string e = eol;
        // Three lines count for 600001.SH: flag 1 in 2010, flag 0 in 2011 with a fifth field that
        // is ignored, and flag 2 in 2012. The line with two fields is skipped. The last line has
        // no line end and must still be read.
        norvane::testkit::write_file(file, "600001.SH,x,20100104,1" + e + "600002.SH,x,20100105,1" + e +
                                               "600001.SH,x,20110104,0,extra" + e + "600001.SH,short" + e +
                                               "600001.SH,x,20120104,2" + e + "600003.SH,x,20120105,3");
        // The 2011 entry opens no period but ends "ST" on its date. "*ST" has no later entry and
        // runs to the fixed end 20380119.
        EXPECT_EQ(get_his_st_data("600001.SH"),
                  Value::parse(R"({"ST": [["20100104", "20110104"]], "*ST": [["20120104", "20380119"]]})"))
            << (e == "\n" ? "LF" : "CRLF");
        EXPECT_EQ(get_his_st_data("600003.SH"), Value::parse(R"({"PT": [["20120105", "20380119"]]})"));
        // A stock without lines in a readable file gives the same empty mapping as a missing file.
        EXPECT_EQ(get_his_st_data("600009.SH"), Value::object());
    }
}

TEST_F(StHistory, UnreadableFileGivesNothingAndSaysWhy) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_his_st_data("600001.SH"), Value::object());  // never downloaded
    // A missing file is a normal state and must print nothing, unlike the failure below.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::filesystem::create_directories(file);  // something that is not a file in its place
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_his_st_data("600001.SH"), Value::object());
    // The result is again an empty mapping, so only the printed message tells this case from a
    // file that was never downloaded.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("ST history file cannot be read"),
              std::string::npos);
}

}  // namespace
}  // namespace brovik::zodata
