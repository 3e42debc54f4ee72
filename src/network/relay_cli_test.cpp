// The relay_link program as a child process: options, interrupt, exit statuses, secrets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "network/relay_test_support.hpp"
#include "testing/relay_server.hpp"

namespace norvane::network {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using testkit::RelayServer;

// The program sits beside the test executable in <build>/bin.
std::string program() {
    if (const char* build = std::getenv("NORVANE_BUILD_DIR")) return std::string(build) + "/bin/relay_link";
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "relay_link").string();
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of the program with its output in files of `dir`.
class Child {
  public:
    Child(const TempDir& dir, const std::vector<std::string>& args, const std::string& home = "")
        : _out(dir.path / "stdout.txt"), _err(dir.path / "stderr.txt") {
        _pid = ::fork();
        if (_pid == 0) {
            ::chdir(dir.path.c_str());
            int o = ::open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::setenv("HOME", home.empty() ? dir.path.c_str() : home.c_str(), 1);
            std::vector<char*> argv;
            std::string prog = program();
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(prog.c_str(), argv.data());
            ::perror("execv");
            ::_exit(127);
        }
    }
    ~Child() {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    // Waits until stderr holds `text`; false after `limit`.
    bool wait_err(const std::string& text, std::chrono::milliseconds limit = 20000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void interrupt() { ::kill(_pid, SIGINT); }
    // The exit status, or -1 when the child did not end within `limit` (then it is killed).
    int wait_exit(std::chrono::milliseconds limit = 20000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string out() const { return slurp(_out); }
    std::string err() const { return slurp(_err); }

  private:
    std::filesystem::path _out, _err;
    pid_t _pid = -1;
    bool _reaped = false;
};

std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(RelayProgram, HelpShowsTheDescriptionAndEveryOption) {
    TempDir dir;
    Child child(dir, {"--help"});
    EXPECT_EQ(child.wait_exit(), 0);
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
        int status = child.wait_exit();
        EXPECT_NE(status, 0) << args[0];
        EXPECT_NE(status, -1) << args[0];
        EXPECT_FALSE(child.err().empty()) << args[0];
        EXPECT_FALSE(std::filesystem::exists(dir.path / "store")) << args[0];
    }
}

TEST(RelayProgram, InterruptDuringBackOffEndsTheProgramWithoutAuthenticating) {
    TempDir dir;
    RelayServer auth;
    const std::string secret = "pw-cli-secret-9";
    Child child(dir, {"--ws-url", "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/client",
                      "--auth-url", auth.auth_url(), "--username", "trader", "--password", secret,
                      "--storage-dir", dir.str("store"), "--config", dir.str("absent.yaml")});
    ASSERT_TRUE(child.wait_err("连接尝试失败，将在 4.5 秒后重试"));
    child.interrupt();
    EXPECT_EQ(child.wait_exit(), 0);
    const std::string err = child.err();
    EXPECT_NE(err.find("跳过认证，直接连接"), std::string::npos);
    EXPECT_NE(err.find("用户中断，退出程序"), std::string::npos) << err;
    EXPECT_EQ(occurrences(err, "尝试连接到WebSocket服务: "), 1u) << err;
    EXPECT_EQ(err.find(secret), std::string::npos);
    EXPECT_EQ(child.out().find(secret), std::string::npos);
    EXPECT_TRUE(auth.auth_requests().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "store"));
}

TEST(RelayProgram, WsUrlOptionWinsAndAnInterruptClosesTheConnection) {
    TempDir dir;
    RelayServer server;
    std::ofstream(dir.path / "config.yaml")
        << "communication: {websocket: {client: {url: 'ws://127.0.0.1:1/wrong'}}}\n";
    Child child(dir, {"--ws-url", server.ws_url(), "--storage-dir", dir.str("store")});
    ASSERT_TRUE(server.wait_frames(1, 20000ms));  // the first heartbeat
    ASSERT_TRUE(child.wait_err("连接成功，开始接收消息"));
    child.interrupt();
    EXPECT_EQ(child.wait_exit(), 0);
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
    server.set_ws_scripts({{testkit::WsStep::text(test::chat_robot_frame())}});
    std::ofstream(dir.path / "config.yaml")
        << "communication: {websocket: {client: {url: '" << server.ws_url() << "'}}}\n";
    Child child(dir, {});
    const auto db = dir.path / ".norvane" / "data" / "data.db";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (test::count_rows(db.string(), "dingtalk_messages") < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    child.interrupt();
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(test::count_rows(db.string(), "dingtalk_messages"), 1) << child.err();
    EXPECT_NE(
        child.err().find("开发环境：使用用户的应用数据目录: " + (dir.path / ".norvane" / "data").string()),
        std::string::npos);
}

// A folder given as the configuration file is unreadable, not an empty document.
TEST(RelayProgram, FolderGivenAsConfigurationIsReportedUnreadable) {
    TempDir dir;
    RelayServer server;
    std::filesystem::create_directories(dir.path / "conf");
    Child child(dir, {"--config", "conf", "--ws-url", server.ws_url(), "--storage-dir", dir.str("store")});
    EXPECT_TRUE(child.wait_err("加载配置文件失败: cannot open 'conf': Is a directory")) << child.err();
    ASSERT_TRUE(server.wait_connections(1));
    child.interrupt();
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(child.err().find("成功加载配置文件"), std::string::npos) << child.err();
}

TEST(RelayProgram, WrongKindOfConfigurationFails) {
    TempDir dir;
    RelayServer server;
    std::ofstream(dir.path / "bad.yaml") << "communication: [1, 2]\n";
    Child child(dir,
                {"--config", "bad.yaml", "--ws-url", server.ws_url(), "--storage-dir", dir.str("store")});
    int status = child.wait_exit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(child.err().find("communication"), std::string::npos) << child.err();
    EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace norvane::network
