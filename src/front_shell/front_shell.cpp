#include "front_shell/front_shell.hpp"

#include <fcntl.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QRegularExpression>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "common/paths.hpp"
#include "front_shell/app_folder.hpp"
#include "front_shell/config.hpp"
#include "gui/main_window.hpp"
#include "utils/self_refresh/updater.hpp"

namespace norvane::front_shell {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
NorvanePrimaryViewCreate g_create_view = nullptr;
QtMessageHandler g_previous_handler = nullptr;

// Unwinds to the final clean-up with the status to end with.
struct ExitRequest {
    int status;
};

void print_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void write_out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void write_err(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

bool has_stream(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Whether the process started with an error stream. A missing standard stream gets /dev/null, so that a
// file opened later (the lock file) cannot take its number and receive what is written there.
bool take_standard_streams() {
    const bool had_error_stream = has_stream(STDERR_FILENO);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (has_stream(fd)) continue;
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);  // dup2 leaves the copy without close-on-exec
            ::close(null_fd);
        } else {
            ::fcntl(fd, F_SETFD, 0);
        }
    }
    return had_error_stream;
}

// Waits for one line on the standard input; ends at once without one.
void wait_for_line() {
    std::string line;
    std::getline(std::cin, line);
    std::cin.clear();
}

std::string trace_text(const std::exception& e) {
    return "Traceback: " + exception_type_name(e) + ": " + e.what();
}

void quiet_png_profiles(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const QRegularExpression png_iccp(".*libpng.*iCCP.*");
    if (png_iccp.match(message).hasMatch()) return;
    if (g_previous_handler != nullptr) {
        g_previous_handler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

NorvanePrimaryViewCreate bind_primary_view() {
    try {
        return modules::load("primary_view")->entry<NorvanePrimaryViewCreate>("norvane_primary_view_create");
    } catch (const std::exception&) {
        modules::prepend_search_folder(application_folder() / "gui");
        try {
            return modules::load("primary_view")
                ->entry<NorvanePrimaryViewCreate>("norvane_primary_view_create");
        } catch (const modules::SymbolNotFound& e) {
            throw modules::ModuleNotFound(e.what());
        }
    }
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Works out the level before any output is removed, so its failures still reach the old outputs.
std::string log_level_of(const Value& config) {
    const Value* system = find_key(config, "system");
    if (system == nullptr) return "INFO";
    if (!system->is_object())
        throw std::runtime_error(std::string("'") + system->type_name() + "' object has no attribute 'get'");
    const Value* level = find_key(*system, "log_level");
    if (level == nullptr) return "INFO";
    if (!level->is_string())
        throw std::runtime_error(std::string("'") + level->type_name() + "' object has no attribute 'upper'");
    return upper(level->get<std::string>());
}

void set_up_logging(const Value& config, bool has_error_stream) {
    const std::string level = log_level_of(config);
    auto logger = log::app();
    logger->sinks().clear();
    const bool packaged = paths::is_packaged();
    const bool should_log_to_console = !packaged || has_error_stream;
    // Without an output the level is never used, so it is not checked either.
    if (!should_log_to_console) return;
    auto lvl = log::level_from_name(level);
    if (!lvl) throw std::invalid_argument("Unknown level: '" + level + "'");
    logger->set_level(*lvl);
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(log::make_formatter());
    sink->set_level(*lvl);
    logger->sinks().push_back(sink);
    if (packaged)
        logger->info("[打包模式] 日志级别: " + level + " (控制台输出已启用)");
    else
        logger->info("日志级别已设置为: " + level);
}

std::unique_ptr<utils::Updater> start_updater(gui::MainWindow& window) {
    print_line("尝试初始化自动更新器...");
    auto logger = log::app();
    try {
        print_line("导入 SelfRefresh 模块...");
        auto create =
            modules::load("self_refresh")->entry<NorvaneSelfRefreshCreate>("norvane_self_refresh_create");
        print_line("SelfRefresh 模块导入成功");
        print_line("创建 SelfRefresh 实例，parent: " + window.text());
        std::unique_ptr<utils::Updater> updater(create(window.widget()));
        print_line("调用 check_for_updates()...");
        updater->check_for_updates();
        print_line("自动更新器初始化成功");
        logger->info("自动更新器初始化成功");
        return updater;
    } catch (const modules::ModuleNotFound& e) {
        print_line(std::string("导入 SelfRefresh 失败: ") + e.what());
        logger->error(std::string("导入 SelfRefresh 失败: ") + e.what());
    } catch (const modules::SymbolNotFound& e) {
        print_line(std::string("导入 SelfRefresh 失败: ") + e.what());
        logger->error(std::string("导入 SelfRefresh 失败: ") + e.what());
    } catch (const std::exception& e) {
        print_line(std::string("初始化自动更新器失败: ") + e.what());
        print_line("详细错误信息:\n" + trace_text(e));
        logger->error(std::string("初始化自动更新器失败: ") + e.what());
    }
    return nullptr;
}

class Lock {
  public:
    // Exits with the refusal message when the file cannot be opened or locked.
    explicit Lock(const fs::path& path) : _path(path) {
        // O_NOFOLLOW: a planted symlink must not make us truncate another file.
        _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (_fd < 0 || ::lockf(_fd, F_TLOCK, 0) != 0) {
            // The descriptor stays open until the process ends, as the refusal path wants.
            write_err(kAlreadyRunning);
            throw ExitRequest{1};
        }
    }
    void release() noexcept {
        if (_fd < 0) return;
        int fd = _fd;
        _fd = -1;
        // A failing step ends the three.
        if (::lockf(fd, F_ULOCK, 0) != 0) return;
        if (::close(fd) != 0) return;
        std::error_code ec;
        fs::remove(_path, ec);
    }

  private:
    fs::path _path;
    int _fd = -1;
};

}  // namespace

void _suppress_requests_warning() {}

bool set_window_icon() {
    auto icon = window_icon_path();
    if (!icon) return false;
    // Read as PNG outright: probing the content would load every image-format plugin at start-up.
    QImageReader reader(QString::fromStdString(icon->string()), "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) {
        log::app()->warn("图标文件无法读取: " + icon->string() + " (" + reader.errorString().toStdString() +
                         ")");
        return false;
    }
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
    return true;
}

std::optional<fs::path> window_icon_path() {
    const fs::path icons = application_folder() / "gui" / "icon";
    std::error_code ec;
    if (fs::exists(icons / "logo256_0.png", ec)) return icons / "logo256_0.png";
    if (fs::exists(icons / "logo.png", ec)) return icons / "logo.png";
    return std::nullopt;
}

fs::path lock_file_path() { return paths::temporary_folder() / kLockFileName; }

void setup() { testing::setup_with(modules::default_search_path()); }

namespace testing {
void setup_with(std::vector<fs::path> search_path) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_previous_handler == nullptr) g_previous_handler = qInstallMessageHandler(quiet_png_profiles);
    modules::set_search_path(std::move(search_path));
    g_create_view = bind_primary_view();
}
}  // namespace testing

std::optional<int> main(int& argc, char** argv) {
    const bool has_error_stream = take_standard_streams();
    _suppress_requests_warning();
    const fs::path lock_file = lock_file_path();
    std::optional<Lock> lock;
    try {
        lock.emplace(lock_file);
    } catch (const ExitRequest& exit) {
        return exit.status;
    }

    std::optional<int> status;
    // Held until after the clean-up; destroyed updater first, application last.
    Value config;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<gui::MainWindow> window;
    std::unique_ptr<utils::Updater> updater;
    try {
        config = load_config();
        set_up_logging(config, has_error_stream);
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        set_window_icon();
        NorvanePrimaryViewCreate create;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            create = g_create_view;
        }
        if (create == nullptr)
            throw std::logic_error("the main window module is not bound (setup() did not run)");
        window.reset(create(config));
        window->show();
        updater = start_updater(*window);
        status = QApplication::exec();
    } catch (const std::exception& e) {
        auto logger = log::app();
        logger->error(std::string("应用程序运行出错: ") + e.what());
        logger->error(trace_text(e));
        if (!paths::is_packaged()) {
            write_out("\n程序遇到错误，按回车键退出...");
            wait_for_line();
        }
    } catch (...) {
        auto logger = log::app();
        logger->error("应用程序运行出错: unknown error");
        logger->error("Traceback: unknown exception");
        if (!paths::is_packaged()) {
            write_out("\n程序遇到错误，按回车键退出...");
            wait_for_line();
        }
    }

    lock->release();
    if (paths::is_packaged()) {
        write_out("\n程序已结束，按回车键退出...");
        wait_for_line();
    }
    updater.reset();
    window.reset();
    app.reset();
    return status;
}

}  // namespace norvane::front_shell
