// The relay_link program as a child process: options, interrupt, exit statuses, secrets.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "network/relay_test_support.hpp"
#include "testing/build_dir.hpp"
#include "testing/process.hpp"
#include "testing/relay_server.hpp"

namespace norvane::network {
namespace {

using namespace std::chrono_literals;
using norvane::testkit::RelayServer;
using norvane::testkit::TempDir;

// One run of the program in `dir` with its output in files there; HOME is `dir` unless given.
class Child : public norvane::testkit::Child {
  public:
    Child(const TempDir& dir, std::vector<std::string> args, const std::string& home = "")
        : norvane::testkit::Child(with_program(std::move(args)),
                                  {.env = {{"HOME", home.empty() ? dir.path().string() : home}},
                                   .cwd = dir.path(),
                                   .out_file = dir / "stdout.txt",
                                   .err_file = dir / "stderr.txt"}) {}

  private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), norvane::testkit::build_program("relay_link").string());
        return args;
    }
};

std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(RelayProgram, HelpShowsTheDescriptionAndEveryOption) {
    TempDir dir;
    Child child(dir, {"--help"});
    EXPECT_EQ(child.wait(), 0);
    const std::string out = child.out();
    EXPECT_NE(out.find("中继链路，用于连接WebSocket服务并接收选股和监控结果"), std::string::npos) << out;
    for (const char* part :
         {"--config", "配置文件路径", "--ws-url", "WebSocket服务地址", "--auth-url", "认证服务地址",
          "--username", "认证用户名", "--password", "认证密码", "--storage-dir", "数据存储目录"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
}

TEST(RelayProgram, RejectedCommandLinesEndBeforeAnythingIsBuilt) {
    const std::vector<std::vector<std::string>> lines = {
        {"--bogus", "1"}, {"positional"}, {"--ws-url"}, {"--storage-dir", "store", "extra"}};
    for (const auto& args : lines) {
        TempDir dir;
        Child child(dir, args);
        const auto status = child.wait();
        EXPECT_NE(status, 0) << args[0];
        EXPECT_NE(status, std::nullopt) << args[0];
        EXPECT_FALSE(child.err().empty()) << args[0];
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "store")) << args[0];
    }
}

TEST(RelayProgram, InterruptDuringBackOffEndsTheProgramWithoutAuthenticating) {
    TempDir dir;
    RelayServer auth;
    const std::string secret = "pw-cli-secret-9";
    Child child(dir, {"--ws-url", "ws://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/client",
                      "--auth-url", auth.auth_url(), "--username", "trader", "--password", secret,
                      "--storage-dir", (dir / "store").string(), "--config", (dir / "absent.yaml").string()});
    ASSERT_TRUE(child.wait_for_stderr("连接尝试失败，将在 4.5 秒后重试"));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.err();
    EXPECT_NE(err.find("跳过认证，直接连接"), std::string::npos);
    EXPECT_NE(err.find("用户中断，退出程序"), std::string::npos) << err;
    EXPECT_EQ(occurrences(err, "尝试连接到WebSocket服务: "), 1u) << err;
    EXPECT_EQ(err.find(secret), std::string::npos);
    EXPECT_EQ(child.out().find(secret), std::string::npos);
    EXPECT_TRUE(auth.auth_requests().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "store"));
}

TEST(RelayProgram, WsUrlOptionWinsAndAnInterruptClosesTheConnection) {
    TempDir dir;
    RelayServer server;
    std::ofstream(dir.path() / "config.yaml")
        << "communication: {websocket: {client: {url: 'ws://127.0.0.1:1/wrong'}}}\n";
    Child child(dir, {"--ws-url", server.ws_url(), "--storage-dir", (dir / "store").string()});
    ASSERT_TRUE(server.wait_frames(1, 20000ms));  // the first heartbeat
    ASSERT_TRUE(child.wait_for_stderr("连接成功，开始接收消息"));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.err();
    EXPECT_NE(err.find("成功加载配置文件: config.yaml"), std::string::npos) << err;
    EXPECT_NE(err.find("用户中断，退出程序"), std::string::npos) << err;
    EXPECT_NE(err.find("已断开与WebSocket服务的连接"), std::string::npos) << err;
    EXPECT_EQ(err.find("/wrong"), std::string::npos);
    EXPECT_TRUE(server.wait_ended(1));
    EXPECT_EQ(server.ws_targets(), std::vector<std::string>{"/client"});
}

TEST(RelayProgram, WithoutOptionsItReadsConfigYamlAndStoresBelowHome) {
    TempDir dir;
    RelayServer server;
    server.set_ws_scripts({{norvane::testkit::WsStep::text(testkit::chat_robot_frame())}});
    std::ofstream(dir.path() / "config.yaml")
        << "communication: {websocket: {client: {url: '" << server.ws_url() << "'}}}\n";
    Child child(dir, {});
    const auto db = dir.path() / ".norvane" / "data" / "data.db";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (testkit::count_rows(db.string(), "dingtalk_messages") < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(testkit::count_rows(db.string(), "dingtalk_messages"), 1) << child.err();
    EXPECT_NE(
        child.err().find("开发环境：使用用户的应用数据目录: " + (dir.path() / ".norvane" / "data").string()),
        std::string::npos);
}

// A folder given as the configuration file is unreadable, not an empty document.
TEST(RelayProgram, FolderGivenAsConfigurationIsReportedUnreadable) {
    TempDir dir;
    RelayServer server;
    std::filesystem::create_directories(dir.path() / "conf");
    Child child(dir,
                {"--config", "conf", "--ws-url", server.ws_url(), "--storage-dir", (dir / "store").string()});
    EXPECT_TRUE(child.wait_for_stderr("加载配置文件失败: cannot open 'conf': Is a directory")) << child.err();
    ASSERT_TRUE(server.wait_connections(1));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err().find("成功加载配置文件"), std::string::npos) << child.err();
}

TEST(RelayProgram, WrongKindOfConfigurationFails) {
    TempDir dir;
    RelayServer server;
    std::ofstream(dir.path() / "bad.yaml") << "communication: [1, 2]\n";
    Child child(dir, {"--config", "bad.yaml", "--ws-url", server.ws_url(), "--storage-dir",
                      (dir / "store").string()});
    const auto status = child.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, std::nullopt);
    EXPECT_NE(child.err().find("communication"), std::string::npos) << child.err();
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace norvane::network
