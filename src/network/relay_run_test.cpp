// The run loop: heartbeat, reconnection with growing waits, interrupt and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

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
using testkit::pump_until;

class RelayRun : public ::testing::Test {
  protected:
    TempDir dir;
    asio::cancellation_signal cancel;
    asio::io_context ctx;
    LogCapture cap{log::app(), spdlog::level::debug};
    bool done = false;
    std::exception_ptr failure;

    std::unique_ptr<RelayLink> make(const std::string& ws_url, RelayOptions o = testkit::fast_options()) {
        auto link =
            std::make_unique<RelayLink>((dir / "none.yaml").string(), ws_url, std::nullopt, std::nullopt,
                                        std::nullopt, (dir / "store").string(), std::move(o));
        cap.clear();
        return link;
    }
    void start(RelayLink& link) {
        asio::co_spawn(ctx, link.run(),
                       asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                           failure = e;
                           done = true;
                       }));
    }
    // Cancels the run from inside its loop and waits until it has returned.
    void stop_run() {
        asio::post(ctx, [this] { cancel.emit(asio::cancellation_type::terminal); });
        ASSERT_TRUE(pump_until(ctx, [this] { return done; }));
    }
    std::size_t count(const std::string& text) const {
        auto t = cap.texts();
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), text));
    }
    // The connection ends 1 s after the first heartbeat (closed, or dropped without a closing
    // handshake); checks that the next attempt follows 3 s later.
    void new_attempt_three_seconds_after_the_end(bool drop);
    // Relay lines without the factory's debug results.
    std::vector<std::string> story() const {
        std::vector<std::string> out;
        for (const auto& l : cap.lines())
            if (l.level != spdlog::level::debug) out.push_back(l.text);
        return out;
    }
};

TEST_F(RelayRun, UnreachableServiceBacksOffUpToTheCap) {
    auto link = make("ws://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/client");
    const auto t0 = std::chrono::steady_clock::now();
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return cap.texts(spdlog::level::warn).size() >= 10; }));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    stop_run();
    auto warnings = cap.texts(spdlog::level::warn);
    const char* waits[] = {"4.5", "6.8", "10.1", "15.2", "22.8", "34.2", "51.3", "60.0", "60.0", "60.0"};
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(warnings[i], std::string("连接尝试失败，将在 ") + waits[i] + " 秒后重试") << i;
    // The first nine waits really passed (scaled a thousandfold): 4.5 + 6.75 + … + 60 + 60 s.
    EXPECT_GE(elapsed, std::chrono::microseconds(264773));
    auto s = story();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], "跳过认证，直接连接");
    EXPECT_EQ(s[1], "尝试连接到WebSocket服务: " + *link->ws_url());
    EXPECT_EQ(s[2].rfind("连接尝试失败: ", 0), 0u);
    // A cancellation passes through to the caller; nothing was connected, so nothing to close.
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    EXPECT_EQ(count("用户中断，退出程序"), 0u);
    EXPECT_EQ(count("已断开与WebSocket服务的连接"), 0u);
}

TEST_F(RelayRun, DroppedConnectionWaitsThreeSecondsThenBacksOffFromFourAndAHalf) {
    RelayServer server;
    server.set_ws_scripts({{WsStep::wait_frames(1), WsStep::close()}});
    server.refuse_from(1);
    RelayOptions o = testkit::fast_options();
    o.timings.wait_scale = 0.01;  // the heartbeat wait (300 ms) leaves the close time to arrive first
    auto link = make(server.ws_url(), o);
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return cap.texts(spdlog::level::warn).size() >= 2; }));
    stop_run();
    const std::string url = server.ws_url();
    std::vector<std::string> expected = {
        "跳过认证，直接连接",
        "尝试连接到WebSocket服务: " + url,
        "成功连接到WebSocket服务: " + url,
        "连接成功，开始接收消息",
        "WebSocket连接已关闭",
        "连接已断开，将在 3 秒后重试",
        "尝试连接到WebSocket服务: " + url,
        "连接尝试失败: 服务器拒绝WebSocket连接: HTTP 403",
        "连接尝试失败，将在 4.5 秒后重试",
        "尝试连接到WebSocket服务: " + url,
        "连接尝试失败: 服务器拒绝WebSocket连接: HTTP 403",
        "连接尝试失败，将在 6.8 秒后重试",
    };
    auto s = story();
    ASSERT_GE(s.size(), expected.size());
    s.resize(expected.size());
    EXPECT_EQ(s, expected);
    // The heartbeat went out as soon as the connection was open.
    auto frames = server.frames_of(0);
    ASSERT_EQ(frames.size(), 1u);
    Value ping = parse_json(frames[0].payload);
    EXPECT_EQ(ping["type"], "ping");
    EXPECT_EQ(ping["data"].size(), 1u);
    EXPECT_TRUE(ping["data"]["timestamp"].is_string());
}

// When the first line with `text` was written; fails the test when there is none.
std::chrono::steady_clock::time_point when(const LogCapture& cap, const std::string& text,
                                           std::size_t nth = 0) {
    for (const auto& l : cap.lines())
        if (l.text == text && nth-- == 0) return l.at;
    ADD_FAILURE() << "no line " << text;
    return {};
}

// The end of the receive loop ends the heartbeat wait: a connection that ends one second after a
// heartbeat is followed by the next attempt 3 s later, not after the rest of the 30 s.
void RelayRun::new_attempt_three_seconds_after_the_end(bool drop) {
    RelayServer server;
    server.set_ws_scripts(
        {{WsStep::wait_frames(1), WsStep::pause(100ms), drop ? WsStep::drop() : WsStep::close()}});
    RelayOptions o = testkit::fast_options();
    o.timings.wait_scale = 0.1;  // 1 s nominal = 100 ms
    auto link = make(server.ws_url(), o);
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return server.connections() >= 2; }));
    stop_run();
    const auto closed = when(cap, "WebSocket连接已关闭");
    const auto noticed = when(cap, "连接已断开，将在 3 秒后重试");
    const auto again = when(cap, "尝试连接到WebSocket服务: " + server.ws_url(), 1);
    auto nominal = [](auto d) { return std::chrono::duration<double>(d).count() / 0.1; };
    EXPECT_LT(nominal(noticed - closed), 5.0) << "the heartbeat wait ends with the connection";
    EXPECT_GE(nominal(again - noticed), 3.0);
    EXPECT_LT(nominal(again - closed), 15.0) << "not the rest of the 30 s heartbeat wait";
    auto s = story();
    auto at = std::find(s.begin(), s.end(), "WebSocket连接已关闭");
    ASSERT_NE(at, s.end());
    ASSERT_NE(at + 1, s.end());
    EXPECT_EQ(*(at + 1), "连接已断开，将在 3 秒后重试");
    EXPECT_EQ(server.frames_of(0).size(), 1u) << "one heartbeat on the first connection";
    EXPECT_FALSE(cap.any_contains("发送心跳失败"));
}

TEST_F(RelayRun, ClosedConnectionIsFollowedByANewAttemptThreeSecondsLater) {
    new_attempt_three_seconds_after_the_end(false);
}

TEST_F(RelayRun, DroppedConnectionIsFollowedByANewAttemptThreeSecondsLater) {
    new_attempt_three_seconds_after_the_end(true);
}

// A heartbeat that is not sent gives only the send's error line: the heartbeat loop still waits its
// 30 s and sends the next one. The wall clock fails once, inside the second heartbeat's send (the first
// two readings belong to the first heartbeat: its data, then its frame).
TEST_F(RelayRun, FailedHeartbeatSendStillWaitsItsThirtySeconds) {
    RelayServer server;
    // The connection closes once the third heartbeat (the second one sent) has arrived.
    server.set_ws_scripts({{WsStep::wait_frames(2), WsStep::close()}});
    server.refuse_from(1);
    RelayOptions o = testkit::fast_options();
    o.timings.wait_scale = 0.02;
    auto calls = std::make_shared<int>(0);
    o.clock = [calls] {
        if (++*calls == 4) throw std::runtime_error("时钟不可用");
        return timeutil::SystemClock::now();
    };
    auto link = make(server.ws_url(), o);
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return count("连接已断开，将在 3 秒后重试") == 1; }));
    stop_run();
    EXPECT_EQ(count("发送消息失败: 时钟不可用"), 1u);
    EXPECT_FALSE(cap.any_contains("发送心跳失败"));
    EXPECT_EQ(server.frames_of(0).size(), 2u);
    const auto failed = when(cap, "发送消息失败: 时钟不可用");
    const auto closed = when(cap, "WebSocket连接已关闭");
    const auto noticed = when(cap, "连接已断开，将在 3 秒后重试");
    auto nominal = [](auto d) { return std::chrono::duration<double>(d).count() / 0.02; };
    EXPECT_GE(nominal(closed - failed), 30.0) << "the failed send does not end the heartbeat loop";
    EXPECT_GT(noticed, closed);
}

TEST_F(RelayRun, HeartbeatRepeatsWhileConnectedAndMessagesFlowBetween) {
    RelayServer server;
    server.set_ws_scripts({{WsStep::wait_frames(1), WsStep::text(testkit::chat_robot_frame()),
                            WsStep::wait_frames(3), WsStep::close()}});
    RelayOptions o = testkit::fast_options();
    o.timings.wait_scale = 0.01;  // heartbeat every 300 ms
    auto link = make(server.ws_url(), o);
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return count("连接已断开，将在 3 秒后重试") == 1; }));
    stop_run();
    auto frames = server.frames_of(0);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        Value v = parse_json(f.payload);
        ASSERT_TRUE(v.is_object());
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "data", "timestamp"}));
        EXPECT_EQ(v["type"], "ping");
    }
    EXPECT_EQ(testkit::count_rows((dir / "store/data.db").string(), "dingtalk_messages"), 1);
}

TEST_F(RelayRun, UserInterruptDuringBackOff) {
    auto link = make("ws://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/client");
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return cap.texts(spdlog::level::warn).size() >= 1; }));
    link->note_user_interrupt();
    stop_run();
    EXPECT_FALSE(failure);  // an interrupt ends run normally
    EXPECT_EQ(story().back(), "用户中断，退出程序");
    EXPECT_EQ(count("已断开与WebSocket服务的连接"), 0u);
}

TEST_F(RelayRun, UserInterruptWhileConnectedClosesTheConnection) {
    RelayServer server;
    auto link = make(server.ws_url());
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return server.frames().size() >= 1; }));
    link->note_user_interrupt();
    stop_run();
    EXPECT_FALSE(failure);
    auto s = story();
    auto interrupted = std::find(s.begin(), s.end(), "用户中断，退出程序");
    auto closed = std::find(s.begin(), s.end(), "已断开与WebSocket服务的连接");
    ASSERT_NE(interrupted, s.end());
    ASSERT_NE(closed, s.end());
    EXPECT_LT(interrupted, closed);
    EXPECT_FALSE(link->connected());
    EXPECT_TRUE(server.wait_ended(1));
    EXPECT_TRUE(cap.texts(spdlog::level::err).empty());
}

TEST_F(RelayRun, CancellationClosesTheConnectionAndPassesThrough) {
    RelayServer server;
    auto link = make(server.ws_url());
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return server.frames().size() >= 1; }));
    stop_run();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(count("已断开与WebSocket服务的连接"), 1u);
    EXPECT_EQ(count("用户中断，退出程序"), 0u);
    EXPECT_TRUE(cap.texts(spdlog::level::err).empty());
    EXPECT_TRUE(server.wait_ended(1));
}

TEST_F(RelayRun, KilledServiceComesBackAndEveryReceivedFrameIsStored) {
    auto first = std::make_unique<RelayServer>();
    const std::uint16_t port = first->port();
    const std::string url = first->ws_url();
    first->set_ws_scripts({{WsStep::many(
        100000, [](std::size_t i) { return testkit::chat_robot_frame("t", static_cast<int>(i)); })}});
    auto link = make(url);
    start(*link);
    ASSERT_TRUE(pump_until(ctx, [&] { return cap.texts(spdlog::level::debug).size() >= 100; }));
    first.reset();  // killed mid-stream: sockets closed without a closing handshake

    RelayServer second({.port = port});
    second.set_ws_scripts(
        {{WsStep::many(100,
                       [](std::size_t i) { return testkit::chat_robot_frame("u", static_cast<int>(i)); }),
          WsStep::close()}});
    ASSERT_TRUE(pump_until(ctx, [&] { return count("连接已断开，将在 3 秒后重试") >= 2; }));
    stop_run();

    auto s = story();
    auto closed = std::find(s.begin(), s.end(), "WebSocket连接已关闭");
    ASSERT_NE(closed, s.end());
    EXPECT_EQ(*(closed + 1), "连接已断开，将在 3 秒后重试");
    // Every frame handed to the factory is in the store: those before the kill and the 100 after.
    const auto processed = cap.texts(spdlog::level::debug).size();
    EXPECT_GE(processed, 200u);
    EXPECT_EQ(testkit::count_rows((dir / "store/data.db").string(), "dingtalk_messages"),
              static_cast<long long>(processed));
    EXPECT_EQ(testkit::count_rows((dir / "store/data.db").string(), "dingtalk_message_stocks"),
              2 * static_cast<long long>(processed));
    EXPECT_EQ(second.connections(), 1u);
    // A heartbeat may meet the dying connection ("发送消息失败"); no message may fail.
    for (const auto& e : cap.texts(spdlog::level::err))
        EXPECT_EQ(e.find("处理消息失败"), std::string::npos) << e;
}

}  // namespace
}  // namespace norvane::network
