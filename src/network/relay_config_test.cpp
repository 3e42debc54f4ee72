/*
 * Checks how the relay client's settings and storage folder are found, first through the plain
 * functions and then through whole RelayLink objects. Tables feed YAML text to resolve_settings
 * and hand-made StorageEnv values to choose_storage_dir, which lets the Windows rules be tested on
 * other platforms. The construction tests share a fixture: its temporary folder holds
 * configuration files and stores, and its log capture shows what a constructor reported. The
 * objects live in the test process itself, so changes to the working directory, HOME or the
 * packaged flag affect the whole process.
 */
#include "network/relay_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/yaml.hpp"
#include "network/relay_link.hpp"
#include "network/relay_test_support.hpp"
#include "testing/log_capture.hpp"

namespace norvane::network {
namespace {

using norvane::testkit::LogCapture;
using norvane::testkit::TempDir;

// Binary mode writes the bytes unchanged, which the invalid UTF-8 case relies on. An existing file
// is replaced, and the stream closes on return, so the text is complete before a RelayLink reads
// it.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(RelaySettings, FromDocumentArgumentsAndDefaults) {
    struct Case {
        const char* name;
        const char* yaml;
        std::optional<std::string> ws_arg;
        // The expected result; nullopt means that no address at all is left, which differs from an
        // empty string.
        std::optional<std::string> ws_url;
        std::string auth_url;
        Value username;
        Value password;
    };
    // The default address is an installation setting, so the table asks for it instead of spelling
    // it out.
    const std::string def = default_relay_ws_url();
    // The rows cover both ways to write a port, the number 9000 and the text '7000', which must
    // end up in the URL alike. In "credentials" the second user has to be ignored, as only the
    // first entry of the list counts.
    const Case cases[] = {
        {"empty document", "{}", {}, def, "http://localhost:8001/api/auth", nullptr, nullptr},
        {"port only",
         "communication: {websocket: {server: {port: 9000}}}",
         {},
         def,
         "http://localhost:9000/api/auth",
         nullptr,
         nullptr},
        {"host and port",
         "communication: {websocket: {server: {host: relay.test, port: '7000'}}}",
         {},
         def,
         "http://relay.test:7000/api/auth",
         nullptr,
         nullptr},
        {"url from file",
         "communication: {websocket: {client: {url: 'ws://a/client'}}}",
         {},
         std::string("ws://a/client"),
         "http://localhost:8001/api/auth",
         nullptr,
         nullptr},
        {"argument wins", "communication: {websocket: {client: {url: 'ws://a/client'}}}",
         std::string("ws://b/x"), std::string("ws://b/x"), "http://localhost:8001/api/auth", nullptr,
         nullptr},
        {"empty argument ignored", "communication: {websocket: {client: {url: 'ws://a/client'}}}",
         std::string(""), std::string("ws://a/client"), "http://localhost:8001/api/auth", nullptr, nullptr},
        {"present empty url",
         "communication: {websocket: {client: {url: ''}}}",
         {},
         std::string(""),
         "http://localhost:8001/api/auth",
         nullptr,
         nullptr},
        {"null url is no address",
         "communication: {websocket: {client: {url: null}}}",
         {},
         std::nullopt,
         "http://localhost:8001/api/auth",
         nullptr,
         nullptr},
        {"credentials",
         "communication: {auth: {users: [{username: trader, password: s3cret}, {username: x}]}}",
         {},
         def,
         "http://localhost:8001/api/auth",
         "trader",
         "s3cret"},
        {"numeric password stays a number",
         "communication: {auth: {users: [{username: u, password: 123456}]}}",
         {},
         def,
         "http://localhost:8001/api/auth",
         "u",
         123456},
        {"no users",
         "communication: {auth: {}}",
         {},
         def,
         "http://localhost:8001/api/auth",
         nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        // Only the WebSocket argument varies here. The other three stay absent, so the
        // authentication address and the credentials can come only from the document or the
        // defaults.
        RelaySettings s = resolve_settings(yaml::load(c.yaml), c.ws_arg, {}, {}, {});
        EXPECT_EQ(s.ws_url, c.ws_url) << c.name;
        EXPECT_EQ(s.auth_url, c.auth_url) << c.name;
        EXPECT_EQ(s.username, c.username) << c.name;
        EXPECT_EQ(s.password, c.password) << c.name;
    }
}

TEST(RelaySettings, ArgumentsWinForEveryCredential) {
    // The document holds other credentials than the arguments, so "u2" and "p2" can have only one
    // source. The authentication URL is taken whole; nothing is appended to it.
    Value doc = yaml::load("communication: {auth: {users: [{username: a, password: b}]}}");
    RelaySettings s =
        resolve_settings(doc, {}, std::string("https://h/api/auth"), std::string("u2"), std::string("p2"));
    EXPECT_EQ(s.auth_url, "https://h/api/auth");
    EXPECT_EQ(s.username, "u2");
    EXPECT_EQ(s.password, "p2");
}

TEST(RelaySettings, WrongKindsFail) {
    // One wrong kind for each level of the key paths. "communication: null" fails because the key
    // is present, whereas a missing key is accepted; likewise `users: []` fails although an `auth`
    // without `users` is fine.
    const char* docs[] = {
        "[1, 2]",
        "just text",
        "communication: [1]",
        "communication: null",
        "communication: {websocket: 3}",
        "communication: {websocket: {client: []}}",
        "communication: {websocket: {server: text}}",
        "communication: {auth: []}",
        "communication: {auth: {users: []}}",
        "communication: {auth: {users: {a: 1}}}",
        "communication: {auth: {users: [text]}}",
    };
    for (const char* d : docs)
        EXPECT_THROW(resolve_settings(yaml::load(d), {}, {}, {}, {}), RelayConfigError) << d;
}

TEST(RelaySettings, DefaultConfigurationIsANewTreeWithoutCredentials) {
    Value a = default_relay_config();
    // The exact text also shows that the port is a number, since it stands without quotes.
    EXPECT_EQ(a.dump(), R"({"communication":{"websocket":{"client":{"url":")" + default_relay_ws_url() +
                            R"("},"server":{"host":"localhost","port":8001}}}})");
    // Changing one tree must not show in the next; a shared static tree would fail here.
    a["communication"]["x"] = 1;
    EXPECT_FALSE(default_relay_config()["communication"].contains("x"));
    // rfind with position 0 can match only at the very start, so this is a prefix test. The 7
    // below is the length of "/client".
    EXPECT_EQ(default_relay_ws_url().rfind("wss://", 0), 0u);
    EXPECT_EQ(default_relay_ws_url().substr(default_relay_ws_url().size() - 7), "/client");
}

TEST(StorageChoice, FirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::optional<std::string> arg;
        StorageEnv env;
        std::string folder;
        std::string line;
    };
    // These initialisers go by position: packaged, executable_dir, windows, appdata, home. A
    // change in the field order of StorageEnv has to be repeated here.
    StorageEnv linux_dev{false, {}, false, std::nullopt, "/home/t"};
    StorageEnv packaged{true, "/opt/norvane/bin", false, std::nullopt, "/home/t"};
    StorageEnv win_appdata{false, {}, true, std::string("C:\\Users\\t\\AppData\\Roaming"), "C:\\Users\\t"};
    StorageEnv win_no_appdata{false, {}, true, std::nullopt, "C:\\Users\\t"};
    // The first row combines an argument with the packaged environment to show that the argument
    // wins. The two Windows rows expect the same folder, once from APPDATA and once put together
    // from the home folder.
    const Case cases[] = {
        {"argument", std::string("/data/x"), packaged, "/data/x", "使用指定的存储目录: /data/x"},
        {"empty argument", std::string(""), linux_dev, "/home/t/.norvane/data",
         "开发环境：使用用户的应用数据目录: /home/t/.norvane/data"},
        {"packaged",
         {},
         packaged,
         "/opt/norvane/bin/data",
         "打包环境：使用可执行文件所在目录下的data文件夹: /opt/norvane/bin/data"},
        {"development elsewhere",
         {},
         linux_dev,
         "/home/t/.norvane/data",
         "开发环境：使用用户的应用数据目录: /home/t/.norvane/data"},
        {"windows with APPDATA",
         {},
         win_appdata,
         "C:\\Users\\t\\AppData\\Roaming\\Norvane\\data",
         "开发环境：使用用户的应用数据目录: C:\\Users\\t\\AppData\\Roaming\\Norvane\\data"},
        {"windows without APPDATA",
         {},
         win_no_appdata,
         "C:\\Users\\t\\AppData\\Roaming\\Norvane\\data",
         "开发环境：使用用户的应用数据目录: C:\\Users\\t\\AppData\\Roaming\\Norvane\\data"},
    };
    for (const auto& c : cases) {
        StorageChoice s = choose_storage_dir(c.arg, c.env);
        EXPECT_EQ(s.folder, c.folder) << c.name;
        EXPECT_EQ(s.log_line, c.line) << c.name;
    }
}

TEST(StorageChoice, PackagedModeUsesTheExecutableFolder) {
    paths::testkit::set_packaged(true);
    StorageEnv env = current_storage_env();
    // The override is needed only while current_storage_env() runs, because the choice below reads
    // the flag from `env`. Resetting it before the first check keeps it from reaching other tests.
    paths::testkit::set_packaged(std::nullopt);
    EXPECT_TRUE(env.packaged);
    EXPECT_EQ(choose_storage_dir({}, env).folder, (paths::executable_folder() / "data").string());
}

// GoogleTest makes a new fixture object for each test, so each starts with its own folder and its
// own capture.
class RelayConstruction : public ::testing::Test {
  protected:
    TempDir dir;
    // Capturing from debug level up lets the password test search the debug lines too, not just
    // what is logged at info and above.
    LogCapture cap{log::app(), spdlog::level::debug};
};

TEST_F(RelayConstruction, MissingFileGivesDefaultsAndBuildsTheStore) {
    // The configuration path comes first, the password fifth and the storage folder sixth; an
    // empty pair of braces means not given.
    RelayLink link((dir / "nope.yaml").string(), {}, {}, {}, {}, (dir / "store").string());
    EXPECT_EQ(link.config(), default_relay_config());
    EXPECT_EQ(link.ws_url(), default_relay_ws_url());
    EXPECT_EQ(link.auth_url(), "http://localhost:8001/api/auth");
    EXPECT_TRUE(link.username().is_null());
    EXPECT_TRUE(link.password().is_null());
    // Construction prepares the store but opens no connection and obtains no token.
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.has_websocket());
    EXPECT_TRUE(link.token().is_null());
    ASSERT_NE(link.signal_mill(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "data.db"));
    auto info = cap.texts(spdlog::level::info);
    const std::string store = (dir / "store").string();
    std::vector<std::string> expected = {
        "使用指定的存储目录: " + store,
        "存储目录已创建: " + store,
        "存储目录是否存在: True",
        "存储目录是否可写: True",
        "信号磨坊初始化成功，数据库路径: " + store + "/data.db",
    };
    // Comparing the whole list fixes the order of the steps: the folder is chosen, created and
    // examined before the database is opened in it. It also rules out a "loaded" line for the
    // missing file.
    EXPECT_EQ(info, expected);
    auto errors = cap.texts(spdlog::level::err);
    // A missing file counts as a loading error and is logged once. The assertion stops the test
    // before errors[0] could be read from an empty list.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("加载配置文件失败: ", 0), 0u) << errors[0];
}

TEST_F(RelayConstruction, EmptyFileIsAnEmptyMapping) {
    write_file(dir.path() / "config.yaml", "");
    RelayLink link((dir / "config.yaml").string(), {}, {}, {}, {}, (dir / "store").string());
    EXPECT_TRUE(link.config().is_object());
    // An empty file does not bring in the default tree; the configuration itself stays empty. The
    // addresses below still equal the defaults because resolve_settings supplies them for missing
    // keys.
    EXPECT_TRUE(link.config().empty());
    EXPECT_EQ(link.ws_url(), default_relay_ws_url());
    EXPECT_EQ(link.auth_url(), "http://localhost:8001/api/auth");
    EXPECT_TRUE(cap.contains("成功加载配置文件: " + (dir / "config.yaml").string(), spdlog::level::info));
    EXPECT_TRUE(cap.texts(spdlog::level::err).empty());
}

TEST_F(RelayConstruction, BrokenYamlAndInvalidUtf8FallBackToDefaults) {
    // The first text leaves a list unclosed; the second contains the bytes FF and FE, which never
    // occur in valid UTF-8.
    for (std::string text : {std::string("a: [1, 2"), std::string("a: \"\xff\xfe\"")}) {
        write_file(dir.path() / "config.yaml", text);
        // Without clearing, the error from the first pass would still be counted in the second,
        // and the expected size of 1 would fail.
        cap.clear();
        RelayLink link((dir / "config.yaml").string(), {}, {}, {}, {}, (dir / "store").string());
        EXPECT_EQ(link.config(), default_relay_config());
        auto errors = cap.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("加载配置文件失败: ", 0), 0u);
    }
}

TEST_F(RelayConstruction, RelativeConfigPathIsTakenFromTheWorkingDirectory) {
    write_file(dir.path() / "config.yaml", "communication: {websocket: {client: {url: 'ws://here/client'}}}");
    auto old = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is changed just for the
    // constructor, which reads the file, and then put back.
    std::filesystem::current_path(dir.path());
    RelayLink link("config.yaml", {}, {}, {}, {}, (dir / "store").string());
    std::filesystem::current_path(old);
    EXPECT_EQ(link.ws_url(), "ws://here/client");
    // The log names the path as it was given, not its absolute form.
    EXPECT_TRUE(cap.contains("成功加载配置文件: config.yaml"));
}

TEST_F(RelayConstruction, WrongKindFailsTowardsTheCaller) {
    // This file parses without error, so the fallback to defaults for unreadable files does not
    // apply and the exception reaches the caller.
    write_file(dir.path() / "config.yaml", "communication: {auth: {users: []}}");
    EXPECT_THROW(RelayLink((dir / "config.yaml").string(), {}, {}, {}, {}, (dir / "store").string()),
                 RelayConfigError);
    // The settings are resolved before the storage is touched, so a rejected configuration leaves
    // no folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "store"));
}

TEST_F(RelayConstruction, BlockedStorageFolderIsLoggedAndConstructionGoesOn) {
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    write_file(dir.path() / "blocker", "a file where the folder should be");
    const std::string store = (dir / "blocker").string() + "/data";
    RelayLink link((dir / "nope.yaml").string(), {}, {}, {}, {}, store);
    auto errors = cap.texts(spdlog::level::err);
    // The first error is about the missing nope.yaml, so the one about the folder comes second.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[1].rfind("创建存储目录失败: ", 0), 0u) << errors[1];
    EXPECT_FALSE(cap.any_contains("存储目录已创建: "));
    // The signal factory is built all the same; it reports its own failures.
    EXPECT_NE(link.signal_mill(), nullptr);
    EXPECT_EQ(link.signal_mill()->db_manager(), nullptr);
}

TEST_F(RelayConstruction, FailingSignalMillLeavesTheClientWithout) {
    RelayOptions o;
    // Replaces the building of the signal mill by a failure. The constructor must catch it, log
    // its text and go on with a null signal_mill().
    o.signal_mill_factory = [](const std::string&) -> std::shared_ptr<signal_mill::SignalMill> {
        throw std::runtime_error("磁盘已满");
    };
    RelayLink link((dir / "nope.yaml").string(), {}, {}, {}, {}, (dir / "store").string(), o);
    EXPECT_EQ(link.signal_mill(), nullptr);
    EXPECT_TRUE(cap.contains("初始化信号磨坊失败: 磁盘已满", spdlog::level::err));
}

TEST_F(RelayConstruction, PasswordNeverLogged) {
    write_file(dir.path() / "config.yaml",
               "communication: {auth: {users: [{username: trader, password: 'pw-from-file-77'}]}}");
    RelayLink a((dir / "config.yaml").string(), {}, {}, {}, {}, (dir / "s1").string());
    RelayLink b((dir / "config.yaml").string(), {}, {}, {}, std::string("pw-from-arg-88"),
                (dir / "s2").string());
    // These two checks show that both passwords arrived, one from the file and one from the
    // argument. Without them, their absence from the log would prove nothing.
    EXPECT_EQ(a.password(), "pw-from-file-77");
    EXPECT_EQ(b.password(), "pw-from-arg-88");
    EXPECT_FALSE(cap.any_contains("pw-from-file-77"));
    EXPECT_FALSE(cap.any_contains("pw-from-arg-88"));
}

TEST_F(RelayConstruction, DefaultStorageFolderIsBelowHome) {
    auto* old_home = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", dir.path().string().c_str(), 1);
    RelayLink link((dir / "nope.yaml").string());
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    // The folder was settled during construction, so it still lies below the temporary HOME after
    // the variable has been put back.
    EXPECT_EQ(link.storage_dir(), (dir / ".norvane/data").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".norvane" / "data"));
    EXPECT_TRUE(cap.contains("开发环境：使用用户的应用数据目录: " + (dir / ".norvane/data").string()));
}

TEST_F(RelayConstruction, DefaultClientIdIsStablePerObjectAndDistinctBetweenObjects) {
    // Each object gets a store of its own, as both are alive at the same time.
    RelayLink a((dir / "nope.yaml").string(), {}, {}, {}, {}, (dir / "s1").string());
    RelayLink b((dir / "nope.yaml").string(), {}, {}, {}, {}, (dir / "s2").string());
    EXPECT_EQ(a.default_client_id(), a.default_client_id());
    EXPECT_NE(a.default_client_id(), b.default_client_id());
    EXPECT_EQ(a.default_client_id().rfind("client_", 0), 0u);
    // The prefix "client_" is 7 characters long, so the search begins right after it and finds
    // nothing if the rest consists of digits.
    EXPECT_EQ(a.default_client_id().find_first_not_of("0123456789", 7), std::string::npos);
}

}  // namespace
}  // namespace norvane::network
