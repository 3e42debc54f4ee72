// Where the running product lives: packaged (installed) tree or development build tree.
// Packaged mode is recognised by the marker file "norvane.packaged" beside the executable;
// its bundle folder (internal modules and files) is "../lib/norvane" from the executable folder.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace norvane::paths {

inline constexpr const char* kPackagedMarker = "norvane.packaged";

// Folder of the running executable (/proc/self/exe, symlinks resolved).
std::filesystem::path executable_folder();

// Decided once per process.
bool is_packaged();

// Packaged: <executable folder>/../lib/norvane (normalised). Development run: the folder holding
// the shared common library, where the build puts every module.
std::filesystem::path bundle_folder();

// Folder of the shared object (library or executable) that contains `address`.
std::filesystem::path folder_of(const void* address);

// Folder of libnorvane_common itself.
std::filesystem::path library_folder();

// The user's home folder: $HOME, else the password database. Throws std::runtime_error when neither gives
// one.
std::filesystem::path home_folder();

// The platform's temporary folder: the first usable one of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp,
// /usr/tmp and the working folder, made absolute. Usable means a file could be created (and was removed
// again) in it; unusable candidates are skipped. Throws std::runtime_error when none is usable.
std::filesystem::path temporary_folder();

namespace testkit {
// Replaces the candidates of temporary_folder() (nullopt restores the platform's list).
void set_temporary_candidates(std::optional<std::vector<std::filesystem::path>> candidates);
// Forces packaged mode (true/false) or restores detection (nullopt).
void set_packaged(std::optional<bool> packaged);
}  // namespace testkit

}  // namespace norvane::paths
