// main() in this process, with the test variants chosen through the lookup order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "common/module_loader.hpp"
#include "front_shell/app_folder.hpp"
#include "front_shell/front_shell.hpp"

namespace norvane::front_shell {
namespace {

namespace fs = std::filesystem;

fs::path build_dir() { return NORVANE_TEST_BUILD_DIR; }

class ShellMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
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
        testing::set_application_folder(root / "app");
    }
    void TearDown() override {
        unsetenv("NORVANE_TEST_QUIT_CODE");
        unsetenv("TMPDIR");
        testing::set_application_folder(std::nullopt);
        modules::testing::reset();
        chdir("/");
        fs::remove_all(root);
    }
    std::optional<int> run_main() {
        static char arg0[] = "norvane";
        static char* argv[] = {arg0, nullptr};
        static int argc = 1;
        return main(argc, argv);
    }
    fs::path root;
};

TEST_F(ShellMainTest, EventLoopValueBecomesTheExitRequestAndClosingDoesNotQuit) {
    // The variant closes its window first; only then does it quit with the code.
    setenv("NORVANE_TEST_QUIT_CODE", "7", 1);
    testing::setup_with({build_dir() / "test_modules" / "primary_view_quitting", build_dir() / "lib"});
    EXPECT_EQ(run_main(), std::optional<int>(7));
    EXPECT_FALSE(fs::exists(root / "tmp" / kLockFileName));
}

TEST_F(ShellMainTest, FailurePathReturnsWithoutStatus) {
    testing::setup_with({build_dir() / "test_modules" / "primary_view_throwing", build_dir() / "lib"});
    EXPECT_EQ(run_main(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "tmp" / kLockFileName));
}

TEST_F(ShellMainTest, RefusedLockIsAnExitRequestOfOne) {
    // Another open file description holding the lock stands in for a running instance.
    fs::path lock = root / "tmp" / kLockFileName;
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0 || ::lockf(fd, F_LOCK, 0) != 0) _exit(2);
        std::ofstream(root / "locked").flush();
        pause();
        _exit(0);
    }
    while (!fs::exists(root / "locked")) usleep(1000);
    testing::setup_with({build_dir() / "test_modules" / "primary_view_quitting", build_dir() / "lib"});
    ::testing::internal::CaptureStderr();
    auto status = run_main();
    std::string err = ::testing::internal::GetCapturedStderr();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_EQ(err, kAlreadyRunning);
    EXPECT_TRUE(fs::exists(lock));
}

TEST_F(ShellMainTest, MainWindowModuleMissingFailsTheSetUp) {
    EXPECT_THROW(testing::setup_with({root / "app"}), modules::ModuleNotFound);
}

TEST_F(ShellMainTest, WindowIconChoice) {
    fs::path icons = root / "app" / "gui" / "icon";
    EXPECT_EQ(window_icon_path(), std::nullopt);
    fs::create_directories(icons);
    std::ofstream(icons / "logo.png") << "png";
    EXPECT_EQ(window_icon_path(), std::optional<fs::path>(icons / "logo.png"));
    std::ofstream(icons / "logo256_0.png") << "png";
    EXPECT_EQ(window_icon_path(), std::optional<fs::path>(icons / "logo256_0.png"));
}

TEST_F(ShellMainTest, LockFileLivesInTheTemporaryFolder) {
    EXPECT_EQ(lock_file_path(), root / "tmp" / "front_shell.lock");
}

}  // namespace
}  // namespace norvane::front_shell
