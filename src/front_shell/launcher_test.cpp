// The program run as a child process on the offscreen platform, from temporary trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "testing/norvane_tree.hpp"

namespace norvane::testkit {
namespace {

using namespace std::chrono_literals;

// The refusal tests compare this with the whole of stderr, so a single log line written before the
// lock is taken would make them fail.
constexpr const char* kRefusal = "应用程序已经在运行中，无法启动多个实例。\n";
// Stops right after "object at ", because what follows differs from run to run. NormalStartAndQuit
// picks the text up again at the closing ">".
constexpr const char* kUpdaterLines =
    "尝试初始化自动更新器...\n导入 SelfRefresh 模块...\nSelfRefresh 模块导入成功\n创建 SelfRefresh "
    "实例，parent: <PrimaryView object at ";

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// True when some other process holds the lock on the file.
bool locked_by_other(const fs::path& file) {
    // Closing any descriptor of a file drops the lockf locks this process has on it, so this
    // helper suits only tests in which a child process holds the lock.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    // A file that is missing or cannot be opened counts as not locked. A test that expects "not
    // locked" has to check separately that the file exists.
    if (fd < 0) return false;
    // F_TEST takes no lock: it gives 0 when the range is free or held by this process, and -1 when
    // another process holds it. Length 0 means from the offset to the end of the file however far
    // it grows, so an empty lock file is covered too.
    bool locked = ::lockf(fd, F_TEST, 0) != 0;
    ::close(fd);
    return locked;
}

// Every failed start ends with status 1; a run that ends normally with 0 whatever its event loop
// returned (here 5).
TEST(Launcher, NormalStartAndQuit) {
    Tree t;
    t.drop_variant("primary_view_quitting", "primary_view");
    Result r = t.run({{"NORVANE_TEST_QUIT_CODE", "5"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, kUpdaterLines)) << r.out;
    EXPECT_TRUE(contains(r.out, ">\n调用 check_for_updates()...\n自动更新器初始化成功\n")) << r.out;
    // The match starts at the separator and leaves the beginning of the log line open. The newline
    // at the end pins the level name, so a longer text after INFO would fail.
    EXPECT_TRUE(contains(r.err, " - norvane - INFO - 日志级别已设置为: INFO\n")) << r.err;
    EXPECT_TRUE(contains(r.err, " - norvane - INFO - 自动更新器初始化成功\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "程序已结束")) << "a development run does not pause";
    EXPECT_FALSE(fs::exists(t.lock_file()));
    EXPECT_TRUE(fs::is_directory(t.home / ".Norvane"));
}

TEST(Launcher, ArgumentsReachTheQtApplication) {
    Tree t;
    t.drop_variant("primary_view_quitting", "primary_view");
    // Without a platform from the environment, only the argument can choose one that works here.
    Result r = t.run(
        {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
        {"-platform", "offscreen"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "自动更新器初始化成功")) << r.err;
}

TEST(Launcher, SecondInstanceIsRefusedAndTheFirstKeepsItsLock) {
    Tree t;
    // No quitting variant is dropped in yet, so the first instance stays in its event loop and
    // holds the lock until it is killed below.
    Child first({(t.bin / "norvane").string()}, {.env = t.env(), .cwd = t.work});
    // This wait orders the two starts. Without it the second child could reach the lock first, and
    // the wrong one would be refused.
    ASSERT_TRUE(first.wait_for_stdout("自动更新器初始化成功\n")) << "first instance did not start";
    ASSERT_TRUE(locked_by_other(t.lock_file()));

    // Both children get the same t.env() and therefore the same temporary folder. With different
    // folders they would lock different files and both would run.
    Child second_child({(t.bin / "norvane").string()}, {.env = t.env(), .cwd = t.work});
    Result second = second_child.finish();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, kRefusal);
    EXPECT_EQ(second.out, "") << "no configuration, no window, no updater";
    EXPECT_TRUE(fs::exists(t.lock_file()));
    // The refused start must neither delete the file nor disturb the lock, or a third start could
    // run beside the first.
    EXPECT_TRUE(locked_by_other(t.lock_file()));

    // Killed without clean-up: the file stays, the lock goes with the process.
    first.kill();
    // Checked before the lock, since locked_by_other() also answers false for a missing file. Both
    // checks need the first process to be gone, as the kernel gives up its lock only then.
    ASSERT_TRUE(fs::exists(t.lock_file()));
    EXPECT_FALSE(locked_by_other(t.lock_file()));
    t.drop_variant("primary_view_quitting", "primary_view");
    // The leftover file is still in place here. A normal run shows that the lock decides and not
    // the file's existence, and that a start which takes over an old file deletes it at the end.
    Result third = t.run();
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_FALSE(contains(third.err, kRefusal));
    EXPECT_TRUE(contains(third.out, "自动更新器初始化成功"));
    EXPECT_FALSE(fs::exists(t.lock_file()));
}

TEST(Launcher, PlantedSymlinkLockIsNotFollowed) {
    Tree t;
    fs::path victim = t.root / "victim.txt";
    // The unnamed stream is destroyed at the end of the statement, so the text is written and the
    // file closed before the child starts. The configuration files below are written in the same
    // way.
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, t.lock_file());
    // Should a start get past the lock, this window ends the run at once and the status check
    // fails, instead of the child sitting in its event loop.
    t.drop_variant("primary_view_quitting", "primary_view");
    Result r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kRefusal);
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The target must be neither truncated nor written to, and the link itself must survive as
    // well: a refused start has no claim on what lies at the lock path.
    EXPECT_EQ(content, "precious");
    EXPECT_TRUE(fs::is_symlink(t.lock_file()));
}

TEST(Launcher, LockFileThatCannotBeOpenedGivesTheRefusal) {
    Tree t;
    // Opening a directory for writing fails for every user, root included, so this case does not
    // depend on who runs the tests, unlike one built on permissions.
    fs::create_directory(t.lock_file());
    Result r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kRefusal);
    EXPECT_EQ(r.out, "");
}

// The temporary folder is the first usable candidate: a missing or unwritable $TMPDIR is skipped for
// $TEMP, and a lock file that cannot be opened there gives the refusal.
TEST(Launcher, UnusableTemporaryFolderIsSkipped) {
    Tree t;
    t.drop_variant("primary_view_quitting", "primary_view");
    fs::path read_only = t.root / "read-only";
    fs::create_directories(read_only);
    // Without the write right the folder can still be listed and entered, so it exists and looks
    // normal but no file can be created in it.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    fs::path temp = t.root / "temp";
    fs::create_directories(temp);
    std::vector<fs::path> skipped = {t.root / "no-such-dir"};
    if (::geteuid() != 0) skipped.push_back(read_only);  // root writes anywhere
    for (const auto& dir : skipped) {
        Result r = t.run({{"TMPDIR", dir.string()}, {"TEMP", temp.string()}});
        EXPECT_EQ(r.status, 0) << dir;
        EXPECT_TRUE(contains(r.out, "自动更新器初始化成功")) << dir << r.err;
        EXPECT_FALSE(fs::exists(temp / "front_shell.lock"));
        EXPECT_TRUE(fs::is_empty(temp)) << "the usability probe leaves nothing behind";

        // The first run deletes its lock file and so cannot show which folder it used. A directory
        // at the lock path in temp settles it: the refusal can only come about if the launcher
        // went on from TMPDIR to TEMP.
        fs::create_directory(temp / "front_shell.lock");
        r = t.run({{"TMPDIR", dir.string()}, {"TEMP", temp.string()}});
        EXPECT_EQ(r.status, 1) << dir;
        EXPECT_EQ(r.err, kRefusal) << dir;
        EXPECT_EQ(r.out, "") << dir;
        // The next pass expects temp to be empty and its first run to get the lock, so the
        // blocking directory has to go.
        fs::remove(temp / "front_shell.lock");
    }
    fs::permissions(read_only, fs::perms::owner_all);
}

TEST(Launcher, MissingModulesEndWithStatusOne) {
    for (const char* module : {"front_shell", "primary_view"}) {
        Tree t;
        t.remove_module(module);
        Result r = t.run();
        EXPECT_EQ(r.status, 1) << module;
        // The text names front_shell in both passes, also when primary_view is the module taken
        // away, so the message alone does not tell which one is missing.
        EXPECT_TRUE(contains(r.err, " - norvane - ERROR - 无法找到front_shell模块\n"))
            << module << ": " << r.err;
        EXPECT_EQ(r.out, "") << module;
        EXPECT_FALSE(fs::exists(t.lock_file())) << module;
    }
}

TEST(Launcher, MainWindowFoundInTheGuiFolderOnTheSecondAttempt) {
    Tree t;
    t.remove_module("primary_view");
    // fs::remove deletes a link itself and not its target. If gui is a link into the build, the
    // copy below would otherwise land in the build folder and change what other tests load.
    fs::remove(t.modules / "gui");
    fs::create_directories(t.modules / "gui");
    fs::copy_file(variant("primary_view_quitting", "primary_view"), t.modules / "gui" / "libprimary_view.so");
    Result r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "自动更新器初始化成功"));
}

TEST(Launcher, MissingUpdaterStillRunsTheEventLoop) {
    Tree t;
    t.remove_module("self_refresh");
    t.drop_variant("primary_view_quitting", "primary_view");
    Result r = t.run();
    // The quitting window ends the run from inside the event loop, so a normal end here means the
    // loop was reached without an updater.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out,
                         "尝试初始化自动更新器...\n导入 SelfRefresh 模块...\n导入 SelfRefresh 失败: No "
                         "module named 'self_refresh'"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "SelfRefresh 模块导入成功"));
    EXPECT_TRUE(contains(r.err, " - ERROR - 导入 SelfRefresh 失败: No module named 'self_refresh'")) << r.err;
    EXPECT_FALSE(fs::exists(t.lock_file()));
}

TEST(Launcher, FailingUpdaterIsReportedAndStartUpGoesOn) {
    Tree t;
    t.drop_variant("primary_view_quitting", "primary_view");
    t.drop_variant("self_refresh_throwing", "self_refresh");
    Result r = t.run();
    EXPECT_EQ(r.status, 0);
    // The call is announced before the failure line, which places the exception after a successful
    // import. A missing module stops earlier, as in MissingUpdaterStillRunsTheEventLoop.
    EXPECT_TRUE(
        contains(r.out, "调用 check_for_updates()...\n初始化自动更新器失败: 更新服务不可用\n详细错误信息:\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "std::runtime_error: 更新服务不可用")) << r.out;
    EXPECT_FALSE(contains(r.out, "自动更新器初始化成功"));
    EXPECT_TRUE(contains(r.err, " - ERROR - 初始化自动更新器失败: 更新服务不可用\n")) << r.err;
}

TEST(Launcher, MainWindowThatCannotBeBuiltTakesTheFailurePath) {
    Tree t;
    t.drop_variant("primary_view_throwing", "primary_view");
    Result r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, " - ERROR - 应用程序运行出错: 主窗口无法创建\n")) << r.err;
    EXPECT_TRUE(contains(r.err, " - ERROR - Traceback: std::runtime_error: 主窗口无法创建\n")) << r.err;
    EXPECT_EQ(r.out, "\n程序遇到错误，按回车键退出...") << "no updater, no event loop, one pause";
    EXPECT_FALSE(fs::exists(t.lock_file()));
}

// A signal during the failure path's pause (which waits for a line on a terminal that stays open)
// ends the pause, and the clean-up still deletes the lock file.
TEST(Launcher, TerminationSignalEndsTheFailurePause) {
    Tree t;
    t.drop_variant("primary_view_throwing", "primary_view");
    // The open pipe never delivers a line or an end of file, so only the signal can end the pause.
    // With an empty input the pause could be over before the signal was sent.
    Child c({(t.bin / "norvane").string()}, {.env = t.env(), .cwd = t.work, .stdin_pipe = true});
    ASSERT_TRUE(c.wait_for_stdout("\n程序遇到错误，按回车键退出..."));
    // The lock is still held during the pause, so the missing file at the end is the work of
    // clean-up that ran after the signal.
    ASSERT_TRUE(locked_by_other(t.lock_file()));
    c.signal(SIGTERM);
    Result r = c.finish();
    // Status 1 is the failure path's own result. A process killed by an unhandled SIGTERM would
    // not have exited with a status at all.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "\n程序遇到错误，按回车键退出...");
    EXPECT_FALSE(fs::exists(t.lock_file()));
}

struct LevelCase {
    const char* yaml;
    const char* expect_in_err;  // nullptr: nothing of that kind
    bool failure;
};

// Runs each case in a fresh tree with its text as config.yaml in the working folder. For
// "log_level: Error" with nullptr that means: status 0, the loading line present, the updater
// started, and no line announcing the level.
void check_levels(const std::vector<LevelCase>& cases) {
    for (const auto& c : cases) {
        Tree t;
        t.drop_variant("primary_view_quitting", "primary_view");
        std::ofstream(t.work / "config.yaml") << c.yaml;
        Result r = t.run();
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(r.status, c.failure ? 1 : 0);
        // Expected in every case, even with level Error: the file is reported while info lines are
        // still let through, before the level it contains takes effect.
        EXPECT_TRUE(contains(r.err, " - INFO - 成功加载配置文件: config.yaml\n")) << r.err;
        if (c.expect_in_err) {
            EXPECT_TRUE(contains(r.err, c.expect_in_err)) << r.err;
        }
        EXPECT_EQ(contains(r.out, "程序遇到错误，按回车键退出..."), c.failure) << r.out;
        EXPECT_EQ(contains(r.out, "自动更新器初始化成功"), !c.failure) << r.out;
        // The announcement is itself an info line, so a level above INFO must hide it.
        if (!c.expect_in_err) {
            EXPECT_FALSE(contains(r.err, "日志级别已设置为")) << r.err;
        }
        EXPECT_FALSE(fs::exists(t.lock_file()));
    }
}

TEST(Launcher, LogLevelDefaultsToInfo) {
    // The default covers an absent key, either the whole system section or log_level inside it. A
    // key that is present but empty is a different case and fails, as
    // EmptySystemOrLevelEntryTakesTheFailurePath shows.
    check_levels({
        {"ui:\n  theme: x\n", "日志级别已设置为: INFO", false},
        {"system:\n  other: 1\n", "日志级别已设置为: INFO", false},
    });
}

TEST(Launcher, LogLevelIsUpperCased) {
    // The first case sees the upper-cased name directly. The second sees it by its effect: "Error"
    // is accepted and hides the info line, where an unknown name would have ended with status 1.
    check_levels({
        {"system:\n  log_level: debug\n", "日志级别已设置为: DEBUG", false},
        {"system:\n  log_level: Error\n", nullptr, false},
    });
}

// The level is worked out before the outputs are removed, so these errors are still seen.
TEST(Launcher, EmptySystemOrLevelEntryTakesTheFailurePath) {
    check_levels({
        {"system:\n", "应用程序运行出错: ", true},
        {"system:\n  log_level:\n", "应用程序运行出错: ", true},
    });
}

TEST(Launcher, LevelOrSystemOfTheWrongKindTakesTheFailurePath) {
    // The first value is a number where text is needed, the second a list where a mapping is
    // needed. Only the start of the message is compared, so the wording of the reason may change.
    check_levels({
        {"system:\n  log_level: 10\n", "应用程序运行出错: ", true},
        {"system: [1]\n", "应用程序运行出错: ", true},
    });
}

TEST(Launcher, WarningLevelHidesInfoLines) {
    Tree t;
    t.drop_variant("primary_view_quitting", "primary_view");
    // The missing updater supplies an error line. It has to come through at level warning, which
    // shows that the level filters the log and does not silence it.
    t.remove_module("self_refresh");
    std::ofstream(t.work / "config.yaml") << "system:\n  log_level: warning\n";
    Result r = t.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(contains(r.err, "日志级别已设置为"));
    EXPECT_TRUE(contains(r.err, " - ERROR - 导入 SelfRefresh 失败: ")) << r.err;
}

// A level name the logger refuses is named, with the accepted ones, while the first output is still
// there; the start counts as failed.
TEST(Launcher, UnknownLevelNameIsNamedAndEndsWithStatusOne) {
    // WARN is refused although WARNING is accepted: names must match in full apart from case. The
    // message quotes the name as the file has it, so "trace" appears in lower case.
    for (const char* name : {"WARN", "trace", "bogus"}) {
        SCOPED_TRACE(name);
        Tree t;
        t.drop_variant("primary_view_quitting", "primary_view");
        std::ofstream(t.work / "config.yaml") << "system:\n  log_level: " << name << "\n";
        Result r = t.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(
            r.err, std::string(" - ERROR - 应用程序运行出错: 未知的日志级别 system.log_level: \"") + name +
                       "\"，可用的级别: DEBUG, INFO, WARNING, ERROR, CRITICAL（不分大小写）\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "日志级别已设置为")) << r.err;
        EXPECT_EQ(r.out, "\n程序遇到错误，按回车键退出...");
        EXPECT_FALSE(fs::exists(t.lock_file()));
    }
}

// No display and no platform chosen: said so, with the way to choose one, instead of Qt's abort.
TEST(Launcher, NoDisplayIsReportedAndTheLockReleased) {
    const EnvChanges no_display = {
        {"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    for (bool packaged : {false, true}) {
        SCOPED_TRACE(packaged ? "packaged" : "development");
        Tree t(packaged);
        t.drop_variant("primary_view_quitting", "primary_view");
        Result r = t.run(no_display);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(
            contains(r.err, " - ERROR - 应用程序运行出错: 未找到显示: DISPLAY 和 WAYLAND_DISPLAY 均未设置"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "QT_QPA_PLATFORM=offscreen")) << r.err;
        // Either layout pauses once, but with its own prompt: a packaged run skips the failure
        // prompt and shows only the closing one. The whole output is compared, so a second prompt
        // would fail.
        EXPECT_EQ(r.out, packaged ? "\n程序已结束，按回车键退出..." : "\n程序遇到错误，按回车键退出...");
        EXPECT_FALSE(fs::exists(t.lock_file()));
    }
}

// DISPLAY or WAYLAND_DISPLAY naming a server that is not there is refused as having none: Qt would
// abort and leave the lock file.
TEST(Launcher, DisplayThatIsNotThereIsRefusedAndTheLockReleased) {
    // One tree serves every case, so a lock file left behind by one would still be there for the
    // next.
    Tree t;
    const fs::path runtime = t.root / "runtime";
    // A WAYLAND_DISPLAY without a slash names a socket inside XDG_RUNTIME_DIR. Pointing that at
    // this empty folder makes sure that no server answers, whatever session the tests run in.
    fs::create_directories(runtime);
    struct Case {
        const char* name;
        EnvChanges env;
        std::vector<std::string> args;
        const char* named;
    };
    // The number is chosen high so that no real server is likely to have it: over TCP, display 987
    // means port 6000 + 987 = 6987. The last two cases choose xcb by variable and by argument, and
    // both must give the same refusal.
    const std::vector<Case> cases = {
        {"X display",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", std::nullopt}},
         {},
         "DISPLAY=:987"},
        {"X display over TCP",
         {{"QT_QPA_PLATFORM", std::nullopt},
          {"DISPLAY", "127.0.0.1:987.0"},
          {"WAYLAND_DISPLAY", std::nullopt}},
         {},
         "DISPLAY=127.0.0.1:987.0"},
        {"Wayland display",
         {{"QT_QPA_PLATFORM", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", "wayland-987"},
          {"XDG_RUNTIME_DIR", runtime.string()}},
         {},
         "WAYLAND_DISPLAY=wayland-987"},
        {"both",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", "/nowhere/wl-0"}},
         {},
         "DISPLAY=:987, WAYLAND_DISPLAY=/nowhere/wl-0"},
        {"xcb chosen",
         {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", std::nullopt}},
         {},
         "DISPLAY=:987"},
        {"xcb argument",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", std::nullopt}},
         {"-platform", "xcb"},
         "DISPLAY=:987"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.drop_variant("primary_view_quitting", "primary_view");
        Result r = t.run(c.env, c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        // The full stop straight after the names closes the list, so a case that sets one variable
        // would fail if the message also named the other.
        EXPECT_TRUE(
            contains(r.err, std::string(" - ERROR - 应用程序运行出错: 无法连接到显示: ") + c.named + "。"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "-platform offscreen")) << r.err;
        // Qt's own message about a platform plugin that cannot start speaks of reinstalling the
        // application. Its absence shows that the launcher refused before Qt tried.
        EXPECT_FALSE(contains(r.err, "Reinstalling")) << r.err;
        EXPECT_EQ(r.out, "\n程序遇到错误，按回车键退出...");
        EXPECT_FALSE(fs::exists(t.lock_file()));
    }
    // A platform without a display server still starts whatever DISPLAY says.
    t.drop_variant("primary_view_quitting", "primary_view");
    Result r = t.run({{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":987"}}, {"-platform", "offscreen"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "自动更新器初始化成功")) << r.err;
}

// SIGTERM (logout, kill) and SIGINT end a running window as its own quit does: the event loop returns,
// the lock file is deleted, the process ends normally.
TEST(Launcher, TerminationSignalsQuitInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        for (bool packaged : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (packaged ? ", packaged" : ""));
            Tree t(packaged);
            Child c({(t.bin / "norvane").string()}, {.env = t.env(), .cwd = t.work});
            // Waits until start-up is through. A signal that came before its handling was set up
            // would end the process by default, without deleting the lock file.
            ASSERT_TRUE(c.wait_for_stdout("自动更新器初始化成功\n"));
            ASSERT_TRUE(locked_by_other(t.lock_file()));
            c.signal(sig);
            Result r = c.finish();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(fs::exists(t.lock_file()));
            EXPECT_FALSE(contains(r.out, "程序遇到错误")) << r.out;
            EXPECT_FALSE(contains(r.err, " - ERROR - ")) << r.err;
            if (packaged) {
                EXPECT_TRUE(contains(r.out, "\n程序已结束，按回车键退出...")) << r.out;
            }
        }
    }
}

TEST(Launcher, PackagedRunAnnouncesItsLevelAndPausesAtTheEnd) {
    Tree t(true);
    t.drop_variant("primary_view_quitting", "primary_view");
    Result r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, " - INFO - [打包模式] 日志级别: INFO (控制台输出已启用)\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "自动更新器初始化成功\n\n程序已结束，按回车键退出...")) << r.out;
    // Nothing may follow the prompt. size() counts bytes, in UTF-8 six characters of 3 bytes and
    // three dots, so 21, and the cut falls on a character boundary.
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("按回车键退出...").size()), "按回车键退出...");
    EXPECT_FALSE(fs::exists(t.lock_file()));
}

TEST(Launcher, PackagedRunWithoutErrorStreamLogsNothingButRuns) {
    Tree t(true);
    t.drop_variant("primary_view_quitting", "primary_view");
    Result r = t.run({}, {}, /*close_stderr=*/true);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "自动更新器初始化成功\n\n程序已结束，按回车键退出...")) << r.out;
    EXPECT_FALSE(fs::exists(t.lock_file()));
}

// With no error stream the logger keeps no output: the level name is never checked, while a level
// that is not text still fails while it is worked out.
TEST(Launcher, PackagedRunWithoutErrorStreamChecksNoLevelName) {
    struct Case {
        const char* config;
        bool runs;
    };
    for (const Case& c :
         {Case{"system:\n  log_level: verbose\n", true}, Case{"system:\n  log_level: 10\n", false}}) {
        Tree t(true);
        t.drop_variant("primary_view_quitting", "primary_view");
        std::ofstream(t.work / "config.yaml") << c.config;
        Result r = t.run({}, {}, /*close_stderr=*/true);
        EXPECT_EQ(r.status, c.runs ? 0 : 1) << c.config;
        if (c.runs)
            EXPECT_TRUE(contains(r.out, "自动更新器初始化成功\n\n程序已结束，按回车键退出...")) << r.out;
        else
            EXPECT_EQ(r.out, "\n程序已结束，按回车键退出...") << c.config;
        EXPECT_FALSE(fs::exists(t.lock_file()));
    }
}

TEST(Launcher, PackagedFailurePathDoesNotPauseTwiceOffWindows) {
    Tree t(true);
    t.drop_variant("primary_view_throwing", "primary_view");
    Result r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "应用程序运行出错: 主窗口无法创建")) << r.err;
    // Comparing the whole output shows that the failure prompt is left out, although the failure
    // itself is still logged.
    EXPECT_EQ(r.out, "\n程序已结束，按回车键退出...");
}

TEST(Launcher, PackagedTreeReadsTheEncryptedConfigurationFromTheBundle) {
    Tree t(true);
    t.drop_variant("primary_view_quitting", "primary_view");
    // Key and container of the installation, made with the openssl command.
    std::ofstream(t.modules / "config.key") << "install-key\n";
    std::ofstream(t.root / "plain.yaml") << "system:\n  log_level: debug\n";
    // Builds the container in the order the command shows: the 16 raw bytes of the initialisation
    // vector, then the AES-128-CBC ciphertext, then base64 over both. The leading bytes and the
    // -iv argument must stay equal, or the first block decrypts wrongly.
    std::string cmd =
        "cd '" + t.root.string() +
        "' && { printf '%s' 00112233445566778899aabbccddeeff | xxd -r -p; openssl enc -aes-128-cbc -K "
        "696e7374616c6c2d6b65790000000000 -iv 00112233445566778899aabbccddeeff -in plain.yaml; } "
        "| openssl base64 > '" +
        (t.modules / "config.yaml.enc").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A decoy: if a packaged run read this file, the level would be ERROR, and the line announcing
    // DEBUG would not appear.
    std::ofstream(t.work / "config.yaml") << "system:\n  log_level: error\n";
    Result r = t.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "正在加载加密配置文件: " + (t.modules / "config.yaml.enc").string()))
        << r.err;
    EXPECT_TRUE(contains(r.err, "[打包模式] 日志级别: DEBUG (控制台输出已启用)")) << r.err;
    EXPECT_FALSE(contains(r.err, "install-key"));
    EXPECT_FALSE(contains(r.err, "成功加载配置文件: config.yaml"));
}

}  // namespace
}  // namespace norvane::testkit

namespace norvane::testkit {
namespace {

TEST(Installed, CmakeInstallGivesARunnablePackagedTree) {
    Tree t;  // for its folders; the program comes from the installed tree
    fs::path prefix = t.root / "prefix";
    std::string cmd = "'" + norvane::testkit::cmake_command() + "' --install '" + build_dir().string() +
                      "' --prefix '" + prefix.string() + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(fs::exists(prefix / "bin" / "norvane.packaged"));
    EXPECT_TRUE(fs::exists(prefix / "bin" / "gui" / "icon" / "logo256_0.png"));
    for (const char* m :
         {"libnorvane_common.so", "libfront_shell.so", "libprimary_view.so", "libself_refresh.so"})
        EXPECT_TRUE(fs::exists(prefix / "lib" / "norvane" / m)) << m;
    // Copied in only after the installed files have been checked. The installed window would keep
    // running, so a normal end also shows that a module beside the program wins over the one in
    // lib/norvane.
    fs::copy_file(variant("primary_view_quitting", "primary_view"), prefix / "bin" / "libprimary_view.so");
    Child c({(prefix / "bin" / "norvane").string()}, {.env = t.env(), .cwd = t.work});
    Result r = c.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "[打包模式] 日志级别: INFO (控制台输出已启用)")) << r.err;
    EXPECT_TRUE(contains(r.out, "自动更新器初始化成功\n\n程序已结束，按回车键退出...")) << r.out;
}

}  // namespace
}  // namespace norvane::testkit
