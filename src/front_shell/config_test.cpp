/*
 * Exercises loading, merging and saving of the configuration against real files, real links and
 * real process limits. The fixture builds a private folder tree and points HOME, the working
 * folder and the application folder into it; a test then writes files there, calls load_config or
 * save_user_config, and compares the returned tree, the bytes on disk and the captured log lines.
 * On loading, a shipped file that fails, or a merged tree of the wrong shape, gives the bare
 * defaults, while an unreadable user file costs only its own layer. On saving, the tests hold that
 * a failure leaves the earlier file as it was and no temporary file beside it. HOME, the working
 * folder and the environment belong to the whole process, so these tests cannot run in parallel
 * threads.
 */
#include "front_shell/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "common/config_security.hpp"
#include "common/install_settings.hpp"
#include "common/log.hpp"
#include "common/yaml.hpp"
#include "front_shell/app_folder.hpp"
#include "testing/log_capture.hpp"

namespace norvane::front_shell {
namespace {

namespace fs = std::filesystem;
using norvane::testkit::LogCapture;

// Makes `dir` take no new file (owner read and search only; for root, which ignores modes, the
// immutable flag). False when neither works here.
bool forbid_new_files(const fs::path& dir, bool forbid) {
    // Without the write bit no entry can be added, while the search bit still lets files already
    // in the folder be opened and written. That difference is what the save test relies on.
    if (::geteuid() != 0) {
        fs::permissions(dir, forbid ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
        return true;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // The flags are read first and only the immutable bit is changed, so other attributes of the
    // folder survive both the setting and the clearing.
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = forbid ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Counts direct entries of every kind, folders and links included, without descending. Tests use
// it to show that no temporary file stayed behind.
size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The same tree whatever the key order (the file is written with sorted keys).
std::string sorted(const Value& v) { return nlohmann::json::parse(v.dump()).dump(); }

// Gives each test an empty tree: home stands for the user's folder, app for the application folder
// that holds config.yaml.enc, and work for the folder in which a relative config.yaml is found.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; the removal that follows
        // clears what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("shellcfg-" + std::to_string(getpid()));
        fs::remove_all(root);
        home = root / "home";
        app = root / "app";
        work = root / "work";
        for (const auto& d : {home, app, work}) fs::create_directories(d);
        setenv("HOME", home.c_str(), 1);
        // A key from the caller's environment would be used ahead of the key file and change the
        // results. It is cleared here and not in TearDown, so a key set by one test is gone before
        // the next one starts.
        unsetenv("FRONT_SHELL_KEY");
        ASSERT_EQ(chdir(work.c_str()), 0);
        testkit::set_application_folder(app);
        user_file = home / ".Norvane" / "config.yaml";
        capture = std::make_unique<LogCapture>(log::app());
    }
    void TearDown() override {
        capture.reset();
        testkit::set_application_folder(std::nullopt);
        // Leaves the work folder before the tree is removed; otherwise the process would be left
        // in a deleted folder.
        chdir("/");
        fs::remove_all(root);
    }

    // Creates the parent folders too, so a test can place the user file before anything has called
    // get_user_config_path. The stream is a temporary, closed at the end of its statement, so the
    // text is in the file on return.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty earlier
    // text also proves that the file still exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The container made by the openssl command from `plain` under `key_text`.
    void write_container(const std::string& plain, const std::string& key_text) {
        write(root / "plain.yaml", plain);
        std::string key_hex;
        // Two hexadecimal digits and the terminating zero; a byte of 7 becomes "07", which keeps
        // the key text at a fixed two digits a byte.
        char buf[3];
        for (auto b : ConfigSecurity::derive_key(key_text)) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            key_hex += buf;
        }
        // 32 hexadecimal digits make the 16 bytes of one AES block. The vector is fixed so that
        // the container is the same at every run.
        std::string iv = "0f0e0d0c0b0a09080706050403020100";
        // xxd turns the vector into raw bytes, the ciphertext follows directly, and the two
        // together are encoded as base64. The loader therefore has to decode first and then split
        // off the leading 16 bytes.
        std::string cmd = "{ printf '%s' " + iv + " | xxd -r -p; openssl enc -aes-128-cbc -K " + key_hex +
                          " -iv " + iv + " -in '" + (root / "plain.yaml").string() +
                          "'; } | openssl base64 > '" + (app / "config.yaml.enc").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // What load_config returns when no file contributes, and also what it falls back to after a
    // failure: even then the path of the user file is in the tree.
    Value defaults_with_path() const {
        Value d = default_config();
        d["_user_config_path"] = user_file.string();
        return d;
    }

    fs::path root, home, app, work, user_file;
    std::unique_ptr<LogCapture> capture;
};

TEST_F(ConfigTest, DefaultsInTheirOrder) {
    Value d = default_config();
    // The expected address comes from the installation settings, so the test checks its form and
    // its places in the tree without fixing the host.
    const std::string url = install::relay_client_url();
    EXPECT_EQ(url.rfind("wss://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 7), "/client");
    // Compares the dumped text and not the trees, so the order of the keys counts as well. The
    // expected text goes through parse and dump to get the same formatting.
    EXPECT_EQ(d.dump(), Value::parse(R"({"communication":{"websocket":{"client":{"url":")" + url +
                                     R"("},"presets":{"default":")" + url + R"(","remote":")" + url +
                                     R"(","test":"ws://localhost:80/ws"}}},"notification":{"duration":30,)"
                                     R"("position":"右下角"},"ui":{"language":"中文","theme":"默认"}})")
                            .dump());
}

TEST_F(ConfigTest, NoFilesGiveTheDefaultsAndNoLogLine) {
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path());
    // Absent files are normal and leave no line in the log; the user's folder is created all the
    // same, because finding the path of the user file creates it.
    EXPECT_TRUE(capture->texts().empty());
    EXPECT_TRUE(fs::is_directory(home / ".Norvane"));
}

TEST_F(ConfigTest, PlainShippedFileIsLaidOverTheDefaults) {
    // One key that overrides a default, one new section and one new list. The language is not
    // given, so it has to come through from the defaults.
    write(work / "config.yaml", "ui:\n  theme: 暗色\nsystem:\n  log_level: debug\nextra: [1, 2]\n");
    Value c = load_config();
    EXPECT_EQ(c["ui"]["theme"], "暗色");
    EXPECT_EQ(c["ui"]["language"], "中文");
    EXPECT_EQ(c["system"]["log_level"], "debug");
    EXPECT_EQ(c["extra"], Value::parse("[1,2]"));
    EXPECT_EQ(capture->texts(), std::vector<std::string>{"成功加载配置文件: config.yaml"});
    // Keys of the defaults keep their places, new ones follow.
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"communication", "notification", "ui", "system", "extra",
                                              "_user_config_path"}));
}

TEST_F(ConfigTest, ExplicitPlainPathRelativeToTheWorkingFolder) {
    write(work / "sub" / "alt.yaml", "ui:\n  theme: alt\n");
    Value c = load_config("sub/alt.yaml");
    EXPECT_EQ(c["ui"]["theme"], "alt");
    // The log names the path as the caller gave it, not its absolute form.
    EXPECT_TRUE(capture->contains("成功加载配置文件: sub/alt.yaml", spdlog::level::info));
}

TEST_F(ConfigTest, EncryptedFileIsPreferredWithTheEnvironmentKey) {
    setenv("FRONT_SHELL_KEY", "a-key-longer-than-sixteen-bytes", 1);
    write_container("ui:\n  theme: 加密\n", "a-key-longer-than-sixteen-bytes");
    // A valid plain file in the working folder, which must not be read once a container exists.
    // The exact list of log lines below would show a second load.
    write(work / "config.yaml", "ui:\n  theme: plain\n");
    Value c = load_config();
    EXPECT_EQ(c["ui"]["theme"], "加密");
    const std::string enc = (app / "config.yaml.enc").string();
    EXPECT_EQ(capture->texts(),
              (std::vector<std::string>{"正在加载加密配置文件: " + enc, "成功加载并解密配置文件: " + enc}));
}

TEST_F(ConfigTest, EncryptedFileWithTheInstallationKeyFile) {
    // The key file ends in a newline but the container is made from the text without it, so the
    // load succeeds only if the line end is dropped from the key.
    write(installation_key_file(), "installed\n");
    write_container("trade:\n  position_mode: ratio\n", "installed");
    Value c = load_config();
    EXPECT_EQ(c["trade"]["position_mode"], "ratio");
}

TEST_F(ConfigTest, EmptyEnvironmentKeyIsUsedAndTheKeyFileIgnored) {
    setenv("FRONT_SHELL_KEY", "", 1);
    // The container is made under the same text as the variable, and the key file holds another
    // one, so the theme can be read only if the variable wins.
    write(installation_key_file(), "installed");
    write_container("ui:\n  theme: zero\n", "");
    EXPECT_EQ(load_config()["ui"]["theme"], "zero");
}

TEST_F(ConfigTest, UndecryptableContainerFallsBackToDefaultsAndSkipsEverythingElse) {
    setenv("FRONT_SHELL_KEY", "right-key", 1);
    write_container("ui:\n  theme: secret-theme\n", "right-key");
    // Changed only after the container was written under the right key. Plain and user files are
    // both valid, to show that neither is used as a substitute once the container has failed.
    setenv("FRONT_SHELL_KEY", "wrong-key", 1);
    write(work / "config.yaml", "ui:\n  theme: plain\n");
    write(user_file, "ui:\n  theme: user\n");
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path());
    auto lines = capture->lines();
    // One line announces the container and one reports the failure; a third would mean that
    // loading went on to another file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].text, "正在加载加密配置文件: " + (app / "config.yaml.enc").string());
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(lines[1].text.rfind("加载配置文件失败: ", 0), 0u);
}

TEST_F(ConfigTest, NoKeyAtAllFallsBackToDefaults) {
    // SetUp has cleared the variable and no key file is written, so the load stops for want of a
    // key before any decryption.
    write_container("ui:\n  theme: x\n", "whatever");
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path());
    EXPECT_TRUE(capture->any_contains("加载配置文件失败: no key available"));
}

TEST_F(ConfigTest, NeitherKeyNorDecryptedTextReachesTheLog) {
    setenv("FRONT_SHELL_KEY", "top-secret-key", 1);
    // Decrypts, but the YAML is refused: the error must not quote it.
    write_container("password: !!int hunter2-secret\n", "top-secret-key");
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path());
    // Asserted first, because the loop below would prove nothing if no failure had been logged.
    ASSERT_TRUE(capture->any_contains("加载配置文件失败: "));
    for (const auto& t : capture->texts()) {
        EXPECT_EQ(t.find("top-secret"), std::string::npos) << t;
        EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    }
}

TEST_F(ConfigTest, EmptyShippedDocumentsChangeNothing) {
    // Each of these documents is empty in some sense: no content, null, a comment, an empty list
    // or mapping, zero, false, an empty string. They count as no configuration. Merged by the
    // ordinary rule, "[]" would replace the whole tree; here the defaults stay and the user layer
    // is still applied.
    for (const char* text : {"", "~\n", "# nothing\n", "[]\n", "{}\n", "0\n", "false\n", "''\n"}) {
        write(work / "config.yaml", text);
        write(user_file, "ui:\n  theme: user\n");
        capture->clear();
        Value c = load_config();
        Value expected = defaults_with_path();
        expected["ui"]["theme"] = "user";
        EXPECT_EQ(c, expected) << text;
        EXPECT_TRUE(capture->contains("成功加载用户配置文件: " + user_file.string())) << text;
    }
}

TEST_F(ConfigTest, EmptyUserFileStillLogsItsLine) {
    write(user_file, "");
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path());
    // An empty user file is still a file that was read, unlike an absent one, so its success line
    // appears and is the only one.
    EXPECT_EQ(capture->texts(), std::vector<std::string>{"成功加载用户配置文件: " + user_file.string()});
}

TEST_F(ConfigTest, UserClientUrlReplacesTheDefaultAndPresetsStay) {
    // The merge goes down through communication, websocket and client, so replacing the one
    // address leaves the neighbouring presets alone.
    write(user_file, "communication:\n  websocket:\n    client:\n      url: wss://mine.example/client\n");
    Value c = load_config();
    EXPECT_EQ(c["communication"]["websocket"]["client"]["url"], "wss://mine.example/client");
    EXPECT_EQ(c["communication"]["websocket"]["presets"],
              default_config()["communication"]["websocket"]["presets"]);
}

TEST_F(ConfigTest, UserPresetTestAloneReplacesOnlyIt) {
    write(user_file, "communication:\n  websocket:\n    presets:\n      test: ws://127.0.0.1:9/ws\n");
    Value presets = load_config()["communication"]["websocket"]["presets"];
    EXPECT_EQ(presets["test"], "ws://127.0.0.1:9/ws");
    EXPECT_EQ(presets["default"], install::relay_client_url());
    EXPECT_EQ(presets["remote"], install::relay_client_url());
}

TEST_F(ConfigTest, PresetsAreEnsuredButAMissingClientUrlIsNot) {
    // A shipped "communication" that is a mapping without websocket, then one with a websocket
    // mapping lacking presets: both get the default presets and nothing else.
    write(work / "config.yaml", "communication:\n  other: 1\n");
    // An empty mapping merges as no change: "other" stays from the shipped file and "client" from
    // the defaults.
    write(user_file, "communication: {}\n");
    Value c = load_config();
    EXPECT_EQ(c["communication"]["other"], 1);
    EXPECT_TRUE(c["communication"]["websocket"].contains("client"));  // from the defaults, merged
    fs::remove(work / "config.yaml");
    // A list in the user file replaces the whole websocket mapping's sibling values wholesale.
    write(user_file, "communication:\n  websocket:\n    presets:\n      default: x\n");
    Value c2 = load_config();
    EXPECT_EQ(c2["communication"]["websocket"]["presets"]["default"], "x");
    EXPECT_EQ(c2["communication"]["websocket"]["presets"]["test"], "ws://localhost:80/ws");
}

TEST_F(ConfigTest, UserFileThatIsAListLosesEveryLayer) {
    write(work / "config.yaml", "ui:\n  theme: shipped\n");
    // A list is not a mapping, so it replaces the merged tree as a whole, and the later work on
    // "communication" fails on it. The error carries the general prefix, not the user file's, and
    // the shipped theme is lost with the rest.
    write(user_file, "- a\n- b\n");
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path());
    EXPECT_TRUE(capture->any_contains("加载配置文件失败: "));
}

TEST_F(ConfigTest, ShippedListThenUserMappingLeavesOnlyTheUserMapping) {
    // The layers in turn: the list [1,2] replaces the defaults, then the user mapping replaces the
    // list, leaving only ui.theme. The presets and the user path are added afterwards, but the
    // client address and the ui language do not come back.
    write(work / "config.yaml", "- 1\n- 2\n");
    write(user_file, "ui:\n  theme: only\n");
    Value c = load_config();
    Value expected = Value::parse(R"({"ui":{"theme":"only"}})");
    expected["communication"]["websocket"]["presets"] =
        default_config()["communication"]["websocket"]["presets"];
    expected["_user_config_path"] = user_file.string();
    EXPECT_EQ(c, expected);
}

TEST_F(ConfigTest, BrokenUserFileIsLoggedAndLoadingGoesOn) {
    write(work / "config.yaml", "ui:\n  theme: shipped\n");
    // An unclosed list, two documents in one file, and bytes that are not UTF-8. Each failure is
    // confined to the user layer, so the shipped theme remains, with exactly one error logged.
    for (const char* bad : {"ui: [1\n", "a: 1\n---\nb: 2\n", "\xff\xfe\n"}) {
        write(user_file, bad);
        capture->clear();
        Value c = load_config();
        EXPECT_EQ(c["ui"]["theme"], "shipped") << bad;
        EXPECT_TRUE(c.contains("_user_config_path"));
        auto errors = capture->texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << bad;
        EXPECT_EQ(errors[0].rfind("加载用户配置文件失败: ", 0), 0u) << errors[0];
    }
}

// A folder where a configuration file is expected is no file: it is not read as an empty one.
TEST_F(ConfigTest, FolderInPlaceOfAFileIsUnreadable) {
    write(user_file, "ui:\n  theme: user\n");
    // On Linux a folder can be opened for reading and only the read fails, so a loader that
    // checked just the opening would take it for an empty file.
    fs::create_directories(work / "config.yaml");
    Value c = load_config();
    EXPECT_EQ(c, defaults_with_path()) << "the outer handler drops the user layer too";
    auto errors = capture->texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "加载配置文件失败: cannot open 'config.yaml': Is a directory");
    EXPECT_FALSE(capture->any_contains("成功加载配置文件"));

    // The same obstacle, now in place of the user file: here only the user layer is lost and the
    // shipped theme stays.
    fs::remove(work / "config.yaml");
    write(work / "config.yaml", "ui:\n  theme: shipped\n");
    fs::remove(user_file);
    fs::create_directories(user_file);
    capture->clear();
    c = load_config();
    EXPECT_EQ(c["ui"]["theme"], "shipped");
    errors = capture->texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "加载用户配置文件失败: cannot open '" + user_file.string() + "': Is a directory");
    EXPECT_FALSE(capture->any_contains("成功加载用户配置文件"));
}

// A user file cut inside its last line still loads as YAML reads it, with a warning that names it.
TEST_F(ConfigTest, UserFileCutShortIsLoadedWithAWarning) {
    const std::string warning = "用户配置文件未以换行结束，可能不完整: " + user_file.string();
    struct Case {
        const char* text;
        bool warned;
    };
    // The warning depends on the final newline, not on whether the value is whole: "theme: t"
    // without one is warned about although it parses as meant. An empty file has no last line to
    // be cut and gives no warning.
    for (const Case& k : {Case{"ui:\n  lang", true}, Case{"ui:\n  theme: t", true},
                          Case{"ui:\n  theme: t\n", false}, Case{"", false}}) {
        SCOPED_TRACE(k.text);
        write(user_file, k.text);
        capture->clear();
        Value c = load_config();
        EXPECT_EQ(capture->contains(warning), k.warned);
        EXPECT_EQ(capture->texts(spdlog::level::warn).size(), k.warned ? 1u : 0u);
        EXPECT_TRUE(capture->contains("成功加载用户配置文件: " + user_file.string()));
    }
    // Cut inside "language:", the rest is still valid YAML, but "lang" is now a plain string and
    // replaces the whole ui mapping. This is why the warning is worth logging.
    write(user_file, "ui:\n  lang");
    EXPECT_EQ(load_config()["ui"], "lang");
}

TEST_F(ConfigTest, BrokenShippedFileFallsBackToDefaults) {
    for (const char* bad : {"ui: {\n", "a: 1\n---\nb: 2\n", "\xff\n", "!!python/object:x y\n"}) {
        write(work / "config.yaml", bad);
        // A valid user file, present to show that a broken shipped file drops the user layer too,
        // whereas a broken user file keeps the shipped one.
        write(user_file, "ui:\n  theme: user\n");
        capture->clear();
        EXPECT_EQ(load_config(), defaults_with_path()) << bad;
        EXPECT_TRUE(capture->any_contains("加载配置文件失败: ")) << bad;
    }
}

TEST_F(ConfigTest, CommunicationOfTheWrongKindFallsBackToDefaults) {
    // Null, boolean, number, string and list, first for "communication" and then for "websocket".
    // The string and the list that contain the word "websocket" matter most: a mere search for
    // that name would find it in them, though they are no mappings.
    for (const char* text :
         {"communication:\n", "communication: true\n", "communication: 3\n", "communication: websocket\n",
          "communication: [websocket]\n", "communication:\n  websocket:\n",
          "communication:\n  websocket: 5\n", "communication:\n  websocket: false\n",
          "communication:\n  websocket: abc\n", "communication:\n  websocket: [a]\n"}) {
        write(user_file, text);
        capture->clear();
        EXPECT_EQ(load_config(), defaults_with_path()) << text;
        EXPECT_TRUE(capture->any_contains("加载配置文件失败: ")) << text;
    }
}

TEST_F(ConfigTest, ShippedTopLevelScalarReplacesTheTreeAndFails) {
    // Non-empty values, in contrast to the empty documents that are ignored: 0 changes nothing,
    // but 7 replaces the tree, the presets cannot be put into a number, and the defaults are
    // returned.
    for (const char* text : {"just text\n", "true\n", "7\n", "- x\n"}) {
        write(work / "config.yaml", text);
        EXPECT_EQ(load_config(), defaults_with_path()) << text;
    }
}

TEST_F(ConfigTest, UnwritableUserFolderMakesLoadingFail) {
    fs::remove_all(home / ".Norvane");
    // A plain file where the folder should be stops its creation even for root, which a change of
    // permissions would not.
    write(home / ".Norvane", "a file in the way");
    EXPECT_THROW(load_config(), fs::filesystem_error);
    EXPECT_THROW(get_user_config_path(), fs::filesystem_error);
    // Even an empty configuration throws: the path is settled, and the folder created, outside the
    // part whose failures are logged and returned as false.
    EXPECT_THROW(save_user_config(Value::object()), fs::filesystem_error);
}

TEST_F(ConfigTest, UserConfigPathCreatesTheFolderEveryTime) {
    EXPECT_EQ(get_user_config_path(), user_file.string());
    fs::remove_all(home / ".Norvane");
    EXPECT_EQ(get_user_config_path(), user_file.string());
    EXPECT_TRUE(fs::is_directory(home / ".Norvane"));
}

TEST_F(ConfigTest, DeepMergeRules) {
    struct Case {
        const char* base;
        const char* update;
        const char* expected;
    };
    // Null has two meanings here: as the whole update it changes nothing, but as the value of a
    // key it replaces what was there. In the last case "a" is overwritten in its old place and "c"
    // is appended, giving b, a, c.
    const std::vector<Case> cases = {
        {R"({"a":{"x":1,"y":{"p":1}},"b":2})", R"({"a":{"y":{"q":2}},"c":3})",
         R"({"a":{"x":1,"y":{"p":1,"q":2}},"b":2,"c":3})"},
        {R"({"l":[1,2]})", R"({"l":[3]})", R"({"l":[3]})"},
        {R"({"m":{"x":1}})", R"({"m":5})", R"({"m":5})"},
        {R"({"m":5})", R"({"m":{"x":1}})", R"({"m":{"x":1}})"},
        {R"({"m":{"x":1}})", R"({"m":null})", R"({"m":null})"},
        {R"({"a":1})", "null", R"({"a":1})"},
        {R"({"a":1})", "[1]", "[1]"},
        {"[1]", R"({"a":1})", R"({"a":1})"},
        {"3", "null", "3"},
        {R"({"b":1,"a":2})", R"({"c":3,"a":4})", R"({"b":1,"a":4,"c":3})"},
    };
    for (const auto& c : cases) {
        Value base = Value::parse(c.base), update = Value::parse(c.update);
        const Value base_before = base, update_before = update;
        Value got = deep_merge(base, update);
        // Compared as text so that the order of the keys is checked along with the values.
        EXPECT_EQ(got.dump(), Value::parse(c.expected).dump()) << c.base << " + " << c.update;
        EXPECT_EQ(base, base_before);
        EXPECT_EQ(update, update_before);
    }
}

TEST_F(ConfigTest, SaveWritesOnlyTheUserSectionsAndReadsBack) {
    Value config = load_config();
    config["trade"] = Value::parse(R"({"position_mode":"amount","position_value":10000.0,"lots":[1,2]})");
    // This section, sensitive_words and _private are not among those a save may write; the
    // comparison with the expected tree below proves that they are left out.
    config["system"] = Value::parse(R"({"log_level":"DEBUG"})");
    config["sensitive_words"] = Value::parse(R"({"enabled":true})");
    // The strings "yes" here and "1.10" below look like a boolean and a number in YAML. The writer
    // must quote them, or they would come back as another type.
    config["export"] = Value::parse(R"({"folder":"导出 文件夹","format":"yes"})");
    config["update"] = Value::parse(R"({"auto":true,"channel":"1.10"})");
    config["_private"] = 1;
    ASSERT_TRUE(save_user_config(config));
    EXPECT_TRUE(capture->contains("成功保存用户配置到: " + user_file.string(), spdlog::level::info));

    std::string text = read(user_file);
    // The first brace in the text, if there is one, must belong to an empty mapping "{}"; a filled
    // mapping in braces would put a lone "{" earlier.
    EXPECT_EQ(text.find('{'), text.find("{}"));  // block style
    EXPECT_NE(text.find("导出 文件夹"), std::string::npos) << "non-ASCII written as is";
    Value back = yaml::load(text);
    Value expected = Value::object();
    for (const char* k : {"export", "notification", "trade", "ui", "update"}) expected[k] = config[k];
    EXPECT_EQ(sorted(back), sorted(expected)) << text;
    EXPECT_EQ(back["export"]["format"], "yes");
    EXPECT_EQ(back["update"]["channel"], "1.10");
    EXPECT_TRUE(back["trade"]["position_value"].is_number_float());

    struct stat st {};
    ASSERT_EQ(::stat(user_file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The file did not exist before,
    // so this is the mode given to a new one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // What was saved comes back through load_config.
    Value reloaded = load_config();
    // Both sides are put in sorted order first, because the file is written with sorted keys while
    // the original tree keeps the order of insertion.
    EXPECT_EQ(sorted(reloaded["trade"]), sorted(config["trade"]));
    EXPECT_FALSE(reloaded.contains("_private"));
}

TEST_F(ConfigTest, SaveRewritesTheWholeFile) {
    ASSERT_TRUE(save_user_config(Value::parse(R"({"trade":{"position_mode":"lots"},"ui":{"theme":"a"}})")));
    // A save does not merge with what is on disk: the trade section of the first save is gone
    // after the second. Callers must pass the complete configuration, not just the changed part.
    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"b"}})")));
    EXPECT_EQ(yaml::load(read(user_file)), Value::parse(R"({"ui":{"theme":"b"}})"));
}

TEST_F(ConfigTest, SaveSkipsEverySectionButTheAllowedOnes) {
    Value config = Value::parse(
        R"({"communication":{"x":1},"system":{"log_level":"INFO"},"_user_config_path":"p","ui":{"theme":"t"}})");
    ASSERT_TRUE(save_user_config(config));
    EXPECT_EQ(read(user_file), "ui:\n  theme: t\n");
    ASSERT_TRUE(save_user_config(Value::object()));
    // With nothing to keep, the save still succeeds and writes an empty mapping, which loads as no
    // change.
    EXPECT_EQ(read(user_file), "{}\n");
}

TEST_F(ConfigTest, FailedSaveKeepsTheEarlierSettings) {
    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"kept"}})")));
    const std::string before = read(user_file);
    capture->clear();
    // Two trees that are no mappings and one that holds binary data, for which the YAML writer has
    // no form. JSON text cannot express binary either, so the 0 is only a placeholder, replaced
    // inside the loop.
    for (const Value& bad : {Value(nullptr), Value::parse("[1]"), Value::parse(R"({"ui":{"bin":0}})")}) {
        Value b = bad;
        if (b.is_object()) b["ui"]["bin"] = Value::binary({1, 2, 3});
        EXPECT_FALSE(save_user_config(b));
    }
    EXPECT_EQ(read(user_file), before);
    auto errors = capture->texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) EXPECT_EQ(e.rfind("保存用户配置失败: ", 0), 0u) << e;
    // No temporary file is left beside the target.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(home / ".Norvane")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);

    // A write that fails halfway (the file size limit cuts it after 4 KiB): the earlier file survives
    // whole, which a file truncated and then written would not.
    Value big = Value::parse(R"({"ui":{"theme":"new"}})");
    big["ui"]["notes"] = std::string(64 * 1024, 'x');
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the file size limit raises SIGXFSZ, which by default kills the process. Ignored,
    // it lets the write fail with an error that the save can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, so the old value can be restored right after the save, before anything else is
    // written.
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = save_user_config(big);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read(user_file), before);
    EXPECT_TRUE(capture->any_contains("保存用户配置失败: cannot write "));
    EXPECT_EQ(entries_in(home / ".Norvane"), 1u);
}

// A folder that takes no new file (as on a file system without free inodes), while the file itself is
// writable: the save fails and the earlier file stays whole, also when the new text would have been cut
// after 4 KiB by a full disk.
TEST_F(ConfigTest, SaveWhereNoNewFileCanBeMadeKeepsTheEarlierFile) {
    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"old"},"trade":{"lots":2}})")));
    const std::string before = read(user_file);
    Value small = Value::parse(R"({"ui":{"theme":"new"}})");
    Value big = small;
    big["ui"]["notes"] = std::string(64 * 1024, 'x');
    // In the second round the text of 64 KiB would also exceed the 4 KiB limit. Creating the
    // temporary file fails first in both rounds, so the same error is expected, and a fallback
    // that wrote into the existing file would be caught by the comparison.
    for (bool full_disk : {false, true}) {
        SCOPED_TRACE(full_disk ? "full disk" : "no new file");
        if (!forbid_new_files(home / ".Norvane", true))
            GTEST_SKIP() << "cannot make a folder refuse new files here";
        capture->clear();
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (full_disk) {
            struct rlimit limit = old_limit;
            limit.rlim_cur = 4096;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        const bool saved = save_user_config(full_disk ? big : small);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        // Undone before the first check, since a folder still locked would keep TearDown from
        // removing the tree.
        forbid_new_files(home / ".Norvane", false);
        EXPECT_FALSE(saved);
        EXPECT_EQ(read(user_file), before);
        auto errors = capture->texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("保存用户配置失败: cannot create a file beside " + user_file.string(), 0),
                  0u)
            << errors[0];
        EXPECT_FALSE(capture->any_contains("成功保存用户配置到"));
        EXPECT_EQ(entries_in(home / ".Norvane"), 1u);
    }
}

TEST_F(ConfigTest, SaveOverADirectoryFailsCleanly) {
    fs::create_directories(user_file);
    EXPECT_FALSE(save_user_config(Value::parse(R"({"ui":{}})")));
    EXPECT_TRUE(capture->any_contains("保存用户配置失败: "));
    // The one entry is the folder standing at the target's place; the temporary file that could
    // not take that place has been removed.
    EXPECT_EQ(entries_in(home / ".Norvane"), 1u);
}

// A per-user file that is a link to where the user keeps the settings stays a link: the file it
// points to (through a chain of links, one of them relative) is what the save replaces, and the
// mode the user gave that file stays.
TEST_F(ConfigTest, SaveThroughALinkReplacesTheLinkedFileAndKeepsItsMode) {
    const fs::path kept = root / "settings" / "norvane.yaml";
    write(kept, "ui:\n  theme: old\n");
    // Differs from the 0600 of a new file, so the check at the end can tell a kept mode from a
    // fresh one.
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    // A relative link is resolved from the folder that holds it, here root, and not from the
    // working folder. A save that read the link text as it stands would look under work.
    fs::create_symlink("settings/norvane.yaml", root / "settings-link.yaml");
    fs::create_directories(home / ".Norvane");
    fs::create_symlink(root / "settings-link.yaml", user_file);
    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"new"}})")));
    EXPECT_TRUE(fs::is_symlink(user_file));
    EXPECT_TRUE(fs::is_symlink(root / "settings-link.yaml"));
    EXPECT_EQ(read(kept), "ui:\n  theme: new\n");
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // One entry in each folder: the settings file here and the link in the user's folder, with no
    // temporary file in either.
    EXPECT_EQ(entries_in(root / "settings"), 1u);
    EXPECT_EQ(entries_in(home / ".Norvane"), 1u);
}

// A plain file keeps its mode too; a new one is made 0600.
TEST_F(ConfigTest, SaveKeepsTheModeOfTheFileItReplaces) {
    for (mode_t mode : {0644, 0640, 0600}) {
        SCOPED_TRACE(mode);
        write(user_file, "ui: {}\n");
        // Set explicitly, because the mode of a file made by the stream depends on the umask of
        // the process.
        ASSERT_EQ(::chmod(user_file.c_str(), mode), 0);
        ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"t"}})")));
        struct stat st {};
        ASSERT_EQ(::stat(user_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
    }
    // With no earlier file there is no mode to take over, so the default of 0600 applies.
    fs::remove(user_file);
    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"t"}})")));
    struct stat st {};
    ASSERT_EQ(::stat(user_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save cut short by the file size limit's signal (the process is killed, nothing is cleaned up)
// leaves its temporary file; the next save removes it, and only it.
TEST_F(ConfigTest, LeftoverOfASaveCutShortIsRemovedByTheNextSave) {
    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"old"}})")));
    const std::string before = read(user_file);
    // Begins with the target's own name, so a clean-up that removed everything starting with
    // "config.yaml" would delete it.
    write(home / ".Norvane" / "config.yaml.notes", "mine");
    Value big = Value::parse(R"({"ui":{"theme":"new"}})");
    big["ui"]["notes"] = std::string(64 * 1024, 'x');
    // The save runs in a child process because it has to be killed halfway; the limit and the
    // signal setting made there do not touch the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Restores the deadly default in case the signal was ignored on entry; otherwise the write
        // would merely fail and the save would clean up after itself.
        std::signal(SIGXFSZ, SIG_DFL);
        // Should the save return after all, _exit ends the child without running TearDown on the
        // shared tree, and the check for a signal below fails.
        save_user_config(big);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(read(user_file), before);
    // The settings file, the user's notes and the leftover. The next save brings the count down to
    // two.
    ASSERT_EQ(entries_in(home / ".Norvane"), 3u) << "the cut save left its temporary file";

    ASSERT_TRUE(save_user_config(Value::parse(R"({"ui":{"theme":"next"}})")));
    EXPECT_EQ(read(user_file), "ui:\n  theme: next\n");
    EXPECT_EQ(entries_in(home / ".Norvane"), 2u);
    EXPECT_TRUE(fs::exists(home / ".Norvane" / "config.yaml.notes"));
}

}  // namespace
}  // namespace norvane::front_shell
