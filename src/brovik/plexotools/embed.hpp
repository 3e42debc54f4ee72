// The strategy framework's embedded interpreter, seen from C++ without the interpreter's headers.
// One interpreter per process: started at first use, or adopted when the host already runs one,
// and never finalised. The calling thread need not hold the interpreter's lock; none of these
// functions may be called while holding a C++ lock that a library thread could wait for.
#pragma once
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#define PLEXOTOOLS_API __attribute__((visibility("default")))

namespace brovik::plexotools {

// A failure raised by a script: `what()` is "<type>: <message>", `trace` the full traceback text.
class PLEXOTOOLS_API ScriptError : public std::runtime_error {
  public:
    ScriptError(std::string type, const std::string& message, std::string trace)
        : std::runtime_error(type + ": " + message), _type(std::move(type)), _trace(std::move(trace)) {}
    const std::string& type() const noexcept { return _type; }
    const std::string& trace() const noexcept { return _trace; }

  private:
    std::string _type;
    std::string _trace;
};

// Starts the interpreter (program name /usr/bin/python3, no working folder on sys.path, no signal
// handlers of its own) or adopts the running one, and installs the modules "plexotools",
// "plexotools.functions", "plexotools.contextinfo" and "zodata". Safe from any thread, any number
// of times. Throws std::runtime_error when the interpreter cannot start.
PLEXOTOOLS_API void ensure_interpreter();
// True when the interpreter was already running when ensure_interpreter first ran.
PLEXOTOOLS_API bool interpreter_adopted();

// Compiles `source` (bytes) under `filename` with optimisation level 2 and runs it in a fresh
// script namespace (the library's public names, ContextInfo and zodata). Throws ScriptError.
PLEXOTOOLS_API void run_script(const std::string& source, const std::string& filename = "<script>");

// The names a script namespace holds besides the interpreter's own, in a stable order.
PLEXOTOOLS_API std::vector<std::string> script_names();

// ---- strategy runs ----

// Timings of the strategy runner (tests and benchmarks shorten them).
struct RunnerSettings {
    std::chrono::milliseconds backtest_end_delay{400};  // after the last bar, before on_backtest_finished
    // Then the trade pushes sent before the end are waited for, at most this long.
    std::chrono::milliseconds backtest_push_bound{30000};
    std::chrono::milliseconds connection_check{3000};  // the live wait checks the connection this often
};
PLEXOTOOLS_API RunnerSettings runner_settings();
PLEXOTOOLS_API void set_runner_settings(const RunnerSettings& settings);

// What a run handed back: `backtest` when run_file returned a BackTestResult (its request id).
struct StrategyOutcome {
    bool backtest = false;
    std::string request_id;
};
// Runs the script file through run_file with `param_json`, a JSON object of the run's parameters.
// Throws ScriptError (the script's or the runner's failure, trace included) and
// std::invalid_argument when `param_json` is not a JSON object.
PLEXOTOOLS_API StrategyOutcome run_strategy_file(const std::string& script,
                                                 const std::string& param_json = "{}");
// The back-test index table of a run as text (pandas' own rendering). Throws ScriptError.
PLEXOTOOLS_API std::string backtest_index_text(const std::string& request_id);

// Asks every strategy run in progress to stop: its bar walk ends after the bar that is running,
// and its waits end (the live wait of "realtime"/"all" quote modes, the endless wait of simulation
// and trading runs). Each run keeps its own request from then until it ends; a run that begins
// later does not see it. Safe from any thread (a signal-handling thread included, not a signal
// handler).
PLEXOTOOLS_API void request_stop();
// Whether a stop was asked for the current run: the calling thread's innermost run, else the
// newest run in progress; false when none is in progress.
PLEXOTOOLS_API bool stop_requested();

}  // namespace brovik::plexotools
