// The desk over the real trading client (the kit modules loaded by name) and the simulated terminal:
// replies and pushes arrive on the client's push worker, as they would from a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"
#include "testing/log_capture.hpp"
#include "testing/waiting.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using testkit::FakeClock;
using testkit::LogCapture;
using zoclient::sim::FillMode;
using zoclient::sim::Mode;
using zoclient::sim::SimTerminal;

using norvane::testkit::eventually;

// Collects what the desk's listeners deliver. They write on the client's push worker while the
// test thread reads, so both sides take the mutex and the readers work on copies.
struct Seen {
    // Mutable, so that the const snapshot functions can lock it.
    mutable std::mutex mutex;
    std::vector<Value> orders;
    std::vector<std::string> trades;
    std::vector<Value> snapshot_orders() const {
        std::lock_guard<std::mutex> g(mutex);
        return orders;
    }
    std::vector<std::string> snapshot_trades() const {
        std::lock_guard<std::mutex> g(mutex);
        return trades;
    }
    // Searches every push received so far, not just the latest, so a status that was quickly
    // followed by another is still found. The lock is held only while the copy is made.
    bool has_status(int code) const {
        for (const auto& o : snapshot_orders())
            if (o["status_code"] == code) return true;
        return false;
    }
};

// Each test runs a real client against its own simulated terminal. SetUp stops short of building
// the desk, so that a test can first choose the fill mode, a rejection or a connect code, and then
// call connect() or construct the desk itself.
class DeskSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);  // no update check
        testkit::use_real_kit();
        terminal = SimTerminal::create(Mode::Behavioural);
        // The folder path is what links the two sides: the desk is constructed with the same path
        // and so finds this terminal.
        terminal->attach(folder.path().string());
        terminal->add_account("A1", 2, 1000000.0);
        terminal->set_recording(true);
        clock = std::make_shared<FakeClock>();
    }
    // The desk goes first, while its terminal is still attached and the listeners' target still
    // exists.
    void TearDown() override {
        desk.reset();
        terminal->detach();
    }
    // The listeners are added once the constructor has returned, so `seen` holds nothing that was
    // pushed while the desk was connecting.
    void connect() {
        desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1", DeskOptions{clock, {}});
        ASSERT_TRUE(desk->is_connected) << desk->error_message();
        desk->callback()->add_order_status_listener(order_listener);
        desk->add_trade_callback_listener(trade_listener);
    }
    // Counts requests on the terminal's side, which shows what was really sent, whatever the desk
    // logged or returned.
    std::size_t requests_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& r : terminal->requests())
            if (r.sender_name == name) ++n;
        return n;
    }

    norvane::testkit::TempDir folder;
    // Outlives the desk: the client's workers may still be logging until the desk is gone.
    LogCapture cap{log::app()};
    std::shared_ptr<SimTerminal> terminal;
    std::shared_ptr<FakeClock> clock;
    std::unique_ptr<BrokerDesk> desk;
    // Declared after the desk, so member destruction alone would remove it first; the reset in
    // TearDown is what keeps it alive for as long as the desk can call the listeners.
    Seen seen;
    OrderStatusListenerPtr order_listener = make_order_status_listener("orders", [this](const Value& v) {
        std::lock_guard<std::mutex> g(seen.mutex);
        seen.orders.push_back(v);
    });
    // Each trade becomes one text of code, direction, price and volume, such as
    // "600000.SH|买入|10.5|100", so whole lists can be compared.
    TradeListenerPtr trade_listener = make_trade_listener(
        "trades",
        [this](const std::string& code, const std::string& dir, const Value& price, const Value& vol) {
            std::lock_guard<std::mutex> g(seen.mutex);
            seen.trades.push_back(code + "|" + dir + "|" + to_text(price) + "|" + to_text(vol));
        });
};

// With no orders yet, cash and total assets both equal the amount the account was opened with. The
// single subscription request shows that the first attempt succeeded.
TEST_F(DeskSimTest, ConnectsAndReadsTheAccount) {
    connect();
    EXPECT_EQ(desk->get_account_info().dump(),
              R"({"total_asset":1000000.0,"available_cash":1000000.0,"market_value":0.0})");
    EXPECT_EQ(requests_named("subscribeWithSeq"), 1u);
}

// Follows one buy from the request to the changed account. The code goes in as "600000" and comes
// back everywhere as "600000.SH".
TEST_F(DeskSimTest, AFilledBuyRetiresItsEntryAndReachesBothListeners) {
    terminal->set_fill_mode(FillMode::Full);
    connect();
    auto [ok, msg] = desk->buy("600000", 10.5, 100);
    ASSERT_TRUE(ok) << msg;
    ASSERT_TRUE(eventually([&] { return seen.has_status(56); }));
    // Waited for separately, because seeing the status in the listener does not prove that the
    // entry has already been removed.
    EXPECT_TRUE(eventually([&] { return desk->callback()->pending_orders().empty(); }));
    EXPECT_EQ(seen.snapshot_trades(), std::vector<std::string>{"600000.SH|买入|10.5|100"});
    auto positions = desk->get_positions();
    EXPECT_EQ(positions["600000.SH"]["total_volume"], 100);
    Value info = desk->get_account_info();
    // 100 shares at 10.5 cost 1050, which leaves 998950 in cash; no fee is expected.
    EXPECT_DOUBLE_EQ(info["available_cash"].get<double>(), 1000000.0 - 1050.0);
}

TEST_F(DeskSimTest, TheOrderReplyRekeysThePendingEntry) {
    // Without a fill the entry stays in the table long enough to be inspected.
    terminal->set_fill_mode(FillMode::None);
    connect();
    ASSERT_TRUE(desk->buy("000001", 12.0, 200).first);
    // buy() can return before the order reply has arrived. The first order here gets id 1001, so a
    // single entry with a key of at least 1001 shows that the move to the order id is done.
    ASSERT_TRUE(eventually([&] {
        auto p = desk->callback()->pending_orders();
        return p.size() == 1 && p.begin()->first >= 1001;
    }));
    auto pending = desk->callback()->pending_orders();
    // Only the key changes in the move; code, side, price and volume are those of the buy.
    EXPECT_EQ(pending.begin()->second, (PendingEntry{"000001.SZ", "buy", 12.0, 200, 0}));
    ASSERT_TRUE(eventually([&] { return seen.has_status(50); }));
    // Null rather than false: the order is still open, so it has neither succeeded nor failed.
    EXPECT_EQ(seen.snapshot_orders()[0]["is_success"], Value());
}

// A fill ratio of 0.3 on 1000 shares trades 300 and leaves 700, which the desk is expected to
// cancel by itself.
TEST_F(DeskSimTest, APartlyFilledOrderHasItsRestCancelledOnce) {
    terminal->set_fill_mode(FillMode::Partial, 0.3);
    connect();
    cap.clear();
    ASSERT_TRUE(desk->buy("600000", 10.0, 1000).first);
    ASSERT_TRUE(eventually([&] { return seen.has_status(53); })) << "the rest was not cancelled";
    // One request only: a second would mean that a fallback ran although the first method had been
    // accepted.
    EXPECT_EQ(requests_named("cancelOrderStockWithSeq"), 1u);
    EXPECT_TRUE(cap.any_contains("撤单剩余: 1001, 剩余: 700"));
    EXPECT_EQ(seen.snapshot_trades(), std::vector<std::string>{"600000.SH|买入|10.0|300"});
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
    // Waiting for the cancel reply first gives the absence check below its weight, since by then
    // the cancel has run its course.
    ASSERT_TRUE(eventually([&] { return cap.any_contains("✅✅✅ [撤单回调] 撤单成功! 订单1001"); }));
    EXPECT_FALSE(cap.any_contains("尝试备选方案2"));
}

// The automatic cancel runs on the real push worker. With method 1 refused (its send fails) and no
// contract number, the synchronous method 2 must not be tried there: it would fail or wait behind
// the running handler. Were the worker not recognised, "尝试备选方案2" and a second cancel request
// would show.
TEST_F(DeskSimTest, ARefusedAutomaticCancelOnThePushWorkerSkipsTheSynchronousFallback) {
    terminal->set_fill_mode(FillMode::Partial, 0.3);
    // The hook throws for the cancel by order id and for nothing else, so connecting, buying and
    // the pushes work as usual.
    terminal->set_send_hook([](const zoclient::sim::SentRequest& r) {
        if (r.sender == zoclient::Sender::cancelOrderStock) throw std::runtime_error("cancel link down");
    });
    connect();
    cap.clear();
    ASSERT_TRUE(desk->buy("600000", 10.0, 1000).first);
    ASSERT_TRUE(
        eventually([&] { return cap.any_contains("❌ [撤单失败] Plexo拒绝撤单请求 (订单1001, 返回码=-1)"); }));
    EXPECT_TRUE(cap.any_contains("❌ [撤单API异常-方式1] cancel_order_stock_async抛出异常: cancel link down"));
    EXPECT_FALSE(cap.any_contains("尝试备选方案2"));
    EXPECT_FALSE(cap.any_contains("方式2"));
    // The failed send is counted too, so 1 stands for the refused attempt and rules out any
    // further one.
    EXPECT_EQ(requests_named("cancelOrderStockWithSeq"), 1u);
}

// The listener's push, the logged error and the removal of the entry can be observed at different
// moments, so each has its own wait.
TEST_F(DeskSimTest, ARejectedOrderIsRetiredAndItsErrorLogged) {
    terminal->set_reject_reason(std::string("可用资金不足"));
    connect();
    cap.clear();
    ASSERT_TRUE(desk->buy("600000", 10.0, 100).first);
    ASSERT_TRUE(eventually([&] { return seen.has_status(57); }));
    EXPECT_TRUE(eventually([&] { return cap.any_contains("委托报错: 手动买入: 600000 可用资金不足"); }));
    EXPECT_TRUE(eventually([&] { return desk->callback()->pending_orders().empty(); }));
    // The latest push carries the final state. Here is_success is false, where an order that is
    // still open has null.
    auto rejected = seen.snapshot_orders().back();
    EXPECT_EQ(rejected["description"], "委托失败");
    EXPECT_EQ(rejected["is_success"], false);
}

// Two open orders in different markets show that the filter, the cancel and the market number each
// concern the right order.
TEST_F(DeskSimTest, PendingOrdersCanBeListedAndCancelledByTheUser) {
    terminal->set_fill_mode(FillMode::None);
    connect();
    ASSERT_TRUE(desk->buy("600000", 10.0, 100).first);
    ASSERT_TRUE(desk->buy("000001", 8.0, 300).first);
    // Waits for pushes from the terminal, so that the orders are known there before they are
    // queried.
    ASSERT_TRUE(eventually([&] { return seen.snapshot_orders().size() >= 2; }));
    // The filter is given without a market suffix and still has to match 000001.SZ.
    auto open = desk->query_pending_orders("000001");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["stock_code"], "000001.SZ");
    EXPECT_EQ(open[0]["volume"], 300);
    EXPECT_FALSE(open[0]["order_sysid"].get<std::string>().empty());
    // By id: accepted at once; by contract number as well, in the order's own market.
    EXPECT_TRUE(desk->cancel_order(open[0]["order_id"], open[0]["order_sysid"]));
    ASSERT_TRUE(eventually([&] { return seen.has_status(54); }));
    // Looks for the cancel request that carries a contract number; its market field must be 1 for
    // this order in 000001.SZ. If several such requests were sent, the last one decides.
    bool sysid_market_sz = false;
    for (const auto& r : terminal->requests())
        if (r.sender_name == "cancelOrderStockWithSeq" && r.request.has("m_strOrderSysID"))
            sysid_market_sz = r.request.get("m_nMarket") == 1;
    EXPECT_TRUE(sysid_market_sz);
    // The order for 600000 must be untouched by the cancel.
    EXPECT_EQ(desk->query_pending_orders().size(), 1u);
}

// A filled order has nothing left to cancel, so the refusal arrives through the callback after
// cancel_order has already returned true.
TEST_F(DeskSimTest, AFailedCancelIsDiagnosedAwayFromThePushWorker) {
    terminal->set_fill_mode(FillMode::Full);
    connect();
    ASSERT_TRUE(desk->buy("600000", 10.0, 100).first);
    ASSERT_TRUE(eventually([&] { return seen.has_status(56); }));
    cap.clear();
    auto order_id = seen.snapshot_orders().back()["order_id"];
    EXPECT_TRUE(desk->cancel_order(order_id));  // the request is taken; the terminal refuses it later
    ASSERT_TRUE(eventually([&] { return cap.any_contains("❌ [撤单回调] 撤单请求失败!"); }));
    // The diagnosis lists the open orders with a query that waits for its reply. Run on the push
    // worker, it would hold up the very thread that delivers replies.
    ASSERT_TRUE(eventually([&] { return cap.any_contains("[撤单回调诊断] 未在未成交列表中找到该订单"); }));
    EXPECT_TRUE(cap.any_contains("✅ [查询订单] 成功调用 API: query_stock_orders()"));
}

// The position has 500 shares, of which 300 can be sold. Volume 0 asks for everything sellable, so
// the order is for 300, not 500.
TEST_F(DeskSimTest, SellingAWholePositionUsesItsSellableVolume) {
    terminal->set_position("A1", "600000.SH", 500, 300, 9.0);
    terminal->set_fill_mode(FillMode::Full);
    connect();
    auto [ok, msg] = desk->sell("600000.SH", 11.0, 0);
    ASSERT_TRUE(ok) << msg;
    EXPECT_THAT(msg, ::testing::HasSubstr("数量: 300股"));
    ASSERT_TRUE(eventually([&] { return seen.snapshot_trades().size() == 1; }));
    EXPECT_EQ(seen.snapshot_trades()[0], "600000.SH|卖出|11.0|300");
    // The 200 shares that remain are held but not sellable, so the available volume is 0.
    EXPECT_EQ(desk->get_available_volume("600000.SH"), 0);
}

// An order placed past the desk, through its trading client, reaches the desk's callback with its
// reply and pushes: the desk does not treat it as its own, so its partial fill is not cancelled.
TEST_F(DeskSimTest, AnOrderPlacedPastTheDeskIsNotActedOn) {
    terminal->set_fill_mode(FillMode::Partial, 0.3);
    connect();
    cap.clear();
    auto seq = desk->trader()->order_stock_async(*desk->account(), "600000.SH", 23, 1000, 11, 10.0, "other",
                                                 "placed elsewhere");
    // A positive sequence number means the request went out; otherwise the checks below would pass
    // without testing anything.
    ASSERT_GT(seq, 0);
    // 55 is where this order must stay: a desk that took it for its own would cancel the remaining
    // 700 shares.
    ASSERT_TRUE(eventually([&] { return seen.has_status(55); }));
    // One of the desk's own orders after it: its push comes after the other order's pushes.
    terminal->set_fill_mode(FillMode::Full);
    ASSERT_TRUE(desk->buy("000001", 9.0, 100).first);
    ASSERT_TRUE(eventually([&] { return seen.has_status(56); }));
    // These absences count because the later order's 56 has been seen, so the pushes of the
    // foreign order were handled before it.
    EXPECT_FALSE(cap.any_contains("订单部分成交"));
    EXPECT_FALSE(cap.any_contains("撤单剩余"));
    EXPECT_EQ(requests_named("cancelOrderStockWithSeq"), 0u);
    EXPECT_TRUE(cap.any_contains("订单全部成交"));
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
}

// A terminal that answers an order, and fills it, before the desk's buy has stored its entry: the
// entry is stored and logged, moved to the order id and retired, as though the answers came later.
TEST_F(DeskSimTest, AnAnswerThatOvertakesTheEntryLeavesTheTableAsThoughItCameAfter) {
    // Replaces the terminal from SetUp on the same folder. A scripted one answers nothing by
    // itself, so the hook below must also serve the subscription and the asset query, or the desk
    // would not connect.
    terminal->detach();
    terminal = SimTerminal::create(Mode::Scripted);
    terminal->attach(folder.path().string());
    // Atomic, since the listener sets it on the push worker while the sending thread and the test
    // read it.
    std::atomic<bool> fill_seen{false};
    terminal->set_send_hook([&](const zoclient::sim::SentRequest& r) {
        if (r.sender == zoclient::Sender::subscribe) terminal->reply(zoclient::Slot::SubscribeResp, r.seq, 0);
        if (r.sender == zoclient::Sender::queryStockAsset)
            terminal->reply(
                zoclient::Slot::QueryStockAsset, r.seq,
                Value::array({Value{{"m_dCash", 1.0}, {"m_dTotalAsset", 1.0}, {"m_dMarketValue", 0.0}}}));
        // Everything past this point is for the buy alone; the hook runs inside the send, so buy()
        // has not got its sequence number back yet.
        if (r.sender != zoclient::Sender::orderStock) return;
        terminal->reply(zoclient::Slot::OrderStockResp, r.seq,
                        Value{{"m_strAccountID", "A1"},
                              {"m_nOrderID", 1001},
                              {"m_strStrategyName", "ManualTrade"},
                              {"m_strOrderRemark", "手动买入: 600000"},
                              {"m_strErrorMsg", ""}});
        terminal->push(zoclient::Slot::StockOrder, Value{{"stock_code", "600000.SH"},
                                                         {"order_id", 1001},
                                                         {"m_nOrderStatus", 56},
                                                         {"traded_volume", 100},
                                                         {"total_volume", 100}});
        // Before the sender returns, until the push has been handled (or, while the desk holds the
        // reply back for its entry, a short while).
        eventually([&] { return fill_seen.load(); }, std::chrono::milliseconds(300));
    });
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1", DeskOptions{clock, {}});
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    desk->callback()->add_order_status_listener(make_order_status_listener("fill", [&](const Value& v) {
        if (v["status_code"] == 56) fill_seen = true;
    }));
    cap.clear();
    ASSERT_TRUE(desk->buy("600000", 10.0, 100).first);
    ASSERT_TRUE(eventually([&] { return fill_seen.load(); }));
    // The order of the log lines stands for the order of the steps: entry stored, key changed,
    // order retired. Each line is first checked to exist, because comparing positions means
    // nothing when one is missing.
    const auto texts = cap.texts();
    auto at = [&](const std::string& part) { return testkit::line_index(texts, part); };
    const auto n = static_cast<std::ptrdiff_t>(texts.size());
    ASSERT_LT(at("📝 添加待成交订单: "), n);
    ASSERT_LT(at("✅ 更新 pending_orders key: "), n);
    ASSERT_LT(at("订单全部成交: 1001"), n);
    EXPECT_LT(at("📝 添加待成交订单: "), at("✅ 更新 pending_orders key: "));
    EXPECT_LT(at("✅ 更新 pending_orders key: "), at("订单全部成交: 1001"));
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
}

// The callback comes from another thread, so the flag is guarded by the mutex and the test waits
// for it, for five seconds at most.
TEST_F(DeskSimTest, ALostConnectionMarksTheDesk) {
    connect();
    std::mutex m;
    std::condition_variable cv;
    bool told = false;
    desk->set_on_disconnected_callback([&] {
        // Notifying under the lock keeps the waiting test from returning, and destroying these
        // locals, while notify_all is still running.
        std::lock_guard<std::mutex> g(m);
        told = true;
        cv.notify_all();
    });
    terminal->disconnect();
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return told; }));
    // Read straight after the callback, so the desk has to clear the flag before it tells anyone.
    EXPECT_FALSE(desk->is_connected);
}

TEST_F(DeskSimTest, ARefusedConnectIsRetriedWithNewClients) {
    terminal->set_connect_code(-2);
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1", DeskOptions{clock, {}});
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "Plexlet 连接失败: 认证失败");
    // Four growing pauses lie between five attempts, with none after the last. The fake clock
    // supplies the recorded values.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 4, 6, 8}));
}

// The terminal accepts the connection but was never given this account, so the failure comes from
// the subscription, and the message names the account.
TEST_F(DeskSimTest, AnUnknownAccountFailsItsSubscription) {
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "NOPE", DeskOptions{clock, {}});
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(desk->error_message(), "订阅账户失败 (返回码: -1)，请检查账户ID 'NOPE' 是否正确");
}

TEST_F(DeskSimTest, ATerminalThatNeverAnswersTheSubscriptionCannotHoldTheConstructor) {
    terminal->detach();
    terminal = SimTerminal::create(Mode::Scripted);  // connects, then answers nothing
    terminal->attach(folder.path().string());
    DeskOptions options{clock, {}};
    // Each unanswered request is given up after this short limit, which keeps five attempts brief.
    options.sync_timeout = 0.05;
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1", options);
    EXPECT_FALSE(desk->is_connected);
    EXPECT_NE(desk->error_message().find("同步请求超时"), std::string::npos) << desk->error_message();
    // The subscription is sent again on each of the five attempts. The terminal is new, so nothing
    // from SetUp is in the count.
    EXPECT_EQ(requests_named("subscribeWithSeq"), 5u);
}

TEST_F(DeskSimTest, StopEndsTheClient) {
    connect();
    cap.clear();
    desk->stop();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(cap.contains("交易客户端已关闭"));
    // A second stop must do no harm; TearDown then destroys a desk that has already been stopped.
    desk->stop();
}

}  // namespace
}  // namespace norvane::trade
