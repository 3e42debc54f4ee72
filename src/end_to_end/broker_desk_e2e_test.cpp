// End to end against the loopback terminal process: connect, buy, partial fill, automatic cancel of
// the rest, the trade listener, and a killed terminal as a real disconnect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "brovik/zotrader/zotrader_api.hpp"
#include "common/log.hpp"
#include "platform/simterm/simterm_control.hpp"
#include "platform/zoclient/wire.hpp"
#include "testing/build_dir.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/waiting.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_test_support.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Events {
  public:
    void add(std::string what) {
        {
            std::lock_guard<std::mutex> g(_m);
            _events.push_back(std::move(what));
        }
        _cv.notify_all();
    }
    // True once `what` has been seen; the bound turns a hang into a failure.
    bool wait_for(const std::string& what) {
        std::unique_lock<std::mutex> lk(_m);
        return _cv.wait_for(lk, 5s,
                            [&] { return std::find(_events.begin(), _events.end(), what) != _events.end(); });
    }
    std::size_t count(const std::string& what) {
        std::lock_guard<std::mutex> g(_m);
        return static_cast<std::size_t>(std::count(_events.begin(), _events.end(), what));
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<std::string> _events;
};

class DeskLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
        testkit::use_real_kit();
    }
    void TearDown() override {
        desk.reset();
        control.reset();
        if (child) {  // our own child only
            child->signal(SIGTERM);
            child->signal(SIGCONT);  // a stopped child takes the signal once it runs again
            child->wait();
        }
    }
    // kill() only asks for the stop: a terminal still running on another CPU could answer one more
    // request, so wait until the kernel reports the child stopped.
    void stop_terminal() {
        ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child->pid(), &status, WUNTRACED), child->pid());
        ASSERT_TRUE(WIFSTOPPED(status));
    }

    void launch() {
        const std::string exe = norvane::testkit::build_program("norvane-simterm").string();
        ASSERT_TRUE(fs::exists(exe)) << exe;
        std::vector<std::string> args = {exe, "--user-data", folder.path().string(), "--account",
                                         "A1:2:100000"};
        child = std::make_unique<norvane::testkit::Child>(
            args, norvane::testkit::ChildOptions{.out_file = folder / "simterm.out", .err_to_out = true});
        ASSERT_TRUE(child->started());
        norvane::testkit::eventually(
            [&] { return zoclient::wire::read_port(folder.path().string()).has_value(); }, 5s);
        auto port = zoclient::wire::read_port(folder.path().string());
        ASSERT_TRUE(port) << "the terminal announced no port";
        control = std::make_unique<simterm::SimTermControl>(*port);
    }

    norvane::testkit::TempDir folder;
    testkit::LogCapture cap{log::app()};
    std::unique_ptr<norvane::testkit::Child> child;
    std::unique_ptr<simterm::SimTermControl> control;
    std::unique_ptr<BrokerDesk> desk;
    Events events;
};

TEST_F(DeskLoopback, BuyPartialFillCancelOfTheRestThenAKilledTerminal) {
    launch();
    control->set_fill_mode("partial", 0.3);
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1");
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    desk->callback()->add_order_status_listener(make_order_status_listener(
        "orders", [this](const Value& info) { events.add("status " + to_text(info["status_code"])); }));
    desk->add_trade_callback_listener(make_trade_listener(
        "trades",
        [this](const std::string& code, const std::string& dir, const Value& price, const Value& vol) {
            events.add("trade " + code + " " + dir + " " + to_text(price) + " " + to_text(vol));
        }));
    desk->set_on_disconnected_callback([this] { events.add("disconnected"); });

    auto [ok, msg] = desk->buy("600000", 10.0, 1000);
    ASSERT_TRUE(ok) << msg;
    ASSERT_TRUE(events.wait_for("trade 600000.SH 买入 10.0 300"));
    ASSERT_TRUE(events.wait_for("status 55"));
    ASSERT_TRUE(events.wait_for("status 53")) << "the rest of the order was not cancelled";
    EXPECT_EQ(events.count("trade 600000.SH 买入 10.0 300"), 1u);
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
    EXPECT_TRUE(cap.any_contains("撤单剩余: "));
    Value orders = control->orders("A1");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["order_status"], 53);
    EXPECT_EQ(orders[0]["traded_volume"], 300);
    EXPECT_TRUE(desk->is_connected);

    ASSERT_TRUE(child->running());
    child->kill();
    ASSERT_EQ(child->wait(), -SIGKILL);
    ASSERT_TRUE(events.wait_for("disconnected"));
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(cap.contains("交易连接断开", spdlog::level::warn));
    // Orders are refused from now on; queries fail quietly.
    EXPECT_EQ(desk->buy("600000", 10.0, 100), (OrderResult{false, "交易客户端未连接"}));
}

// A query waiting on a terminal that is then killed ends with the drop, and every query after it is
// answered at once with the empty answer and the failure line of a failed query, not at the 30 s
// bound. The caller is the main window's thread.
TEST_F(DeskLoopback, QueriesOfAKilledTerminalAreAnsweredAtOnce) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    control->set_position("A1", "600000.SH", 500, 10.0);
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1");
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    ASSERT_EQ(desk->get_available_volume("600000.SH"), 500);
    desk->set_on_disconnected_callback([this] { events.add("disconnected"); });

    // Stopped first, so that the query is still waiting when the terminal dies.
    stop_terminal();
    auto waiting = std::async(std::launch::async, [&] { return desk->get_account_info(); });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    ASSERT_EQ(child->wait(), -SIGKILL);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    ASSERT_TRUE(events.wait_for("disconnected"));

    cap.clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(desk->get_account_info().is_null());
    EXPECT_TRUE(desk->get_positions().empty());
    EXPECT_TRUE(desk->get_all_positions().empty());
    EXPECT_TRUE(desk->query_pending_orders().empty());
    EXPECT_EQ(desk->get_available_volume("600000.SH"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(cap.any_contains("查询账户信息失败: 交易连接已断开"));
    EXPECT_TRUE(cap.any_contains("查询持仓失败: 交易连接已断开"));
    EXPECT_TRUE(cap.any_contains("⚠️ [查询订单] query_stock_orders() 失败: 交易连接已断开"));
    EXPECT_TRUE(cap.any_contains("❌ [查询订单] 所有查询API都不可用"));
    EXPECT_TRUE(cap.any_contains("查询持仓失败 600000.SH: 交易连接已断开"));
}

// A terminal that is only stopped keeps its link up: a query waits for the whole bound, then the
// terminal, running again, answers the next one.
TEST_F(DeskLoopback, AStoppedTerminalStillMeetsTheRequestBound) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    DeskOptions options;
    options.sync_timeout = 0.5;
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1", options);
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    stop_terminal();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(desk->get_account_info().is_null());
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(cap.any_contains("查询账户信息失败: 同步请求超时"));
    ASSERT_EQ(::kill(child->pid(), SIGCONT), 0);
    EXPECT_FALSE(desk->get_account_info().is_null());
    EXPECT_TRUE(desk->is_connected);
}

// After the terminal died a cancel is not reported as sent: both forms answer false at once with
// the refusal line, as buy refuses.
TEST_F(DeskLoopback, CancelsAfterAKilledTerminalFailAtOnce) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    control->set_fill_mode("none");
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1");
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    desk->set_on_disconnected_callback([this] { events.add("disconnected"); });
    auto [ok, msg] = desk->buy("600000", 10.0, 100);
    ASSERT_TRUE(ok) << msg;
    ASSERT_TRUE(norvane::testkit::eventually([&] { return control->orders("A1").size() == 1; }, 5s));
    const std::int64_t order_id = control->orders("A1")[0]["order_id"];

    child->kill();
    ASSERT_EQ(child->wait(), -SIGKILL);
    ASSERT_TRUE(events.wait_for("disconnected"));
    ASSERT_TRUE(cap.contains("交易连接断开", spdlog::level::warn));
    ASSERT_EQ(desk->buy("600000", 10.0, 100), (OrderResult{false, "交易客户端未连接"}));

    cap.clear();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(desk->cancel_order(order_id));
    EXPECT_FALSE(desk->cancel_order(order_id, "Z" + std::to_string(order_id)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(cap.any_contains("方式1 成功"));
    EXPECT_FALSE(cap.any_contains("撤单成功"));
    EXPECT_FALSE(cap.any_contains("合同编号撤单请求已发送"));
    EXPECT_TRUE(
        cap.contains("❌ [撤单失败] Plexo拒绝撤单请求 (订单" + std::to_string(order_id) + ", 返回码=-1)",
                     spdlog::level::warn));
}

// Diagnostic lookups queued on the desk's worker (one per failed cancel reply) against a terminal
// that stopped answering: stop neither waits for them one bound after another nor for the one in
// flight.
TEST_F(DeskLoopback, StopDoesNotWaitForLookupsOfAStoppedTerminal) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    DeskOptions options;
    options.sync_timeout = 10;
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1", options);
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    // Hold the worker so that the lookups queue up behind this task.
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(desk->post_background([released] { released.wait(); }));
    constexpr int kCancels = 3;
    for (int i = 0; i < kCancels; ++i) ASSERT_TRUE(desk->cancel_order(90001 + i));  // no such orders
    ASSERT_TRUE(norvane::testkit::eventually(
        [&] {
            auto texts = cap.texts();
            return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                       return t.find("❌ [撤单回调] 撤单请求失败!") != std::string::npos;
                   }) == kCancels;
        },
        5s));
    stop_terminal();
    release.set_value();

    const auto t0 = std::chrono::steady_clock::now();
    desk->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(cap.any_contains("交易客户端已关闭"));
}

// One trading client whose link the terminal dropped connects again and carries requests again.
TEST_F(DeskLoopback, ATradingClientReconnectsAfterADroppedLink) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    struct Seen : brovik::zotrader::BrovikTraderCallback {
        Events* events;
        void on_disconnected() override { events->add("disconnected"); }
    };
    auto seen = std::make_shared<Seen>();
    seen->events = &events;
    auto zotrader = _get_brovik_module("zotrader");
    ASSERT_TRUE(zotrader);
    auto entry = zotrader->entry<brovik::zotrader::EntryFn>(brovik::zotrader::kEntrySymbol);
    ASSERT_TRUE(entry && entry());
    auto trader = entry()->make_trader(folder.path().string(), 21, seen);
    trader->set_sync_timeout(10);
    trader->start();
    ASSERT_EQ(trader->connect(), 0);
    const brovik::zotype::StockAccount acct{"A1"};
    ASSERT_EQ(trader->subscribe(acct), 0);

    try {
        control->call("drop_clients");  // drops the control link as well
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(events.wait_for("disconnected"));
    EXPECT_THROW(trader->query_stock_asset(acct), brovik::zotrader::TraderError);

    ASSERT_EQ(trader->connect(), 0);
    EXPECT_TRUE(trader->connected());
    ASSERT_EQ(trader->subscribe(acct), 0);
    EXPECT_EQ(trader->query_stock_asset(acct)["m_dCash"], 100000.0);
    trader->stop();
}

}  // namespace
}  // namespace norvane::trade
