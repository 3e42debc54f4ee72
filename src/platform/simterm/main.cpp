// norvane-simterm: the simulated broker terminal as a process of its own on 127.0.0.1.
//   norvane-simterm --user-data DIR [--account ID[:TYPE[:CASH]]]... [--position ID:CODE:VOLUME:COST]...
//                   [--fill full|none|partial] [--fill-ratio R] [--verbose]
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

// An empty text gives no parts, and a separator at the end adds no empty part, while one in the
// middle does: "A1:2:" gives two parts, "A1::5" three with an empty one between.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// A figure of the command line, read the same whatever the locale.
double number_arg(const std::string& text) {
    // A throw here ends in main's catch, so a bad figure exits with 1, not with the 2 of usage.
    if (auto d = norvane::parse_double(text, false)) return *d;
    throw std::invalid_argument("not a number: " + text);
}

const char* kUsage =
    "usage: norvane-simterm --user-data DIR [--account ID[:TYPE[:CASH]]]...\n"
    "                       [--position ID:CODE:VOLUME:COST]... [--fill full|none|partial]\n"
    "                       [--fill-ratio R] [--verbose]\n";

const char* kHelp =
    "\n"
    "The simulated broker terminal on 127.0.0.1, for the trading client (the broker desk).\n"
    "\n"
    "  --user-data DIR     the terminal's user-data folder: the port is announced in DIR/simterm.port\n"
    "  --account ID[:TYPE[:CASH]]\n"
    "                      an account (TYPE 2, stock, and CASH 1000000 by default); repeatable\n"
    "  --position ID:CODE:VOLUME:COST\n"
    "                      a position of an account, e.g. 8800001:600000.SH:1000:10.5; repeatable\n"
    "  --fill MODE         what happens to an accepted order: full (the default) fills it at once,\n"
    "                      none leaves it pending (reported, status 50) until it is cancelled or\n"
    "                      filled over the control channel, partial fills a part of it at once and\n"
    "                      leaves the rest pending (status 55)\n"
    "  --fill-ratio R      the part partial fills, 0 < R < 1 (default 0.5), rounded down to whole\n"
    "                      shares: an order whose part rounds to none stays pending whole\n"
    "  --verbose           log each request on standard error\n"
    "  -h, --help          print this help and exit\n"
    "\n"
    "Runs until SIGTERM, SIGINT (Ctrl+C) or the control command \"shutdown\", then withdraws its\n"
    "announcement.\n";

// Hands back the exit status, so main can refuse a command line in one return statement.
int usage(const std::string& why) {
    std::cerr << "norvane-simterm: " << why << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, fill = "full", ratio_text;
    bool verbose = false;
    // Only collected in the loop and applied once the terminal exists, so an account and its
    // positions may come in either order.
    std::vector<std::string> accounts, positions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i past the value it takes, through the reference capture, so the loop does not
        // read that value again as a flag. With nothing left it gives an empty string, which makes
        // a closing --user-data fail the check below.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << kHelp;
            return 0;
        } else if (arg == "--user-data")
            dir = value();
        else if (arg == "--fill")
            fill = value();
        else if (arg == "--fill-ratio")
            ratio_text = value();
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
    using zoclient::sim::FillMode;
    FillMode fill_mode = FillMode::Full;
    if (fill == "none")
        fill_mode = FillMode::None;
    else if (fill == "partial")
        fill_mode = FillMode::Partial;
    else if (fill != "full")
        return usage("bad --fill " + fill + " (full, none or partial)");
    double fill_ratio = 0.5;
    if (!ratio_text.empty()) {
        auto r = norvane::parse_double(ratio_text, false);
        // Put as a negated range so that NaN, for which both comparisons are false, is refused
        // along with 0 and 1.
        if (!r || !(*r > 0.0 && *r < 1.0)) return usage("bad --fill-ratio " + ratio_text + " (0 < R < 1)");
        // Checked after the loop, when the mode is settled, so --fill-ratio may stand before
        // --fill.
        if (fill_mode != FillMode::Partial) return usage("--fill-ratio goes with --fill partial");
        fill_ratio = *r;
    }

    // Signals are taken by sigtimedwait below, never by a handler on a random thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Must come before any thread is started: a new thread inherits this mask, and one with the
    // signals unblocked would let SIGTERM end the process before server.stop() runs. A signal sent
    // during the set-up stays pending until the first sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        auto terminal = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Behavioural);
        terminal->set_fill_mode(fill_mode, fill_ratio);
        for (const auto& a : accounts) {
            auto p = split(a, ':');
            if (p.empty() || p[0].empty()) return usage("bad --account " + a);
            // "A1" alone becomes type 2 with 1000000.0 in cash; "A1:2:100000" sets both.
            terminal->add_account(p[0], p.size() > 1 ? std::stoi(p[1]) : 2,
                                  p.size() > 2 ? number_arg(p[2]) : 1000000.0);
        }
        for (const auto& a : positions) {
            auto p = split(a, ':');
            if (p.size() != 4) return usage("bad --position " + a);
            terminal->set_position(p[0], p[1], std::stoll(p[2]), std::stoll(p[2]), number_arg(p[3]));
        }
        // One write a line: connections log from threads of their own, and pieces written apart interleave.
        norvane::simterm::SimTermServer::LogFn alert = [](const std::string& line) {
            std::cerr << "simterm: " + line + "\n" << std::flush;
        };
        norvane::simterm::SimTermServer::LogFn log;
        // Without --verbose this stays an empty function; alert is handed over either way, so its
        // lines reach standard error even in a quiet run.
        if (verbose) log = alert;
        // Built after the accounts and positions are in, so no client can connect and find them
        // half set up.
        norvane::simterm::SimTermServer server(terminal, dir, log, alert);
        std::cout << "norvane-simterm listening on 127.0.0.1:" << server.port() << std::endl;
        timespec step{0, 100 * 1000 * 1000};
        while (!server.shutdown_requested()) {
            // Gives the signal's number when one arrives and -1 when the 100 ms step runs out,
            // which sends the loop back to shutdown_requested(). A shutdown over the control
            // channel is therefore noticed within about 100 ms, and a signal at once.
            if (sigtimedwait(&stop_signals, nullptr, &step) > 0) break;
        }
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "norvane-simterm: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
