/*
 * Works out where the process runs from and where it can write. A marker beside the executable
 * decides packaged mode, which steers the bundle folder either to a path relative to the
 * executable or to the folder of the loaded shared object, found through dladdr. The temporary
 * folder is probed afresh on each call. Two process-wide overrides, an atomic and a mutex-guarded
 * list, are consulted before the real detection.
 */
#include "common/paths.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace norvane::paths {

namespace {
// -1 detect, 0 development, 1 packaged.
std::atomic<int> g_forced{-1};

std::mutex g_temp_mutex;
// Unset means the platform's list. A list that is set but empty leaves temporary_folder() nothing
// to try, so it throws.
std::optional<std::vector<std::filesystem::path>> g_temp_candidates;

std::vector<std::filesystem::path> temporary_candidates() {
    {
        // The list is copied out under the lock, so the caller can probe folders slowly while
        // another thread replaces it.
        std::lock_guard lock(g_temp_mutex);
        if (g_temp_candidates) return *g_temp_candidates;
    }
    std::vector<std::filesystem::path> out;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') out.emplace_back(v);
    for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) out.emplace_back(dir);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) out.push_back(cwd);
    return out;
}

// Creates and removes a file of a fresh name in `dir`.
bool can_create_file_in(const std::filesystem::path& dir) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto probe = dir / ("norvane-probe-" + std::to_string(rng()));
        // O_EXCL fails on a name that already exists, even a symlink, so the unlink below can only
        // hit a file made here.
        int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Creating a file can succeed where storing data fails, as on a full disk, so a short
            // write also rules the folder out.
            bool written = ::write(fd, "blat", 4) == 4;
            ::close(fd);
            ::unlink(probe.c_str());
            return written;
        }
        // Only a name collision is worth another try; a missing folder or a denied permission
        // would fail for every name.
        if (errno != EEXIST) return false;
    }
    return false;
}
}  // namespace

std::filesystem::path temporary_folder() {
    for (const auto& candidate : temporary_candidates()) {
        std::error_code ec;
        // A relative candidate is resolved against the working folder: "tmp" under /work becomes
        // /work/tmp.
        auto dir = std::filesystem::absolute(candidate, ec);
        if (ec) continue;
        if (can_create_file_in(dir)) return dir.lexically_normal();
    }
    throw std::runtime_error("No usable temporary directory found");
}

std::filesystem::path executable_folder() {
    // Resolved on the first call and then kept, so a later change of working folder does not move
    // the fallback.
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::filesystem::current_path();
        return exe.parent_path();
    }();
    return folder;
}

bool is_packaged() {
    // Read before the cached detection, so forcing a mode works even after detection has run, and
    // lifting it brings the cached answer back.
    int forced = g_forced.load();
    if (forced >= 0) return forced == 1;
    static const bool packaged = [] {
        std::error_code ec;
        return std::filesystem::is_regular_file(executable_folder() / kPackagedMarker, ec);
    }();
    return packaged;
}

std::filesystem::path bundle_folder() {
    // With the executable in /opt/app/bin this gives /opt/app/lib/norvane; ".." is removed
    // textually, without touching the disk.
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
    // Its address lies in whichever binary this code is linked into, which is what folder_of()
    // looks up.
    static int anchor = 0;
    return folder_of(&anchor);
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A user without an entry yields 0 with a null result, so both are tested. pw_dir points into
    // buf and is copied into the returned path before buf goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir)
        return result->pw_dir;
    throw std::runtime_error("cannot determine the home folder");
}

namespace testkit {
void set_temporary_candidates(std::optional<std::vector<std::filesystem::path>> candidates) {
    std::lock_guard lock(g_temp_mutex);
    g_temp_candidates = std::move(candidates);
}
void set_packaged(std::optional<bool> packaged) { g_forced.store(packaged ? (*packaged ? 1 : 0) : -1); }
}  // namespace testkit

}  // namespace norvane::paths
