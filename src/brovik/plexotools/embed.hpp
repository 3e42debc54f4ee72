// The strategy framework's embedded interpreter, seen from C++ without the interpreter's headers.
// One interpreter per process: started at first use, or adopted when the host already runs one,
// and never finalised. The calling thread need not hold the interpreter's lock; none of these
// functions may be called while holding a C++ lock that a library thread could wait for.
#pragma once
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

}  // namespace brovik::plexotools
