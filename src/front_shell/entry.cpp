// The module's exported entries: set-up at load and main.
#include <exception>

#include "front_shell/front_shell.hpp"

extern "C" void norvane_module_init() { norvane::front_shell::setup(); }

// The process status main leaves for the launcher: 1 when the run failed (a refused second
// instance, the failure path), else 0 whatever the event loop returned. May throw (a failure
// before the lock).
extern "C" int norvane_front_shell_main(int* argc, char** argv) {
    return norvane::front_shell::main(*argc, argv).failed ? 1 : 0;
}
