// The shell's start-up: set-up when the module is loaded, then main(): single-instance lock,
// configuration, logging, Qt application, main window, updater, event loop, clean-up and pauses.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::front_shell {

inline constexpr const char* kLockFileName = "front_shell.lock";
inline constexpr const char* kAlreadyRunning = "应用程序已经在运行中，无法启动多个实例。\n";

// Set-up at load: mutes the PNG colour-profile warning, fixes the lookup order and binds the main
// window module (a second attempt from the application folder's "gui"). Throws
// modules::ModuleNotFound when the main window module cannot be loaded.
void setup();

// Has no library warning to mute: kept as the start-up step it is.
void _suppress_requests_warning();

struct MainResult {
    // The exit status requested (1 for a refused second instance, the event loop's value after a
    // normal run, also one ended by SIGTERM or SIGINT), or nullopt after the failure path.
    std::optional<int> status;
    // The run failed: the lock was refused (a second instance) or the failure path was taken (no
    // display, a log level the logger does not know, a main window that cannot start...). The
    // process then ends with status 1.
    bool failed = false;
};

// A failure before the lock leaves as an exception. argc/argv reach the QApplication and must
// outlive the call.
MainResult main(int& argc, char** argv);

// The window icon file: gui/icon/logo256_0.png under the application folder, else logo.png there.
std::optional<std::filesystem::path> window_icon_path();

// Makes the icon file (when there is one) the application's window icon; a file that is not a readable
// PNG is logged at warning and sets none. True when an icon was set. Needs the QApplication.
bool set_window_icon();

// The lock file path ("front_shell.lock" in the temporary folder). Throws when there is none.
std::filesystem::path lock_file_path();

namespace testkit {
// setup() with a lookup order of the test's choosing.
void setup_with(std::vector<std::filesystem::path> search_path);
}  // namespace testkit

}  // namespace norvane::front_shell
