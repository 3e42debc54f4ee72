// Whole-file reads with failures that name the file.
#pragma once
#include <filesystem>
#include <string>

namespace norvane {

// The file's bytes. Throws std::system_error (the open's error code, EISDIR for a folder;
// "cannot open '<path>'") or std::runtime_error ("cannot read '<path>'").
std::string read_file(const std::filesystem::path& path);

// The same, and std::runtime_error ("'<path>' is not valid UTF-8 text") for anything but UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace norvane
