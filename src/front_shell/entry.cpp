// The module's exported entries: set-up at load and main.
#include <exception>

#include "front_shell/front_shell.hpp"

extern "C" void norvane_module_init() { norvane::front_shell::setup(); }

// The process status main leaves for the launcher: 1 when the start was refused (no display, an
// unknown log level), else 0 whatever main requested. May throw (a failure before the lock).
extern "C" int norvane_front_shell_main(int* argc, char** argv) {
    return norvane::front_shell::main(*argc, argv).start_refused ? 1 : 0;
}
