// The trading client's account, order, credit and new-issue queries against the scripted terminal:
// each record as sent (class, sender, fields in order) and each reply as returned.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brovik/zotrader/zotrader_test_support.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

// The tests take the trader, the terminal, the accounts and the answering helpers from the
// ScriptedRequests base.
class RequestQueries : public ScriptedRequests {};

// One row of the table test: the call to make, what must reach the terminal, and the slot on which
// the terminal must answer it.
struct ListCase {
    // Shown in the trace, so that a failure names its row.
    const char* name;
    std::function<Value(BrovikTrader&)> call;
    const char* record;
    const char* sender;
    // Expected fields in the order they are set; an empty object means that the request carries
    // none.
    Value fields;
    // The reply has to go out on this slot for the waiting call to receive it.
    Slot slot;
};

// Covers the blocking queries that return the reply list unconverted; those that pick a record or
// build a table have their own tests below.
TEST_F(RequestQueries, ListQueriesSendTheirRecordAndReturnTheReplyUnchanged) {
    // The plain account travels as type 2 and the credit account as type 3.
    const Value stock{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}};
    const Value cred{{"m_nAccountType", 3}, {"m_strAccountID", "C9"}};
    // The bank queries use other field names for the same two account values.
    const Value bank{{"account_type", 2}, {"account_id", "A1"}};
    // Two rows reach the same sender, since query_account_info and query_account_infos send the
    // same record. In the bank rows, numbers given as arguments arrive as text, 1001 as "1001",
    // and the omitted bank_no and bank_account of the transfer stream still go out as empty text.
    std::vector<ListCase> cases = {
        {"account infos", [](BrovikTrader& t) { return t.query_account_infos(); }, "QueryAccountInfosReq",
         "queryAccountInfosWithSeq", Value::object(), Slot::QueryAccountInfos},
        {"account info", [](BrovikTrader& t) { return t.query_account_info(); }, "QueryAccountInfosReq",
         "queryAccountInfosWithSeq", Value::object(), Slot::QueryAccountInfos},
        {"account status", [](BrovikTrader& t) { return t.query_account_status(); }, "QueryAccountStatusReq",
         "queryAccountStatusWithSeq", Value::object(), Slot::QueryAccountStatus},
        {"trades", [this](BrovikTrader& t) { return t.query_stock_trades(acct); }, "QueryStockTradesReq",
         "queryStockTradesWithSeq", stock, Slot::QueryStockTrades},
        {"credit detail", [this](BrovikTrader& t) { return t.query_credit_detail(credit); },
         "QueryCreditDetailReq", "queryCreditDetailWithSeq", cred, Slot::QueryCreditDetailResp},
        {"stk compacts", [this](BrovikTrader& t) { return t.query_stk_compacts(credit); },
         "QueryStkCompactsReq", "queryStkCompactsWithSeq", cred, Slot::QueryStkCompactsResp},
        {"credit subjects", [this](BrovikTrader& t) { return t.query_credit_subjects(credit); },
         "QueryCreditSubjectsReq", "queryCreditSubjectsWithSeq", cred, Slot::QueryCreditSubjectsResp},
        {"credit slo code", [this](BrovikTrader& t) { return t.query_credit_slo_code(credit); },
         "QueryCreditSloCodeReq", "queryCreditSloCodeWithSeq", cred, Slot::QueryCreditSloCodeResp},
        {"credit assure", [this](BrovikTrader& t) { return t.query_credit_assure(credit); },
         "QueryCreditAssureReq", "queryCreditAssureWithSeq", cred, Slot::QueryCreditAssureResp},
        {"position statistics", [this](BrovikTrader& t) { return t.query_position_statistics(acct); },
         "QueryPositionStatisticsReq", "queryPositionStatisticsWithSeq", stock,
         Slot::QueryPositionStatisticsResp},
        {"bank info", [this](BrovikTrader& t) { return t.query_bank_info(acct); }, "QueryBankInfoReq",
         "queryBankInfoWithSeq", bank, Slot::QueryBankInfoResp},
        {"secu account", [this](BrovikTrader& t) { return t.query_secu_account(acct); },
         "QuerySecuAccountReq", "querySecuAccountWithSeq", bank, Slot::QuerySecuAccountResp},
        {"bank amount", [this](BrovikTrader& t) { return t.query_bank_amount(acct, 1001, 6222, 123456); },
         "QueryBankAmountReq", "queryBankAmountWithSeq",
         Value{{"account_type", 2},
               {"account_id", "A1"},
               {"bank_no", "1001"},
               {"bank_account", "6222"},
               {"bank_pwd", "123456"}},
         Slot::QueryBankAmountResp},
        {"bank transfer stream",
         [this](BrovikTrader& t) { return t.query_bank_transfer_stream(acct, 20250101, "20250131"); },
         "QueryBankTransferStreamReq", "queryBankTransferStreamWithSeq",
         Value{{"account_type", 2},
               {"account_id", "A1"},
               {"start_date", "20250101"},
               {"end_date", "20250131"},
               {"bank_no", ""},
               {"bank_account", ""}},
         Slot::QueryBankTransferStreamResp},
    };
    // m_nX belongs to none of the queries; it comes back only if the reply is passed through
    // without filtering or renaming. Two records show that the list is not cut to its first.
    const Value reply = Value::array(
        {Value{{"m_strAccountID", "A1"}, {"m_nX", 1}}, Value{{"m_strAccountID", "A1"}, {"m_nX", 2}}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SentRequest sent;
        // The call blocks until it is answered, so the helper makes it, catches its record in sent
        // and replies on the row's slot.
        Value got = answered([&] { return c.call(*trader); }, c.slot, reply, sent);
        EXPECT_EQ(sent.request.class_name(), c.record);
        EXPECT_EQ(sent.sender_name, c.sender);
        // Comparing the dumped text checks the order of the fields and the form of the numbers as
        // well as their values.
        EXPECT_EQ(sent.request.fields().dump(), c.fields.dump());
        EXPECT_EQ(got, reply);
        // An empty reply passes as an empty list.
        Value empty = answered([&] { return c.call(*trader); }, c.slot, Value::array(), sent);
        EXPECT_EQ(empty, Value::array());
    }
}

// Covers the queries that ask for a list but return one record.
TEST_F(RequestQueries, SingleRecordQueriesGiveTheFirstRecordOrNull) {
    SentRequest sent;
    // The second record has another id, so returning it, or the whole list, would fail the
    // comparison with two[0].
    const Value two = Value::array({Value{{"m_nOrderID", 5}}, Value{{"m_nOrderID", 6}}});
    EXPECT_EQ(answered([&] { return trader->query_stock_order(acct, 5); }, Slot::QueryStockOrders, two, sent),
              two[0]);
    EXPECT_EQ(sent.sender_name, "queryStockOrdersWithSeq");
    // The exact name list also shows that the cancellable-only flag is not sent with a
    // single-order query.
    EXPECT_EQ(names_of(sent.request.fields()),
              (std::vector<std::string>{"m_nAccountType", "m_strAccountID", "m_nOrderID"}));
    EXPECT_EQ(sent.request.get("m_nOrderID"), 5);
    EXPECT_TRUE(answered([&] { return trader->query_stock_order(acct, 5); }, Slot::QueryStockOrders,
                         Value::array(), sent)
                    .is_null());

    // A one-record list must come back as the record itself, not as a list of one.
    const Value pos = Value::array({Value{{"m_strStockCode", "600000.SH"}}});
    EXPECT_EQ(answered([&] { return trader->query_stock_position(acct, "600000.SH"); },
                       Slot::QueryStockPositions, pos, sent),
              pos[0]);
    // The one code given by the caller has to appear in both stock code fields, after the account
    // fields.
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2},
                                                   {"m_strAccountID", "A1"},
                                                   {"m_strStockCode", "600000.SH"},
                                                   {"m_strStockCode1", "600000.SH"}})
                                                .dump());
    // An absent reply is none as well.
    EXPECT_TRUE(answered([&] { return trader->query_stock_position(acct, "600000.SH"); },
                         Slot::QueryStockPositions, nullptr, sent)
                    .is_null());
}

// Each callback query must return the number its request was sent under and hand over the reply as
// it came.
TEST_F(RequestQueries, AsynchronousQueriesHandTheReplyToTheirCallback) {
    // This record would be changed by the conversion of the blocking limit query, which would give
    // SH mapped to 3, so getting the list back proves that the callback form converts nothing.
    const Value list =
        Value::array({Value{{"m_strNewPurchaseLimitKey", "SH"}, {"m_nNewPurchaseLimitValue", 3}}});
    // The call receives the Box whose handler stores the reply for the test to read.
    struct Case {
        const char* sender;
        std::function<Seq(BrovikTrader&, Box&)> call;
        Slot slot;
    };
    // The order query is called with the cancellable-only flag on here; only its sender and reply
    // are checked in the loop, and the flag's default is checked after it.
    std::vector<Case> cases = {
        {"queryAccountInfosWithSeq",
         [](BrovikTrader& t, Box& b) { return t.query_account_infos_async(b.handler()); },
         Slot::QueryAccountInfos},
        {"queryAccountStatusWithSeq",
         [](BrovikTrader& t, Box& b) { return t.query_account_status_async(b.handler()); },
         Slot::QueryAccountStatus},
        {"queryStockOrdersWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_stock_orders_async(acct, b.handler(), true); },
         Slot::QueryStockOrders},
        {"queryStockTradesWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_stock_trades_async(acct, b.handler()); },
         Slot::QueryStockTrades},
        {"queryStockPositionsWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_stock_positions_async(acct, b.handler()); },
         Slot::QueryStockPositions},
        {"queryCreditDetailWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_credit_detail_async(credit, b.handler()); },
         Slot::QueryCreditDetailResp},
        {"queryStkCompactsWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_stk_compacts_async(credit, b.handler()); },
         Slot::QueryStkCompactsResp},
        {"queryCreditSubjectsWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_credit_subjects_async(credit, b.handler()); },
         Slot::QueryCreditSubjectsResp},
        {"queryCreditSloCodeWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_credit_slo_code_async(credit, b.handler()); },
         Slot::QueryCreditSloCodeResp},
        {"queryCreditAssureWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_credit_assure_async(credit, b.handler()); },
         Slot::QueryCreditAssureResp},
        {"queryNewPurchaseLimitWithSeq",
         [this](BrovikTrader& t, Box& b) { return t.query_new_purchase_limit_async(acct, b.handler()); },
         Slot::QueryNewPurchaseLimit},
        {"queryIPODataWithSeq", [](BrovikTrader& t, Box& b) { return t.query_ipo_data_async(b.handler()); },
         Slot::QueryIPOData},
    };
    // A new Box for each row keeps one query's reply from passing as that of the next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.sender);
        Box box;
        Seq seq = c.call(*trader, box);
        // The request is taken off the terminal before the reply, since it carries the number to
        // compare with the returned one.
        SentRequest sent = take();
        EXPECT_GT(seq, 0);
        EXPECT_EQ(sent.seq, seq);
        EXPECT_EQ(sent.sender_name, c.sender);
        // The reply is addressed by slot and sequence number together.
        term->reply(c.slot, seq, list);
        EXPECT_EQ(box.get(), list);  // unconverted
    }
    // The cancellable-only switch of the asynchronous order query.
    Box b;
    // The third argument is left out to show its default: the field is sent as false, not omitted.
    // No reply is needed, as only the record matters.
    trader->query_stock_orders_async(acct, b.handler());
    EXPECT_EQ(take().request.get("m_bCanCancel"), false);
}

// This query returns nothing, so the test must read the sequence number from the sent record to be
// able to answer it.
TEST_F(RequestQueries, AsynchronousAssetQueryGivesTheFirstRecordOrNullAndNoSeq) {
    Box first, none;
    trader->query_stock_asset_async(acct, first.handler());
    SentRequest sent = take();
    EXPECT_EQ(sent.sender_name, "queryStockAssetWithSeq");
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}).dump());
    // The handler must get the record with 5.0 alone, not the list and not the record with 6.0.
    term->reply(Slot::QueryStockAsset, sent.seq,
                Value::array({Value{{"m_dCash", 5.0}}, Value{{"m_dCash", 6.0}}}));
    EXPECT_EQ(first.get(), (Value{{"m_dCash", 5.0}}));

    // An empty list still calls the handler, with null, so a caller waiting for the answer is
    // released.
    trader->query_stock_asset_async(acct, none.handler());
    term->reply(Slot::QueryStockAsset, take().seq, Value::array());
    EXPECT_TRUE(none.get().is_null());
}

// Covers the two blocking queries that turn a record list into an object, both with a repeated
// key.
TEST_F(RequestQueries, NewIssueTablesKeepTheLaterRecordOfAKey) {
    SentRequest sent;
    Value limits =
        answered([&] { return trader->query_new_purchase_limit(acct); }, Slot::QueryNewPurchaseLimit,
                 Value::array({Value{{"m_strNewPurchaseLimitKey", "SH"}, {"m_nNewPurchaseLimitValue", 100}},
                               Value{{"m_strNewPurchaseLimitKey", "SZ"}, {"m_nNewPurchaseLimitValue", 200}},
                               Value{{"m_strNewPurchaseLimitKey", "SH"}, {"m_nNewPurchaseLimitValue", 300}}}),
                 sent);
    EXPECT_EQ(sent.request.class_name(), "QueryNewPurchaseLimitReq");
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}).dump());
    EXPECT_EQ(limits.dump(), R"({"SH":300,"SZ":200})");

    // Builds one record with the fields the table needs, plus m_strOther, which must not show up
    // in the result.
    auto ipo = [](const char* code, const char* name, double price) {
        return Value{{"m_strIPOCode", code},    {"m_strIPOName", name},
                     {"m_strIPOType", "STOCK"}, {"m_nMaxPurchaseNum", 9},
                     {"m_nMinPurchaseNum", 1},  {"m_strPurchaseDate", "20250102"},
                     {"m_dIssuePrice", price},  {"m_strOther", "not carried"}};
    };
    // Code 732001 comes first and third. The result must hold the third record's name and price,
    // 3.5, yet still list that code ahead of 787001.
    Value table = answered(
        [&] { return trader->query_ipo_data(); }, Slot::QueryIPOData,
        Value::array({ipo("732001", "old", 1.5), ipo("787001", "b", 2.0), ipo("732001", "new", 3.5)}), sent);
    EXPECT_EQ(sent.request.class_name(), "QueryIPODataReq");
    EXPECT_EQ(sent.request.fields().dump(), R"({"m_strIPOType":""})");
    EXPECT_EQ(
        table.dump(),
        R"({"732001":{"name":"new","type":"STOCK","maxPurchaseNum":9,"minPurchaseNum":1,"purchaseDate":"20250102","issuePrice":3.5},)"
        R"("787001":{"name":"b","type":"STOCK","maxPurchaseNum":9,"minPurchaseNum":1,"purchaseDate":"20250102","issuePrice":2.0}})");
}

}  // namespace
