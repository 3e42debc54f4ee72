/*
 * Resolves the kit's folder afresh on each call, taking the override if one is set and otherwise
 * asking for the folder that goes with the address of a static here; both other paths are built on
 * that result.
 */
#include "brovik/zodata_core/kit_folder.hpp"

#include <mutex>

#include "common/paths.hpp"

namespace brovik::zodatacenter {
namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;
// Only its address matters; the value is not read.
int g_anchor = 0;
}  // namespace

std::filesystem::path kit_folder() {
    {
        std::lock_guard lock(g_mutex);
        if (g_override) return *g_override;
    }
    return norvane::paths::folder_of(&g_anchor);
}

std::filesystem::path default_config_dir() { return kit_folder() / "config"; }
std::filesystem::path client_settings_file() { return kit_folder() / "zodata.ini"; }

namespace testkit {
void set_kit_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(folder);
}
}  // namespace testkit

}  // namespace brovik::zodatacenter
