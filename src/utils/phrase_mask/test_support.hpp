// Helpers shared by the phrase masking tests: a scratch folder for the shipped configuration.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "utils/phrase_mask/internal/mask_state.hpp"

namespace norvane::phrase_mask::testkit {

class ConfigFolder {
  public:
    ConfigFolder() {
        std::random_device rd;
        _path = std::filesystem::temp_directory_path() /
                ("phrase-mask-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(_path);
        testkit::reset(_path);
    }
    ~ConfigFolder() {
        testkit::reset();
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    ConfigFolder(const ConfigFolder&) = delete;
    ConfigFolder& operator=(const ConfigFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }

    // Writes `name` and makes the next masking call load afresh.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(_path / name, std::ios::binary) << content;
        testkit::reset(_path);
    }
    void plain(const std::string& yaml) const { write("config.yaml", yaml); }

  private:
    std::filesystem::path _path;
};

}  // namespace norvane::phrase_mask::testkit
