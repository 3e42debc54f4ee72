// Files and folders for tests: a temporary folder removed with its object, whole-file reads and writes,
// and an environment variable set for a scope.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testkit {

// A fresh empty folder under the temporary directory, removed with all it holds (folders a test made
// unreadable included) when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "norvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

  private:
    std::filesystem::path _path;
};

// The whole file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& file);
std::vector<std::uint8_t> slurp_bytes(const std::filesystem::path& file);

// Writes `text` to `file`, creating its folders.
void write_file(const std::filesystem::path& file, const std::string& text);

// Sets (or with nullopt unsets) an environment variable for the object's life.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string _name;
    std::optional<std::string> _old;
};

}  // namespace norvane::testkit
