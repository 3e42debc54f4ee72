// main() in this process, with the test variants chosen through the lookup order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "common/paths.hpp"
#include "front_shell/app_folder.hpp"
#include "front_shell/front_shell.hpp"
#include "testing/build_dir.hpp"
#include "testing/log_capture.hpp"
#include "testing/terminal_folders.hpp"

namespace norvane::front_shell {
namespace {

namespace fs = std::filesystem;

using norvane::testkit::build_dir;

// Runs main() inside the test process, so what a test changes is process-wide: environment,
// working folder, stdin, module lookup. SetUp sets the variables afresh each time, and a test that
// changes anything TearDown does not reset must put it back itself.
class ShellMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the name, hence the removal before the folders are made.
        root = fs::temp_directory_path() / ("shellmain-" + std::to_string(getpid()));
        fs::remove_all(root);
        for (const char* d : {"home", "tmp", "work", "app"}) fs::create_directories(root / d);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        unsetenv("FRONT_SHELL_KEY");
        // Also set by the test registration, but not every CMake passes its whole list through.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The failure path waits for a line: give it none.
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        ASSERT_EQ(chdir((root / "work").c_str()), 0);
        testkit::set_application_folder(root / "app");
    }
    void TearDown() override {
        unsetenv("NORVANE_TEST_QUIT_CODE");
        unsetenv("TMPDIR");
        testkit::set_application_folder(std::nullopt);
        modules::testkit::reset();
        // Leaves the working folder before it is deleted; otherwise the process would go on in a
        // folder that no longer exists.
        chdir("/");
        fs::remove_all(root);
    }
    MainResult run_main() {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, and may
        // take out arguments it knows. They are therefore static and writable.
        static char arg0[] = "norvane";
        static char* argv[] = {arg0, nullptr};
        static int argc = 1;
        // Inside this namespace the name finds norvane::front_shell::main, not the entry point of
        // the test program.
        return main(argc, argv);
    }
    fs::path root;
};

TEST_F(ShellMainTest, EventLoopValueBecomesTheExitRequestAndClosingDoesNotQuit) {
    // The variant closes its window first; only then does it quit with the code.
    setenv("NORVANE_TEST_QUIT_CODE", "7", 1);
    // Folders are searched in order: the variant folder supplies primary_view, and lib supplies
    // the modules it lacks.
    testkit::setup_with({build_dir() / "test_modules" / "primary_view_quitting", build_dir() / "lib"});
    auto result = run_main();
    // The value of the event loop, here 7, is handed back to the caller. The program itself still
    // ends with 0, as NormalStartAndQuit in the launcher tests shows with 5.
    EXPECT_EQ(result.status, std::optional<int>(7));
    EXPECT_FALSE(result.failed);
    EXPECT_FALSE(fs::exists(root / "tmp" / kLockFileName));
}

TEST_F(ShellMainTest, FailurePathReturnsWithoutStatus) {
    testkit::setup_with({build_dir() / "test_modules" / "primary_view_throwing", build_dir() / "lib"});
    auto result = run_main();
    // A failure inside the run sets failed but leaves the status empty, while a refused lock sets
    // failed together with status 1.
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(fs::exists(root / "tmp" / kLockFileName));
}

TEST_F(ShellMainTest, RefusedLockIsAnExitRequestOfOne) {
    // Another process holding the lock stands in for a running instance.
    fs::path lock = root / "tmp" / kLockFileName;
    // lockf locks belong to a process and never conflict within it, so a lock taken by the test
    // process itself would not stop main().
    norvane::testkit::HeldLock holder(lock, norvane::testkit::LockKind::lockf);
    testkit::setup_with({build_dir() / "test_modules" / "primary_view_quitting", build_dir() / "lib"});
    ::testing::internal::CaptureStderr();
    auto status = run_main();
    std::string err = ::testing::internal::GetCapturedStderr();
    holder.release();
    EXPECT_EQ(status.status, std::optional<int>(1));
    EXPECT_TRUE(status.failed);
    EXPECT_EQ(err, kAlreadyRunning);
    EXPECT_TRUE(fs::exists(lock));
}

TEST_F(ShellMainTest, MainWindowModuleMissingFailsTheSetUp) {
    EXPECT_THROW(testkit::setup_with({root / "app"}), modules::ModuleNotFound);
}

TEST_F(ShellMainTest, WindowIconChoice) {
    fs::path icons = root / "app" / "gui" / "icon";
    EXPECT_EQ(window_icon_path(), std::nullopt);
    fs::create_directories(icons);
    std::ofstream(icons / "logo.png") << "png";
    EXPECT_EQ(window_icon_path(), std::optional<fs::path>(icons / "logo.png"));
    std::ofstream(icons / "logo256_0.png") << "png";
    // logo.png is still there, so this shows the order of preference and not just a second
    // possible name.
    EXPECT_EQ(window_icon_path(), std::optional<fs::path>(icons / "logo256_0.png"));
}

TEST_F(ShellMainTest, WindowIconIsSetAndAnUnreadableFileIsReported) {
    static char arg0[] = "norvane";
    static char* argv[] = {arg0, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    norvane::testkit::LogCapture logs(log::app());
    const fs::path icons = root / "app" / "gui" / "icon";
    fs::create_directories(icons);
    EXPECT_FALSE(set_window_icon());  // no file: no icon, nothing said
    EXPECT_TRUE(logs.texts().empty());
    EXPECT_TRUE(QApplication::windowIcon().isNull());

    std::ofstream(icons / "logo256_0.png") << "not a png";
    EXPECT_FALSE(set_window_icon());
    EXPECT_TRUE(QApplication::windowIcon().isNull());
    // Must stop the test when it fails, because the next check reads element 0.
    ASSERT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test and
    // the rest of the message stays open.
    EXPECT_EQ(logs.texts(spdlog::level::warn)[0].rfind(
                  "图标文件无法读取: " + (icons / "logo256_0.png").string(), 0),
              0u);

    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString((icons / "logo256_0.png").string()), "PNG"));
    EXPECT_TRUE(set_window_icon());
    const QIcon icon = QApplication::windowIcon();
    ASSERT_FALSE(icon.isNull());
    // The icon is asked for in the size of the image, 48 by 48, so no scaling can alter the colour
    // that is compared.
    EXPECT_EQ(icon.pixmap(48, 48).toImage().pixelColor(10, 10), QColor(Qt::red));
}

TEST_F(ShellMainTest, LockFileLivesInTheTemporaryFolder) {
    EXPECT_EQ(lock_file_path(), root / "tmp" / "front_shell.lock");
    setenv("TMPDIR", (root / "missing").c_str(), 1);
    setenv("TEMP", (root / "work").c_str(), 1);
    EXPECT_EQ(lock_file_path(), root / "work" / "front_shell.lock");
    // TearDown does not clear TEMP, so it would carry over into later tests of this process.
    unsetenv("TEMP");
}

// No usable temporary folder at all: main leaves at once, before the lock, with no message of its own.
TEST_F(ShellMainTest, NoUsableTemporaryFolderLeavesMainBeforeTheLock) {
    // One candidate does not exist and the other is a plain file, created on the next line, before
    // main() looks at the list.
    paths::testkit::set_temporary_candidates(std::vector<fs::path>{root / "missing", root / "tmp" / "file"});
    std::ofstream(root / "tmp" / "file") << "not a folder";
    testkit::setup_with({build_dir() / "test_modules" / "primary_view_quitting", build_dir() / "lib"});
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The exception leaves main() itself, whereas a refused lock or a window that cannot be built
    // comes back as a MainResult.
    EXPECT_THROW(run_main(), std::runtime_error);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Put back before the checks, since TearDown does not do it and later tests need a usable
    // temporary folder.
    paths::testkit::set_temporary_candidates(std::nullopt);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(root / "missing"));
}

}  // namespace
}  // namespace norvane::front_shell
