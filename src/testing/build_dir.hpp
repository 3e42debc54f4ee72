// Where the build tree of this test executable is: bin/ holds the programs, lib/ the modules.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace norvane::testkit {

// The build folder, fixed when the test support library is built (a benchmark or a test started
// outside CTest finds it as well).
std::filesystem::path build_dir();

// <build>/bin/<name> and <build>/lib.
std::filesystem::path build_program(const std::string& name);
std::filesystem::path build_lib();

// The command line of a program of the build: <build>/bin/<name>, then `args`.
std::vector<std::string> build_command(const std::string& name, std::vector<std::string> args = {});

// The source tree the build was made from.
std::filesystem::path source_dir();

// The cmake that configured the build (for `cmake --install` of it).
std::string cmake_command();

}  // namespace norvane::testkit
