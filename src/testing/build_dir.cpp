/*
 * Derives its paths from macros fixed at compile time, so nothing is looked up at run time.
 */
#include "testing/build_dir.hpp"

namespace norvane::testkit {

std::filesystem::path build_dir() { return NORVANE_TESTING_BUILD_DIR; }
std::filesystem::path build_program(const std::string& name) { return build_dir() / "bin" / name; }
std::filesystem::path build_lib() { return build_dir() / "lib"; }
std::vector<std::string> build_command(const std::string& name, std::vector<std::string> args) {
    // `args` is a copy, so the caller's list stays unchanged; {"-v"} becomes {<build>/bin/<name>,
    // "-v"}.
    args.insert(args.begin(), build_program(name).string());
    return args;
}
std::filesystem::path source_dir() { return NORVANE_TESTING_SOURCE_DIR; }
std::string cmake_command() { return NORVANE_TESTING_CMAKE_COMMAND; }

}  // namespace norvane::testkit
