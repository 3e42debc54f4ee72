// norvane-strategy: runs one strategy script from outside the desk.
//   norvane-strategy SCRIPT [--param JSON]
// The data service is found the way the market-data client always finds it (a running terminal's
// announcement under the user profile). A back-test prints its index table; a failure prints its
// text (a script's error with its trace) on standard error and ends with status 1. SIGINT or
// SIGTERM ends a simulation or live run cleanly (its stop hook runs); a second one ends the
// process at once.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "brovik/plexotools/embed.hpp"
#include "brovik/zodata_core/zodata.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "norvane-strategy: " << why << "\n"
              << "usage: norvane-strategy SCRIPT [--param JSON]\n";
    return 2;
}

// Flushes and leaves without running static destructors: library threads may still be winding
// down, and the interpreter is never finalised.
[[noreturn]] void leave(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::string script, param = "{}";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--param") {
            if (i + 1 >= argc) return usage("missing value after --param");
            param = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown argument " + arg);
        } else if (script.empty()) {
            script = arg;
        } else {
            return usage("more than one script given");
        }
    }
    if (script.empty()) return usage("no script given");

    // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
    // sees these signals (the interpreter installs no handlers of its own).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread([stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        brovik::plexotools::request_stop();
        sigwait(&stop_signals, &sig);
        std::cerr << "norvane-strategy: interrupted\n";
        leave(130);
    }).detach();

    int status = 0;
    try {
        auto outcome = brovik::plexotools::run_strategy_file(script, param);
        if (outcome.backtest)
            std::cout << brovik::plexotools::backtest_index_text(outcome.request_id) << "\n";
    } catch (const brovik::plexotools::ScriptError& e) {
        std::cerr << e.trace();
        if (!e.trace().empty() && e.trace().back() != '\n') std::cerr << "\n";
        status = 1;
    } catch (const std::exception& e) {
        std::cerr << "norvane-strategy: " << e.what() << "\n";
        status = 1;
    }
    try {
        brovik::zodata::disconnect();
    } catch (const std::exception&) {
        // already gone
    }
    leave(status);
}
