// The trading client against the behavioural terminal: orders, fills, rejects, cancels and
// queries as the broker desk meets them, and the kit modules loaded by name.
#include <cstdlib>

#include "brovik/kit/kit.hpp"
#include "brovik/zoconstant/zoconstant_api.hpp"
#include "brovik/zotrader/zotrader_api.hpp"
#include "brovik/zotrader/zotrader_test_support.hpp"
#include "brovik/zotype/zotype_api.hpp"
#include "common/module_loader.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using brovik::zotype::StockAccount;
using zoclient::sim::FillMode;
using zoclient::sim::Mode;
using zoclient::sim::SimTerminal;

namespace {

// Trades against a terminal that keeps accounts, cash, positions and orders and answers by itself,
// so the tests check results instead of scripting replies. Setup creates the terminal's account
// before the client connects and subscribes, since subscribing to an unknown account fails and
// pushes go to subscribed clients. Tests then wait for a known number of recorded events before
// indexing into them, and compare these with what queries return. The last test leaves the fixture
// aside and reaches the same kind of client through modules loaded by name.
class Behaviour : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = make_user_dir();
        term = SimTerminal::create(Mode::Behavioural);
        term->attach(dir.string());
        term->add_account("8800001", 2, 100000.0);
        // 1000 shares are held, all of them usable, at a cost of 12.0. The last price set next is
        // 12.5, so a value worked out from cost differs from one worked out from price.
        term->set_position("8800001", "000001.SZ", 1000, 1000, 12.0);
        term->set_last_price("000001.SZ", 12.5);
        rec = std::make_shared<Recorder>();
        trader = make_trader(dir.string(), 1700000000, rec);
        trader->start();
        // A fatal failure in SetUp skips the test body, so no test runs with a client that is not
        // connected or subscribed. TearDown still runs.
        ASSERT_EQ(trader->connect(), 0);
        ASSERT_EQ(trader->subscribe(acct), 0);
    }
    void TearDown() override {
        // The client is stopped before its terminal is detached from the folder.
        trader->stop();
        term->detach();
    }
    std::filesystem::path dir;
    std::shared_ptr<SimTerminal> term;
    std::shared_ptr<Recorder> rec;
    std::unique_ptr<BrovikTrader> trader;
    StockAccount acct{"8800001"};
};

TEST_F(Behaviour, AcceptedBuyIsFilledWithTheTerminalsPushesInOrder) {
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 200, 11, 10.0, "", "memo");
    // One filled buy gives six events: the reply, the order accepted, the trade, the order filled,
    // the position and the cash. Later tests rely on this count when they wait for a fill to
    // finish.
    auto ev = rec->wait_for(6);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0], "order_response " + std::to_string(seq) + " 1001");
    EXPECT_EQ(ev[1], "order 1001 50");
    EXPECT_EQ(ev[2], "trade 1001 200");
    EXPECT_EQ(ev[3], "order 1001 56");
    EXPECT_EQ(ev[4], "position 600000.SH 200");
    // 200 shares at 10.0 cost 2000, which leaves 98000 of the 100000 in cash.
    EXPECT_EQ(ev[5], "asset 98000.0");
    Value asset = trader->query_stock_asset(acct);
    EXPECT_EQ(asset["m_dCash"], 98000.0);
    // Cash 98000, plus the new shares at 10.0 (2000), plus the old position at its last price
    // (1000 × 12.5 = 12500), makes 112500.
    EXPECT_EQ(asset["m_dTotalAsset"], 98000.0 + 2000.0 + 1000 * 12.5);
    Value positions = trader->query_stock_positions(acct);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1]["stock_code"], "600000.SH");
    EXPECT_EQ(positions[1]["m_nVolume"], 200);
    EXPECT_EQ(positions[1]["m_nCanUseVolume"], 0);  // bought today
    EXPECT_EQ(positions[1]["m_dCostPrice"], 10.0);
}

TEST_F(Behaviour, RejectedOrderGivesReplyThenErrorThenJunkStatus) {
    // 100000 shares at 10.0 would cost 1000000, ten times the cash in the account.
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 100000, 11, 10.0);
    auto ev = rec->wait_for(3);
    EXPECT_EQ(ev, (std::vector<std::string>{"order_response " + std::to_string(seq) + " 1001",
                                            "order_error 1001 可用资金不足", "order 1001 57"}));
}

TEST_F(Behaviour, ErrorSentBeforeItsReplyIsStillDeliveredAfterTheReply) {
    // The terminal now sends the error ahead of the reply, so the expected order below comes from
    // the client holding it back.
    term->set_error_before_reply(true);
    // The order would cost 1000, which the account can pay, so the refusal comes from this set
    // reason and not from the terminal's own checks.
    term->set_reject_reason("价格超出涨跌停");
    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    auto ev = rec->wait_for(3);
    EXPECT_EQ(ev, (std::vector<std::string>{"order_response " + std::to_string(seq) + " 1001",
                                            "order_error 1001 价格超出涨跌停", "order 1001 57"}));
    EXPECT_EQ(core(*trader).held_state().order_errors_byseq, 0u);
}

TEST_F(Behaviour, OrderChecksTable) {
    struct Case {
        std::string code;
        int type;
        double volume, price;
        std::string reason;
    };
    // The selling case asks for 1100 shares when 1000 are held. The code cases cover a short
    // number, a letter among the digits, an unknown or lower-case market, a wrong separator, a
    // longer suffix and trailing line breaks.
    std::vector<Case> cases{
        {"60000.SH", 23, 100, 1.0, "证券代码错误"},     {"600000.SH", 99, 100, 1.0, "委托类型错误"},
        {"600000.SH", 23, 0, 1.0, "委托数量错误"},      {"600000.SH", 23, 100, 0.0, "委托价格错误"},
        {"000001.SZ", 24, 1100, 12.0, "可用股份不足"},  {"600000.HK", 23, 100, 1.0, "证券代码错误"},
        {"60000a.SH", 23, 100, 1.0, "证券代码错误"},    {"600000.sh", 23, 100, 1.0, "证券代码错误"},
        {"600000-SH", 23, 100, 1.0, "证券代码错误"},    {"600000.SHA", 23, 100, 1.0, "证券代码错误"},
        {"600000.SH\n\n", 23, 100, 1.0, "证券代码错误"}};
    std::size_t expected = 0;
    for (const auto& c : cases) {
        trader->order_stock_async(acct, c.code, c.type, c.volume, 11, c.price);
        // A refused order gives three events: reply, error and order status. Waiting for them
        // before the next order keeps the groups apart, and the error is the middle one, at index
        // 1 when three events are expected and 4 when six are.
        expected += 3;
        auto ev = rec->wait_for(expected);
        ASSERT_EQ(ev.size(), expected) << c.reason;
        EXPECT_NE(ev[expected - 2].find(c.reason), std::string::npos) << ev[expected - 2];
    }
}

TEST_F(Behaviour, PartFillThenCancelGivesPartCancelledAndReleasesTheRest) {
    // Half of the 400 shares are filled, so 200 are sold and 200 stay open.
    term->set_fill_mode(FillMode::Partial, 0.5);
    trader->order_stock_async(acct, "000001.SZ", 24, 400, 11, 12.0);
    auto ev = rec->wait_for(6);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[3], "order 1001 55");
    // With true the query returns the orders that can still be cancelled; without it, finished
    // ones are included as well.
    Value open = trader->query_stock_orders(acct, true);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["m_nOrderStatus"], 55);
    EXPECT_EQ(open[0]["m_nVolumeTraded"], 200);
    EXPECT_EQ(open[0]["m_nVolumeTotal"], 400);
    Seq cseq = trader->cancel_order_stock_async(acct, 1001);
    ev = rec->wait_for(9);
    ASSERT_EQ(ev.size(), 9u);
    EXPECT_EQ(ev[6], "cancel_response " + std::to_string(cseq) + " 1001 0");
    EXPECT_EQ(ev[7], "order 1001 53");
    // The cancelled order leaves the open list but stays in the full one.
    EXPECT_TRUE(trader->query_stock_orders(acct, true).empty());
    EXPECT_EQ(trader->query_stock_orders(acct).size(), 1u);
    Value pos = trader->query_stock_positions(acct);
    // 1000 less the 200 sold leaves 800. All 800 can be used, so the 200 shares that were still on
    // order have been released.
    EXPECT_EQ(pos[0]["m_nVolume"], 800);
    EXPECT_EQ(pos[0]["m_nCanUseVolume"], 800);
}

TEST_F(Behaviour, HeldOrderCancelledSynchronouslyAndByContractNumber) {
    term->set_fill_mode(FillMode::None);
    trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    // An unfilled order gives two events, its reply and its accepted status, so two orders give
    // four.
    rec->wait_for(4);
    EXPECT_EQ(trader->cancel_order_stock(acct, 1001), 0);
    Value orders = trader->query_stock_orders(acct);
    ASSERT_EQ(orders.size(), 2u);
    // The contract number is given by the terminal, so it is read from a query before it can be
    // used to cancel.
    std::string sysid = orders[1]["m_strOrderSysID"].get<std::string>();
    EXPECT_EQ(trader->cancel_order_stock_sysid(acct, "SH", sysid), 0);
    orders = trader->query_stock_orders(acct);
    EXPECT_EQ(orders[0]["m_nOrderStatus"], 54);
    EXPECT_EQ(orders[1]["m_nOrderStatus"], 54);
    // The full starting cash is back, so neither cancelled buy keeps any of it.
    EXPECT_EQ(trader->query_stock_asset(acct)["m_dCash"], 100000.0);
}

TEST_F(Behaviour, CancelOfAFinishedOrderFailsWithItsErrorAfterTheReply) {
    trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    // Waits for all six events of the fill, so that the order is finished when the cancel reaches
    // it.
    rec->wait_for(6);
    // Makes the terminal send the cancel error first, so the client has to hold it until the reply
    // with result -1.
    term->set_error_before_reply(true);
    Seq cseq = trader->cancel_order_stock_async(acct, 1001);
    auto ev = rec->wait_for(8);
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev[6], "cancel_response " + std::to_string(cseq) + " 1001 -1");
    // The text ends after the space because this error carries no contract number; it is matched
    // by order id.
    EXPECT_EQ(ev[7], "cancel_error 1001 ");
    // An order id that was never placed gives -1 as the return value, not an exception.
    EXPECT_EQ(trader->cancel_order_stock(acct, 4242), -1);
}

// The terminal keeps its orders in blocks; a cancel by order id finds the order only in its own account.
TEST_F(Behaviour, CancelByOrderIdFindsEveryKeptOrderOnlyInItsOwnAccount) {
    term->set_fill_mode(FillMode::None);
    term->add_account("8800002", 2, 100000.0);
    StockAccount other{"8800002"};
    ASSERT_EQ(trader->subscribe(other), 0);
    std::vector<std::int64_t> ids;
    // Synchronous orders are placed one after another, so the ids run from 1001 to 1300 without
    // gaps. Together they cost 300 × 100 × 1.0 = 30000, within the account's cash.
    for (int i = 0; i < 300; ++i) ids.push_back(trader->order_stock(acct, "600000.SH", 23, 100, 11, 1.0));
    // Order ids are counted across accounts, so the first order of the second account is 1301.
    const std::int64_t others = trader->order_stock(other, "600000.SH", 23, 100, 11, 1.0);
    ASSERT_EQ(ids.front(), 1001);
    ASSERT_EQ(ids.back(), 1300);
    ASSERT_EQ(others, 1301);
    struct Case {
        StockAccount account;
        std::int64_t order_id;
        int result;
    };
    // The order of the cases matters. 1001 is cancelled first and then refused as already
    // cancelled, and 1301 is refused for the wrong account before its own account cancels it.
    for (const Case& c : {Case{acct, 1001, 0}, Case{acct, 1257, 0}, Case{acct, 1300, 0}, Case{acct, 1001, -1},
                          Case{acct, 1301, -1}, Case{acct, 1000, -1}, Case{acct, 99999, -1},
                          Case{other, 1299, -1}, Case{other, 1301, 0}}) {
        EXPECT_EQ(trader->cancel_order_stock(c.account, c.order_id), c.result)
            << c.account.account_id << " " << c.order_id;
    }
    EXPECT_TRUE(term->fill(1299, 100));  // still held: the wrong account could not cancel it
    EXPECT_TRUE(term->fill(1256, 100));
    EXPECT_FALSE(term->fill(1257, 100));  // cancelled
    EXPECT_FALSE(term->fill(1302, 100));  // never placed
}

TEST_F(Behaviour, QueriesOfAnUnknownAccountAreEmpty) {
    StockAccount other("nobody");
    // An unknown account gives null for the asset, which is a single record, and empty lists for
    // positions and orders.
    EXPECT_TRUE(trader->query_stock_asset(other).is_null());
    EXPECT_TRUE(trader->query_stock_positions(other).empty());
    EXPECT_TRUE(trader->query_stock_orders(other).empty());
    EXPECT_EQ(trader->subscribe(other), -1);
}

TEST_F(Behaviour, PushesReachOnlySubscribedClients) {
    auto rec2 = std::make_shared<Recorder>();
    auto second = make_trader(dir.string(), 2, rec2);
    second->start();
    // The second client uses the same folder and is connected but does not subscribe, so
    // subscription is the one thing that separates it from the first.
    ASSERT_EQ(second->connect(), 0);
    trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 10.0);
    rec->wait_for(6);
    term->push_account_status("8800001", 3);
    EXPECT_EQ(rec->wait_for(7).back(), "account_status 8800001 2 3");
    // Whatever the terminal has for the second client must be handed over before its empty list
    // means anything.
    term->flush();
    EXPECT_TRUE(rec2->events().empty());
    second->stop();
}

TEST_F(Behaviour, ManualFillOfAHeldOrder) {
    term->set_fill_mode(FillMode::None);
    trader->order_stock_async(acct, "600000.SH", 23, 300, 11, 10.0);
    rec->wait_for(2);
    // A fill gives four events: trade, order, position and asset. The order's two earlier events
    // take indexes 0 and 1, so the order status after this fill is at index 3.
    EXPECT_TRUE(term->fill(1001, 100));
    EXPECT_EQ(rec->wait_for(6)[3], "order 1001 55");
    // 200 of the 300 shares are left, so the 500 asked for are cut to 200 and the order is
    // complete. Its status is four events further on, at index 7.
    EXPECT_TRUE(term->fill(1001, 500));  // capped at what is left
    EXPECT_EQ(rec->wait_for(10)[7], "order 1001 56");
    // Nothing is left to fill, which is reported as false.
    EXPECT_FALSE(term->fill(1001, 1));
}

TEST_F(Behaviour, ManyThreadsOrderingAtOnceGetEveryReply) {
    term->set_fill_mode(FillMode::None);
    term->add_account("8800001", 2, 1e12);
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) trader->order_stock_async(acct, "600000.SH", 23, 100, 11, 1.0);
        });
    for (auto& th : threads) th.join();
    // Each of the 200 orders gives a reply and an accepted status, 400 events in all.
    auto ev = rec->wait_for(2 * kThreads * kEach);
    EXPECT_EQ(ev.size(), static_cast<std::size_t>(2 * kThreads * kEach));
    auto s = core(*trader).held_state();
    EXPECT_EQ(s.reply_entries, 0u);
    EXPECT_EQ(s.queuing_order_seq, 0u);
    // None of the replies had an error waiting, so all 200 order ids stay marked as handled for an
    // error that might still come.
    EXPECT_EQ(s.handled_order_ids, static_cast<std::size_t>(kThreads * kEach));
}

// --- the kit as loadable modules -----------------------------------------------------------------

TEST(KitModules, LoadByNameRunsThePackageStartOnceAndGivesWorkingEntries) {
    ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
    // Read before the first load because loading is what runs the package start, which sets the
    // version.
    EXPECT_EQ(brovik::kit::version(), "");
    auto zt = norvane::modules::load(brovik::zotrader::kModuleName);
    auto ty = norvane::modules::load(brovik::zotype::kModuleName);
    auto zc = norvane::modules::load(brovik::zoconstant::kModuleName);
    EXPECT_EQ(brovik::kit::version(), "brovik_250516");
    // Three modules of the package were loaded, but its start ran once.
    EXPECT_EQ(brovik::kit::testkit::start_count(), 1);

    // An entry symbol yields a function, and calling it returns the module's table of operations.
    auto* types = ty->entry<brovik::zotype::EntryFn>(brovik::zotype::kEntrySymbol)();
    auto account = types->make_stock_account(Value("8800001"), "stock");
    ASSERT_TRUE(std::holds_alternative<StockAccount>(account));
    EXPECT_EQ(std::get<StockAccount>(account).account_type, 2);
    // The account id is passed as a number here. The result is a variant, so the refusal comes
    // back as a text instead of an exception.
    auto not_text = types->make_stock_account(Value(8800001));
    ASSERT_TRUE(std::holds_alternative<std::string>(not_text));
    EXPECT_EQ(std::get<std::string>(not_text), "资金账号必须为字符串类型");

    auto* constants = zc->entry<brovik::zoconstant::EntryFn>(brovik::zoconstant::kEntrySymbol)();
    EXPECT_EQ(constants->direction_by_op_type(18), 48);
    ASSERT_NE(constants->constant("FIX_PRICE"), nullptr);
    EXPECT_EQ(constants->constant("FIX_PRICE")->value, 11);
    // An unknown name gives a null pointer, so the result has to be checked before it is read.
    EXPECT_EQ(constants->constant("NO_SUCH"), nullptr);

    auto dir = make_user_dir();
    auto term = SimTerminal::create(Mode::Behavioural);
    term->attach(dir.string());
    term->add_account("8800001", 2, 500.0);
    auto* api = zt->entry<brovik::zotrader::EntryFn>(brovik::zotrader::kEntrySymbol)();
    // No callback object is passed. Connecting, subscribing and querying return their results
    // directly and work without one.
    auto t = api->make_trader(dir.string(), 1);
    t->start();
    EXPECT_EQ(t->connect(), 0);
    EXPECT_EQ(t->subscribe(std::get<StockAccount>(account)), 0);
    EXPECT_EQ(t->query_stock_asset(std::get<StockAccount>(account))["m_dCash"], 500.0);
    t->stop();
    term->detach();
}

}  // namespace
