// Where the shell finds its files: the application folder (packaged: the executable folder;
// development run: the folder of the shell module) and the shipped encrypted configuration.
#pragma once
#include <filesystem>
#include <optional>

namespace norvane::front_shell {

std::filesystem::path application_folder();
// Packaged: in the bundle folder; otherwise in the application folder.
std::filesystem::path encrypted_config_path();
// The installation key file, beside the encrypted configuration.
std::filesystem::path installation_key_file();

namespace testkit {
void set_application_folder(std::optional<std::filesystem::path> folder);
}  // namespace testkit

}  // namespace norvane::front_shell
