#include "front_shell/front_shell.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "common/paths.hpp"
#include "common/type_names.hpp"
#include "front_shell/app_folder.hpp"
#include "front_shell/config.hpp"
#include "front_shell/main_window_interface.hpp"
#include "front_shell/updater_interface.hpp"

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

// A start that cannot go on for a reason the user must fix (no display, a log level the logger does
// not know): the failure path, as for any other failure.
struct StartRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SIGTERM (logout, kill) and SIGINT (the terminal's interrupt key) end the run as the window's own
// quit does. The handler only writes a byte to a pipe; the event loop and the pauses watch its other
// end, so an orderly exit follows wherever the signal arrives.
class QuitSignals {
  public:
    QuitSignals() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        _read = fds[0];
        s_write = fds[1];
        struct sigaction sa {};
        sa.sa_handler = &QuitSignals::on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, &_old_term);
        ::sigaction(SIGINT, &sa, &_old_int);
    }
    ~QuitSignals() {
        if (_read < 0) return;
        ::sigaction(SIGTERM, &_old_term, nullptr);
        ::sigaction(SIGINT, &_old_int, nullptr);
        const int w = s_write;
        s_write = -1;
        ::close(w);
        ::close(_read);
    }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Readable once a signal came; -1 when the pipe could not be made (the signals then keep their
    // default action).
    int fd() const { return _read; }

    // Quits the event loop when a signal came or comes. Needs the QApplication; lives as long as it.
    std::unique_ptr<QSocketNotifier> watch() const {
        if (_read < 0) return nullptr;
        auto notifier = std::make_unique<QSocketNotifier>(_read, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
        return notifier;
    }

  private:
    static void on_signal(int) {
        const int saved = errno;
        const int w = s_write;
        if (w >= 0) {
            const char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(w, &byte, 1);
        }
        errno = saved;
    }

    static inline volatile std::sig_atomic_t s_write = -1;
    int _read = -1;
    struct sigaction _old_term {};
    struct sigaction _old_int {};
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

// Waits for one line on the standard input; ends at once without one, and when a quit signal came
// (`quit_fd` readable; -1 for none).
void wait_for_line(int quit_fd) {
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_fd, POLLIN, 0}};
        int rc = ::poll(fds, quit_fd >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (quit_fd >= 0 && fds[1].revents != 0)) return;
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || c == '\n') return;
    }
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

// The text of system.log_level as written ("INFO" without one). Worked out before any output is
// removed, so its failures still reach the old outputs.
std::string log_level_text(const Value& config) {
    const Value* system = find_key(config, "system");
    if (system == nullptr) return "INFO";
    if (!system->is_object())
        throw std::runtime_error(std::string("'") + system->type_name() + "' object has no attribute 'get'");
    const Value* level = find_key(*system, "log_level");
    if (level == nullptr) return "INFO";
    if (!level->is_string())
        throw std::runtime_error(std::string("'") + level->type_name() + "' object has no attribute 'upper'");
    return level->get<std::string>();
}

// "DEBUG, INFO, ..." : every name the logger takes.
std::string accepted_level_names() {
    std::string names;
    for (int l = spdlog::level::trace; l < spdlog::level::off; ++l) {
        const char* name = log::level_name(static_cast<spdlog::level::level_enum>(l));
        if (!log::level_from_name(name)) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

void set_up_logging(const Value& config, bool has_error_stream) {
    const std::string written = log_level_text(config);
    const std::string level = upper(written);
    const bool packaged = paths::is_packaged();
    const bool should_log_to_console = !packaged || has_error_stream;
    // Without an output the level is never used, so it is not checked either. A name the logger
    // refuses is reported while the first output is still there, so the user sees which and why.
    std::optional<spdlog::level::level_enum> lvl;
    if (should_log_to_console) {
        lvl = log::level_from_name(level);
        if (!lvl)
            throw StartRefused("未知的日志级别 system.log_level: \"" + written +
                               "\"，可用的级别: " + accepted_level_names() + "（不分大小写）");
    }
    auto logger = log::app();
    logger->sinks().clear();
    if (!should_log_to_console) return;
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

std::unique_ptr<Updater> start_updater(MainWindow& window) {
    print_line("尝试初始化自动更新器...");
    auto logger = log::app();
    try {
        print_line("导入 SelfRefresh 模块...");
        auto create =
            modules::load("self_refresh")->entry<NorvaneSelfRefreshCreate>("norvane_self_refresh_create");
        print_line("SelfRefresh 模块导入成功");
        print_line("创建 SelfRefresh 实例，parent: " + window.text());
        std::unique_ptr<Updater> updater(create(window.widget()));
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

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Connects to a local socket (`abstract`: in the abstract namespace); true when something listens.
bool unix_socket_answers(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

// A TCP connect to host:port, bounded at two seconds.
bool tcp_answers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                 err == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

// Whether an X server answers at DISPLAY ("[host]:N[.S]"; no host, or "unix", is the local socket).
bool x_display_answers(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return unix_socket_answers(path, true) || unix_socket_answers(path, false);
    }
    return tcp_answers(host, 6000 + std::stoi(number));
}

// Whether a Wayland compositor answers at WAYLAND_DISPLAY (a path, or a name in XDG_RUNTIME_DIR).
bool wayland_display_answers(const std::string& display) {
    if (!display.empty() && display.front() == '/') return unix_socket_answers(display, false);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    return unix_socket_answers(std::string(runtime) + "/" + display, false);
}

// The platform chosen by -platform NAME (the last one given) or QT_QPA_PLATFORM; empty for none.
std::string chosen_platform(int argc, char** argv) {
    std::string chosen;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-platform" || arg == "--platform") chosen = argv[i + 1];
    }
    if (chosen.empty() && env_set("QT_QPA_PLATFORM")) chosen = std::getenv("QT_QPA_PLATFORM");
    return chosen;
}

// Whether Qt has somewhere to start. Without a display it ends the process at once (abort), leaving
// the lock file behind, also when DISPLAY or WAYLAND_DISPLAY names a server that is not there: so
// the display is tried here first. A platform chosen by name is Qt's to start, except the two that
// need a display server.
void check_platform(int argc, char** argv) {
    const std::string chosen = chosen_platform(argc, argv);
    // Qt takes a list of plugins ("wayland;xcb"), each with options after a colon.
    bool x_allowed = chosen.empty(), wayland_allowed = chosen.empty();
    for (std::size_t at = 0; !chosen.empty() && at <= chosen.size();) {
        const std::size_t end = std::min(chosen.find(';', at), chosen.size());
        const std::string name = chosen.substr(at, end - at);
        const std::string plugin = name.substr(0, name.find(':'));
        if (plugin == "xcb")
            x_allowed = true;
        else if (plugin.rfind("wayland", 0) == 0)
            wayland_allowed = true;
        else if (!plugin.empty())
            return;  // a platform without a display server (offscreen, vnc, eglfs...)
        at = end + 1;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool has_x = x_allowed && display != nullptr && *display != '\0';
    const bool has_wayland = wayland_allowed && wayland != nullptr && *wayland != '\0';
    if (chosen.empty() && !has_x && !has_wayland)
        throw StartRefused(
            "未找到显示: DISPLAY 和 WAYLAND_DISPLAY 均未设置，也未选择 Qt 平台。请在图形桌面中启动，"
            "或选择一个平台，例如 QT_QPA_PLATFORM=offscreen 或参数 -platform offscreen");
    if (has_x && x_display_answers(display)) return;
    if (has_wayland && wayland_display_answers(wayland)) return;
    std::string named;
    if (has_x) named = std::string("DISPLAY=") + display;
    if (has_wayland) named += (named.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + wayland;
    if (named.empty()) named = std::string("平台 ") + chosen + " 需要的 DISPLAY 或 WAYLAND_DISPLAY 未设置";
    throw StartRefused("无法连接到显示: " + named +
                       "。请在图形桌面中启动，或选择一个平台，例如 QT_QPA_PLATFORM=offscreen 或参数 "
                       "-platform offscreen");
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

void setup() { testkit::setup_with(modules::default_search_path()); }

namespace testkit {
void setup_with(std::vector<fs::path> search_path) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_previous_handler == nullptr) g_previous_handler = qInstallMessageHandler(quiet_png_profiles);
    modules::set_search_path(std::move(search_path));
    g_create_view = bind_primary_view();
}
}  // namespace testkit

MainResult main(int& argc, char** argv) {
    const bool has_error_stream = take_standard_streams();
    _suppress_requests_warning();
    const fs::path lock_file = lock_file_path();
    std::optional<Lock> lock;
    try {
        lock.emplace(lock_file);
    } catch (const ExitRequest& exit) {
        return {exit.status, true};
    }

    MainResult result;
    const QuitSignals quit_signals;
    // Held until after the clean-up; destroyed updater first, application last.
    Value config;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QSocketNotifier> quit_watch;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Updater> updater;
    auto failure_pause = [&] {
        if (!paths::is_packaged()) {
            write_out("\n程序遇到错误，按回车键退出...");
            wait_for_line(quit_signals.fd());
        }
    };
    try {
        config = load_config();
        set_up_logging(config, has_error_stream);
        check_platform(argc, argv);
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        quit_watch = quit_signals.watch();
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
        result.status = QApplication::exec();
    } catch (const std::exception& e) {
        result.failed = true;
        auto logger = log::app();
        logger->error(std::string("应用程序运行出错: ") + e.what());
        logger->error(trace_text(e));
        failure_pause();
    } catch (...) {
        result.failed = true;
        auto logger = log::app();
        logger->error("应用程序运行出错: unknown error");
        logger->error("Traceback: unknown exception");
        failure_pause();
    }

    lock->release();
    if (paths::is_packaged()) {
        write_out("\n程序已结束，按回车键退出...");
        wait_for_line(quit_signals.fd());
    }
    quit_watch.reset();
    updater.reset();
    window.reset();
    app.reset();
    return result;
}

}  // namespace norvane::front_shell
