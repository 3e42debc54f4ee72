// Financial statements (batches, aliases, date conversions), ETF lists and the market lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/refdata/refdata.hpp"

namespace brovik::zodata {
namespace {

using brovik::testkit::MarketDataTest;

// In the order of the alias table, because the list sent for an empty request is compared element
// by element.
const std::vector<std::string> kAllTables = {"ASHAREBALANCESHEET", "ASHAREINCOME", "ASHARECASHFLOW",
                                             "CAPITALSTRUCTURE",   "SHAREHOLDER",  "TOP10HOLDER",
                                             "TOP10FLOWHOLDER",    "PERSHAREINDEX"};

class Financial : public MarketDataTest {
  protected:
    // The arguments of the requests so far, oldest first. The list grows through a test, so back()
    // is the latest request.
    std::vector<Value> financial_calls() const {
        std::vector<Value> out;
        for (const auto& c : svc->calls("RPCClient", "get_financial_data")) out.push_back(c.args);
        return out;
    }
    // Turns a JSON array into plain strings; an element that is not text raises.
    static std::vector<std::string> texts(const Value& list) { return list.get<std::vector<std::string>>(); }
};

TEST_F(Financial, CodesGoInBatchesOfTwentyAndLaterRepliesReplaceEarlierOnes) {
    std::vector<std::string> codes;
    // Gives 600000.SH to 600044.SH, two full batches and a rest of five.
    for (int i = 0; i < 45; ++i) codes.push_back(std::to_string(600000 + i) + ".SH");
    int batch = 0;
    // The handler numbers the requests from 1 and writes that number into its rows, so a row in
    // the result tells which reply it came from.
    svc->script_handler("RPCClient", "get_financial_data", [&](datacenter::CallContext&, const Value& args) {
        ++batch;
        Value out = Value::object();
        for (const auto& code : args["codes"])
            out[code.get<std::string>()] = {{"ASHAREINCOME", {{{"batch", batch}}}}};
        // The third reply brings back a code from the first, which makes the order of merging
        // visible.
        if (batch == 3)
            out["600000.SH"] = {{"ASHAREINCOME", {{{"batch", 3}}}}};  // a code the first batch had
        return out;
    });
    Value ori = get_financial_data_ori(codes, {"Income"}, "20230101", "20231231", "announce_time");
    auto calls = financial_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["codes"].size(), 20u);
    EXPECT_EQ(calls[1]["codes"].size(), 20u);
    EXPECT_EQ(calls[2]["codes"].size(), 5u);
    // The second batch starts right after the twentieth code, so none is skipped or sent twice at
    // the border.
    EXPECT_EQ(calls[1]["codes"][0], "600020.SH");
    EXPECT_EQ(calls[2]["codes"][4], "600044.SH");
    for (const auto& c : calls) {
        EXPECT_EQ(texts(c["tables"]), std::vector<std::string>{"ASHAREINCOME"});
        EXPECT_EQ(c["start"], "20230101");
        EXPECT_EQ(c["end"], "20231231");
        EXPECT_EQ(c["report_type"], "announce_time");
    }
    // Still 45 and not 46: the repeated code replaced its entry.
    EXPECT_EQ(ori.size(), 45u);
    EXPECT_EQ(ori["600000.SH"]["ASHAREINCOME"][0]["batch"], 3);
    // The last code of the first batch, untouched by the later replies.
    EXPECT_EQ(ori["600019.SH"]["ASHAREINCOME"][0]["batch"], 1);

    EXPECT_TRUE(get_financial_data_ori({}, {"Income"}).empty());
    EXPECT_EQ(financial_calls().size(), 3u);  // no codes, no call
}

TEST_F(Financial, TableNamesByAliasOrOwnName) {
    struct Case {
        const char* what;
        std::vector<std::string> asked;
        std::vector<std::string> sent;
    };
    // The unknown name shows that nothing is checked on this side. The last case shows that
    // "Income" and "income" are both sent, although they mean the same table.
    const std::vector<Case> cases = {
        {"empty: the eight tables", {}, kAllTables},
        {"an alias in any case", {"balance", "CASHFLOW"}, {"ASHAREBALANCESHEET", "ASHARECASHFLOW"}},
        {"the service's own name and an unknown one pass",
         {"TOP10HOLDER", "NoSuchTable"},
         {"TOP10HOLDER", "NoSuchTable"}},
        {"duplicates stay, in the caller's order",
         {"Income", "Balance", "income"},
         {"ASHAREINCOME", "ASHAREBALANCESHEET", "ASHAREINCOME"}},
    };
    for (const auto& c : cases) {
        // The result does not matter here, only the names sent. One code makes one request, so the
        // last recorded call belongs to this case.
        get_financial_data_ori({"600000.SH"}, c.asked);
        EXPECT_EQ(texts(financial_calls().back()["tables"]), c.sent) << c.what;
    }
}

// The served text holds NaN, which standard JSON does not have, so it goes through
// norvane::parse_json and not through Value::parse as in the other tests.
TEST_F(Financial, TablesComeUnderTheCallersSpellingWithDatesConverted) {
    // 2023-12-31 00:00 and 2024-03-30 00:00 in Shanghai.
    serve(norvane::parse_json(R"({"refdata": {"financial": {"600000.SH": {
        "ASHAREBALANCESHEET": [
            {"m_timetag": 1703952000000, "m_anntime": NaN, "declareDate": 1711728000000, "endDate": NaN,
             "tot_assets": 1.5e12},
            {"m_timetag": NaN, "m_anntime": NaN, "declareDate": "20240330", "tot_assets": 1.4e12},
            {"m_timetag": 1703952000000, "m_anntime": 1711728000000, "tot_assets": NaN}],
        "ASHAREINCOME": [{"m_timetag": 1703952000000, "revenue": 1.2e11}]}}}})"));
    FinancialData data = get_financial_data({"600000.SH"}, {"Balance", "balance", "ASHAREINCOME"});
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].first, "600000.SH");
    const FrameMap& tables = data[0].second;
    // Three names were asked for, but "Balance" and "balance" are one table, so two frames come
    // back.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].first, "balance");  // the last spelling wins
    EXPECT_EQ(tables[1].first, "ASHAREINCOME");
    Value rows = tables[0].second.to_records();
    ASSERT_EQ(rows.size(), 3u);
    // m_anntime NaN falls back to the still numeric m_timetag; both become the local date.
    EXPECT_EQ(rows[0]["m_anntime"], "20231231");
    // The tag is 16:00 UTC on 30 December, so a conversion in UTC would give "20231230".
    EXPECT_EQ(rows[0]["m_timetag"], "20231231");
    EXPECT_EQ(rows[0]["declareDate"], "20240330");
    EXPECT_EQ(rows[0]["endDate"], "");
    EXPECT_EQ(rows[1]["m_anntime"], "");  // its fallback is NaN too
    EXPECT_EQ(rows[1]["m_timetag"], "");
    EXPECT_EQ(rows[1]["declareDate"], "");      // not a number
    EXPECT_TRUE(rows[1]["endDate"].is_null());  // absent in that row: the column has no value
    // A numeric m_anntime is used as it stands; m_timetag of the same row is a different day and
    // must not take its place.
    EXPECT_EQ(rows[2]["m_anntime"], "20240330");
    EXPECT_EQ(tables[1].second.to_records()[0]["m_timetag"], "20231231");

    // The raw form ignores the caller's spelling: asked for as "Balance", the table comes under
    // the service's name, with NaN and milliseconds intact.
    Value ori = get_financial_data_ori({"600000.SH"}, {"Balance"});
    EXPECT_TRUE(std::isnan(ori["600000.SH"]["ASHAREBALANCESHEET"][0]["m_anntime"].get<double>()));
    EXPECT_EQ(ori["600000.SH"]["ASHAREBALANCESHEET"][0]["m_timetag"], 1703952000000);
}

// A plain test without the fixture, since the conversion works on a single row and needs no
// service.
TEST(FinancialDates, OneRowKeyByKey) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        Value row;
        Value expected;
    };
    // In the case with a text timetag, m_anntime receives "x" before m_timetag itself is cleared
    // to "", which pins the order of the two conversions.
    const std::vector<Case> cases = {
        {"absent keys stay absent", Value{{"x", 1}}, Value{{"x", 1}}},
        {"NaN anntime without a timetag", Value{{"m_anntime", nan}}, Value{{"m_anntime", ""}}},
        {"NaN anntime, text timetag", Value{{"m_anntime", nan}, {"m_timetag", "x"}},
         Value{{"m_anntime", "x"}, {"m_timetag", ""}}},
        {"none is no number", Value{{"endDate", nullptr}}, Value{{"endDate", ""}}},
        {"a time tag as an integer", Value{{"endDate", 1703952000000}}, Value{{"endDate", "20231231"}}},
    };
    for (const auto& c : cases) {
        // The conversion changes its argument in place and the cases are const, so it works on a
        // copy.
        Value row = c.row;
        convert_financial_dates(row);
        EXPECT_EQ(row, c.expected) << c.what;
    }
}

class Etf : public MarketDataTest {
  protected:
    void SetUp() override {
        // The base class has to be set up before its kit is used on the next line.
        MarketDataTest::SetUp();
        // Describes the fields 0 to 4 only; the records below also carry a "9", which has to keep
        // its number as its name.
        kit.write_meta_info(Value::parse(R"({"2004": {"fields": {
            "0": {"desc": "基金代码"}, "1": {"desc": "成份股信息"}, "2": {"desc": "成份股代码"},
            "3": {"desc": "成份股所属市场"}, "4": {"desc": "基金名称"}}}})"));
    }
};

// The components cover the forms a market number can take: 1, 2.0, the text "3" and 4 get a
// suffix, 9 is out of range, and the last component has no market at all.
TEST_F(Etf, RecordsKeyedByFundWithComponentSuffixes) {
    write_local(2004, 86401000, "XXXXXX.SH",
                {Value::parse(R"({"G": 1, "0": "510300", "4": "旧名", "25": "dropped"})"),
                 Value::parse(R"({"G": 2, "0": "510300", "4": "沪深300ETF", "9": "kept",
                     "1": [{"2": "600000", "3": 1, "26": "dropped"}, {"2": "000001", "3": 2.0},
                           {"2": "00700", "3": "3"}, {"2": "430047", "3": 4}, {"2": "X", "3": 9},
                           {"2": "Y"}]})"),
                 Value::parse(R"({"G": 3, "4": "no fund code"})")});
    write_local(2004, 86401000, "XXXXXX.SZ", {Value::parse(R"({"G": 1, "0": "159919", "1": []})")});
    Value etf = get_etf_info();
    // Four records give two funds: the first two share the key 510300.SH and the third has no fund
    // code.
    ASSERT_EQ(etf.size(), 2u);
    const Value& sh = etf["510300.SH"];
    // Checks that "market" is the first key and not merely present.
    EXPECT_EQ(sh.begin().key(), "market");
    EXPECT_EQ(sh["market"], "SH");
    EXPECT_EQ(sh["基金名称"], "沪深300ETF");  // the later record replaced the earlier
    EXPECT_EQ(sh["9"], "kept");               // no description: the key stays
    // Comes from the second record, like the name above.
    EXPECT_EQ(sh["time"], 2);
    EXPECT_FALSE(sh.contains("25"));
    EXPECT_EQ(sh["成份股信息"], Value::parse(R"([
        {"成份股代码": "600000.SH", "成份股所属市场": "SH"}, {"成份股代码": "000001.SZ", "成份股所属市场": "SZ"},
        {"成份股代码": "00700.HK", "成份股所属市场": "HK"}, {"成份股代码": "430047.BJ", "成份股所属市场": "BJ"},
        {"成份股代码": "X", "成份股所属市场": 9}, {"成份股代码": "Y"}])"));
    // The same code path for the other market, with an empty component list.
    EXPECT_EQ(etf["159919.SZ"]["market"], "SZ");
    auto paths = svc->calls("commonControl", "getdatafilepath");
    ASSERT_FALSE(paths.empty());
    // These two numbers are what the "etfredemptionlist" entry of the period table supplies to the
    // lookup.
    EXPECT_EQ(paths.back().args["param"]["metaid"], 2004);
    EXPECT_EQ(paths.back().args["param"]["periodNum"], 86401000);
}

// With nothing written, the outcome is an empty object and not null or an error.
TEST_F(Etf, NoLocalListGivesAnEmptyMapping) { EXPECT_EQ(get_etf_info(), Value::object()); }

class Markets : public MarketDataTest {};

TEST_F(Markets, FixedListAndTheServicesLists) {
    const Value markets = get_markets();
    // The keys are gathered by iterating, because comparing them as a list also checks their
    // order.
    std::vector<std::string> codes;
    for (auto it = markets.begin(); it != markets.end(); ++it) codes.push_back(it.key());
    EXPECT_EQ(codes, (std::vector<std::string>{"SH", "SZ", "BJ", "HK", "HGT", "SGT", "IF", "SF", "DF", "ZF",
                                               "GF", "INE", "SHO", "SZO", "BKZS"}));
    EXPECT_EQ(markets["INE"], "能源交易所");
    EXPECT_EQ(markets["BKZS"], "板块指数");

    EXPECT_EQ(get_authorized_market_list(), Value::array());  // the reply has no result
    EXPECT_EQ(get_wp_market_list(), Value::object());
    // "authorized_markets" is given as a bare list and comes back as one, while "wp_markets" is
    // the complete reply, so its "count" has to survive.
    serve(Value::parse(R"({"refdata": {"authorized_markets": ["SH", "SZ"],
                                       "wp_markets": {"result": ["CME", "LME"], "count": 2}}})"));
    EXPECT_EQ(get_authorized_market_list(), Value::parse(R"(["SH", "SZ"])"));
    EXPECT_EQ(get_wp_market_list(), Value::parse(R"({"result": ["CME", "LME"], "count": 2})"));

    // With no address to reach and the present client dropped, the next call that needs the
    // service must connect again and fails.
    svc->set_reachable_addresses({"none:0"});
    zodata::disconnect();
    EXPECT_EQ(get_markets().size(), 15u);  // asks no service
    EXPECT_EQ(error_of([] { get_authorized_market_list(); }), kNoServiceError);
}

}  // namespace
}  // namespace brovik::zodata
