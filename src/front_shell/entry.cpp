// The module's exported entries: set-up at load and main.
#include <exception>

#include "front_shell/front_shell.hpp"

extern "C" void norvane_module_init() { norvane::front_shell::setup(); }

// Status requested by main, or -1 after a handled failure. May throw (a failure before the lock).
extern "C" int norvane_front_shell_main(int* argc, char** argv) {
    auto status = norvane::front_shell::main(*argc, argv);
    return status ? *status : -1;
}
