// Where the kit's files are: the folder that holds the kit's modules (the build's lib/ in a development
// run), with config/ (the data-service library's config folder and metaInfo.json) and zodata.ini.
#pragma once
#include <filesystem>
#include <optional>

namespace brovik::zodatacenter {

std::filesystem::path kit_folder();
std::filesystem::path default_config_dir();    // <kit>/config
std::filesystem::path client_settings_file();  // <kit>/zodata.ini

inline constexpr const char* kClientSection = "client_zodata";

namespace testkit {
// Points the kit folder elsewhere (nullopt: the real one).
void set_kit_folder(std::optional<std::filesystem::path> folder);
}  // namespace testkit

}  // namespace brovik::zodatacenter
