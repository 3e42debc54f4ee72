// The further request families against the simulated terminal: each record as sent (class,
// sender, fields in order) and each reply as returned, through real library and worker threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "brovik/zotrader/requests_test_support.hpp"
#include "brovik/zotrader/zotrader.hpp"
#include "common/log.hpp"
#include "common/numtext_testing.hpp"
#include "platform/zoclient/bson_senders.hpp"
#include "platform/zoclient/sim_terminal.hpp"
#include "testing/log_capture.hpp"

using namespace brovik::zotrader;
using brovik::zotype::StockAccount;
using norvane::Value;
using zoclient::Slot;
using zoclient::sim::Mode;
using zoclient::sim::SentRequest;
using zoclient::sim::SimTerminal;

namespace {

namespace fs = std::filesystem;
using testsupport::Answers;
using testsupport::Box;
using testsupport::fresh_dir;

// Lists the keys in the order the object holds them, which is the order they were set, so a test
// can check names and order without the values.
std::vector<std::string> names_of(const Value& fields) {
    std::vector<std::string> out;
    for (auto it = fields.begin(); it != fields.end(); ++it) out.push_back(it.key());
    return out;
}

// Gives each test a started and connected trader, a terminal that answers only what the test tells
// it to, and a folder of its own. Tests either use answered for a blocking call or make a callback
// call, take its record and reply by hand.
class Scripted : public ::testing::Test {
  protected:
    // The terminal is attached to the folder before the trader is made for the same folder, so
    // that connect finds it there.
    void SetUp() override {
        dir = fresh_dir("scripted");
        term = SimTerminal::create(Mode::Scripted);
        term->attach(dir.string());
        // The same object is given to the trader as its callback and kept by the fixture, so the
        // tests can read what the callback received.
        answers = std::make_shared<Answers>();
        trader = make_trader(dir.string(), 7, answers);
        trader->start();
        // A fatal check: if the connection fails, the test body is not run.
        ASSERT_EQ(trader->connect(), 0);
    }
    // Undoes the set-up in reverse: the trader goes first, while the terminal is still attached,
    // and the folder is removed last.
    void TearDown() override {
        trader.reset();
        term->detach();
        fs::remove_all(dir);
    }

    // Runs a synchronous request on its own thread, answers its record on `slot` with `reply` and
    // returns what the request gave back; `sent` receives the record.
    template <class F>
    auto answered(F call, Slot slot, Value reply, SentRequest& sent) {
        // A blocking request returns only after its reply, and the reply comes from this thread,
        // so the call has to run on another. The future of std::async waits for that thread when
        // destroyed, so what the call captures by reference stays valid for as long as it runs.
        auto result = std::async(std::launch::async, call);
        auto req = term->next_request();
        // A call that fails before sending anything ends up here, so its own exception is not the
        // one seen. Tests of such failures call the trader directly, without this helper.
        if (!req) throw std::runtime_error("no request was sent");
        sent = *req;
        // The number is read from the caught record, since a blocking call never shows it to its
        // caller.
        term->reply(slot, req->seq, std::move(reply));
        // The limit starts after the reply was given, so it covers only the delivery and the work
        // done on the reply, such as reading an exported file.
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            throw std::runtime_error("the request did not complete");
        // Rethrows what the request threw on its thread; the tests that expect an exception from a
        // bad reply depend on this.
        return result.get();
    }
    // Removes the next request from the terminal's queue and returns a copy of it. Tests also call
    // it just to clear a record, so that a later call does not get the wrong one.
    SentRequest take() {
        auto req = term->next_request();
        if (!req) throw std::runtime_error("no request was sent");
        return *req;
    }

    fs::path dir;
    std::shared_ptr<SimTerminal> term;
    std::shared_ptr<Answers> answers;
    std::unique_ptr<BrovikTrader> trader;
    // With no type given, this account is sent as type 2.
    StockAccount acct{"A1"};
    // The CREDIT type is sent as 3, which lets the credit queries be told apart from the plain
    // ones by their fields.
    StockAccount credit{"C9", "CREDIT"};
};

// One row of the table test below: the call, the record and sender it must produce, and the slot
// on which its reply is given.
struct ListCase {
    const char* name;
    std::function<Value(BrovikTrader&)> call;
    const char* record;
    const char* sender;
    // Compared as dumped text, so the order in which the fields are written here matters.
    Value fields;
    // Not derived from the sender: several slots end in Resp and others do not, so each row states
    // its own.
    Slot slot;
};

// Runs each blocking list query twice, once with two records and once with none, and requires the
// same list back both times.
TEST_F(Scripted, ListQueriesSendTheirRecordAndReturnTheReplyUnchanged) {
    const Value stock{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}};
    const Value cred{{"m_nAccountType", 3}, {"m_strAccountID", "C9"}};
    // The bank records name the account fields without the m_ prefix, so they need their own
    // expected object.
    const Value bank{{"account_type", 2}, {"account_id", "A1"}};
    // The rows also pin the argument conversion of the bank queries: 1001, 6222 and 123456 are
    // passed as numbers and sent as text, and a start date given as 20250101 arrives as
    // "20250101". Optional bank arguments left out are still sent, as empty text.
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
    // The made-up field m_nX would be lost by any query that picked out known fields, so its
    // return proves that the records are passed through whole.
    const Value reply = Value::array(
        {Value{{"m_strAccountID", "A1"}, {"m_nX", 1}}, Value{{"m_strAccountID", "A1"}, {"m_nX", 2}}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SentRequest sent;
        // The lambda refers to the loop variable, which is fine because answered finishes the call
        // before it returns.
        Value got = answered([&] { return c.call(*trader); }, c.slot, reply, sent);
        EXPECT_EQ(sent.request.class_name(), c.record);
        EXPECT_EQ(sent.sender_name, c.sender);
        EXPECT_EQ(sent.request.fields().dump(), c.fields.dump());
        EXPECT_EQ(got, reply);
        // An empty reply passes as an empty list.
        Value empty = answered([&] { return c.call(*trader); }, c.slot, Value::array(), sent);
        EXPECT_EQ(empty, Value::array());
    }
}

// The order and position queries receive a list like the others but give back one record, or null
// when there is none.
TEST_F(Scripted, SingleRecordQueriesGiveTheFirstRecordOrNull) {
    SentRequest sent;
    // Both records are sent back although only id 5 was asked for, which shows that the result is
    // the first record of the reply.
    const Value two = Value::array({Value{{"m_nOrderID", 5}}, Value{{"m_nOrderID", 6}}});
    EXPECT_EQ(answered([&] { return trader->query_stock_order(acct, 5); }, Slot::QueryStockOrders, two, sent),
              two[0]);
    EXPECT_EQ(sent.sender_name, "queryStockOrdersWithSeq");
    // Exact names, so an additional field such as the cancellable-only flag would fail the test.
    EXPECT_EQ(names_of(sent.request.fields()),
              (std::vector<std::string>{"m_nAccountType", "m_strAccountID", "m_nOrderID"}));
    EXPECT_EQ(sent.request.get("m_nOrderID"), 5);
    EXPECT_TRUE(answered([&] { return trader->query_stock_order(acct, 5); }, Slot::QueryStockOrders,
                         Value::array(), sent)
                    .is_null());

    // The result is compared with the record inside the list, not with the list.
    const Value pos = Value::array({Value{{"m_strStockCode", "600000.SH"}}});
    EXPECT_EQ(answered([&] { return trader->query_stock_position(acct, "600000.SH"); },
                       Slot::QueryStockPositions, pos, sent),
              pos[0]);
    // One code argument fills two fields, and both must follow the account fields.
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

// Checks three things for each callback query: a positive number is returned, the request went out
// under that same number, and the reply reaches the handler unchanged.
TEST_F(Scripted, AsynchronousQueriesHandTheReplyToTheirCallback) {
    // One reply serves all rows. It is shaped like a purchase limit so that a conversion in that
    // query would show: its blocking form would turn this list into SH mapped to 3.
    const Value list =
        Value::array({Value{{"m_strNewPurchaseLimitKey", "SH"}, {"m_nNewPurchaseLimitValue", 3}}});
    // Local to this test, as its calls return a sequence number and need a Box to write into.
    struct Case {
        const char* sender;
        std::function<Seq(BrovikTrader&, Box&)> call;
        Slot slot;
    };
    // Each row passes the Box's handler to the query, so the reply can be read through the Box
    // afterwards.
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
    for (auto& c : cases) {
        SCOPED_TRACE(c.sender);
        Box box;
        Seq seq = c.call(*trader, box);
        // Taking the record first also empties the queue for the next row.
        SentRequest sent = take();
        EXPECT_GT(seq, 0);
        EXPECT_EQ(sent.seq, seq);
        EXPECT_EQ(sent.sender_name, c.sender);
        // The reply uses the number that the call returned, as a caller would see it.
        term->reply(c.slot, seq, list);
        EXPECT_EQ(box.get(), list);  // unconverted
    }
    // The cancellable-only switch of the asynchronous order query.
    Box b;
    // Called without the flag: the field must be there and hold false. The request is left
    // unanswered because only its record is of interest.
    trader->query_stock_orders_async(acct, b.handler());
    EXPECT_EQ(take().request.get("m_bCanCancel"), false);
}

// The asset query hands back no number, so the reply is addressed with the one found in the caught
// record.
TEST_F(Scripted, AsynchronousAssetQueryGivesTheFirstRecordOrNullAndNoSeq) {
    // Two boxes, so that the null of the second query cannot be mistaken for a leftover of the
    // first.
    Box first, none;
    trader->query_stock_asset_async(acct, first.handler());
    SentRequest sent = take();
    EXPECT_EQ(sent.sender_name, "queryStockAssetWithSeq");
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}).dump());
    // Only the first of the two records, 5.0, may reach the handler.
    term->reply(Slot::QueryStockAsset, sent.seq,
                Value::array({Value{{"m_dCash", 5.0}}, Value{{"m_dCash", 6.0}}}));
    EXPECT_EQ(first.get(), (Value{{"m_dCash", 5.0}}));

    trader->query_stock_asset_async(acct, none.handler());
    // Nothing but the number is needed from this record, so it is taken and answered in one step.
    term->reply(Slot::QueryStockAsset, take().seq, Value::array());
    EXPECT_TRUE(none.get().is_null());
}

// Both blocking queries build an object from a list, and a repeated key must take the later value
// without moving.
TEST_F(Scripted, NewIssueTablesKeepTheLaterRecordOfAKey) {
    SentRequest sent;
    // SH is given as 100 and later as 300, with SZ in between. The expected text has SH first with
    // 300, which would fail if the entry were removed and added again.
    Value limits =
        answered([&] { return trader->query_new_purchase_limit(acct); }, Slot::QueryNewPurchaseLimit,
                 Value::array({Value{{"m_strNewPurchaseLimitKey", "SH"}, {"m_nNewPurchaseLimitValue", 100}},
                               Value{{"m_strNewPurchaseLimitKey", "SZ"}, {"m_nNewPurchaseLimitValue", 200}},
                               Value{{"m_strNewPurchaseLimitKey", "SH"}, {"m_nNewPurchaseLimitValue", 300}}}),
                 sent);
    EXPECT_EQ(sent.request.class_name(), "QueryNewPurchaseLimitReq");
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}).dump());
    EXPECT_EQ(limits.dump(), R"({"SH":300,"SZ":200})");

    // Fills the fields that differ between records from its arguments and fixes the rest. The
    // additional m_strOther checks that unknown fields are left out of the table.
    auto ipo = [](const char* code, const char* name, double price) {
        return Value{{"m_strIPOCode", code},    {"m_strIPOName", name},
                     {"m_strIPOType", "STOCK"}, {"m_nMaxPurchaseNum", 9},
                     {"m_nMinPurchaseNum", 1},  {"m_strPurchaseDate", "20250102"},
                     {"m_dIssuePrice", price},  {"m_strOther", "not carried"}};
    };
    // The third record repeats the first one's code with the name new and the price 3.5; both must
    // replace the old values while 732001 stays ahead of 787001.
    Value table = answered(
        [&] { return trader->query_ipo_data(); }, Slot::QueryIPOData,
        Value::array({ipo("732001", "old", 1.5), ipo("787001", "b", 2.0), ipo("732001", "new", 3.5)}), sent);
    EXPECT_EQ(sent.request.class_name(), "QueryIPODataReq");
    EXPECT_EQ(sent.request.fields().dump(), R"({"m_strIPOType":""})");
    // The dump fixes the names and order of the output keys too, so renaming or reordering an
    // entry in query_ipo_data fails here.
    EXPECT_EQ(
        table.dump(),
        R"({"732001":{"name":"new","type":"STOCK","maxPurchaseNum":9,"minPurchaseNum":1,"purchaseDate":"20250102","issuePrice":3.5},)"
        R"("787001":{"name":"b","type":"STOCK","maxPurchaseNum":9,"minPurchaseNum":1,"purchaseDate":"20250102","issuePrice":2.0}})");
}

// Cash and securities transfers share one reply slot and differ in the fields they send.
TEST_F(Scripted, TransfersSendTheirFieldsAndReturnSuccessAndMessage) {
    SentRequest sent;
    auto r = answered([&] { return trader->fund_transfer(acct, 512, 1000.5); }, Slot::TransferResp,
                      Value{{"m_bSuccess", true}, {"m_strMsg", "ok"}}, sent);
    // The result is the success flag followed by the message.
    EXPECT_EQ(r, (BrovikTrader::TransferResult{true, "ok"}));
    EXPECT_EQ(sent.request.class_name(), "TransferParam");
    EXPECT_EQ(sent.sender_name, "transferWithSeq");
    // The amount is sent in m_dPrice, after the account and the order type.
    EXPECT_EQ(
        sent.request.fields().dump(),
        (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}, {"m_nOrderType", 512}, {"m_dPrice", 1000.5}})
            .dump());

    // A transfer the terminal turns down is an ordinary result with its message, not an exception.
    // The message is not ASCII, so its text is checked to come through intact.
    r = answered([&] { return trader->secu_transfer(acct, 520, "600000.SH", 300, 1); }, Slot::TransferResp,
                 Value{{"m_bSuccess", false}, {"m_strMsg", "可用股份不足"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{false, "可用股份不足"}));
    // The code appears twice, once after the order type and once as the last field; volume and
    // credit transfer type lie between them.
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2},
                                                   {"m_strAccountID", "A1"},
                                                   {"m_nOrderType", 520},
                                                   {"m_strStockCode", "600000.SH"},
                                                   {"m_nOrderVolume", 300},
                                                   {"m_nCreditTransferType", 1},
                                                   {"m_strStockCode1", "600000.SH"}})
                                                .dump());
}

// Unlike the single-record queries, which give null, this one gives an empty object when there is
// no record.
TEST_F(Scripted, CounterFundViewMapsTheFirstRecordAndEmptyGivesAnEmptyMapping) {
    SentRequest sent;
    // Every number is different, so a value mapped from the wrong field shows. m_dIgnored has no
    // output key and must disappear.
    Value rec{{"m_bSuccess", true},      {"m_strMsg", "m"},        {"m_dCurrentBalance", 1.0},
              {"m_dEnableBalance", 2.0}, {"m_dFetchBalance", 3.0}, {"m_dInterest", 4.0},
              {"m_dAssetBalance", 5.0},  {"m_dFetchCash", 6.0},    {"m_dMarketValue", 7.0},
              {"m_dDebt", 8.0},          {"m_dIgnored", 9.0}};
    // Differs from the first record only in its debt, 99.0, so the expected 8.0 proves that the
    // first record was used.
    Value second = rec;
    second["m_dDebt"] = 99.0;
    Value fund = answered([&] { return trader->query_com_fund(acct); }, Slot::QueryComFundResp,
                          Value::array({rec, second}), sent);
    EXPECT_EQ(sent.request.class_name(), "QueryComFundReq");
    EXPECT_EQ(sent.sender_name, "queryComFundWithSeq");
    EXPECT_EQ(
        fund.dump(),
        R"({"success":true,"error":"m","currentBalance":1.0,"enableBalance":2.0,"fetchBalance":3.0,"interest":4.0,)"
        R"("assetBalance":5.0,"fetchCash":6.0,"marketValue":7.0,"debt":8.0})");
    // The reply is an empty list, and the result must be an object without keys.
    EXPECT_EQ(
        answered([&] { return trader->query_com_fund(acct); }, Slot::QueryComFundResp, Value::array(), sent),
        Value::object());
}

// Checks the mapping of counter positions, whose reply shares a slot with the counter funds.
TEST_F(Scripted, CounterPositionViewCompletesOnTheComFundSlot) {
    // The kit binds no slot of its own for this reply; the library carries it on the com-fund
    // reply slot, matched by seq, so the call completes.
    const std::vector<std::string> fields = {
        "m_bSuccess",     "m_strMsg",       "m_strAccountID",  "m_strExchangeType", "m_strStockCode",
        "m_strStockName", "m_dTotalAmt",    "m_dEnableAmount", "m_dLastPrice",      "m_dCostPrice",
        "m_dIncome",      "m_dIncomeRate",  "m_dMarketValue",  "m_dCostBalance",    "m_nBsOnTheWayVol",
        "m_nPrEnableVol", "m_strStockCode1"};
    // Entry i here is the output name of entry i in fields, so the two lists must be changed
    // together; both hold 17 names.
    const std::vector<std::string> keys = {
        "success",     "error",        "stockAccount",  "exchangeType", "stockCode", "stockName",
        "totalAmt",    "enableAmount", "lastPrice",     "costPrice",    "income",    "incomeRate",
        "marketValue", "costBalance",  "bsOnTheWayVol", "prEnableVol",  "stockCode1"};
    Value rec = Value::object();
    // Each field holds its own index as its value, for example m_dCostPrice holds 9, so the same
    // index must turn up under the key at that place, costPrice.
    for (std::size_t i = 0; i < fields.size(); ++i) rec[fields[i]] = static_cast<int>(i);
    SentRequest sent;
    Value got = answered([&] { return trader->query_com_position(acct); }, Slot::QueryComFundResp,
                         Value::array({rec, rec}), sent);
    EXPECT_EQ(sent.request.class_name(), "QueryComPositionReq");
    EXPECT_EQ(sent.sender_name, "queryComPositionWithSeq");
    // Both records are kept, although they are equal; only the fund query reduces its reply to the
    // first.
    ASSERT_EQ(got.size(), 2u);
    // Compares names and order in one step, before the values are looked at.
    EXPECT_EQ(names_of(got[0]), keys);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[0][keys[i]], static_cast<int>(i)) << keys[i];
}

// The field behind each key of the securities-lending lists, written out as the library names them.
struct MappingCase {
    // Names the row in the trace.
    const char* name;
    // The lending query to run, with the fixture's plain account.
    std::function<Value(BrovikTrader&)> call;
    Slot slot;
    std::vector<std::pair<std::string, std::string>> keys;  // key, library field
};

// Checks the three lending lists key by key. The key spellings, such as fsmpOccupedRate and
// unUusedRate, are part of the result that callers read, so they are compared exactly as written
// here.
TEST_F(Scripted, LendingQueriesMapEveryKeyFromItsLibraryField) {
    // The pairs also give the expected order of the keys in each result. Key and field do not
    // always follow one pattern: error comes from m_strMsg, and a key ending in Id comes from a
    // field ending in ID.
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
    // The counts guard the table itself: a pair deleted here by mistake would otherwise only show
    // as a mismatch with the result.
    EXPECT_EQ(cases[0].keys.size(), 20u);
    EXPECT_EQ(cases[1].keys.size(), 26u);
    EXPECT_EQ(cases[2].keys.size(), 45u);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value rec = Value::object();
        // Gives field i the text v followed by i, so each value tells which field it came from.
        // The values are texts even for fields that hold numbers elsewhere, which shows that the
        // mapping copies them without conversion.
        for (std::size_t i = 0; i < c.keys.size(); ++i) rec[c.keys[i].second] = "v" + std::to_string(i);
        SentRequest sent;
        Value got = answered([&] { return c.call(*trader); }, c.slot, Value::array({rec}), sent);
        // The queries send the account and nothing more, whatever the list.
        EXPECT_EQ(sent.request.fields().dump(),
                  (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}}).dump());
        ASSERT_EQ(got.size(), 1u);
        std::vector<std::string> want;
        // The expected names are taken from the table in order and compared with the result before
        // the values.
        for (auto& [k, f] : c.keys) want.push_back(k);
        EXPECT_EQ(names_of(got[0]), want);
        for (std::size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_EQ(got[0][c.keys[i].first], "v" + std::to_string(i));
        // A record without one of the fields is a failure the caller sees.
        Value partial = rec;
        // Removes the last field of the row, for instance m_nLowDate for the quoter list, and
        // leaves the rest in place, so only that gap can cause the failure.
        partial.erase(c.keys.back().second);
        EXPECT_THROW(answered([&] { return c.call(*trader); }, c.slot, Value::array({partial}), sent),
                     std::runtime_error);
    }
}

// Each lending order returns a sequence number, and its outcome arrives later at the registered
// callback object under that number.
TEST_F(Scripted, LendingRequestsSendTheirFieldsAndAnswerTheCallback) {
    struct Case {
        const char* sender;
        const char* record;
        std::function<Seq(BrovikTrader&)> call;
        Value fields;
    };
    const Value base{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}};
    // Appends the row's own fields after the two account fields, on a copy, so base is unchanged
    // for the next row.
    auto with = [&](Value extra) {
        Value v = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
        return v;
    };
    // The first two rows are the same order without and with the optional rates. In the second,
    // the rates are given as fineRate, other, subFareRate; m_dSubFareRate must still be sent
    // before m_dFineRate, and the unknown key other must not be sent. The rows also keep the
    // differing field names apart: m_strSrcGroupID in one record, m_strSrcGroupId in another.
    std::vector<Case> cases = {
        {"smtNegotiateOrderWithSeq", "SmtNegotiateOrderReq",
         [this](BrovikTrader& t) {
             return t.smt_negotiate_order_async(acct, "G1", "600000.SH", 14, 1000, 0.05);
         },
         with(Value{{"m_strSrcGroupID", "G1"},
                    {"m_strOrderCode", "600000.SH"},
                    {"m_nDate", 14},
                    {"m_nAmount", 1000},
                    {"m_dApplyRate", 0.05}})},
        {"smtNegotiateOrderWithSeq", "SmtNegotiateOrderReq",
         [this](BrovikTrader& t) {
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
    // Index of the next answer. The Answers object collects across the whole loop, so each row has
    // to look one place further.
    std::size_t n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.sender);
        Seq seq = c.call(*trader);
        SentRequest sent = take();
        EXPECT_EQ(sent.seq, seq);
        EXPECT_EQ(sent.sender_name, c.sender);
        EXPECT_EQ(sent.request.class_name(), c.record);
        EXPECT_EQ(sent.request.fields().dump(), c.fields.dump());
        // Negotiation, appointment, cancel, renewal and return are all answered on this one slot,
        // and the number alone tells which request is meant.
        term->reply(Slot::SmtAppointmentResp, seq,
                    Value{{"m_bSuccess", true}, {"m_strMsg", "done"}, {"m_strApplyID", "A9"}});
        // Waits for answer n, which holds the kind of callback and its contents.
        auto [kind, v] = answers->wait(n++);
        EXPECT_EQ(kind, "smt");
        // The callback's values have been renamed: m_strMsg became msg and m_strApplyID became
        // apply_id, and the sequence number was added.
        EXPECT_EQ(v, (Value{{"seq", seq}, {"success", true}, {"msg", "done"}, {"apply_id", "A9"}}));
    }
    // Without the optional rates the library's defaults stay.
    EXPECT_EQ(cases[0].fields.contains("m_dSubFareRate"), false);
    // Reading a field that was never set gives its default, 0.0, while the dump of the first row
    // shows that such a field is not listed among the sent ones.
    zoclient::Request blank = zoclient::SmtNegotiateOrderReq();
    EXPECT_EQ(blank.get("m_dSubFareRate"), 0.0);
}

// These requests have nowhere to deliver an answer without a callback object, so they must fail
// before anything is sent.
TEST_F(Scripted, DedicatedRequestsWithoutACallbackFailBeforeSending) {
    // Takes away the callback that the fixture registered.
    trader->register_callback(nullptr);
    EXPECT_THROW(trader->smt_appointment_cancel_async(acct, "A1"), TraderError);
    EXPECT_THROW(trader->bank_transfer_in_async(acct, "1", "2", 3), TraderError);
    EXPECT_THROW(trader->ctp_transfer_future_to_option_async("o", "f", 1), TraderError);
    // Waits 50 milliseconds for a request that should not come; an empty result means that none of
    // the three calls above sent anything.
    EXPECT_FALSE(term->next_request(std::chrono::milliseconds(50)));
}

// Covers the conversion of bank arguments, the direction codes and both ways of getting the
// result.
TEST_F(Scripted, BankTransfersStoreTextsAndARealAndPickTheirDirection) {
    SentRequest sent;
    // The account number has 16 digits, too many for a 32-bit integer, hence the LL suffix; it
    // must arrive as text with every digit kept.
    auto r = answered(
        [&] { return trader->bank_transfer_in(acct, 1001, 6222000011112222LL, 500, 654321, "888888"); },
        Slot::BankTransferResp, Value{{"success", true}, {"error_msg", ""}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{true, ""}));
    EXPECT_EQ(sent.request.class_name(), "BankTransferReq");
    EXPECT_EQ(sent.sender_name, "bankTransferWithSeq");
    // The amount 500 must be dumped as 500.0, which only a text comparison can tell from the
    // integer. The fund password is the last argument but the third field, so the order of the
    // arguments is not that of the record.
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"account_type", 2},
                                                   {"account_id", "A1"},
                                                   {"fund_pwd", "888888"},
                                                   {"direction", 501},
                                                   {"bank_account", "6222000011112222"},
                                                   {"bank_no", "1001"},
                                                   {"bank_pwd", "654321"},
                                                   {"balance", 500.0}})
                                                .dump());

    // Here the amount is given as text and must become the number 12.5. Both passwords are left
    // out.
    r = answered([&] { return trader->bank_transfer_out(acct, "1001", "6222", "12.5"); },
                 Slot::BankTransferResp, Value{{"success", false}, {"error_msg", "可用资金不足"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{false, "可用资金不足"}));
    // Transfers in are sent with direction 501 and transfers out with 502.
    EXPECT_EQ(sent.request.get("direction"), 502);
    EXPECT_EQ(sent.request.get("balance").dump(), "12.5");
    EXPECT_EQ(sent.request.get("bank_pwd"), "");
    EXPECT_EQ(sent.request.get("fund_pwd"), "");

    // The asynchronous forms answer the callback object.
    Seq in = trader->bank_transfer_in_async(acct, "1001", "6222", 1);
    EXPECT_EQ(take().request.get("direction"), 501);
    Seq out = trader->bank_transfer_out_async(acct, "1001", "6222", 2);
    EXPECT_EQ(take().request.get("direction"), 502);
    // The second request is answered first, so matching replies by order of sending instead of by
    // number would swap the two results.
    term->reply(Slot::BankTransferResp, out, Value{{"success", false}, {"error_msg", "x"}});
    term->reply(Slot::BankTransferResp, in, Value{{"success", true}, {"error_msg", ""}});
    // Answers are stored in order of arrival, so place 0 holds the transfer out.
    EXPECT_EQ(answers->wait(0),
              (std::pair<std::string, Value>{"bank", Value{{"seq", out}, {"success", false}, {"msg", "x"}}}));
    EXPECT_EQ(answers->wait(1),
              (std::pair<std::string, Value>{"bank", Value{{"seq", in}, {"success", true}, {"msg", ""}}}));

    // An amount that is no number fails on the caller's thread before anything is sent.
    EXPECT_THROW(trader->bank_transfer_in(acct, "1001", "6222", "lots"), std::invalid_argument);
    EXPECT_FALSE(term->next_request(std::chrono::milliseconds(50)));
}

// Transfers between the two accounts: option to future is sent with direction 515, future to
// option with 516.
TEST_F(Scripted, InternalTransfersCarryBothAccountsAndTheirDirection) {
    SentRequest sent;
    // The option account is given as a number and must be sent as text, like the bank numbers; the
    // amount 1000 becomes 1000.0.
    auto r = answered([&] { return trader->ctp_transfer_option_to_future(880001, "F77", 1000); },
                      Slot::CtpInternalTransferResp, Value{{"success", true}, {"error_msg", ""}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{true, ""}));
    EXPECT_EQ(sent.request.class_name(), "CtpInternalTransferReq");
    EXPECT_EQ(sent.sender_name, "ctpInternalTransferWithSeq");
    EXPECT_EQ(
        sent.request.fields().dump(),
        (Value{
             {"opt_account_id", "880001"}, {"ft_account_id", "F77"}, {"direction", 515}, {"balance", 1000.0}})
            .dump());
    // Only the direction and the result are checked here, as the full record was compared above.
    r = answered([&] { return trader->ctp_transfer_future_to_option("O1", "F1", 2.5); },
                 Slot::CtpInternalTransferResp, Value{{"success", false}, {"error_msg", "no"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{false, "no"}));
    EXPECT_EQ(sent.request.get("direction"), 516);

    // Each record is taken right after its call, so that the direction checked belongs to that
    // call.
    Seq a = trader->ctp_transfer_option_to_future_async("O1", "F1", 3);
    EXPECT_EQ(take().request.get("direction"), 515);
    Seq b = trader->ctp_transfer_future_to_option_async("O1", "F1", 4);
    EXPECT_EQ(take().request.get("direction"), 516);
    term->reply(Slot::CtpInternalTransferResp, a, Value{{"success", true}, {"error_msg", ""}});
    term->reply(Slot::CtpInternalTransferResp, b, Value{{"success", true}, {"error_msg", ""}});
    EXPECT_EQ(answers->wait(0).first, "ctp");
    // Asking for the same place again gives the same answer; wait does not remove what it returns.
    EXPECT_EQ(answers->wait(0).second["seq"], a);
    EXPECT_EQ(answers->wait(1).second["seq"], b);
}

// A blocking transfer made inside a push callback would wait for a reply while holding up the
// thread that runs the callbacks. The call has to throw TraderError instead.
TEST_F(Scripted, SynchronousTransferFromThePushWorkerFailsInsteadOfDeadlocking) {
    // Carries the outcome from the callback's thread to the test's thread.
    std::promise<std::string> seen;
    // Set before the push below, so that the handler is in place when the order arrives. It refers
    // to seen by reference, which is why the test waits for the result before it ends.
    answers->on_order = [&](const Value&) {
        try {
            trader->bank_transfer_in(acct, "1", "2", 3);
            seen.set_value("returned");
        } catch (const TraderError&) {
            seen.set_value("refused");
        }
    };
    // The order's contents do not matter; the push only serves to get onto the worker thread.
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    auto f = seen.get_future();
    // A bounded wait, and a fatal check, because calling get on a future that never becomes ready
    // would block for good.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "refused");
}

// Sends passwords through a transfer and a query, makes a callback fail on the way, and then
// searches both logs for them.
TEST_F(Scripted, PasswordsNeverReachTheLogs) {
    // Both captures are created before the first request, so nothing logged by the calls escapes
    // them.
    norvane::testkit::LogCapture app(norvane::log::app());
    norvane::testkit::LogCapture kit(norvane::log::channel("brovik.zotrader"));
    // A callback that fails on the worker: its failure is dropped (and may be logged).
    struct Failing : BrovikTraderCallback {
        void on_bank_transfer_async_response(const ZoBankTransferResponse&) override {
            throw std::runtime_error("handler failed");
        }
    };
    // Replaces the fixture's callback, so the transfer's reply reaches the handler that throws.
    trader->register_callback(std::make_shared<Failing>());
    Seq seq = trader->bank_transfer_in_async(acct, "1001", "6222", 10, "BANKSECRET1", "FUNDSECRET2");
    // Clears the transfer from the queue; otherwise answered below would take it for the query's
    // record and reply to the wrong number.
    take();
    term->reply(Slot::BankTransferResp, seq, Value{{"success", true}, {"error_msg", ""}});
    SentRequest sent;
    // Runs after the callback was given its reply, so it also shows that the trader still answers
    // requests after a handler failed.
    answered([&] { return trader->query_bank_amount(acct, "1001", "6222", "BANKSECRET3"); },
             Slot::QueryBankAmountResp, Value::array(), sent);
    term->flush();
    // Both logs are searched for each password, since either could have been written to.
    for (const char* secret : {"BANKSECRET1", "FUNDSECRET2", "BANKSECRET3"}) {
        EXPECT_FALSE(app.any_contains(secret));
        EXPECT_FALSE(kit.any_contains(secret));
    }
}

// Export and external sync pack their arguments into BSON documents inside the record, and their
// replies are JSON text that the call must parse.
TEST_F(Scripted, ExportSendsBsonDocumentsAndParsesTheAnswer) {
    SentRequest sent;
    // The start time is passed as null and the end time as a number; the user's own options come
    // last.
    Value got = answered(
        [&] {
            return trader->export_data(acct, "/tmp/x.csv", "deal", nullptr, 20250102,
                                       Value{{"fields", "a,b"}});
        },
        Slot::ExportDataResp, R"({"success": true, "rows": 2})", sent);
    // The reply was a string; getting an object back shows that it was parsed.
    EXPECT_EQ(got, (Value{{"success", true}, {"rows", 2}}));
    EXPECT_EQ(sent.sender_name, "exportDataWithSeq");
    // The null start time is kept as a field, not left out, and the end time stays an integer.
    EXPECT_EQ(zoclient::bson_document(sent.request, "document").dump(), (Value{{"accountID", "A1"},
                                                                               {"accountType", 2},
                                                                               {"resultPath", "/tmp/x.csv"},
                                                                               {"dataType", "deal"},
                                                                               {"startTime", nullptr},
                                                                               {"endTime", 20250102}})
                                                                            .dump());
    // The user's options travel in a document of their own, so they cannot collide with the names
    // of the fixed one.
    EXPECT_EQ(zoclient::bson_document(sent.request, "user_document"), (Value{{"fields", "a,b"}}));

    // Text that is no JSON reaches the caller as a parse error.
    EXPECT_ANY_THROW(answered([&] { return trader->export_data(acct, "/tmp/x.csv", "deal"); },
                              Slot::ExportDataResp, "not json", sent));

    // Here the operation and data type come before the account among the arguments, and the
    // document follows that order.
    got = answered(
        [&] {
            return trader->sync_transaction_from_external(
                "add", "deal", acct,
                Value::array(
                    {Value{{"m_strTradeID", "t1"}, {"m_nVolume", 100}}, Value{{"m_strTradeID", "t2"}}}));
        },
        Slot::SyncTransactionFromExternalResp, R"({"success": true})", sent);
    EXPECT_EQ(got, (Value{{"success", true}}));
    EXPECT_EQ(sent.sender_name, "syncTransactionFromExternalWithSeq");
    EXPECT_EQ(
        zoclient::bson_document(sent.request, "document").dump(),
        (Value{{"operation", "add"}, {"dataType", "deal"}, {"accountID", "A1"}, {"accountType", 2}}).dump());
    // The deals are not part of the document; they are a list with one BSON value for each.
    Value deals = sent.request.get("deals");
    ASSERT_EQ(deals.size(), 2u);
    // Each element is decoded on its own. The second deal has no volume, and none is added for it.
    EXPECT_EQ(Value::from_bson(deals[0].get_binary()).dump(), R"({"m_strTradeID":"t1","m_nVolume":100})");
    EXPECT_EQ(Value::from_bson(deals[1].get_binary()).dump(), R"({"m_strTradeID":"t2"})");
}

// The answer reports an error, so query_data must return it as it is and leave the file alone,
// even though a readable file lies at the path.
TEST_F(Scripted, QueryDataPassesAnExportErrorThroughAndReadsNoFile) {
    fs::path file = dir / "keep.csv";
    std::ofstream(file) << "a,b\n1,2\n";
    SentRequest sent;
    Value got = answered([&] { return trader->query_data(acct, file.string(), "deal"); },
                         Slot::ExportDataResp, R"({"error": "导出失败"})", sent);
    EXPECT_EQ(got, (Value{{"error", "导出失败"}}));
    EXPECT_TRUE(fs::exists(file));
}

// The terminal reports success in each step here but writes nothing, so every path is as the test
// left it. query_data must throw and leave what it finds, since it removes only a file that the
// export produced.
TEST_F(Scripted, QueryDataRemovesOnlyARegularFileThisExportWrote) {
    const std::string ok = R"({"success": true})";
    SentRequest sent;
    // A link in place of the result: neither read nor removed, nor is what it points at.
    fs::path target = dir / "precious.txt";
    // The target is a valid table, so reading through the link would succeed if links were
    // followed.
    std::ofstream(target) << "secret,data\n1,2\n";
    fs::path link = dir / "link.csv";
    fs::create_symlink(target, link);
    EXPECT_THROW(answered([&] { return trader->query_data(acct, link.string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
    // The link is checked apart from its target, because exists follows links and would not show
    // whether the link itself is still there.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    // A file that was there before and that the export did not touch.
    fs::path stale = dir / "stale.csv";
    // Also a valid table: only the fact that it has not changed since before the request tells
    // that it is not this export's result.
    std::ofstream(stale) << "a\n1\n";
    EXPECT_THROW(answered([&] { return trader->query_data(acct, stale.string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
    EXPECT_TRUE(fs::exists(stale));
    // A folder.
    fs::path folder = dir / "folder.csv";
    // Created empty, so a removal that does not check for a regular file would be able to delete
    // it.
    fs::create_directory(folder);
    EXPECT_THROW(answered([&] { return trader->query_data(acct, folder.string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_directory(folder));
    // No file at all.
    EXPECT_THROW(answered([&] { return trader->query_data(acct, (dir / "none.csv").string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
}

// The full path of query_data: the export writes the file, the reply reports success, the file is
// parsed into columns and rows, and then it is deleted.
TEST_F(Scripted, QueryDataReadsTheWrittenFileIntoATableAndRemovesIt) {
    fs::path file = dir / "out.csv";
    std::ofstream(file) << "old\n";  // rewritten by the export below
    // The hook stands in for the terminal's writing. It runs when the request is sent, so the file
    // is complete before the reply is given.
    term->set_send_hook([&](const SentRequest& r) {
        // Other requests pass without touching the file.
        if (r.sender != zoclient::Sender::exportData) return;
        // The earlier file is removed first, so the export leaves a new file, not the old one with
        // other contents.
        fs::remove(file);
        // The byte order mark has its own literal because a hex escape takes every hex digit that
        // follows it: joined to the header, it would swallow the c of code. The rows then cover a
        // comma inside quotes, doubled quotes, CRLF line ends and empty cells.
        std::ofstream(file) << "\xEF\xBB\xBF"
                               "code,name,volume,price,note\r\n"
                            << "000001.SZ,\"平安,银行\",100,10.5,\"say \"\"hi\"\"\"\r\n"
                            << "600000.SH,浦发,0,,\r\n";
    });
    SentRequest sent;
    Value table = answered([&] { return trader->query_data(acct, file.string(), "deal"); },
                           Slot::ExportDataResp, R"({"success": true})", sent);
    // The mark must not stick to the first column name. 100 becomes an integer and 10.5 a real,
    // the code 000001.SZ stays text, and the two empty cells at the end of the second row become
    // null.
    EXPECT_EQ(table.dump(),
              R"({"columns":["code","name","volume","price","note"],"data":[)"
              R"(["000001.SZ","平安,银行",100,10.5,"say \"hi\""],["600000.SH","浦发",0,null,null]]})");
    // The file is gone once its contents have been returned.
    EXPECT_FALSE(fs::exists(file));
}

// Qt sets the process locale from the environment: amounts and exported cells must not depend on it.
TEST_F(Scripted, AmountsAndExportedCellsReadTheSameUnderACommaDecimalLocale) {
    // Switches to a locale whose decimal sign is the comma while the object lives; the test is
    // skipped where no such locale can be set.
    norvane::testing::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why_not();
    SentRequest sent;
    // White space around the amount is accepted, as real_of trims it before parsing.
    answered([&] { return trader->bank_transfer_out(acct, "1001", "6222", " 1.5 "); }, Slot::BankTransferResp,
             Value{{"success", true}, {"error_msg", ""}}, sent);
    EXPECT_EQ(sent.request.get("balance"), 1.5);
    // Under this locale a parser that followed it would read the text as one and a half; it must
    // be rejected instead.
    EXPECT_THROW(trader->bank_transfer_in(acct, "1001", "6222", "1,5"), std::invalid_argument);

    // Nothing exists at this path beforehand, so any file there comes from the hook.
    fs::path file = dir / "comma.csv";
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender != zoclient::Sender::exportData) return;
        // The exponent form is included on purpose: -2.25e1 must be read as -22.5, and both reals
        // need the point as the decimal sign.
        std::ofstream(file) << "price,volume\n1.5,100\n-2.25e1,7\n";
    });
    Value table = answered([&] { return trader->query_data(acct, file.string(), "deal"); },
                           Slot::ExportDataResp, R"({"success": true})", sent);
    // The dump must also write its numbers with a point, so that 1.5 does not turn into two values
    // of the list.
    EXPECT_EQ(table.dump(), R"({"columns":["price","volume"],"data":[[1.5,100],[-22.5,7]]})");
}

}  // namespace
