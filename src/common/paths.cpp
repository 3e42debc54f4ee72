#include "common/paths.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace norvane::paths {

namespace {
// -1 detect, 0 development, 1 packaged.
std::atomic<int> g_forced{-1};
}  // namespace

std::filesystem::path executable_folder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::filesystem::current_path();
        return exe.parent_path();
    }();
    return folder;
}

bool is_packaged() {
    int forced = g_forced.load();
    if (forced >= 0) return forced == 1;
    static const bool packaged = [] {
        std::error_code ec;
        return std::filesystem::is_regular_file(executable_folder() / kPackagedMarker, ec);
    }();
    return packaged;
}

std::filesystem::path bundle_folder() {
    if (is_packaged()) return (executable_folder() / ".." / "lib" / "norvane").lexically_normal();
    return library_folder();
}

std::filesystem::path folder_of(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
        return executable_folder();
    std::filesystem::path file(info.dli_fname);
    if (file.is_relative()) file = std::filesystem::absolute(file);
    return file.lexically_normal().parent_path();
}

std::filesystem::path library_folder() {
    static int anchor = 0;
    return folder_of(&anchor);
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir)
        return result->pw_dir;
    throw std::runtime_error("cannot determine the home folder");
}

namespace testing {
void set_packaged(std::optional<bool> packaged) { g_forced.store(packaged ? (*packaged ? 1 : 0) : -1); }
}  // namespace testing

}  // namespace norvane::paths
