// The counter's fund and position views and the securities-lending family against the scripted
// terminal: the records sent and the mappings their replies become.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brovik/zotrader/zotrader_test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

// Adds no members of its own: trader, acct, term, answers and the helpers come from
// ScriptedRequests or the test kit, and the derived name only groups these tests.
class RequestViews : public ScriptedRequests {};

// The field behind each key of the securities-lending lists, written out as the library names them.
struct MappingCase {
    // Shown through SCOPED_TRACE only, so a failure inside the shared loop tells which query it
    // belongs to.
    const char* name;
    // Takes the trader as an argument, while the lambdas stored here capture the fixture for acct;
    // a case must therefore not outlive its test.
    std::function<Value(BrovikTrader&)> call;
    // Has to be the slot on which the client awaits this query's reply, since answered sends the
    // scripted list through it.
    Slot slot;
    // The order counts: a row's position gives its test value, and the reply's key names are
    // compared with this list in sequence.
    std::vector<std::pair<std::string, std::string>> keys;  // key, library field
};

TEST_F(RequestViews, CounterFundViewMapsTheFirstRecordAndEmptyGivesAnEmptyMapping) {
    SentRequest sent;
    // Each number differs, so two swapped balances would show in the dump. m_dIgnored has no key
    // in the view and must be missing from the result.
    Value rec{{"m_bSuccess", true},      {"m_strMsg", "m"},        {"m_dCurrentBalance", 1.0},
              {"m_dEnableBalance", 2.0}, {"m_dFetchBalance", 3.0}, {"m_dInterest", 4.0},
              {"m_dAssetBalance", 5.0},  {"m_dFetchCash", 6.0},    {"m_dMarketValue", 7.0},
              {"m_dDebt", 8.0},          {"m_dIgnored", 9.0}};
    // Differs from the first record in the debt alone: 8.0 in the result proves that the first
    // record was used, while 99.0 would mean that the last one won or that the two were merged.
    Value second = rec;
    second["m_dDebt"] = 99.0;
    Value fund = answered([&] { return trader->query_com_fund(acct); }, Slot::QueryComFundResp,
                          Value::array({rec, second}), sent);
    EXPECT_EQ(sent.request.class_name(), "QueryComFundReq");
    EXPECT_EQ(sent.sender_name, "queryComFundWithSeq");
    // Comparing the dumped text checks more than the values: the keys must come in this order, and
    // a balance must stay a floating-point number, printed as 1.0 and not as 1.
    EXPECT_EQ(
        fund.dump(),
        R"({"success":true,"error":"m","currentBalance":1.0,"enableBalance":2.0,"fetchBalance":3.0,"interest":4.0,)"
        R"("assetBalance":5.0,"fetchCash":6.0,"marketValue":7.0,"debt":8.0})");
    // An empty reply list is a normal answer here: the call must neither throw nor return null, so
    // a caller can look up keys in the result without first testing its type.
    EXPECT_EQ(
        answered([&] { return trader->query_com_fund(acct); }, Slot::QueryComFundResp, Value::array(), sent),
        Value::object());
}

TEST_F(RequestViews, CounterPositionViewCompletesOnTheComFundSlot) {
    // The kit binds no slot of its own for this reply; the library carries it on the com-fund
    // reply slot, matched by seq, so the call completes.
    const std::vector<std::string> fields = {
        "m_bSuccess",     "m_strMsg",       "m_strAccountID",  "m_strExchangeType", "m_strStockCode",
        "m_strStockName", "m_dTotalAmt",    "m_dEnableAmount", "m_dLastPrice",      "m_dCostPrice",
        "m_dIncome",      "m_dIncomeRate",  "m_dMarketValue",  "m_dCostBalance",    "m_nBsOnTheWayVol",
        "m_nPrEnableVol", "m_strStockCode1"};
    // Parallel to fields, 17 entries each: keys[i] must carry what the library sent in fields[i].
    // Most pairs follow from the name, but index 2 does not, where m_strAccountID becomes
    // stockAccount.
    const std::vector<std::string> keys = {
        "success",     "error",        "stockAccount",  "exchangeType", "stockCode", "stockName",
        "totalAmt",    "enableAmount", "lastPrice",     "costPrice",    "income",    "incomeRate",
        "marketValue", "costBalance",  "bsOnTheWayVol", "prEnableVol",  "stockCode1"};
    Value rec = Value::object();
    // Every field holds its own index, whatever type its prefix suggests. m_bSuccess is 0 and
    // m_strStockCode1 is 16, so the check below finds a crossed pair and also a value converted on
    // the way.
    for (std::size_t i = 0; i < fields.size(); ++i) rec[fields[i]] = static_cast<int>(i);
    SentRequest sent;
    // The same record goes in twice and two must come back: unlike the fund view, this one returns
    // the whole list and does not drop duplicates.
    Value got = answered([&] { return trader->query_com_position(acct); }, Slot::QueryComFundResp,
                         Value::array({rec, rec}), sent);
    EXPECT_EQ(sent.request.class_name(), "QueryComPositionReq");
    EXPECT_EQ(sent.sender_name, "queryComPositionWithSeq");
    // ASSERT and not EXPECT, because the lines below index got[0] and must not run on an empty
    // list.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(names_of(got[0]), keys);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[0][keys[i]], static_cast<int>(i)) << keys[i];
}

TEST_F(RequestViews, LendingQueriesMapEveryKeyFromItsLibraryField) {
    // One table drives both sides of the test: the second name of a pair builds the library's
    // record, and the first is looked up in the mapping that comes back.
    std::vector<MappingCase> cases = {
        {"quoter",
         [this](BrovikTrader& t) { return t.smt_query_quoter(acct); },
         Slot::SmtQueryQuoterResp,
         {{"success", "m_bSuccess"},
          {"error", "m_strMsg"},
          {"finType", "m_strFinType"},
          {"stockType", "m_strStockType"},
          {"date", "m_nDate"},
          {"code", "m_strCode"},
          {"codeName", "m_strCodeName"},
          {"exchangeType", "m_strExchangeType"},
          {"fsmpOccupedRate", "m_dFsmpOccupedRate"},
          {"fineRate", "m_dFineRate"},
          {"fsmpreendRate", "m_dFsmpreendRate"},
          {"usedRate", "m_dUsedRate"},
          {"unUusedRate", "m_dUnUusedRate"},
          {"initDate", "m_nInitDate"},
          {"endDate", "m_nEndDate"},
          {"enableSloAmountT0", "m_dEnableSloAmountT0"},
          {"enableSloAmountT3", "m_dEnableSloAmountT3"},
          {"srcGroupId", "m_strSrcGroupID"},
          {"applyMode", "m_strApplyMode"},
          {"lowDate", "m_nLowDate"}}},
        {"order",
         [this](BrovikTrader& t) { return t.smt_query_order(acct); },
         Slot::SmtQueryOrderResp,
         {{"success", "m_bSuccess"},
          {"error", "m_strMsg"},
          {"initDate", "m_nInitDate"},
          {"currDate", "m_nCurrDate"},
          {"currTime", "m_nCurrTime"},
          {"applyId", "m_strApplyID"},
          {"srcGroupId", "m_strSrcGroupID"},
          {"cashcompactId", "m_strCashcompactID"},
          {"applyMode", "m_strApplyMode"},
          {"finType", "m_strFinType"},
          {"exchangeType", "m_strExchangeType"},
          {"code", "m_strCode"},
          {"codeName", "m_strCodeName"},
          {"date", "m_nDate"},
          {"applyRate", "m_dApplyRate"},
          {"entrustBalance", "m_dEntrustBalance"},
          {"entrustAmount", "m_dEntrustAmount"},
          {"businessBalance", "m_dBusinessBalance"},
          {"businessAmount", "m_dBusinessAmount"},
          {"validDate", "m_nValidDate"},
          {"dateClear", "m_nDateClear"},
          {"entrustNo", "m_strEntrustNo"},
          {"applyStatus", "m_strApplyStatus"},
          {"usedRate", "m_dUsedRate"},
          {"unUusedRate", "m_dUnUusedRate"},
          {"comGroupId", "m_strComGroupID"}}},
        {"compact",
         [this](BrovikTrader& t) { return t.smt_query_compact(acct); },
         Slot::SmtQueryCompactResp,
         {{"success", "m_bSuccess"},
          {"error", "m_strMsg"},
          {"createDate", "m_nCreateDate"},
          {"cashcompactId", "m_strCashcompactID"},
          {"oriCashcompactId", "m_strOriCashcompactID"},
          {"applyId", "m_strApplyID"},
          {"srcGroupId", "m_strSrcGroupID"},
          {"comGroupId", "m_strComGroupID"},
          {"finType", "m_strFinType"},
          {"exchangeType", "m_strExchangeType"},
          {"code", "m_strCode"},
          {"codeName", "m_strCodeName"},
          {"date", "m_nDate"},
          {"beginCompacAmount", "m_dBeginCompacAmount"},
          {"beginCompacBalance", "m_dBeginCompacBalance"},
          {"compacAmount", "m_dCompacAmount"},
          {"compacBalance", "m_dCompacBalance"},
          {"returnAmount", "m_dReturnAmount"},
          {"returnBalance", "m_dReturnBalance"},
          {"realBuyAmount", "m_dRealBuyAmount"},
          {"fsmpOccupedRate", "m_dFsmpOccupedRate"},
          {"compactInterest", "m_dCompactInterest"},
          {"compactFineInterest", "m_dCompactFineInterest"},
          {"repaidInterest", "m_dRepaidInterest"},
          {"repaidFineInterest", "m_dRepaidFineInterest"},
          {"fineRate", "m_dFineRate"},
          {"preendRate", "m_dPreendRate"},
          {"compactType", "m_strCompactType"},
          {"postponeTimes", "m_nPostponeTimes"},
          {"compactStatus", "m_strCompactStatus"},
          {"lastInterestDate", "m_nLastInterestDate"},
          {"interestEndDate", "m_nInterestEndDate"},
          {"validDate", "m_nValidDate"},
          {"dateClear", "m_nDateClear"},
          {"usedAmount", "m_dUsedAmount"},
          {"usedBalance", "m_dUsedBalance"},
          {"usedRate", "m_dUsedRate"},
          {"unUusedRate", "m_dUnUusedRate"},
          {"srcGroupName", "m_strSrcGroupName"},
          {"repaidDate", "m_nRepaidDate"},
          {"preOccupedInterest", "m_dPreOccupedInterest"},
          {"compactInterestx", "m_dCompactInterestx"},
          {"enPostponeAmount", "m_dEnPostponeAmount"},
          {"postponeStatus", "m_strPostponeStatus"},
          {"applyMode", "m_strApplyMode"}}},
    };
    // The sizes are written out apart from the table, so a row lost or added in an edit fails here
    // by count, before the loop reports it less directly as a missing field or a differing key
    // list.
    EXPECT_EQ(cases[0].keys.size(), 20u);
    EXPECT_EQ(cases[1].keys.size(), 26u);
    EXPECT_EQ(cases[2].keys.size(), 45u);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value rec = Value::object();
        // Row i gets the text "v" plus i, even for rates, dates and flags. In the quoter case row
        // 4 is date, so m_nDate is sent as "v4" and date must read "v4"; the mapping has to pass
        // values on unconverted.
        for (std::size_t i = 0; i < c.keys.size(); ++i) rec[c.keys[i].second] = "v" + std::to_string(i);
        SentRequest sent;
        Value got = answered([&] { return c.call(*trader); }, c.slot, Value::array({rec}), sent);
        // The whole request is compared, so these queries may send the two account fields and
        // nothing else; 2 and A1 are the type and id that acct carries.
        EXPECT_EQ(sent.request.fields().dump(),
                  (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}).dump());
        ASSERT_EQ(got.size(), 1u);
        // Built in table order. Comparing the complete name list also rejects a key that the view
        // adds, leaves out or moves, which the lookups by key further down would not all notice.
        std::vector<std::string> want;
        for (auto& [k, f] : c.keys) want.push_back(k);
        EXPECT_EQ(names_of(got[0]), want);
        for (std::size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_EQ(got[0][c.keys[i].first], "v" + std::to_string(i));
        // A record without one of the fields is a failure the caller sees.
        Value partial = rec;
        // Drops the field of the last row, such as m_nLowDate for the quoter, so the mapping must
        // still fail when everything before it was present, and must not return a record with a
        // gap.
        partial.erase(c.keys.back().second);
        // The error has to reach the thread that made the query, as an exception derived from
        // std::runtime_error, and not be lost on the worker that handled the reply.
        EXPECT_THROW(answered([&] { return c.call(*trader); }, c.slot, Value::array({partial}), sent),
                     std::runtime_error);
    }
}

TEST_F(RequestViews, LendingRequestsSendTheirFieldsAndAnswerTheCallback) {
    // One asynchronous request and what it must send: the library function, the record class and
    // the complete field list. The call returns the seq under which its reply is awaited.
    struct Case {
        const char* sender;
        const char* record;
        std::function<Seq(BrovikTrader&)> call;
        Value fields;
    };
    const Value base{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}};
    // Copies base on every call, so cases don't affect each other, and appends the extra fields
    // after the two account fields. That order matters because the requests are compared as dumped
    // text.
    auto with = [&](Value extra) {
        Value v = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
        return v;
    };
    std::vector<Case> cases = {
        {"smtNegotiateOrderWithSeq", "SmtNegotiateOrderReq",
         [this](BrovikTrader& t) {
             // Leaves out the optional rates; the expected fields then have no entry for them, not
             // even a zero.
             return t.smt_negotiate_order_async(acct, "G1", "600000.SH", 14, 1000, 0.05);
         },
         with(Value{{"m_strSrcGroupID", "G1"},
                    {"m_strOrderCode", "600000.SH"},
                    {"m_nDate", 14},
                    {"m_nAmount", 1000},
                    {"m_dApplyRate", 0.05}})},
        {"smtNegotiateOrderWithSeq", "SmtNegotiateOrderReq",
         [this](BrovikTrader& t) {
             // The options come as fineRate, other, subFareRate, yet the request must hold
             // m_dSubFareRate 0.1 and then m_dFineRate 0.2, with other left out. The caller's
             // order has no influence and an unknown key raises no error.
             return t.smt_negotiate_order_async(acct, "G1", "600000.SH", 14, 1000, 0.05,
                                                Value{{"fineRate", 0.2}, {"other", 1}, {"subFareRate", 0.1}});
         },
         with(Value{{"m_strSrcGroupID", "G1"},
                    {"m_strOrderCode", "600000.SH"},
                    {"m_nDate", 14},
                    {"m_nAmount", 1000},
                    {"m_dApplyRate", 0.05},
                    {"m_dSubFareRate", 0.1},
                    {"m_dFineRate", 0.2}})},
        {"smtAppointmentOrderWithSeq", "SmtAppointmentOrderReq",
         [this](BrovikTrader& t) { return t.smt_appointment_order_async(acct, "000001.SZ", 7, 500, 0.04); },
         with(Value{
             {"m_strOrderCode", "000001.SZ"}, {"m_nDate", 7}, {"m_nAmount", 500}, {"m_dApplyRate", 0.04}})},
        {"smtAppointmentCancelWithSeq", "SmtAppointmentCancelReq",
         [this](BrovikTrader& t) { return t.smt_appointment_cancel_async(acct, "A7"); },
         with(Value{{"m_strApplyId", "A7"}})},
        {"smtCompactRenewalWithSeq", "SmtCompactRenewalReq",
         [this](BrovikTrader& t) {
             // Two whole numbers stand side by side here and are easy to swap: 30 must arrive as
             // m_nDeferDays and 2 as m_nDeferNum.
             return t.smt_compact_renewal_async(acct, "C7", "600000.SH", 30, 2, 0.06);
         },
         with(Value{{"m_strCompactId", "C7"},
                    {"m_strOrderCode", "600000.SH"},
                    {"m_nDeferDays", 30},
                    {"m_nDeferNum", 2},
                    {"m_dApplyRate", 0.06}})},
        {"smtCompactReturnWithSeq", "SmtCompactReturnReq",
         [this](BrovikTrader& t) { return t.smt_compact_return_async(acct, "G2", "C7", "600000.SH", 200); },
         with(Value{{"m_strSrcGroupId", "G2"},
                    {"m_strCompactId", "C7"},
                    {"m_strOrderCode", "600000.SH"},
                    {"m_nOccurAmount", 200}})},
    };
    // Index of the next callback answer. Every case adds one, so case 0 reads answer 0 and case 1
    // reads answer 1; a surplus answer would shift the later cases and fail their seq check.
    std::size_t n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.sender);
        // Returns before there is a reply, so the test can first inspect the sent record and then
        // decide what the terminal answers.
        Seq seq = c.call(*trader);
        SentRequest sent = take();
        // The returned seq must be the one handed to the library, because the reply finds its
        // handler by that number alone.
        EXPECT_EQ(sent.seq, seq);
        EXPECT_EQ(sent.sender_name, c.sender);
        EXPECT_EQ(sent.request.class_name(), c.record);
        EXPECT_EQ(sent.request.fields().dump(), c.fields.dump());
        // All the lending requests, negotiation, renewal and return included, are answered on this
        // one slot; only the seq tells their replies apart.
        term->reply(Slot::SmtAppointmentResp, seq,
                    Value{{"m_bSuccess", true}, {"m_strMsg", "done"}, {"m_strApplyID", "A9"}});
        // The callback runs on a worker, so the test has to wait for its answer and can't read it
        // straight after the reply.
        auto [kind, v] = answers->wait(n++);
        EXPECT_EQ(kind, "smt");
        EXPECT_EQ(v, (Value{{"seq", seq}, {"success", true}, {"msg", "done"}, {"apply_id", "A9"}}));
    }
    // Without the optional rates the library's defaults stay.
    EXPECT_EQ(cases[0].fields.contains("m_dSubFareRate"), false);
    // An untouched request still reads 0.0 for the rate through get, although case 0 has just
    // shown that an unset rate is not among the fields sent.
    zoclient::Request blank = zoclient::SmtNegotiateOrderReq();
    EXPECT_EQ(blank.get("m_dSubFareRate"), 0.0);
}

}  // namespace
