// The product executable: fixes the lookup order, loads the shell by name and runs its main.
#include <cstring>
#include <exception>
#include <iostream>

#include "common/log.hpp"
#include "common/module_loader.hpp"

namespace {
const char* kHelp =
    "usage: norvane [Qt options]\n"
    "\n"
    "Starts the Norvane desktop client: the application shell, its main window and the updater,\n"
    "loaded from the module folder beside this program (lib/norvane in an installed tree).\n"
    "Options other than these go to Qt (e.g. -platform offscreen).\n"
    "\n"
    "  -h, --help  print this help and exit\n";
}  // namespace

int main(int argc, char** argv) {
    using namespace norvane;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kHelp;
            return 0;
        }
    modules::set_search_path(modules::default_search_path());
    using ShellMain = int (*)(int*, char**);
    ShellMain shell_main = nullptr;
    try {
        shell_main = modules::load("front_shell")->entry<ShellMain>("norvane_front_shell_main");
    } catch (const std::exception&) {
        // Also when what is missing is a module the shell needs (the main window).
        log::app()->error("无法找到front_shell模块");
        return 1;
    }
    try {
        // 1 for a run that failed (a refused second instance, the failure path), else 0.
        return shell_main(&argc, argv);
    } catch (...) {
        // A failure that leaves main (before the lock) is a failed start as well.
    }
    return 1;
}
