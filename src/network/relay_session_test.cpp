// The WebSocket session against a real loopback relay service: connect, frames, receive loop, close.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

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
using norvane::testkit::RelayServerOptions;
using norvane::testkit::TempDir;
using norvane::testkit::WsStep;
using testkit::drive;
using testkit::pump_until;

// Each test gets its own temporary folder, event loop and log capture at debug level. A test
// scripts the loopback server, builds a link with make(), and runs the link's coroutines on ctx
// through drive(), so client code moves only while the test pumps the loop. Results are then
// checked in three places: the captured log, the frames or targets the server recorded, and the
// rows in the store file. The link is a local of each test, so it is destroyed before the loop and
// folder it works with.
class RelaySession : public ::testing::Test {
  protected:
    TempDir dir;
    asio::io_context ctx;
    LogCapture cap{log::app(), spdlog::level::debug};

    // Builds a link with no auth address or credentials. Without config text the path names a file
    // that is never created, so the link starts with no config file; with text, that text is
    // written first and its path is passed instead.
    std::unique_ptr<RelayLink> make(std::optional<std::string> ws_url,
                                    RelayOptions o = testkit::fast_options(), std::string config = "") {
        std::string cfg = (dir / "none.yaml").string();
        if (!config.empty()) {
            cfg = (dir / "config.yaml").string();
            std::ofstream(cfg) << config;
        }
        auto link = std::make_unique<RelayLink>(cfg, ws_url, std::nullopt, std::nullopt, std::nullopt,
                                                (dir / "store").string(), std::move(o));
        // Drops whatever construction logged, so the exact log lists compared later start at the
        // first call a test makes.
        cap.clear();
        return link;
    }
    // Must match the store folder that make() passes to the link, since count_rows() opens the
    // file on its own, read-only, and returns -1 if it cannot.
    std::string db() const { return (dir / "store/data.db").string(); }
    std::vector<std::string> errors() const { return cap.texts(spdlog::level::err); }
};

TEST_F(RelaySession, ChatRobotAndSelectionMessagesEndUpInTheStore) {
    RelayServer server;
    server.set_ws_scripts({{WsStep::text(testkit::chat_robot_frame()),
                            WsStep::text(testkit::selection_frame()), WsStep::close()}});
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    EXPECT_TRUE(link->connected());
    // Returns only once the connection has ended, so the scripted close is what lets this line
    // finish promptly. Without it the loop would sit until the 10 s idle timeout.
    drive(ctx, link->receive_messages());
    EXPECT_FALSE(link->connected());
    EXPECT_EQ(testkit::count_rows(db(), "dingtalk_messages"), 1);
    // One message gives two stock rows because chat_robot_frame() carries two stock lines, 600000
    // and 000001.
    EXPECT_EQ(testkit::count_rows(db(), "dingtalk_message_stocks"), 2);
    EXPECT_EQ(testkit::count_rows(db(), "selection_results"), 1);
    const std::string url = server.ws_url();
    std::vector<std::string> expected = {"尝试连接到WebSocket服务: " + url, "成功连接到WebSocket服务: " + url,
                                         "WebSocket连接已关闭"};
    EXPECT_EQ(cap.texts(spdlog::level::info), expected);
    // texts() with a level returns lines of that level alone: two results here, although three
    // info lines were logged as well.
    auto debug = cap.texts(spdlog::level::debug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "消息处理结果: {'status': 'success', 'message': '新格式消息处理完成'}");
    EXPECT_EQ(debug[1], "消息处理结果: {'status': 'success', 'message': '选股结果处理完成'}");
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(server.ws_targets(), std::vector<std::string>{"/client"});
}

TEST_F(RelaySession, HistoryAnswerIsReplayedIntoTheStore) {
    Value history = Value::object();
    history["type"] = "history_data";
    history["data"]["date"] = "2025-03-07";
    // Two messages that differ in title and index, plus a bare number. The number is counted but
    // not processed, which gives processed_count 2 against total_count 3 and two rows in the
    // store.
    history["data"]["messages"] = Value::array({Value::parse(testkit::chat_robot_frame("a", 1)),
                                                Value::parse(testkit::chat_robot_frame("b", 2)), 7});
    history["data"]["client_id"] = "client_1";
    RelayServer server;
    server.set_ws_scripts({{WsStep::text(history.dump()), WsStep::close()}});
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    drive(ctx, link->receive_messages());
    EXPECT_EQ(testkit::count_rows(db(), "dingtalk_messages"), 2);
    EXPECT_TRUE(
        cap.contains("消息处理结果: {'status': 'success', 'message': '历史数据处理完成', 'date': "
                     "'2025-03-07', 'processed_count': 2, "
                     "'total_count': 3}",
                     spdlog::level::debug));
}

TEST_F(RelaySession, BinaryAndMalformedFramesGoToTheFactoryAndTheLoopGoesOn) {
    RelayServer server;
    // Five frames before the close, each taking a different path: binary, text that is not JSON,
    // JSON that is not an object, a heartbeat answer, and a real message. The real one comes last,
    // so its stored row proves that the bad frames before it did not end the loop.
    server.set_ws_scripts(
        {{WsStep::binary("\x01\x02"), WsStep::text("{not json"), WsStep::text("[1, 2]"),
          WsStep::text(R"({"type": "pong"})"), WsStep::text(testkit::chat_robot_frame()), WsStep::close()}});
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    drive(ctx, link->receive_messages());
    // Compared as prefixes because the second entry stops after the JSON library's error id; the
    // rest of that message is the library's own wording.
    std::vector<std::string> expected = {
        "消息处理结果: {'error': '消息数据类型错误'}",
        "消息处理结果: {'error': \"消息解析失败: [json.exception.parse_error.101]",
        "消息处理结果: {'error': '消息格式错误'}",
        "消息处理结果: {'status': 'success', 'message': '心跳响应处理完成'}",
        "消息处理结果: {'status': 'success', 'message': '新格式消息处理完成'}",
    };
    auto debug = cap.texts(spdlog::level::debug);
    // Has to be an ASSERT, as the loop below indexes debug by the positions of expected.
    ASSERT_EQ(debug.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(testkit::starts_with(debug[i], expected[i])) << debug[i];
    EXPECT_EQ(testkit::count_rows(db(), "dingtalk_messages"), 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(RelaySession, MissingSignalMillFailsEachMessageAndTheLoopGoesOn) {
    RelayServer server;
    server.set_ws_scripts({{WsStep::text("one"), WsStep::text("two"), WsStep::close()}});
    RelayOptions o = testkit::fast_options();
    // The exception does not escape construction: the link is still built, only without a signal
    // mill. It can therefore connect and receive, and the failure shows up per message instead.
    o.signal_mill_factory = [](const std::string&) -> std::shared_ptr<signal_mill::SignalMill> {
        throw std::runtime_error("no store");
    };
    auto link = make(server.ws_url(), o);
    ASSERT_EQ(link->signal_mill(), nullptr);
    ASSERT_TRUE(drive(ctx, link->connect()));
    drive(ctx, link->receive_messages());
    // Each message logs two error lines, the failure and its trace, so two messages give four. The
    // second pair shows that the loop survived the first failure.
    std::vector<std::string> expected = {
        "处理消息失败: 信号磨坊不可用", "错误堆栈: std::runtime_error: 信号磨坊不可用",
        "处理消息失败: 信号磨坊不可用", "错误堆栈: std::runtime_error: 信号磨坊不可用"};
    EXPECT_EQ(errors(), expected);
    EXPECT_TRUE(cap.contains("WebSocket连接已关闭", spdlog::level::info));
}

TEST_F(RelaySession, ConnectFailureKindsAndTheirTexts) {
    RelayServer refusing;
    // The count only has to exceed the single connect made to this server, so that the attempt is
    // certain to be refused.
    refusing.refuse_first(100);
    RelayServer dropping;
    dropping.refuse_first(100, RelayServer::Refusal::drop);
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::string config;
        // Only the start of the error is compared, since the tail can hold text from the system or
        // a library.
        std::string prefix;
    };
    const Case cases[] = {
        {"empty address", std::string(""), "communication: {websocket: {client: {url: ''}}}",
         "无效的WebSocket URI: "},
        {"http scheme", std::string("http://127.0.0.1:1/client"), "", "无效的WebSocket URI: "},
        {"not an address", std::string("no address here"), "", "无效的WebSocket URI: "},
        {"no host", std::string("ws:///client"), "", "无效的WebSocket URI: "},
        {"no address at all", std::nullopt, "communication: {websocket: {client: {url: null}}}",
         "连接尝试失败: "},
        {"nothing listens", "ws://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/client", "",
         "连接尝试失败: Connection refused"},
        {"upgrade refused", refusing.ws_url(), "", "连接尝试失败: 服务器拒绝WebSocket连接: HTTP 403"},
        {"dropped while opening", dropping.ws_url(), "", "连接被关闭: "},
    };
    for (const auto& c : cases) {
        // A case with config text passes no address argument, so the address comes from the YAML
        // and the case's url is not used. The other cases pass url directly and have no config
        // file.
        auto link = c.config.empty() ? make(c.url) : make(std::nullopt, testkit::fast_options(), c.config);
        EXPECT_FALSE(drive(ctx, link->connect())) << c.name;
        EXPECT_FALSE(link->connected()) << c.name;
        EXPECT_FALSE(link->has_websocket()) << c.name;
        auto e = errors();
        // make() clears the capture for each case, so exactly one error means this attempt logged
        // its failure once. The ASSERT also guards e[0] below.
        ASSERT_EQ(e.size(), 1u) << c.name;
        EXPECT_TRUE(testkit::starts_with(e[0], c.prefix)) << c.name << ": " << e[0];
        EXPECT_EQ(cap.texts(spdlog::level::info).size(), 1u) << c.name;  // the attempt line only
    }
}

TEST_F(RelaySession, SecureConnectionVerifiesCertificateAndName) {
    RelayServer good({.tls = true});
    RelayServer untrusted({.tls = true, .cert = RelayServerOptions::Cert::untrusted});
    RelayServer wrong_name({.tls = true, .cert = RelayServerOptions::Cert::wrong_name});
    struct Case {
        std::string url;
        bool trust_test_ca;
        bool ok;
    };
    // The good certificate must be accepted both through ws_url() and under the name localhost,
    // and rejected once the test CA is not trusted. The last two keep the CA trusted, so the
    // failure comes from the certificate itself: its issuer in one case, its name in the other.
    const Case cases[] = {
        {good.ws_url(), true, true},
        {"wss://localhost:" + std::to_string(good.port()) + "/client", true, true},
        {good.ws_url(), false, false},
        {untrusted.ws_url(), true, false},
        {wrong_name.ws_url(), true, false},
    };
    for (const auto& c : cases) {
        RelayOptions o = testkit::fast_options();
        // fast_options() fills in the test CA; clearing the path leaves the link without it.
        if (!c.trust_test_ca) o.ca_file.clear();
        auto link = make(c.url, o);
        EXPECT_EQ(drive(ctx, link->connect()), c.ok) << c.url;
        if (c.ok) {
            // A ping shows that the encrypted connection carries data, not merely that the
            // handshake passed.
            EXPECT_TRUE(drive(ctx, link->send_ping()));
            drive(ctx, link->disconnect());
        } else {
            auto e = errors();
            ASSERT_EQ(e.size(), 1u);
            EXPECT_TRUE(testkit::starts_with(e[0], "连接尝试失败: ")) << e[0];
            EXPECT_NE(e[0].find("certificate verify failed"), std::string::npos) << e[0];
        }
    }
    // Two cases succeed and each sends one ping to this server, hence 2. Rejected connections send
    // none.
    EXPECT_TRUE(good.wait_frames(2));
}

TEST_F(RelaySession, TokenIsEncodedIntoTheAddressAndNeverLogged) {
    // Mixes characters that would break a query string if left raw. Space becomes %20, & becomes
    // %26, = becomes %3D, / becomes %2F, # becomes %23, and ü becomes its two UTF-8 bytes, %C3%BC.
    const std::string token = "Zq9 en&x=1/ü#";
    struct Case {
        std::string path;
        std::string target;
    };
    // The token starts the query with ? when the path has none, and is appended with & when one
    // exists, leaving room=7 in place.
    const Case cases[] = {
        {"/client", "/client?token=Zq9%20en%26x%3D1%2F%C3%BC%23"},
        {"/client?room=7", "/client?room=7&token=Zq9%20en%26x%3D1%2F%C3%BC%23"},
    };
    for (const auto& c : cases) {
        RelayServer server;
        server.add_auth_reply(norvane::testkit::AuthReply::json(200, Value{{"token", token}}.dump()));
        // Built directly because make() passes no auth address or credentials. The capture is not
        // cleared either, so the search for the token below also covers construction and
        // authentication.
        RelayLink link((dir / "none.yaml").string(), server.ws_url(c.path), server.auth_url(),
                       std::string("u"), std::string("p"), (dir / "store").string(), testkit::fast_options());
        ASSERT_TRUE(drive(ctx, link.authenticate()));
        EXPECT_EQ(link.token(), token);
        ASSERT_TRUE(drive(ctx, link.connect()));
        drive(ctx, link.disconnect());
        EXPECT_EQ(server.ws_targets(), std::vector<std::string>{c.target});
        // The log shows the address as configured, without the query part that was added for the
        // token.
        EXPECT_TRUE(cap.contains("尝试连接到WebSocket服务: " + server.ws_url(c.path)));
        EXPECT_TRUE(cap.contains("成功连接到WebSocket服务: " + server.ws_url(c.path)));
        // The first three characters of the token need no encoding, so this one search finds both
        // the raw and the encoded form.
        for (const auto& line : cap.texts()) {
            EXPECT_EQ(line.find("Zq9"), std::string::npos) << line;
            EXPECT_EQ(line.find("token="), std::string::npos) << line;
        }
    }
}

TEST_F(RelaySession, EmptyTokenLeavesTheAddressAlone) {
    RelayServer server;
    // Authentication still succeeds with an empty token; the target must then stay plain /client,
    // with no dangling token parameter.
    server.add_auth_reply(norvane::testkit::AuthReply::json(200, R"({"token": ""})"));
    RelayLink link((dir / "none.yaml").string(), server.ws_url(), server.auth_url(), std::string("u"),
                   std::string("p"), (dir / "store").string(), testkit::fast_options());
    ASSERT_TRUE(drive(ctx, link.authenticate()));
    ASSERT_TRUE(drive(ctx, link.connect()));
    drive(ctx, link.disconnect());
    EXPECT_EQ(server.ws_targets(), std::vector<std::string>{"/client"});
}

TEST_F(RelaySession, HeartbeatAndPayloadFramesAreExactText) {
    RelayServer server;
    RelayOptions o = testkit::fast_options();
    // 2025-03-07 09:31:05 local, then the same second with microseconds.
    const auto base = timeutil::SystemClock::from_time_t(1741311065);
    int calls = 0;
    // The first reading is the whole second and later ones add 120000 microseconds. The lambda
    // holds references to base and calls, which are declared before the link and so outlive it.
    o.clock = [&] { return base + std::chrono::microseconds(calls++ == 0 ? 0 : 120000); };
    auto link = make(server.ws_url(), o);
    ASSERT_TRUE(drive(ctx, link->connect()));
    EXPECT_TRUE(drive(ctx, link->send_ping()));
    Value payload = Value::object();
    payload["text"] = "建仓 \"x\"";
    payload["n"] = 3;
    EXPECT_TRUE(drive(ctx, link->send_message("custom", payload)));
    // A finished send does not mean the server has recorded the frame yet, so wait before reading
    // the list.
    ASSERT_TRUE(server.wait_frames(2));
    auto frames = server.frames();
    EXPECT_TRUE(frames[0].text);
    // The inner timestamp takes the first clock reading and the outer one the second. A whole
    // second is written without a fraction, otherwise six digits follow, here .120000.
    EXPECT_EQ(
        frames[0].payload,
        R"({"type": "ping", "data": {"timestamp": "2025-03-07T09:31:05"}, "timestamp": "2025-03-07T09:31:05.120000"})");
    EXPECT_EQ(
        frames[1].payload,
        R"({"type": "custom", "data": {"text": "\u5efa\u4ed3 \"x\"", "n": 3}, "timestamp": "2025-03-07T09:31:05.120000"})");
    drive(ctx, link->disconnect());
}

TEST_F(RelaySession, SendIsRefusedWhenNotConnected) {
    RelayServer server;
    server.set_ws_scripts({{WsStep::close()}});
    auto link = make(server.ws_url());
    // Covers a link that has never connected; the second half repeats the check after the server
    // has closed the connection. Both must give the same error.
    EXPECT_FALSE(drive(ctx, link->send_message("ping", Value::object())));
    EXPECT_EQ(errors(), std::vector<std::string>{"WebSocket未连接，无法发送消息"});
    ASSERT_TRUE(drive(ctx, link->connect()));
    drive(ctx, link->receive_messages());  // the server closes
    // Removes the first refusal and the connection's own lines, so the next list holds only the
    // second refusal.
    cap.clear();
    EXPECT_FALSE(drive(ctx, link->send_ping()));
    EXPECT_EQ(errors(), std::vector<std::string>{"WebSocket未连接，无法发送消息"});
    EXPECT_TRUE(server.frames().empty());
}

TEST_F(RelaySession, UnwritablePayloadFailsTheSendButKeepsTheConnection) {
    RelayServer server;
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    Value bad = Value::object();
    // A binary value has no JSON form, so the send fails while the text is being built, before
    // anything reaches the connection.
    bad["blob"] = Value::binary({1, 2});
    EXPECT_FALSE(drive(ctx, link->send_message("custom", bad)));
    EXPECT_EQ(errors(), std::vector<std::string>{"发送消息失败: binary data cannot be written as JSON"});
    EXPECT_TRUE(link->connected());
    EXPECT_TRUE(drive(ctx, link->send_ping()));
    ASSERT_TRUE(server.wait_frames(1));
    // Frames arrive in order on one connection, so anything sent for the bad payload would have
    // been recorded before the ping. A count of 1 shows nothing was.
    EXPECT_EQ(server.frames().size(), 1u);
    drive(ctx, link->disconnect());
}

TEST_F(RelaySession, ConcurrentSendsTakeTurnsWhileAReceiveIsPending) {
    RelayServer server;
    // The server holds back its answer until 40 frames have arrived, which keeps the client's read
    // pending during the sends.
    server.set_ws_scripts({{WsStep::wait_frames(40), WsStep::text(R"({"type": "pong"})"), WsStep::close()}});
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    bool receive_done = false;
    // co_spawn only queues the work here; nothing runs until pump_until() turns the loop. The
    // handlers write to locals, which must stay alive until then.
    asio::co_spawn(ctx, link->receive_messages(), [&](std::exception_ptr) { receive_done = true; });
    int sent = 0;
    for (int i = 0; i < 40; ++i) {
        Value data = Value::object();
        data["i"] = i;
        // Around 8 KiB per frame makes each write long enough for sends to overlap if they did not
        // take turns.
        data["pad"] = std::string(8192, 'x');
        asio::co_spawn(ctx, link->send_message("custom", data), [&](std::exception_ptr e, bool ok) {
            if (!e && ok) ++sent;
        });
    }
    ASSERT_TRUE(pump_until(ctx, [&] { return receive_done; }));
    EXPECT_EQ(sent, 40);
    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 40u);
    // Interleaved writes would corrupt the text, so every payload must still parse on its own.
    for (const auto& f : frames) EXPECT_NO_THROW(parse_json(f.payload));
    EXPECT_TRUE(cap.contains("消息处理结果: {'status': 'success', 'message': '心跳响应处理完成'}"));
}

TEST_F(RelaySession, DisconnectKeepsTheReferenceAndMayRepeat) {
    RelayServer server;
    auto link = make(server.ws_url());
    // Before any connect there is nothing to close, and the call stays silent. After a connect,
    // each call logs its line, even the repeated one.
    drive(ctx, link->disconnect());
    EXPECT_TRUE(cap.texts().empty());
    ASSERT_TRUE(drive(ctx, link->connect()));
    cap.clear();
    drive(ctx, link->disconnect());
    drive(ctx, link->disconnect());
    std::vector<std::string> expected = {"已断开与WebSocket服务的连接", "已断开与WebSocket服务的连接"};
    EXPECT_EQ(cap.texts(), expected);
    EXPECT_FALSE(link->connected());
    // connected() and has_websocket() differ on purpose here: the first reports an open
    // connection, the second that a connection object is still held.
    EXPECT_TRUE(link->has_websocket());
    ASSERT_TRUE(server.wait_ended(1));
}

TEST_F(RelaySession, FailedConnectKeepsTheEarlierClosedConnection) {
    RelayServer server;
    // Connections count from zero here: the first is accepted and the second refused.
    server.refuse_from(1);
    server.set_ws_scripts({{WsStep::close()}});
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    drive(ctx, link->receive_messages());
    EXPECT_FALSE(drive(ctx, link->connect()));
    // A failed first connect leaves no websocket at all, but a failed reconnect leaves the old,
    // closed one in place. Code must therefore not take has_websocket() as a sign that sending is
    // possible.
    EXPECT_TRUE(link->has_websocket());
    EXPECT_FALSE(link->connected());
    cap.clear();
    EXPECT_FALSE(drive(ctx, link->send_ping()));
    EXPECT_EQ(errors(), std::vector<std::string>{"WebSocket未连接，无法发送消息"});
}

TEST_F(RelaySession, EveryReadErrorEndsTheLoopAsAClosedConnection) {
    struct Case {
        const char* name;
        norvane::testkit::WsScript script;
        std::size_t frame_max;
        RelayTimings::Seconds idle;
        std::size_t processed;
    };
    // Each row ends the read differently: a close frame, a lost TCP connection, a 4096-byte
    // message over a 1024-byte limit, and a peer that says nothing for 300 ms. Only the second
    // delivers a message first, so it alone expects one processed result.
    const Case cases[] = {
        {"normal close", {WsStep::close()}, 1 << 20, 10s, 0},
        {"tcp dropped", {WsStep::text(R"({"type": "pong"})"), WsStep::drop()}, 1 << 20, 10s, 1},
        {"frame too large", {WsStep::text(std::string(4096, 'x'))}, 1024, 10s, 0},
        {"silent peer", {WsStep::silent()}, 1 << 20, 300ms, 0},
    };
    for (const auto& c : cases) {
        RelayServer server;
        server.set_ws_scripts({c.script});
        RelayOptions o = testkit::fast_options();
        o.timings.read_message_max = c.frame_max;
        o.timings.idle_timeout = c.idle;
        auto link = make(server.ws_url(), o);
        ASSERT_TRUE(drive(ctx, link->connect())) << c.name;
        // Drops the connect lines, so the info list below can be compared with the closing line
        // alone.
        cap.clear();
        drive(ctx, link->receive_messages());
        EXPECT_FALSE(link->connected()) << c.name;
        EXPECT_EQ(cap.texts(spdlog::level::info), std::vector<std::string>{"WebSocket连接已关闭"}) << c.name;
        EXPECT_TRUE(errors().empty()) << c.name;
        EXPECT_EQ(cap.texts(spdlog::level::debug).size(), c.processed) << c.name;
    }
}

TEST_F(RelaySession, HistoryRequestFrames) {
    RelayServer server;
    RelayOptions o = testkit::fast_options();
    // A fixed whole second, so each request carries the same timestamp and no fraction.
    o.clock = [] { return timeutil::SystemClock::from_time_t(1741311065); };
    auto link = make(server.ws_url(), o);
    const std::string id = link->default_client_id();
    ASSERT_TRUE(drive(ctx, link->connect()));
    cap.clear();
    EXPECT_TRUE(drive(ctx, link->request_history_data("2025-03-07")));
    // An empty client id is treated like an absent one and replaced by the default id.
    EXPECT_TRUE(drive(ctx, link->request_history_data("2025-03-08", std::string(""))));
    // The date goes out exactly as given; this form without dashes is neither rejected nor
    // rewritten.
    EXPECT_TRUE(drive(ctx, link->request_history_data("20250309", std::string("desk-1"))));
    ASSERT_TRUE(server.wait_frames(3));
    auto frames = server.frames();
    EXPECT_EQ(frames[0].payload,
              R"({"type": "request_history_data", "data": {"date": "2025-03-07", "client_id": ")" + id +
                  R"("}, "timestamp": "2025-03-07T09:31:05"})");
    EXPECT_NE(frames[1].payload.find(R"("client_id": ")" + id + "\""), std::string::npos);
    EXPECT_EQ(
        frames[2].payload,
        R"({"type": "request_history_data", "data": {"date": "20250309", "client_id": "desk-1"}, "timestamp": "2025-03-07T09:31:05"})");
    std::vector<std::string> expected = {"请求历史数据: date=2025-03-07, client_id=" + id,
                                         "请求历史数据: date=2025-03-08, client_id=" + id,
                                         "请求历史数据: date=20250309, client_id=desk-1"};
    EXPECT_EQ(cap.texts(), expected);
    drive(ctx, link->disconnect());
}

TEST_F(RelaySession, HistoryRequestWhileDisconnected) {
    // The address is never dialled, as the test makes no connect call.
    auto link = make("ws://127.0.0.1:1/client");
    EXPECT_FALSE(drive(ctx, link->request_history_data("2025-03-07", std::string("c1"))));
    // The coroutine logs the request before the send is refused, which gives two lines. The sync
    // variant below checks first and logs only its own refusal.
    std::vector<std::string> expected = {"请求历史数据: date=2025-03-07, client_id=c1",
                                         "WebSocket未连接，无法发送消息"};
    EXPECT_EQ(cap.texts(), expected);
    cap.clear();
    EXPECT_FALSE(link->request_history_data_sync("2025-03-07"));
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"WebSocket未连接，无法发送历史数据请求"});
}

TEST_F(RelaySession, SyncHistoryRequestFromInsideTheLoopIsScheduled) {
    RelayServer server;
    auto link = make(server.ws_url());
    ASSERT_TRUE(drive(ctx, link->connect()));
    bool result = false;
    // Starts at a value the server cannot report, so a 0 below proves that the coroutine really
    // took the reading.
    std::size_t sent_before_return = 99;
    // The lambda is called at once, and its closure lives until the whole drive() statement ends.
    // That matters because the coroutine reaches its captures through the closure.
    drive(ctx, [&]() -> asio::awaitable<void> {
        result = link->request_history_data_sync("2025-03-07", std::string("inside"));
        // The coroutine does not suspend between the request and this reading, so the loop has had
        // no chance to send. Had the call waited for the send, it would have blocked the very
        // thread the send needs.
        sent_before_return = server.frames().size();
        co_return;
    }());
    EXPECT_TRUE(result);
    EXPECT_EQ(sent_before_return, 0u);
    // The scheduled send goes out only once the loop is turned again.
    ASSERT_TRUE(pump_until(ctx, [&] { return server.frames().size() == 1; }));
    EXPECT_NE(server.frames()[0].payload.find(R"("client_id": "inside")"), std::string::npos);
    drive(ctx, link->disconnect());
}

}  // namespace
}  // namespace norvane::network
