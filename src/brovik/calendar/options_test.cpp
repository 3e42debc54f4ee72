// Option details and lists, the futures contracts of a product and the bond tables, against the
// simulated service's instruments and sectors.
#include <gtest/gtest.h>

#include <algorithm>

#include "brovik/calendar/test_support.hpp"
#include "brovik/metatable/meta_config.hpp"
#include "platform/datacenter_sim/sim_tabular.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::CalendarTest;
using brovik::testkit::day_tag;
using brovik::testkit::day_tags;
using norvane::columnar::Column;
using norvane::columnar::DataType;

// The underlying fills both OptUndlCode and OptUndlUniCode, so a match on either field finds the
// option. A create of 0 means the opening day, and a null type leaves OptionType out of the
// record.
Value option(const char* market, const char* id, const char* name, const char* product, std::int64_t open,
             std::int64_t expire, const char* undl, const char* undl_market, Value type = Value(),
             std::int64_t create = 0) {
    // EndDelivDate is the expiry plus one as a plain integer, 20240327 giving 20240328; an expiry
    // on a month's last day would not give a real date.
    Value ext{{"OptUnit", 10000},        {"OptUndlCode", undl},
              {"OptUndlUniCode", undl},  {"OptUndlMarket", undl_market},
              {"OptExercisePrice", 2.5}, {"EndDelivDate", expire + 1}};
    if (!type.is_null()) ext["OptionType"] = type;
    return Value{{"ExchangeID", market},
                 {"InstrumentID", id},
                 {"ExchangeCode", id},
                 {"InstrumentName", name},
                 {"ProductID", product},
                 {"OpenDate", open},
                 {"CreateDate", create ? create : open},
                 {"ExpireDate", expire},
                 {"PriceTick", 0.0001},
                 {"ExtendInfo", ext}};
}

// Open and expire are Values so that a record can hold text or zero in place of a day. The
// instrument code has no dash, which is what keeps an IF record from counting as an option.
Value future(const char* id, const char* product, Value open, Value expire) {
    return Value{{"ExchangeID", "IF"},
                 {"InstrumentID", id},
                 {"ExchangeCode", id},
                 {"ProductID", product},
                 {"OpenDate", open},
                 {"ExpireDate", expire},
                 {"ExtendInfo", {{"OptionType", -1}}}};
}

// Several records sit on the edges that the lists test: 10001001 opens in 2014, before the 2015
// floor; 10006003 is created a day before it opens; IF2406 and IF2409 open on a text and on zero.
// Changing a date here shifts the expected lists below.
Value options_fixture() {
    Value instruments{
        {"510050.SH",
         {{"ExchangeID", "SH"},
          {"InstrumentID", "510050"},
          {"UniCode", "510050"},
          {"InstrumentName", "50ETF"},
          {"ExtendInfo", {{"OptionType", 0}}}}},
        {"10006001.SHO", option("SHO", "10006001", "50ETF购3月2500", "510050_o", 20240101, 20240327, "510050",
                                "SH", Value(), 20231227)},
        {"10006002.SHO",
         option("SHO", "10006002", "50ETF沽3月2500", "510050_o", 20240105, 20240327, "510050", "SH")},
        {"10006003.SHO", option("SHO", "10006003", "50ETF购4月2600", "510050_o", 20240110, 20240424, "510050",
                                "SH", Value(), 20240109)},
        {"10005001.SHO",
         option("SHO", "10005001", "50ETF购1月2400", "510050_o", 20231001, 20240124, "510050", "SH")},
        {"10001001.SHO",
         option("SHO", "10001001", "50ETF购3月1500", "510050_o", 20140301, 20240327, "510050", "SH")},
        {"10006101.SHO",
         option("SHO", "10006101", "300ETF购3月3500", "510300_o", 20240101, 20240327, "510300", "SH")},
        {"IO2403-C-3500.IF",
         option("IF", "IO2403-C-3500", "沪深300购3月3500", "IO", 20230720, 20240315, "000300", "SH")},
        {"cu2403C70000.SF",
         option("SF", "cu2403C70000", "铜2403看涨70000", "cu_o", 20230601, 20240223, "cu2403", "SF", 0)},
        {"SR405P6000.ZF",
         option("ZF", "SR405P6000", "白糖405看跌6000", "SRP", 20230801, 20240408, "SR405", "ZF")},
        {"cu2403.SF",
         {{"ExchangeID", "SF"},
          {"InstrumentID", "cu2403"},
          {"ProductID", "cu"},
          {"ExtendInfo", {{"OptionType", -1}}}}},
        {"600000.SH", {{"ExchangeID", "SH"}, {"InstrumentID", "600000"}, {"InstrumentName", "浦发银行"}}},
        {"IF2312.IF", future("IF2312", "IF", 20230417, 20231215)},
        {"IF2401.IF", future("IF2401", "IF", 20230519, 20240119)},
        {"IF2402.IF", future("IF2402", "IF", 20230619, 20240216)},
        {"IF2406.IF", future("IF2406", "IF", "unknown", 20240621)},
        {"IF2409.IF", future("IF2409", "IF", 0, 20240920)},
        {"IC2401.IF", future("IC2401", "IC", 20230519, 20240119)},
    };
    // 10006001.SHO and IF2401.IF stand in a current and an expired sector, to show that option
    // lists repeat such a code and futures lists do not. gone.IF has no instrument record and must
    // be skipped without failing the list.
    Value sectors{
        {"上证期权", {"10006001.SHO", "10006002.SHO", "10006003.SHO", "10001001.SHO", "10006101.SHO"}},
        {"过期上证期权", {"10005001.SHO", "10006001.SHO"}},
        {"中金所",
         {"IF2401.IF", "IF2402.IF", "IF2406.IF", "IF2409.IF", "IC2401.IF", "IO2403-C-3500.IF", "gone.IF"}},
        {"过期中金所", {"IF2312.IF", "IF2401.IF"}},
        {"上期所期权", {"cu2403C70000.SF"}},
        {"郑商所期权", {"SR405P6000.ZF"}},
    };
    // 20240111 is the later of the two days, so it is the day used when get_trading_contract_list
    // is given no date.
    return Value{{"instruments", instruments},
                 {"sectors", sectors},
                 {"calendars", {{"IF", {{"trading_days", day_tags({"20240110", "20240111"})}}}}}};
}

class Options : public CalendarTest {
  protected:
    void SetUp() override {
        CalendarTest::SetUp();
        serve(options_fixture());
    }
};

TEST_F(Options, DetailForEachMarketFamily) {
    struct Case {
        const char* code;
        const char* opt_type;
        const char* product_code;
        const char* undl_full;
    };
    // "510050_o" loses its ending and takes the underlying's market. "IO" has no such ending, so
    // it takes the full underlying code, 000300.SH. "cu_o" gives the product cu.SF, while the full
    // underlying is the contract cu2403.SF.
    const Case cases[] = {
        {"10006002.SHO", "PUT", "510050.SH", "510050.SH"},       // named with 沽
        {"IO2403-C-3500.IF", "CALL", "000300.SH", "000300.SH"},  // a "-" in the exchange's code
        {"cu2403C70000.SF", "CALL", "cu.SF", "cu2403.SF"},       // by its option type; product without "_o"
        {"SR405P6000.ZF", "PUT", "SR.ZF", "SR405.ZF"},  // type from the product; its last letter dropped
    };
    for (const auto& c : cases) {
        const Value d = get_option_detail_data(c.code);
        ASSERT_TRUE(d.is_object()) << c.code;
        EXPECT_EQ(d["optType"], c.opt_type) << c.code;
        EXPECT_EQ(d["ProductCode"], c.product_code) << c.code;
        EXPECT_EQ(d["OptUndlCodeFull"], c.undl_full) << c.code;
    }
    // The keys are compared in iteration order, so this pins their order as well as their set; a
    // field added to either table in get_option_detail_data must be added here too.
    const Value d = get_option_detail_data("10006001.SHO");
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected{
        "ExchangeID",          "InstrumentID",         "InstrumentName",
        "ProductID",           "ProductType",          "OpenDate",
        "CreateDate",          "ExpireDate",           "PreClose",
        "SettlementPrice",     "UpStopPrice",          "DownStopPrice",
        "LongMarginRatio",     "ShortMarginRatio",     "PriceTick",
        "VolumeMultiple",      "MaxMarketOrderVolume", "MinMarketOrderVolume",
        "MaxLimitOrderVolume", "MinLimitOrderVolume",  "OptUnit",
        "MarginUnit",          "OptUndlCode",          "OptUndlUniCode",
        "OptUndlMarket",       "OptUndlCodeFull",      "OptExercisePrice",
        "NeeqExeType",         "OptUndlRiskFreeRate",  "OptUndlHistoryRate",
        "EndDelivDate",        "OptEstimatedMargin",   "optType",
        "ProductCode"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(d["OpenDate"], "20240101");  // integer dates become texts
    EXPECT_EQ(d["CreateDate"], "20231227");
    EXPECT_EQ(d["EndDelivDate"], "20240328");
    EXPECT_EQ(d["PriceTick"], 0.0001);
    // The fixture has no MarginUnit, yet the key is present with null.
    EXPECT_TRUE(d["MarginUnit"].is_null());

    // An empty object stands for a known instrument that is no option; the unknown code at the end
    // gives null. This keeps the two answers apart.
    EXPECT_EQ(get_option_detail_data("600000.SH"), Value::object());  // a stock
    EXPECT_EQ(get_option_detail_data("cu2403.SF"), Value::object());  // a future
    EXPECT_EQ(get_option_detail_data("IF2401.IF"), Value::object());
    EXPECT_TRUE(get_option_detail_data("999999.SHO").is_null());  // unknown
}

TEST_F(Options, ListsByMonthAndByDay) {
    struct Case {
        const char* undl;
        const char* dedate;
        const char* type;
        bool available;
        std::vector<std::string> codes;
    };
    // Codes are expected in sector order, current before expired. 10006101.SHO is absent
    // throughout because its underlying is 510300. On 20240108 the option 10006003 is missing, as
    // it was created a day later; on 20240125 the flag removes 10005001, which expired on
    // 20240124.
    const Case cases[] = {
        // A month: current then expired sectors; a code in both appears twice.
        {"510050.SH", "202403", "", false, {"10006001.SHO", "10006002.SHO", "10001001.SHO", "10006001.SHO"}},
        {"510050.SH", "202403", "c", false, {"10006001.SHO", "10001001.SHO", "10006001.SHO"}},
        {"510050.SH", "202403", "P", false, {"10006002.SHO"}},
        {"510050.SH", "202401", "", false, {"10005001.SHO"}},
        // A day: listed by then and not before 2015; with isavailavle also not expired before it.
        {"510050.SH",
         "20240108",
         "",
         false,
         {"10006001.SHO", "10006002.SHO", "10005001.SHO", "10006001.SHO"}},
        // Listed by its creation day when that comes first.
        {"510050.SH",
         "20240109",
         "",
         false,
         {"10006001.SHO", "10006002.SHO", "10006003.SHO", "10005001.SHO", "10006001.SHO"}},
        {"510050.SH", "20240125", "", true, {"10006001.SHO", "10006002.SHO", "10006003.SHO", "10006001.SHO"}},
        {"510050.SH",
         "20240125",
         "",
         false,
         {"10006001.SHO", "10006002.SHO", "10006003.SHO", "10005001.SHO", "10006001.SHO"}},
        {"000300.SH", "202403", "", false, {"IO2403-C-3500.IF"}},
        {"cu2403.SF", "", "", false, {"cu2403C70000.SF"}},
        {"510050", "202403", "", false, {}},
        {"510050.SH.X", "202403", "", false, {}},
        {"510050.HK", "202403", "", false, {}},
    };
    // The last three cases, a code without a market, one with two dots and a market without option
    // sectors, must give an empty list and no error.
    for (const auto& c : cases)
        EXPECT_EQ(get_option_list(c.undl, c.dedate, c.type, c.available), c.codes)
            << c.undl << " " << c.dedate << " " << c.type << " " << c.available;
    EXPECT_THROW(get_option_list("510050.SH", "202403", "X"), std::invalid_argument);
}

TEST_F(Options, UnderlyingDataForOneCodeAndForAll) {
    // 10005001 is absent and 10006001 comes once because expired sectors are not read here, unlike
    // in get_option_list.
    EXPECT_EQ(get_option_undl_data("510050.SH"),
              Value::array({"10006001.SHO", "10006002.SHO", "10006003.SHO", "10001001.SHO"}));
    // The futures in the same sector give empty records and gone.IF gives null; both kinds are
    // passed over.
    EXPECT_EQ(get_option_undl_data("000300.SH"), Value::array({"IO2403-C-3500.IF"}));
    EXPECT_EQ(get_option_undl_data("cu2403.SF"), Value::array({"cu2403C70000.SF"}));
    EXPECT_EQ(get_option_undl_data("510050.HK"), Value::array());
    const Value all = get_option_undl_data();
    // Collected in iteration order, so the expected list follows the walk through the sectors:
    // 510300.SH comes second because its one option stands last in the first sector.
    std::vector<std::string> undl;
    for (auto it = all.begin(); it != all.end(); ++it) undl.push_back(it.key());
    EXPECT_EQ(undl,
              (std::vector<std::string>{"510050.SH", "510300.SH", "000300.SH", "cu2403.SF", "SR405.ZF"}));
    EXPECT_EQ(all["510300.SH"], Value::array({"10006101.SHO"}));
}

TEST_F(Options, WithoutAServiceEveryListRaisesTheConnectionError) {
    // Even those that could answer from their arguments alone take the service first.
    svc->drop_clients();
    svc->set_reachable_addresses({"none:0"});
    EXPECT_EQ(error_of([] { get_trading_contract_list("IF00.IF", "20240120"); }), kNoServiceError);
    EXPECT_EQ(error_of([] { get_trading_contract_list("nodot", std::nullopt); }), kNoServiceError);
    EXPECT_EQ(error_of([] { get_option_list("510050", "", "", false); }), kNoServiceError);
}

TEST_F(Options, ContractsTradableOnADay) {
    // Contracts come back current sector first, so on 20231215 the expired IF2312 arrives last.
    // Sorting takes that order out of the comparison, and the expected lists must be written
    // sorted.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Case {
        const char* code;
        std::optional<std::string> date;
        std::vector<std::string> contracts;
    };
    // IF2406 and IF2409 appear in no case, since neither a text nor a zero is an opening day. On
    // 20240120 IF2401 has expired the day before, which leaves IF2402. The IC contract drops out
    // of the IF lists by its product.
    const Case cases[] = {
        {"IF00.IF", "20231215", {"IF2312.IF", "IF2401.IF", "IF2402.IF"}},  // the expiry day itself counts
        {"IF00.IF", "20230519", {"IF2312.IF", "IF2401.IF"}},               // and the listing day
        {"IF00.IF", "20240120", {"IF2402.IF"}},
        {"IF00.if", "20240120", {"IF2402.IF"}},
        // The market's last trading day (the 11th) when no day is given.
        {"IF00.IF", std::nullopt, {"IF2401.IF", "IF2402.IF"}},
        {"IC00.IF", "20240110", {"IC2401.IF"}},
        {"IF00", "20240110", {}},
        {"510050.SHO", "20240110", {}},  // no futures there
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted(get_trading_contract_list(c.code, c.date)), c.contracts)
            << c.code << " " << c.date.value_or("-");
    // A member listed in both sectors comes once.
    auto twice = get_trading_contract_list("IF00.IF", "20240110");
    EXPECT_EQ(std::count(twice.begin(), twice.end(), "IF2401.IF"), 1);
    // The dash makes this no whole number, so it is refused and not read as a month.
    EXPECT_THROW(get_trading_contract_list("IF00.IF", "2024-01"), std::invalid_argument);
}

class BondTables : public CalendarTest {
  protected:
    // 1704124800 seconds is 16:00 UTC on 1 January 2024, which is midnight on the 2nd at UTC+8.
    static constexpr std::int64_t kJan2 = 1704124800000;  // 2 January 2024, local midnight
    static constexpr const char* kTables[] = {"bond_conv_price_info", "bond_call_info", "bond_put_info",
                                              "bond_amount_chg"};
    void SetUp() override {
        CalendarTest::SetUp();
        // Reset on both sides of a test, here and in TearDown, so that metatable state does not
        // pass from one test to the next.
        metatable::testkit::reset();
        Value descriptions = Value::array();
        int id = 3001;
        for (const char* t : kTables) {
            // The description takes the id before it is raised and the value column takes it
            // after: the first table has id 3001 and first value 3002, the last 3004 and 3005. A
            // read from the wrong table therefore shows up as a wrong number.
            descriptions.push_back(Value{{"I", id++},
                                         {"modelName", t},
                                         {"tableNameCn", std::string(t) + "_cn"},
                                         {"fields",
                                          {{"G", {{"modelName", "time"}, {"type", "long"}}},
                                           {"S", {{"modelName", "code"}, {"type", "string"}}},
                                           {"0", {{"modelName", "value"}, {"type", "double"}}}}}});
            norvane::columnar::Frame f;
            // Both codes have a row on 2 January, and the first has another one day (86400000 ms)
            // later. So 110001.SH has one row for that day and two in total, while 113002.SH tests
            // the filter by code.
            f.set_column("_time",
                         Column::of<std::int64_t>(DataType::Int64, {kJan2, kJan2, kJan2 + 86400000}));
            f.set_column("_stock", Column::texts({"110001.SH", "113002.SH", "110001.SH"}));
            f.set_column("value", Column::of<double>(DataType::Float64, {static_cast<double>(id), 2.0, 3.0}));
            datacenter::sim::write_tabular_feather(data.path().string(), t, f, {});
        }
        serve(Value{{"tables", descriptions}});
    }
    void TearDown() override {
        metatable::testkit::reset();
        CalendarTest::TearDown();
    }
};

TEST_F(BondTables, EachReadTakesItsOwnTableForTheCodeAndTimes) {
    using Read = Frame (*)(const std::string&, const std::string&, const std::string&);
    // The order must match kTables, because the expected first value counts up by one from 3002
    // with each table.
    const std::pair<Read, const char*> reads[] = {{&bnd_get_conversion_price, "bond_conv_price_info"},
                                                  {&bnd_get_call_info, "bond_call_info"},
                                                  {&bnd_get_put_info, "bond_put_info"},
                                                  {&bnd_get_amount_change, "bond_amount_chg"}};
    double own = 3002;  // each table's first row carries its own number
    for (const auto& [read, table] : reads) {
        // Start and end on the same day still include the row stamped at its midnight, and leave
        // out the next day's.
        const Frame day = read("110001.SH", "20240102", "20240102");
        ASSERT_EQ(day.num_rows(), 1u) << table;
        EXPECT_EQ(day.column(std::string(table) + ".value").value(0), own) << table;
        // The column stored as _stock comes back as code, with the table's name in front.
        EXPECT_EQ(day.column(std::string(table) + ".code").value(0), "110001.SH");
        // Empty times set no limit, so both days of the code come back.
        EXPECT_EQ(read("110001.SH", "", "").num_rows(), 2u) << table;
        own += 1;
    }
}

}  // namespace
}  // namespace brovik::zodata
