// The request families against the behavioural terminal: each family answered from the terminal's
// own state, through real library and worker threads.
#include <gtest/gtest.h>

#include "brovik/zotrader/requests_test_support.hpp"
#include "brovik/zotrader/zotrader.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

using namespace brovik::zotrader;
using brovik::zotype::StockAccount;
using norvane::Value;
using zoclient::sim::Mode;
using zoclient::sim::SimTerminal;

namespace {

namespace fs = std::filesystem;
using testkit::Answers;
using testkit::Box;
using testkit::kit_folder;

// Each test gets its own folder, simulated terminal and connected trader, so cash, positions and
// orders do not carry over from one test to the next. The expected figures below are worked out
// from the state seeded in SetUp.
class Behaving : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = kit_folder(tmp);
        term = SimTerminal::create(Mode::Behavioural);
        // The terminal and the trader are given the same folder, which is how they meet. The
        // terminal is attached and seeded before the trader connects to it.
        term->attach(dir.string());
        term->add_account("A1", 2, 100000.0);
        term->add_account("C9", 3, 50000.0);
        // Seeding a position costs no cash: A1 still has its full 100000 afterwards, which the
        // fund check in the first test relies on.
        term->set_position("A1", "600000.SH", 1000, 1000, 10.0);
        term->set_last_price("600000.SH", 11.0);
        answers = std::make_shared<Answers>();
        trader = make_trader(dir.string(), 8, answers);
        trader->start();
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // unconnected or unsubscribed trader.
        ASSERT_EQ(trader->connect(), 0);
        ASSERT_EQ(trader->subscribe(acct), 0);
    }
    void TearDown() override {
        // The trader goes first, so its threads shut down while the terminal is still attached.
        trader.reset();
        term->detach();
    }
    // Declared first and therefore destroyed last, after the terminal and trader that use the
    // folder.
    norvane::testkit::TempDir tmp{"norvane-requests-behaving"};
    fs::path dir;
    std::shared_ptr<SimTerminal> term;
    std::shared_ptr<Answers> answers;
    std::unique_ptr<BrovikTrader> trader;
    StockAccount acct{"A1"};
    StockAccount credit{"C9", "CREDIT"};
};

// Follows one order from placing through two fills and checks that trades, position, statistics
// and funds agree on it.
TEST_F(Behaving, AccountsTradesAndStatisticsFollowTheTerminalState) {
    Value infos = trader->query_account_infos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0]["m_strAccountID"], "A1");
    // Index 1 is C9, the second account added in SetUp, which was given type 3.
    EXPECT_EQ(trader->query_account_status()[1]["m_nAccountType"], 3);

    EXPECT_EQ(trader->query_stock_trades(acct), Value::array());
    // With no automatic fills the order stays open, so the test decides the size of each fill.
    term->set_fill_mode(zoclient::sim::FillMode::None);
    std::int64_t id = trader->order_stock(acct, "600000.SH", 23, 300, 11, 10.0);
    ASSERT_TRUE(term->fill(id, 100));
    ASSERT_TRUE(term->fill(id, 200));
    Value trades = trader->query_stock_trades(acct);
    // Two fills of 100 and 200 on one order come back as a single trade row with the summed volume
    // of 300.
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["m_nOrderID"], id);
    EXPECT_EQ(trades[0]["m_nVolume"], 300);
    EXPECT_EQ(trader->query_stock_order(acct, id)["m_nOrderStatus"], 56);
    // An unknown order id answers null instead of throwing, and so does a stock without a position
    // further down.
    EXPECT_TRUE(trader->query_stock_order(acct, 999999).is_null());
    // The 1000 seeded shares plus the 300 bought.
    EXPECT_EQ(trader->query_stock_position(acct, "600000.SH")["m_nVolume"], 1300);
    EXPECT_TRUE(trader->query_stock_position(acct, "000001.SZ").is_null());

    Value stats = trader->query_position_statistics(acct);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["m_nPosition"], 1300);
    Value com = trader->query_com_position(acct);
    ASSERT_EQ(com.size(), 1u);
    EXPECT_EQ(com[0]["stockCode1"], "600000.SH");
    // This is the price set on the terminal in SetUp, not the order price of 10.0.
    EXPECT_EQ(com[0]["lastPrice"], 11.0);
    // 300 shares at 10.0 cost 3000, which leaves 97000 of the 100000.
    EXPECT_EQ(trader->query_com_fund(acct)["enableBalance"], 97000.0);
    EXPECT_EQ(trader->query_com_fund(StockAccount("nobody")), Value::object());
}

TEST_F(Behaving, CreditAndNewIssueQueriesAnswer) {
    EXPECT_EQ(trader->query_credit_detail(credit).size(), 1u);
    // An account that is not a credit account gets an empty list, not an error.
    EXPECT_EQ(trader->query_credit_detail(acct), Value::array());
    EXPECT_EQ(trader->query_stk_compacts(credit), Value::array());
    // The handler passed to the query puts the answer in the box, and get() waits for it, since it
    // arrives on a worker thread.
    Box box;
    trader->query_credit_assure_async(credit, box.handler());
    EXPECT_EQ(box.get(), Value::array());
    Value limits = trader->query_new_purchase_limit(acct);
    EXPECT_EQ(limits["SH"], 10000);
    Value ipo = trader->query_ipo_data();
    EXPECT_EQ(ipo.size(), 3u);
    EXPECT_EQ(ipo["754001"]["type"], "BOND");
}

TEST_F(Behaving, BankTransfersMoveCashAndAreListed) {
    // The bank number is passed as an integer here and as text in the later calls; both forms are
    // accepted.
    auto [ok, msg] = trader->bank_transfer_in(acct, 1001, "6225880000000001", 5000);
    EXPECT_TRUE(ok) << msg;
    // 100000 of seeded cash plus the 5000 moved in.
    EXPECT_EQ(trader->query_stock_asset(acct)["m_dCash"], 105000.0);
    // 1e9 is far above the 105000 available. The refusal comes back as false with the terminal's
    // message, not as an exception.
    auto bad = trader->bank_transfer_out(acct, "1001", "6225880000000001", 1e9);
    EXPECT_EQ(bad, (BrovikTrader::TransferResult{false, "可用资金不足"}));
    Seq seq = trader->bank_transfer_out_async(acct, "1001", "6225880000000001", 1000);
    // Waiting for the answer also makes sure that the transfer is done before the balances below
    // are read.
    auto [kind, v] = answers->wait(0);
    EXPECT_EQ(kind, "bank");
    EXPECT_EQ(v["seq"], seq);
    EXPECT_EQ(v["success"], true);
    // 5000 left the bank and 1000 came back, a net 4000, so this figure means the simulated bank
    // account began at 1000000.
    EXPECT_EQ(trader->query_bank_amount(acct, "1001", "6225880000000001", "")[0]["balance"], 996000.0);
    EXPECT_EQ(trader->query_bank_info(acct)[0]["bank_no"], "1001");
    Value stream = trader->query_bank_transfer_stream(acct, "19700101", "99991231");
    // The transfer in and the asynchronous transfer out are listed; the refused one left no entry.
    ASSERT_EQ(stream.size(), 2u);
    EXPECT_EQ(stream[0]["direction"], 501);
    EXPECT_EQ(trader->query_bank_transfer_stream(acct, "19700101", "19700102"), Value::array());
    EXPECT_EQ(trader->query_secu_account(acct).size(), 2u);
    EXPECT_EQ(trader->ctp_transfer_option_to_future("O1", "F1", 10),
              (BrovikTrader::TransferResult{true, ""}));
    EXPECT_EQ(trader->fund_transfer(acct, 512, 10).first, true);
    // Asks for 100000 shares where the account holds 1000, so the transfer is refused.
    EXPECT_EQ(trader->secu_transfer(acct, 520, "600000.SH", 100000, 0).first, false);
}

// Walks one lending appointment through its life: placed, listed as an order and a compact, partly
// returned, then cancelled. Each step uses an id handed out by an earlier one.
TEST_F(Behaving, LendingAppointmentsBecomeOrdersAndCompacts) {
    trader->smt_appointment_order_async(acct, "600000.SH", 14, 1000, 0.05);
    auto [kind, first] = answers->wait(0);
    ASSERT_EQ(first["success"], true);
    std::string apply = first["apply_id"];
    Value orders = trader->smt_query_order(acct);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["applyId"], apply);
    Value compacts = trader->smt_query_compact(acct);
    ASSERT_EQ(compacts.size(), 1u);
    std::string compact = compacts[0]["cashcompactId"];
    trader->smt_compact_return_async(acct, "G1", compact, "600000.SH", 400);
    // The index counts answers in order of arrival. Each answer is awaited before the next request
    // goes out, which keeps the indexes 0, 1 and 2 fixed.
    EXPECT_EQ(answers->wait(1).second["success"], true);
    EXPECT_EQ(trader->smt_query_compact(acct)[0]["returnAmount"], 400.0);
    trader->smt_appointment_cancel_async(acct, apply);
    EXPECT_EQ(answers->wait(2).second["success"], true);
    // Cancelling by the apply id removes the compact even though 400 of its 1000 had already been
    // returned.
    EXPECT_EQ(trader->smt_query_compact(acct), Value::array());
    EXPECT_EQ(trader->smt_query_quoter(acct).size(), 2u);
}

TEST_F(Behaving, QueryDataExportsTheDealsAndRemovesTheFile) {
    // The order fills as soon as it is placed, so there is one deal to export.
    term->set_fill_mode(zoclient::sim::FillMode::Full);
    std::int64_t id = trader->order_stock(acct, "600000.SH", 24, 200, 11, 11.0);
    fs::path file = dir / "deals.csv";
    Value table = trader->query_data(acct, file.string(), "deal");
    EXPECT_EQ(table["columns"][2], "order_id");
    ASSERT_EQ(table["data"].size(), 1u);
    // The id is compared as a number: the exported cell was text and cell_value turned it back
    // into an integer.
    EXPECT_EQ(table["data"][0][2], id);
    EXPECT_EQ(table["data"][0][5], 200);
    EXPECT_FALSE(fs::exists(file));
    // An unknown data type yields an error object, which query_data returns to the caller before
    // it looks for a file.
    Value err = trader->query_data(acct, file.string(), "nonsense");
    EXPECT_TRUE(err.contains("error"));
    EXPECT_EQ(
        trader->sync_transaction_from_external("add", "deal", acct, Value::array({Value{{"a", 1}}}))["count"],
        1);
}

}  // namespace
