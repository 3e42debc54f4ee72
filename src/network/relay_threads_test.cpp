// The relay client with its loop on a thread of its own while another thread looks at it and asks
// for history data.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/log.hpp"
#include "network/relay_link.hpp"
#include "network/relay_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/relay_server.hpp"

namespace norvane::network {
namespace {

using namespace std::chrono_literals;
using norvane::testkit::LogCapture;
using norvane::testkit::RelayServer;
using norvane::testkit::TempDir;
using norvane::testkit::WsStep;

// Runs the loop on a second thread and calls the link from the test thread, blocking on futures
// where a coroutine's result is needed. The server's script waits for two frames before it sends a
// chat frame and closes, so both history requests are out before the receive loop can end.
TEST(RelayThreads, SyncHistoryRequestFromAnotherThread) {
    TempDir dir;
    RelayServer server;
    server.set_ws_scripts(
        {{WsStep::wait_frames(2), WsStep::text(testkit::chat_robot_frame()), WsStep::close()}});
    LogCapture cap(log::app(), spdlog::level::info);
    asio::io_context ctx;
    RelayLink link((dir / "none.yaml").string(), server.ws_url(), {}, {}, {}, (dir / "store").string(),
                   testkit::fast_options());
    // Without the guard run() could return before the first coroutine is spawned, because nothing
    // is queued when the loop thread starts.
    auto guard = asio::make_work_guard(ctx);
    std::thread loop([&] { ctx.run(); });

    EXPECT_FALSE(link.request_history_data_sync("2025-03-07"));  // not connected yet
    ASSERT_TRUE(asio::co_spawn(ctx, link.connect(), asio::use_future).get());
    // The receive loop stays pending on the loop thread while the checks below run on this one;
    // that overlap is what the test exercises.
    auto receiving = asio::co_spawn(ctx, link.receive_messages(), asio::use_future);
    EXPECT_TRUE(link.connected());
    EXPECT_TRUE(link.has_websocket());
    EXPECT_TRUE(link.request_history_data_sync("2025-03-07"));
    EXPECT_TRUE(link.request_history_data_sync("2025-03-08", std::string("ui")));
    ASSERT_EQ(receiving.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(link.connected());

    // The request made before connecting was refused and not queued: three calls, but two frames
    // at the server.
    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 2u);
    std::vector<std::string> dates, ids;
    for (const auto& f : frames) {
        Value v = parse_json(f.payload);
        EXPECT_EQ(v["type"], "request_history_data");
        dates.push_back(v["data"]["date"]);
        ids.push_back(v["data"]["client_id"]);
    }
    // Sorting the dates and searching the ids keeps the checks independent of the order in which
    // the two frames arrived.
    std::sort(dates.begin(), dates.end());
    EXPECT_EQ(dates, (std::vector<std::string>{"2025-03-07", "2025-03-08"}));
    EXPECT_NE(std::find(ids.begin(), ids.end(), link.default_client_id()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "ui"), ids.end());
    EXPECT_EQ(testkit::count_rows((dir / "store/data.db").string(), "dingtalk_messages"), 1);

    // Dropping the guard lets run() return once its work is done; joining first would block
    // forever.
    guard.reset();
    loop.join();
}

TEST(RelayThreads, RunLoopOnItsThreadWhileAnotherWatchesAndPushes) {
    TempDir dir;
    RelayServer server;
    server.set_ws_scripts({{}, {}}, {});
    LogCapture cap(log::app(), spdlog::level::info);
    asio::cancellation_signal cancel;
    asio::io_context ctx;
    RelayLink link((dir / "none.yaml").string(), server.ws_url(), {}, {}, {}, (dir / "store").string(),
                   testkit::fast_options());
    std::promise<void> ended;
    // Spawned before the loop thread starts, so run() has work from the outset and needs no guard;
    // it returns when the session has ended.
    asio::co_spawn(ctx, link.run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                       ended.set_value();
                   }));
    std::thread loop([&] { ctx.run(); });

    ASSERT_TRUE(server.wait_connections(1));
    for (int i = 0; i < 20; ++i) server.push_text(testkit::chat_robot_frame("p", i));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Rows appear as the loop stores the pushed frames, so the test polls for 20 (i runs from 0 to
    // 19) and uses the wait to call the link's getters from this thread.
    while (testkit::count_rows((dir / "store/data.db").string(), "dingtalk_messages") < 20 &&
           std::chrono::steady_clock::now() < deadline) {
        (void)link.connected();
        (void)link.has_websocket();
        (void)link.token();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(testkit::count_rows((dir / "store/data.db").string(), "dingtalk_messages"), 20);
    EXPECT_TRUE(link.request_history_data_sync("2025-03-07"));
    // A true result does not show that the server has recorded the frame yet, so this is polled
    // for up to five seconds.
    auto history_sent = [&] {
        for (const auto& f : server.frames())
            if (f.payload.find("request_history_data") != std::string::npos) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!history_sent() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(history_sent());

    link.note_user_interrupt();
    // A cancellation_signal is not thread-safe, so emit() is posted to the loop thread, where the
    // cancelled coroutine runs. The interrupt is noted first, so it is already set when the
    // cancellation arrives.
    asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(server.wait_ended(1));
    loop.join();
    EXPECT_TRUE(cap.contains("用户中断，退出程序"));
    EXPECT_TRUE(cap.contains("已断开与WebSocket服务的连接"));
    EXPECT_FALSE(link.connected());
}

// Name lookups run off the loop: one that hangs counts against the opening limit, and a user interrupt
// ends the run at once instead of waiting for the resolver.
TEST(RelayThreads, HangingNameLookupIsBoundedAndAbandonedOnInterrupt) {
    TempDir dir;
    testkit::HangingLookup hang;
    LogCapture cap(log::app(), spdlog::level::info);
    auto options = testkit::fast_options();
    // Short limits let both attempts fail well inside the five seconds passed to drive().
    options.timings.handshake_timeout = 100ms;
    options.timings.auth_timeout = 100ms;
    RelayLink link((dir / "none.yaml").string(), "ws://relay.example/client", "http://relay.example/api/auth",
                   "user", "secret", (dir / "store").string(), options);
    {
        asio::io_context ctx;
        EXPECT_FALSE(testkit::drive(ctx, link.connect(), 5s));
        EXPECT_TRUE(cap.any_contains("连接尝试失败: "));
        EXPECT_FALSE(testkit::drive(ctx, link.authenticate(), 5s));
        EXPECT_TRUE(cap.any_contains("认证出错: "));
    }
    EXPECT_FALSE(hang.gave_up());

    // Sixty seconds is far beyond the five-second waits below, so the opening limit cannot be what
    // ends this run.
    options.timings.handshake_timeout = 60s;
    RelayLink patient((dir / "none.yaml").string(), "ws://relay.example/client", {}, {}, {},
                      (dir / "store").string(), options);
    // Declared outside the block so that signal and promise outlive the loop that uses them.
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx, patient.run(),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
        std::thread loop([&] { ctx.run(); });
        const auto until = std::chrono::steady_clock::now() + 5s;
        // Connecting and authenticating above started one lookup each; the third is the run's own,
        // and the interrupt must arrive while it hangs.
        while (hang.started() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(hang.started(), 3);
        patient.note_user_interrupt();
        asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
        EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
        loop.join();
    }  // the loop goes away while the lookup still hangs
    EXPECT_FALSE(hang.gave_up());
    EXPECT_TRUE(cap.contains("用户中断，退出程序"));
}

}  // namespace
}  // namespace norvane::network
