// End to end against the loopback terminal process: connect, buy, partial fill, automatic cancel of
// the rest, the trade listener, and a killed terminal as a real disconnect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "platform/simterm/simterm_control.hpp"
#include "platform/zoclient/wire.hpp"
#include "testing/log_capture.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_test_support.hpp"

// POSIX leaves it to the program to declare environ. launch() passes it to posix_spawn, so the
// terminal process starts with this test's environment, including what SetUp has put there.
extern char** environ;

namespace norvane::trade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the desk's callbacks report as plain text, so the test thread can wait for it.
// Entries are kept for good, so an event that came before the wait still counts and events may be
// awaited in another order than they arrived.
class Events {
  public:
    void add(std::string what) {
        {
            std::lock_guard<std::mutex> g(_m);
            _events.push_back(std::move(what));
        }
        // Notified after the lock is released, so a woken waiter does not block straight away on
        // the mutex.
        _cv.notify_all();
    }
    // True once `what` has been seen; the bound turns a hang into a failure.
    bool wait_for(const std::string& what) {
        std::unique_lock<std::mutex> lk(_m);
        // The predicate runs before the first sleep and after each wake-up, so an early event
        // returns at once and a spurious wake-up does no harm. On timeout the result is the
        // predicate's last value.
        return _cv.wait_for(lk, 5s,
                            [&] { return std::find(_events.begin(), _events.end(), what) != _events.end(); });
    }
    // Counts exact matches so far and does not wait, so call it only after a wait_for that marks
    // the point of interest.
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
        testsupport::use_real_kit();
    }
    void TearDown() override {
        // The desk goes first: its listeners capture this fixture and write to events, which is
        // declared last and would otherwise be destroyed before the desk.
        desk.reset();
        control.reset();
        // pid is -1 before a spawn and again once the test has reaped the child. Passing -1 to
        // kill would signal every process this user may signal.
        if (pid > 0) {  // our own child only
            ::kill(pid, SIGTERM);
            // Waiting reaps the child, so neither a zombie nor a running terminal is left when
            // folder is destroyed.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    // Starts the terminal and returns once its control connection is made. It returns void because
    // the ASSERT macros leave a function with a plain return.
    void launch() {
        std::string exe = (testsupport::build_dir() / "bin" / "norvane-simterm").string();
        ASSERT_TRUE(fs::exists(exe)) << exe;
        std::vector<std::string> args = {exe, "--user-data", folder.path().string(), "--account",
                                         "A1:2:100000"};
        // posix_spawn wants writable char pointers ending in a null one. They point into the
        // strings of args, which must stay alive and unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        std::string out = (folder / "simterm.out").string();
        // The child carries these opens out in order: the first empties the file for stdout, the
        // second opens it for stderr without truncating. Swapped, the truncating open would come
        // last.
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t child = -1;
        // posix_spawn returns the error number itself, so success is a plain 0.
        ASSERT_EQ(posix_spawn(&child, exe.c_str(), &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        // Stored before the port wait, so TearDown still ends the child if the terminal never
        // announces a port.
        pid = child;
        // Up to 500 polls of 10 ms, about five seconds. The loop drops the value it reads, so the
        // port is read once more below.
        for (int i = 0; i < 500 && !zoclient::wire::read_port(folder.path().string()); ++i)
            std::this_thread::sleep_for(10ms);
        auto port = zoclient::wire::read_port(folder.path().string());
        ASSERT_TRUE(port) << "the terminal announced no port";
        control = std::make_unique<simterm::SimTermControl>(*port);
    }

    // Shared by the terminal as its user data, by its output file and by the desk, which is given
    // the same path. Declared first, so it is destroyed last.
    testsupport::TempFolder folder;
    testkit::LogCapture cap{log::app()};
    pid_t pid = -1;
    std::unique_ptr<simterm::SimTermControl> control;
    std::unique_ptr<BrokerDesk> desk;
    Events events;
};

// The fill ratio of 0.3 turns an order of 1000 into a trade of 300, and the remaining 700 are
// cancelled without the test asking for it. The second half kills the terminal to see the desk
// notice.
TEST_F(DeskLoopback, BuyPartialFillCancelOfTheRestThenAKilledTerminal) {
    launch();
    control->set_fill_mode("partial", 0.3);
    // The constructor connects, so the terminal must be up by now and is_connected can be checked
    // on the next line.
    desk = std::make_unique<BrokerDesk>(folder.path().string(), "A1");
    ASSERT_TRUE(desk->is_connected) << desk->error_message();
    // All listeners are attached before the buy, so none of its pushes can be missed.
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
    // The order was given as "600000", but the listener gets the normalised code with its exchange
    // suffix.
    ASSERT_TRUE(events.wait_for("trade 600000.SH 买入 10.0 300"));
    ASSERT_TRUE(events.wait_for("status 55"));
    ASSERT_TRUE(events.wait_for("status 53")) << "the rest of the order was not cancelled";
    // Checked only after status 53 has been seen, so a trade delivered twice before the cancel
    // would show up here.
    EXPECT_EQ(events.count("trade 600000.SH 买入 10.0 300"), 1u);
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
    EXPECT_TRUE(cap.any_contains("撤单剩余: "));
    // The terminal's own record of the order, read over the control connection, so the outcome is
    // not judged by the desk's callbacks alone.
    Value orders = control->orders("A1");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["order_status"], 53);
    EXPECT_EQ(orders[0]["traded_volume"], 300);
    EXPECT_TRUE(desk->is_connected);

    // SIGKILL cannot be caught, so the terminal gets no chance to close the session in an orderly
    // way.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child is reaped and the system may reuse its number, so TearDown must not signal it.
    pid = -1;
    ASSERT_TRUE(events.wait_for("disconnected"));
    // The callback has already been seen, so this holds only if the desk clears the flag before
    // calling it.
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(cap.contains("交易连接断开", spdlog::level::warn));
    // Orders are refused from now on; queries fail quietly.
    EXPECT_EQ(desk->buy("600000", 10.0, 100), (OrderResult{false, "交易客户端未连接"}));
}

}  // namespace
}  // namespace norvane::trade
