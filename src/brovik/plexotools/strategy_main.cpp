// norvane-strategy: runs one strategy script from outside the desk.
//   norvane-strategy SCRIPT [--param JSON]
// The data service is found the way the market-data client always finds it (a running terminal's
// announcement under the user profile). A back-test prints its index table; a failure prints its
// text (a script's error with its trace) on standard error and ends with status 1; a usage error
// ends with status 2 and one line saying why. SIGINT or SIGTERM asks the run to stop: a back-test
// ends at its next bar (its partial table printed, status 130), a simulation or live run cleanly (its
// stop hook runs, status 0); a second one ends the process at once. A run that has not ended within
// kTermGrace of a SIGTERM is ended then (a supervisor's SIGTERM must end the command even while a
// call to the data service is still waiting).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brovik/plexotools/embed.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "common/value.hpp"

namespace {

const char* kUsage =
    "usage: norvane-strategy SCRIPT [--param JSON]\n"
    "\n"
    "Runs the strategy script SCRIPT against the data service of the running terminal.\n"
    "\n"
    "  --param JSON  the run's parameters as one JSON object, e.g.\n"
    "                '{\"stock_code\": \"600000.SH\", \"period\": \"1d\", \"start_time\": \"20240101\"}'\n"
    "                (trade_mode \"backtest\" by default; quote_mode, end_time, dividend_type, backtest, "
    "...)\n"
    "  -h, --help    print this help and exit\n"
    "\n"
    "A back-test prints its index table. Ctrl+C or SIGTERM asks the run to stop (a back-test ends at\n"
    "its next bar and prints the table so far); a second one ends the program at once, as does SIGTERM\n"
    "when the run has not ended 5 s after it.\n"
    "Exit status: 0 done (also a simulation or live run that was asked to stop), 1 the run failed,\n"
    "2 usage error, 130 interrupted (a back-test stopped early included).\n";

constexpr std::chrono::seconds kTermGrace{5};

int usage_error(const std::string& why) {
    std::cerr << "norvane-strategy: " << why << " (see --help)\n";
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

// The parameters as far as the command reads them itself (the runner reads them all).
norvane::Value params_of(const std::string& json) {
    try {
        norvane::Value v = norvane::parse_json(json);
        if (v.is_object()) return v;
    } catch (const std::exception&) {
        // the runner tells what is wrong with it
    }
    return norvane::Value::object();
}

std::string text_param(const norvane::Value& params, const char* key, const std::string& fallback) {
    const norvane::Value* v = norvane::find_key(params, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

// The keys the runner reads: of the parameters and of their back-test part.
constexpr std::array<std::string_view, 15> kParamKeys{
    "pythonpath", "user_args",  "pywentrance",   "guid",       "requestid",
    "quote_mode", "trade_mode", "title",         "stock_code", "period",
    "start_time", "end_time",   "dividend_type", "backtest",   "clientguid"};
constexpr std::array<std::string_view, 13> kBacktestKeys{
    "asset",          "margin_ratio",    "slippage_type",    "slippage",
    "max_vol_rate",   "comsisson_type",  "open_tax",         "close_tax",
    "min_commission", "open_commission", "close_commission", "close_today_commission",
    "benchmark"};

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// A misspelt key would be taken silently and its default used: each unknown one is named, with
// the known key nearest to it, and the run goes on.
template <std::size_t N>
void warn_unknown(const norvane::Value& doc, const std::array<std::string_view, N>& known, const char* part) {
    if (!doc.is_object()) return;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        std::string_view nearest = known.front();
        for (auto k : known)
            if (edit_distance(key, k) < edit_distance(key, nearest)) nearest = k;
        std::cerr << "norvane-strategy: --param: unknown key \"" << part << key
                  << "\", not used (nearest known: \"" << part << nearest << "\")\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string script, param = "{}";
    bool param_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            leave(0);
        } else if (arg == "--param") {
            if (i + 1 >= argc) return usage_error("--param needs a JSON object");
            if (param_given) return usage_error("--param given twice");
            param = argv[++i];
            param_given = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else if (script.empty()) {
            script = arg;
        } else {
            return usage_error("more than one script given (" + script + ", " + arg + ")");
        }
    }
    if (script.empty()) return usage_error("no script given");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec)) return usage_error("no script file " + script);
    const norvane::Value params = params_of(param);
    warn_unknown(params, kParamKeys, "");
    if (const norvane::Value* bt = norvane::find_key(params, "backtest"))
        warn_unknown(*bt, kBacktestKeys, "backtest.");
    const bool backtest = text_param(params, "trade_mode", "backtest") == "backtest";

    // Blocked before any thread starts, so every thread inherits the mask and only the thread
    // below sees these signals (the interpreter installs no handlers of its own).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    static std::atomic<bool> stop_asked{false};
    std::thread([stop_signals, backtest] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        stop_asked = true;
        // Asked before it is said: a bar that ends after the notice is out is the last one walked.
        brovik::plexotools::request_stop();
        std::cerr << (backtest ? "norvane-strategy: stop requested: the back-test ends at its next bar"
                               : "norvane-strategy: stop requested: the run ends")
                  << " (press Ctrl+C again to quit at once)" << std::endl;
        // Asked again until the second signal: a run that had not begun yet is stopped too.
        const timespec interval{0, 50'000'000};
        const auto give_up = std::chrono::steady_clock::now() + kTermGrace;
        for (;;) {
            brovik::plexotools::request_stop();
            if (sigtimedwait(&stop_signals, nullptr, &interval) > 0) break;
            if (sig == SIGTERM && std::chrono::steady_clock::now() >= give_up) {
                std::cerr << "norvane-strategy: the run did not stop within " << kTermGrace.count()
                          << " s of SIGTERM\n";
                break;
            }
        }
        std::cerr << "norvane-strategy: interrupted\n";
        leave(130);
    }).detach();

    int status = 0;
    bool ran_backtest = false;
    try {
        auto outcome = brovik::plexotools::run_strategy_file(script, param);
        ran_backtest = outcome.backtest;
        if (outcome.backtest)
            std::cout << brovik::plexotools::backtest_index_text(outcome.request_id) << "\n";
    } catch (const brovik::plexotools::ScriptError& e) {
        std::cerr << e.trace();
        if (!e.trace().empty() && e.trace().back() != '\n') std::cerr << "\n";
        const std::string what = e.what();
        const std::string empty_code = "股票代码为空";
        if (what.size() >= empty_code.size() && what.ends_with(empty_code)) {
            const std::string code = text_param(params, "stock_code", "");
            if (code.empty())
                std::cerr << "norvane-strategy: the parameter stock_code is missing, e.g. --param "
                             "'{\"stock_code\": \"600000.SH\", \"period\": \"1d\"}'\n";
            else
                std::cerr << "norvane-strategy: the parameter stock_code \"" << code
                          << "\" has no market, e.g. \"600000.SH\"\n";
        }
        status = 1;
    } catch (const std::invalid_argument& e) {
        status = usage_error(std::string("--param: ") + e.what());
    } catch (const std::exception& e) {
        std::cerr << "norvane-strategy: " << e.what() << "\n";
        status = 1;
    }
    try {
        brovik::zodata::disconnect();
    } catch (const std::exception&) {
        // already gone
    }
    // A back-test cut short by a stop signal printed what it had, but is not done.
    if (status == 0 && ran_backtest && stop_asked) status = 130;
    leave(status);
}
