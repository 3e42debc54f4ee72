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
#include "testing/waiting.hpp"

namespace norvane::network {
namespace {

using namespace std::chrono_literals;
using norvane::testkit::RelayServer;
using norvane::testkit::TempDir;

// One run of the program in `dir` with its output in files there; HOME is `dir` unless given.
class Child : public norvane::testkit::Child {
  public:
    // The base class is built from the result of with_program, which can be called that early
    // because it is static and needs no part of this object. With the working directory, and
    // normally HOME too, set to the temporary folder, relative paths such as "conf" and the
    // default store below home stay inside it.
    Child(const TempDir& dir, std::vector<std::string> args, const std::string& home = "")
        : norvane::testkit::Child(with_program(std::move(args)),
                                  {.env = {{"HOME", home.empty() ? dir.path().string() : home}},
                                   .cwd = dir.path(),
                                   .out_file = dir / "stdout.txt",
                                   .err_file = dir / "stderr.txt"}) {}

  private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        // The program path has to be the first element, so callers pass options alone: {"--help"}
        // becomes {path of relay_link, "--help"}.
        args.insert(args.begin(), norvane::testkit::build_program("relay_link").string());
        return args;
    }
};

// The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
// "aa" twice. An empty `needle` gives hay.size() + 1.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(RelayProgram, HelpShowsTheDescriptionAndEveryOption) {
    TempDir dir;
    Child child(dir, {"--help"});
    EXPECT_EQ(child.wait(), 0);
    // Output is read only after wait() has returned, when the child can no longer add to its
    // files.
    const std::string out = child.out();
    EXPECT_TRUE(child.err().empty()) << child.err();
    EXPECT_TRUE(testkit::starts_with(out, "usage: relay_link ")) << out;
    EXPECT_NE(out.find("中继链路，用于连接WebSocket服务并接收选股和监控结果"), std::string::npos) << out;
    // Each part is looked up on its own, so options may change places in the help text. The "-h,
    // --help" part includes its padding and therefore also fixes the column where descriptions
    // start.
    for (const char* part :
         {"--config", "配置文件路径", "--ws-url", "WebSocket服务地址", "--auth-url", "认证服务地址",
          "--username", "认证用户名", "--password", "认证密码", "--storage-dir", "数据存储目录",
          "-h, --help         print this help and exit", "This program does not authenticate"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
}

// As the other commands: status 2 and one line naming what was wrong, before anything is built.
TEST(RelayProgram, RejectedCommandLinesEndBeforeAnythingIsBuilt) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string see = " (relay_link --help lists the options)\n";
    // "--bogus=1" must be reported without its value, with the same line as "--bogus 1". The last
    // case puts a valid --storage-dir before the faulty argument, so the program already knows a
    // folder it could create when it has to refuse.
    const Case cases[] = {
        {{"--bogus", "1"}, "relay_link: unknown option --bogus" + see},
        {{"--bogus=1"}, "relay_link: unknown option --bogus" + see},
        {{"-x"}, "relay_link: unknown option -x" + see},
        {{"positional"}, "relay_link: unexpected argument positional" + see},
        {{"--ws-url"}, "relay_link: missing value after --ws-url" + see},
        {{"--storage-dir", "store", "extra"}, "relay_link: unexpected argument extra" + see},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a "store" left by one case from failing the next. The
        // relative name "store" ends up here because the child's working directory is `dir`.
        TempDir dir;
        Child child(dir, c.args);
        EXPECT_EQ(child.wait(), 2) << c.args[0];
        // Comparing the whole of stderr, newline included, also rules out a second line of output.
        EXPECT_EQ(child.err(), c.line);
        EXPECT_TRUE(child.out().empty()) << child.out();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "store")) << c.args[0];
    }
}

TEST(RelayProgram, OptionValuesMayFollowAnEqualsSign) {
    TempDir dir;
    RelayServer server;
    Child child(dir, {"--ws-url=" + server.ws_url(), "--storage-dir=" + (dir / "store").string(),
                      "--config=" + (dir / "absent.yaml").string()});
    // The interrupt may only be sent once the program is known to be running. A SIGINT that
    // arrives before a handler is installed ends a process by the signal, and the status would
    // then not be 0.
    ASSERT_TRUE(server.wait_connections(1)) << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "store"));
}

TEST(RelayProgram, InterruptDuringBackOffEndsTheProgramWithoutAuthenticating) {
    TempDir dir;
    RelayServer auth;
    const std::string secret = "pw-cli-secret-9";
    // The WebSocket address leads to a closed port, so the first attempt fails and the program
    // starts to back off. The authentication address belongs to a live server, which would record
    // a request if one came.
    Child child(dir, {"--ws-url", "ws://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/client",
                      "--auth-url", auth.auth_url(), "--username", "trader", "--password", secret,
                      "--storage-dir", (dir / "store").string(), "--config", (dir / "absent.yaml").string()});
    // This line announces the wait before the next attempt, so a signal sent right after it lands
    // inside those 4.5 seconds.
    ASSERT_TRUE(child.wait_for_stderr("连接尝试失败，将在 4.5 秒后重试"));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.err();
    EXPECT_NE(err.find("跳过认证，直接连接"), std::string::npos);
    EXPECT_NE(err.find("用户中断，退出程序"), std::string::npos) << err;
    // A single attempt shows that the interrupt ended the wait itself; a program that slept to the
    // end and tried again would log this text twice.
    EXPECT_EQ(occurrences(err, "尝试连接到WebSocket服务: "), 1u) << err;
    EXPECT_EQ(err.find(secret), std::string::npos);
    EXPECT_EQ(child.out().find(secret), std::string::npos);
    // The server was reachable and both credentials were given, so an empty list means that the
    // program chose not to ask.
    EXPECT_TRUE(auth.auth_requests().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "store"));
}

TEST(RelayProgram, WsUrlOptionWinsAndAnInterruptClosesTheConnection) {
    TempDir dir;
    RelayServer server;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child starts. No --config is passed below, so the program has to find
    // config.yaml in its working directory by itself.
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
    // Comparing the whole list checks the number of connections as well as the path: a second
    // connection would add a second "/client".
    EXPECT_EQ(server.ws_targets(), std::vector<std::string>{"/client"});
}

TEST(RelayProgram, WithoutOptionsItReadsConfigYamlAndStoresBelowHome) {
    TempDir dir;
    RelayServer server;
    server.set_ws_scripts({{norvane::testkit::WsStep::text(testkit::chat_robot_frame())}});
    std::ofstream(dir.path() / "config.yaml")
        << "communication: {websocket: {client: {url: '" << server.ws_url() << "'}}}\n";
    Child child(dir, {});
    // This is the folder choose_storage_dir builds for a development run outside Windows,
    // HOME/.norvane/data, with HOME set to `dir` by Child.
    const auto db = dir.path() / ".norvane" / "data" / "data.db";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The database does not exist when the child starts, so it is polled every 20 ms. After 20 s
    // the loop gives up without failing; the count after the exit then fails and prints the
    // child's stderr.
    while (testkit::count_rows(db.string(), "dingtalk_messages") < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    // The loop stops at one row or more, so this exact comparison is what catches a message stored
    // twice.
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
    // An unreadable file is reported but does not stop the program, which still connects to the
    // address from --ws-url.
    ASSERT_TRUE(server.wait_connections(1));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err().find("成功加载配置文件"), std::string::npos) << child.err();
}

TEST(RelayProgram, WrongKindOfConfigurationFails) {
    TempDir dir;
    RelayServer server;
    // This is valid YAML, but `communication` is a list. resolve_settings checks the sections
    // before it looks at the arguments, so giving --ws-url does not avoid the error.
    std::ofstream(dir.path() / "bad.yaml") << "communication: [1, 2]\n";
    Child child(dir, {"--config", "bad.yaml", "--ws-url", server.ws_url(), "--storage-dir",
                      (dir / "store").string()});
    const auto status = child.wait();
    EXPECT_NE(status, 0);
    // An empty optional also differs from 0 and would pass the check above, so this one demands a
    // real exit status.
    EXPECT_NE(status, std::nullopt);
    EXPECT_NE(child.err().find("communication"), std::string::npos) << child.err();
    EXPECT_EQ(server.connections(), 0u);
}

// A chat-robot message of `stocks` stock lines, numbered by `index` so that every frame differs.
std::string wide_message(std::size_t index, int stocks) {
    // With 40 stocks the codes run from 600000 to 600039, all different within one message.
    // `index` is written only in the stock lines, and the timestamp is fixed, so frames differ
    // only if `stocks` is at least 1.
    std::string text = "【Plan-A1: 首板】";
    for (int k = 0; k < stocks; ++k)
        text += "\n**" + std::to_string(600000 + k) + "** 示例甲 > 建仓信号 " + std::to_string(index);
    Value msg = Value::object();
    msg["msgtype"] = "markdown";
    msg["markdown"]["title"] = "竞价选股";
    msg["markdown"]["text"] = text;
    msg["timestamp"] = "2025-03-07T09:31:05";
    msg["mode"] = "relay";
    return msg.dump();
}

// Stock rows per stored message, and stock rows whose message is not stored.
struct StoreShape {
    std::vector<long long> stocks_per_message;
    // Stays -1 if the database cannot be opened or the query fails, so a failed look cannot pass
    // for "no orphans".
    long long orphans = -1;
};

StoreShape store_shape(const std::filesystem::path& db_path) {
    StoreShape shape;
    sqlite3* db = nullptr;
    // Opening read-only never creates a file, so a missing database leaves the shape at its
    // initial values instead of producing an empty store.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // The LEFT JOIN keeps messages that have no stock rows, and COUNT(s.id) skips nulls, so
        // such a message yields 0 instead of vanishing from the list.
        const char* per_message =
            "SELECT COUNT(s.id) FROM dingtalk_messages m LEFT JOIN dingtalk_message_stocks s "
            "ON s.message_id = m.id GROUP BY m.id ORDER BY m.id";
        if (sqlite3_prepare_v2(db, per_message, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                shape.stocks_per_message.push_back(sqlite3_column_int64(st, 0));
        // sqlite3_prepare_v2 sets the statement to null on failure, and finalizing null does
        // nothing, so this works on both paths. Both statements must be finalized before the
        // close, which otherwise fails as busy.
        sqlite3_finalize(st);
        const char* orphans =
            "SELECT COUNT(*) FROM dingtalk_message_stocks WHERE message_id NOT IN (SELECT id FROM "
            "dingtalk_messages)";
        if (sqlite3_prepare_v2(db, orphans, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            shape.orphans = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return shape;
}

// The relay never sends a message again, so a kill must leave each message whole or absent.
TEST(RelayProgram, KilledMidFloodLeavesEveryStoredMessageWhole) {
    constexpr int kStocks = 40;
    TempDir dir;
    RelayServer server;
    // A million messages are far more than the 30 awaited below, so the supply should outlast the
    // kill. The lambda needs no capture for kStocks because it is a constexpr constant.
    server.set_ws_scripts(
        {{norvane::testkit::WsStep::many(1000000, [](std::size_t i) { return wide_message(i, kStocks); })}});
    Child child(dir, {"--ws-url", server.ws_url(), "--storage-dir", (dir / "store").string(), "--config",
                      (dir / "absent.yaml").string()});
    const auto db = dir.path() / "store" / "data.db";
    ASSERT_TRUE(norvane::testkit::eventually([&] {
        return testkit::count_rows(db.string(), "dingtalk_messages") >= 30;
    })) << child.err();
    // SIGKILL cannot be caught, so no shutdown code of the child runs and only what the database
    // already holds counts. wait() reports such an end as the negated signal number.
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL);

    const StoreShape shape = store_shape(db);
    // Without this check an empty list would skip the loop and pass. The 30 rows seen before the
    // kill must still be there after it.
    ASSERT_GE(shape.stocks_per_message.size(), 30u);
    for (std::size_t m = 0; m < shape.stocks_per_message.size(); ++m)
        EXPECT_EQ(shape.stocks_per_message[m], kStocks) << "message " << m + 1;
    EXPECT_EQ(shape.orphans, 0);
}

}  // namespace
}  // namespace norvane::network
