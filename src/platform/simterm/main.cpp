// norvane-simterm: the simulated broker terminal as a process of its own on 127.0.0.1.
//   norvane-simterm --user-data DIR [--account ID[:TYPE[:CASH]]]... [--position ID:CODE:VOLUME:COST]...
//                   [--verbose]
// Announces its ephemeral port in DIR (file "simterm.port") for the trading library, serves
// library clients and a control channel, and ends on SIGTERM, SIGINT or the control command
// "shutdown", removing the announcement.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/numtext.hpp"
#include "platform/simterm/simterm_server.hpp"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// A figure of the command line, read the same whatever the locale.
double number_arg(const std::string& text) {
    if (auto d = norvane::parse_double(text, false)) return *d;
    throw std::invalid_argument("not a number: " + text);
}

int usage(const std::string& why) {
    std::cerr << "norvane-simterm: " << why << "\n"
              << "usage: norvane-simterm --user-data DIR [--account ID[:TYPE[:CASH]]]... "
                 "[--position ID:CODE:VOLUME:COST]... [--verbose]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    bool verbose = false;
    std::vector<std::string> accounts, positions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--user-data")
            dir = value();
        else if (arg == "--account")
            accounts.push_back(value());
        else if (arg == "--position")
            positions.push_back(value());
        else if (arg == "--verbose")
            verbose = true;
        else
            return usage("unknown argument " + arg);
    }
    if (dir.empty()) return usage("--user-data is required");

    // Signals are taken by sigtimedwait below, never by a handler on a random thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        auto terminal = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Behavioural);
        for (const auto& a : accounts) {
            auto p = split(a, ':');
            if (p.empty() || p[0].empty()) return usage("bad --account " + a);
            terminal->add_account(p[0], p.size() > 1 ? std::stoi(p[1]) : 2,
                                  p.size() > 2 ? number_arg(p[2]) : 1000000.0);
        }
        for (const auto& a : positions) {
            auto p = split(a, ':');
            if (p.size() != 4) return usage("bad --position " + a);
            terminal->set_position(p[0], p[1], std::stoll(p[2]), std::stoll(p[2]), number_arg(p[3]));
        }
        norvane::simterm::SimTermServer::LogFn log;
        if (verbose) log = [](const std::string& line) { std::cerr << "simterm: " << line << std::endl; };
        norvane::simterm::SimTermServer server(terminal, dir, log);
        std::cout << "norvane-simterm listening on 127.0.0.1:" << server.port() << std::endl;
        timespec step{0, 100 * 1000 * 1000};
        while (!server.shutdown_requested()) {
            if (sigtimedwait(&stop_signals, nullptr, &step) > 0) break;
        }
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "norvane-simterm: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
