/*
 * Resolves the shell's application folder and, from it, the encrypted configuration and its key
 * file; a folder forced through the testkit setter, guarded by one mutex, wins over both the
 * packaged and the development answer.
 */
#include "front_shell/app_folder.hpp"

#include <mutex>

#include "common/paths.hpp"

namespace norvane::front_shell {

namespace {
std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_forced;
}  // namespace

std::filesystem::path application_folder() {
    {
        std::lock_guard<std::mutex> g(g_folder_mutex);
        if (g_forced) return *g_forced;
    }
    if (paths::is_packaged()) return paths::executable_folder();
    static int anchor = 0;
    return paths::folder_of(&anchor);
}

std::filesystem::path encrypted_config_path() {
    {
        // The lock must end with this block: application_folder below takes the same non-recursive
        // mutex and would deadlock.
        std::lock_guard<std::mutex> g(g_folder_mutex);
        if (g_forced) return *g_forced / "config.yaml.enc";
    }
    return (paths::is_packaged() ? paths::bundle_folder() : application_folder()) / "config.yaml.enc";
}

std::filesystem::path installation_key_file() { return encrypted_config_path().parent_path() / "config.key"; }

namespace testkit {
void set_application_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard<std::mutex> g(g_folder_mutex);
    g_forced = std::move(folder);
}
}  // namespace testkit

}  // namespace norvane::front_shell
