// Fund, securities, bank and internal transfers against the scripted terminal: the records sent, the
// answers returned or handed to the callback, and the passwords kept out of the logs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "brovik/zotrader/zotrader_test_support.hpp"
#include "common/log.hpp"
#include "testing/log_capture.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own. The trader,
// account, scripted terminal and recorded answers come from ScriptedRequests.
class RequestTransfers : public ScriptedRequests {};

// Covers the two methods that send a TransferParam, checking the whole record and the result
// unpacked from the reply.
TEST_F(RequestTransfers, TransfersSendTheirFieldsAndReturnSuccessAndMessage) {
    SentRequest sent;
    auto r = answered([&] { return trader->fund_transfer(acct, 512, 1000.5); }, Slot::TransferResp,
                      Value{{"m_bSuccess", true}, {"m_strMsg", "ok"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{true, "ok"}));
    EXPECT_EQ(sent.request.class_name(), "TransferParam");
    EXPECT_EQ(sent.sender_name, "transferWithSeq");
    // Comparing the dumped text of the whole record also catches an extra field or a number stored
    // as the wrong kind, which checks on single fields would miss.
    EXPECT_EQ(
        sent.request.fields().dump(),
        (Value{{"m_nAccountType", 2}, {"m_strAccountID", "A1"}, {"m_nOrderType", 512}, {"m_dPrice", 1000.5}})
            .dump());

    // A refusal must come back as an ordinary result with its message intact, including text
    // outside ASCII, and not as an exception.
    r = answered([&] { return trader->secu_transfer(acct, 520, "600000.SH", 300, 1); }, Slot::TransferResp,
                 Value{{"m_bSuccess", false}, {"m_strMsg", "可用股份不足"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{false, "可用股份不足"}));
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"m_nAccountType", 2},
                                                   {"m_strAccountID", "A1"},
                                                   {"m_nOrderType", 520},
                                                   {"m_strStockCode", "600000.SH"},
                                                   {"m_nOrderVolume", 300},
                                                   {"m_nCreditTransferType", 1},
                                                   {"m_strStockCode1", "600000.SH"}})
                                                .dump());
}

// Takes one request from each family that uses async_dedicated: securities lending, bank and
// internal transfers. With nobody to receive the answer, the call must fail before the terminal
// sees it.
TEST_F(RequestTransfers, DedicatedRequestsWithoutACallbackFailBeforeSending) {
    trader->register_callback(nullptr);
    EXPECT_THROW(trader->smt_appointment_cancel_async(acct, "A1"), TraderError);
    EXPECT_THROW(trader->bank_transfer_in_async(acct, "1", "2", 3), TraderError);
    EXPECT_THROW(trader->ctp_transfer_future_to_option_async("o", "f", 1), TraderError);
    // A short wait is needed to show absence: a request sent by mistake would have 50 ms to turn
    // up.
    EXPECT_FALSE(term->next_request(std::chrono::milliseconds(50)));
}

// Checks the conversions in bank_transfer_record, the direction codes, and the routing of
// asynchronous answers.
TEST_F(RequestTransfers, BankTransfersStoreTextsAndARealAndPickTheirDirection) {
    SentRequest sent;
    // Identifiers are given as numbers on purpose. The account number does not fit in 32 bits, so
    // its text shows whether all 16 digits survive.
    auto r = answered(
        [&] { return trader->bank_transfer_in(acct, 1001, 6222000011112222LL, 500, 654321, "888888"); },
        Slot::BankTransferResp, Value{{"success", true}, {"error_msg", ""}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{true, ""}));
    EXPECT_EQ(sent.request.class_name(), "BankTransferReq");
    EXPECT_EQ(sent.sender_name, "bankTransferWithSeq");
    // The integer 500 must be stored as a real, which dumps as 500.0, while the numeric
    // identifiers and bank password become quoted texts.
    EXPECT_EQ(sent.request.fields().dump(), (Value{{"account_type", 2},
                                                   {"account_id", "A1"},
                                                   {"fund_pwd", "888888"},
                                                   {"direction", 501},
                                                   {"bank_account", "6222000011112222"},
                                                   {"bank_no", "1001"},
                                                   {"bank_pwd", "654321"},
                                                   {"balance", 500.0}})
                                                .dump());

    // Here the amount is a text and the passwords are left out, the opposite mix to the call
    // above.
    r = answered([&] { return trader->bank_transfer_out(acct, "1001", "6222", "12.5"); },
                 Slot::BankTransferResp, Value{{"success", false}, {"error_msg", "可用资金不足"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{false, "可用资金不足"}));
    EXPECT_EQ(sent.request.get("direction"), 502);
    // The dump has no quotes around 12.5, which proves that the text was parsed into a number; a
    // stored string would dump with them.
    EXPECT_EQ(sent.request.get("balance").dump(), "12.5");
    EXPECT_EQ(sent.request.get("bank_pwd"), "");
    EXPECT_EQ(sent.request.get("fund_pwd"), "");

    // The asynchronous forms answer the callback object.
    Seq in = trader->bank_transfer_in_async(acct, "1001", "6222", 1);
    // Each take() removes one request from the terminal, so the next one reads the following
    // transfer and not this one again.
    EXPECT_EQ(take().request.get("direction"), 501);
    Seq out = trader->bank_transfer_out_async(acct, "1001", "6222", 2);
    EXPECT_EQ(take().request.get("direction"), 502);
    // The second request is answered first. The callback must see the answers in the order of the
    // replies, each with its own sequence number, so matching by order of sending would fail here.
    term->reply(Slot::BankTransferResp, out, Value{{"success", false}, {"error_msg", "x"}});
    term->reply(Slot::BankTransferResp, in, Value{{"success", true}, {"error_msg", ""}});
    EXPECT_EQ(answers->wait(0),
              (std::pair<std::string, Value>{"bank", Value{{"seq", out}, {"success", false}, {"msg", "x"}}}));
    EXPECT_EQ(answers->wait(1),
              (std::pair<std::string, Value>{"bank", Value{{"seq", in}, {"success", true}, {"msg", ""}}}));

    // An amount that is no number fails on the caller's thread before anything is sent.
    EXPECT_THROW(trader->bank_transfer_in(acct, "1001", "6222", "lots"), std::invalid_argument);
    EXPECT_FALSE(term->next_request(std::chrono::milliseconds(50)));
}

// Does for the two internal transfers what the bank test does: field conversions, direction codes,
// a refusal, and callbacks.
TEST_F(RequestTransfers, InternalTransfersCarryBothAccountsAndTheirDirection) {
    SentRequest sent;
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
    r = answered([&] { return trader->ctp_transfer_future_to_option("O1", "F1", 2.5); },
                 Slot::CtpInternalTransferResp, Value{{"success", false}, {"error_msg", "no"}}, sent);
    EXPECT_EQ(r, (BrovikTrader::TransferResult{false, "no"}));
    EXPECT_EQ(sent.request.get("direction"), 516);

    // Both directions report under the same "ctp" callback, so the sequence numbers checked below
    // are the one thing that tells the answers apart.
    Seq a = trader->ctp_transfer_option_to_future_async("O1", "F1", 3);
    EXPECT_EQ(take().request.get("direction"), 515);
    Seq b = trader->ctp_transfer_future_to_option_async("O1", "F1", 4);
    EXPECT_EQ(take().request.get("direction"), 516);
    term->reply(Slot::CtpInternalTransferResp, a, Value{{"success", true}, {"error_msg", ""}});
    term->reply(Slot::CtpInternalTransferResp, b, Value{{"success", true}, {"error_msg", ""}});
    EXPECT_EQ(answers->wait(0).first, "ctp");
    EXPECT_EQ(answers->wait(0).second["seq"], a);
    EXPECT_EQ(answers->wait(1).second["seq"], b);
}

// Pushes an order so that the handler runs on the push worker, then makes a blocking transfer from
// inside it. Waiting there would hold up the thread the answer depends on, so the call must throw
// TraderError.
TEST_F(RequestTransfers, SynchronousTransferFromThePushWorkerFailsInsteadOfDeadlocking) {
    std::promise<std::string> seen;
    // The handler reports through the promise, because the outcome arises on another thread than
    // the test's checks.
    answers->on_order = [&](const Value&) {
        try {
            trader->bank_transfer_in(acct, "1", "2", 3);
            seen.set_value("returned");
        } catch (const TraderError&) {
            seen.set_value("refused");
        }
    };
    term->push(Slot::StockOrder, Value{{"order_id", 1}});
    auto f = seen.get_future();
    // The time limit turns a hang into a failed test after five seconds; calling get() straight
    // away would block for good. ASSERT stops the test before it gets that far.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "refused");
}

// Sends passwords through an asynchronous transfer and a synchronous query, then searches both the
// application log and the library's own channel.
TEST_F(RequestTransfers, PasswordsNeverReachTheLogs) {
    // The captures start before the first request, so that lines written while sending are covered
    // as well as those written on reply.
    norvane::testkit::LogCapture app(norvane::log::app());
    norvane::testkit::LogCapture kit(norvane::log::channel("brovik.zotrader"));
    // A callback that fails on the worker: its failure is dropped (and may be logged).
    struct Failing : BrovikTraderCallback {
        // Throwing drives the error path on the worker, where a log line with details of the
        // request would be most tempting.
        void on_bank_transfer_async_response(const ZoBankTransferResponse&) override {
            throw std::runtime_error("handler failed");
        }
    };
    trader->register_callback(std::make_shared<Failing>());
    // Three different markers are used in this test, so the bank password, the fund password and
    // the query's password are each looked for separately.
    Seq seq = trader->bank_transfer_in_async(acct, "1001", "6222", 10, "BANKSECRET1", "FUNDSECRET2");
    take();
    term->reply(Slot::BankTransferResp, seq, Value{{"success", true}, {"error_msg", ""}});
    SentRequest sent;
    answered([&] { return trader->query_bank_amount(acct, "1001", "6222", "BANKSECRET3"); },
             Slot::QueryBankAmountResp, Value::array(), sent);
    // Flushing comes before the search, because a search made while replies are still being
    // handled could pass too early.
    term->flush();
    for (const char* secret : {"BANKSECRET1", "FUNDSECRET2", "BANKSECRET3"}) {
        EXPECT_FALSE(app.any_contains(secret));
        EXPECT_FALSE(kit.any_contains(secret));
    }
}

}  // namespace
