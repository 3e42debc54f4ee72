// Loads program modules (shared libraries "lib<name>.so") by name from an ordered list of folders,
// always by absolute path. A module may export `extern "C" void norvane_module_init()`: it runs once
// right after loading, and when it throws the load fails as if the module were missing.
// Loaded modules are cached process-wide; the cache and the lookup order sit behind one mutex.
#pragma once
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::modules {

inline constexpr const char* kInitSymbol = "norvane_module_init";

// The module, or one that it needs, cannot be loaded; or its init failed.
class ModuleNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A loaded module lacks the entry that was asked for.
class SymbolNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Module {
  public:
    Module(std::string name, std::filesystem::path path, void* handle)
        : _name(std::move(name)), _path(std::move(path)), _handle(handle) {}
    const std::string& name() const noexcept { return _name; }
    const std::filesystem::path& path() const noexcept { return _path; }
    // Throws SymbolNotFound.
    void* symbol(const char* symbol_name) const;
    template <class Fn>
    Fn entry(const char* symbol_name) const {
        return reinterpret_cast<Fn>(symbol(symbol_name));
    }

  private:
    std::string _name;
    std::filesystem::path _path;
    void* _handle;
};

// Default order: the executable folder, then the bundle folder (packaged) or the build's module
// folder (development run).
std::vector<std::filesystem::path> default_search_path();
std::vector<std::filesystem::path> search_path();
void set_search_path(std::vector<std::filesystem::path> folders);
// Puts `folder` first (moving it there when already listed).
void prepend_search_folder(const std::filesystem::path& folder);

// The cached module, or the first candidate folder that holds lib<name>.so, loaded and initialised.
// Throws ModuleNotFound with every candidate's reason.
std::shared_ptr<const Module> load(std::string_view name);
// Cached module or nullptr, without loading.
std::shared_ptr<const Module> find_loaded(std::string_view name);

namespace testkit {
// Forgets every cached module (handles stay open) and restores the default search path.
void reset();
}  // namespace testkit

}  // namespace norvane::modules
