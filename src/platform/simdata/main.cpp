// norvane-simdata: the simulated data service as a process of its own on 127.0.0.1.
//   norvane-simdata [--userprofile DIR --instance NAME] [--data-dir DIR] [--app-dir DIR]
//                   [--fixture FILE] [--port N] [--call-log FILE]
// With an instance it announces itself as a terminal does: DIR/.brovik/NAME/zodata.cfg with its
// address and folders, and running_status held locked (lockf) while it runs; both are withdrawn on
// SIGTERM or SIGINT. --port 0 (the default) takes an ephemeral port. --call-log writes one JSON line
// per call. "norvane-simdata listening on 127.0.0.1:PORT" on standard output says it is ready.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/datacenter_sim/fixture.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace fs = std::filesystem;
using datacenter::Value;

namespace {

const char* kUsage =
    "usage: norvane-simdata [--userprofile DIR --instance NAME] [--data-dir DIR] [--app-dir DIR]\n"
    "                       [--fixture FILE] [--port N] [--call-log FILE]\n";

const char* kHelp =
    "\n"
    "The simulated data service on 127.0.0.1, for the market-data client and the strategy runner.\n"
    "\n"
    "  --userprofile DIR  announce the service as a running terminal under DIR\n"
    "  --instance NAME    (DIR/.brovik/NAME/zodata.cfg and running_status); the two go together\n"
    "  --data-dir DIR     the terminal's data folder the service reports\n"
    "  --app-dir DIR      the terminal's program folder the service reports\n"
    "  --fixture FILE     the JSON fixture the service answers from (bars, ticks, instruments, ...)\n"
    "  --port N           the port to listen on (0, the default: an ephemeral port)\n"
    "  --call-log FILE    append one JSON line per call the service answers\n"
    "  -h, --help         print this help and exit\n"
    "\n"
    "Prints \"norvane-simdata listening on 127.0.0.1:PORT\" once it serves and its announcement is\n"
    "in place. Runs until SIGTERM or SIGINT (Ctrl+C), then withdraws its announcement (zodata.cfg\n"
    "and running_status).\n";

int usage(const std::string& why) {
    std::cerr << "norvane-simdata: " << why << "\n" << kUsage;
    return 2;
}

// Written beside and renamed into place, so a scanner never reads half a file.
bool write_file_atomically(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    std::string userprofile, instance, data_dir, app_dir, fixture_file, call_log;
    bool have_data_dir = false, have_app_dir = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << kHelp;
            return 0;
        }
        static const char* const kOptions[] = {"--userprofile", "--instance", "--data-dir", "--app-dir",
                                               "--fixture",     "--call-log", "--port"};
        if (std::find(std::begin(kOptions), std::end(kOptions), arg) == std::end(kOptions))
            return usage((arg.starts_with("-") ? "unknown option " : "unexpected argument ") + arg);
        if (i + 1 >= argc) return usage("missing value after " + arg);
        std::string value = argv[++i];
        if (arg == "--userprofile") {
            userprofile = value;
        } else if (arg == "--instance") {
            instance = value;
        } else if (arg == "--data-dir") {
            data_dir = value;
            have_data_dir = true;
        } else if (arg == "--app-dir") {
            app_dir = value;
            have_app_dir = true;
        } else if (arg == "--fixture") {
            fixture_file = value;
        } else if (arg == "--call-log") {
            call_log = value;
        } else if (arg == "--port") {
            try {
                std::size_t used = 0;
                port = std::stoi(value, &used);
                if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range(value);
            } catch (const std::exception&) {
                return usage("bad --port " + value);
            }
        }
    }
    if (userprofile.empty() != instance.empty()) return usage("--userprofile and --instance go together");
    if (!instance.empty() && (instance == "." || instance == ".." || instance.find('/') != std::string::npos))
        return usage("bad --instance " + instance);

    // Signals are taken by sigwait below, never by a handler on a random thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Value fixture = Value::object();
    try {
        if (!fixture_file.empty()) fixture = datacenter::read_fixture_file(fixture_file);
    } catch (const std::exception& e) {
        std::cerr << "norvane-simdata: " << e.what() << "\n";
        return 1;
    }
    if (have_data_dir) fixture["folders"]["data_dir"] = data_dir;
    if (have_app_dir) fixture["folders"]["app_dir"] = app_dir;
    auto service = datacenter::SimDataService::create(fixture);

    std::mutex log_mutex;
    std::ofstream log;
    if (!call_log.empty()) {
        log.open(call_log, std::ios::binary | std::ios::app);
        if (!log) {
            std::cerr << "norvane-simdata: cannot write " << call_log << "\n";
            return 1;
        }
        service->set_call_sink([&](const datacenter::CallRecord& rec) {
            Value line{{"interface", rec.interface}, {"name", rec.name}, {"args", rec.args}};
            std::lock_guard lock(log_mutex);
            log << line.dump(-1, ' ', false, Value::error_handler_t::replace) << "\n" << std::flush;
        });
    }

    auto server = datacenter::LoopbackServer::open(service, "127.0.0.1", port, port == 0 ? 0 : port);
    if (!server) {
        std::cerr << "norvane-simdata: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }

    fs::path folder, marker, announcement;
    int marker_fd = -1;
    if (!instance.empty()) {
        folder = fs::path(userprofile) / ".brovik" / instance;
        std::error_code ec;
        fs::create_directories(folder, ec);
        // The marker appears only once locked (a scan between its creation and its lock would take it
        // for a stale one and remove it), and the instance file only after it.
        marker = folder / "running_status";
        const fs::path fresh = folder / ("running_status." + std::to_string(::getpid()));
        marker_fd =
            ec ? -1 : ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (marker_fd < 0 || ::lockf(marker_fd, F_TLOCK, 0) != 0 ||
            ::rename(fresh.c_str(), marker.c_str()) != 0) {
            std::cerr << "norvane-simdata: cannot hold " << marker.string() << "\n";
            return 1;
        }
        Value cfg{{"ip", "127.0.0.1"},
                  {"port", server->port()},
                  {"root_dir", service->app_dir()},
                  {"data_dir", service->data_dir()}};
        announcement = folder / "zodata.cfg";
        if (!write_file_atomically(announcement, cfg.dump(2))) {
            std::cerr << "norvane-simdata: cannot write " << announcement.string() << "\n";
            std::error_code gone;
            fs::remove(marker, gone);
            return 1;
        }
    }
    std::cout << "norvane-simdata listening on 127.0.0.1:" << server->port() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);

    if (marker_fd >= 0) {
        // The announcement first: a scan that still finds it finds the marker held.
        std::error_code ec;
        fs::remove(announcement, ec);
        fs::remove(marker, ec);
        ::lockf(marker_fd, F_ULOCK, 0);
        ::close(marker_fd);
    }
    server->stop();
    service->drop_clients();
    return 0;
}
