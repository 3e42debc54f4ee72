/*
 * Finds a module by name, opens its library, runs its optional init and keeps the result for later
 * callers. One process-wide state holds both the folder list and the cache, and every access to it
 * takes the same recursive mutex. The mutex stays held through opening and init, so concurrent
 * loads of one name run one after the other and the later ones get the cached module. Libraries
 * are never closed here, so entry pointers stay usable after the cache is cleared.
 */
#include "common/module_loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "common/paths.hpp"

namespace norvane::modules {

namespace {

struct State {
    // Recursive: a module's init may load the modules it needs.
    std::recursive_mutex mutex;
    // Empty means the default order has not been worked out yet; a list set to no folders at all
    // is a different state and is kept as it is.
    std::optional<std::vector<std::filesystem::path>> search;
    // Keyed by name alone, so a later change of the lookup order does not replace a module already
    // loaded. The transparent comparator lets find take a string_view without building a string.
    std::map<std::string, std::shared_ptr<const Module>, std::less<>> cache;
};

State& state() {
    static State s;
    return s;
}

// Hands out a reference into the shared state: call it with the mutex held, and copy the list if
// it must outlast the lock.
std::vector<std::filesystem::path>& current_search(State& s) {
    if (!s.search) s.search = default_search_path();
    return *s.search;
}

// Without dots and slashes a name cannot point outside the folder it is joined to. Plain ASCII
// ranges keep the answer independent of the locale.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

}  // namespace

void* Module::symbol(const char* symbol_name) const {
    // Clears any older error, so the text read below belongs to this lookup.
    dlerror();
    void* sym = dlsym(_handle, symbol_name);
    if (sym == nullptr) {
        const char* err = dlerror();
        throw SymbolNotFound("module " + _name + " has no entry " + symbol_name +
                             (err ? std::string(": ") + err : ""));
    }
    return sym;
}

std::vector<std::filesystem::path> default_search_path() {
    std::vector<std::filesystem::path> out{paths::executable_folder()};
    auto second = paths::bundle_folder();
    // Both folders may be the same; listing it once avoids trying and reporting each candidate
    // twice.
    if (second != out.front()) out.push_back(second);
    return out;
}

std::vector<std::filesystem::path> search_path() {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    return current_search(s);
}

void set_search_path(std::vector<std::filesystem::path> folders) {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    s.search = std::move(folders);
}

void prepend_search_folder(const std::filesystem::path& folder) {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    auto& list = current_search(s);
    // Removing first keeps the list free of duplicates: putting B in front of {A, B} gives {B, A}.
    // Paths are compared as written, without resolving links.
    list.erase(std::remove(list.begin(), list.end(), folder), list.end());
    list.insert(list.begin(), folder);
}

// A module whose init is still running is not in the cache yet, so its own init gets nullptr here.
std::shared_ptr<const Module> find_loaded(std::string_view name) {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    auto it = s.cache.find(name);
    return it == s.cache.end() ? nullptr : it->second;
}

std::shared_ptr<const Module> load(std::string_view name) {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (auto it = s.cache.find(name); it != s.cache.end()) return it->second;
    if (!valid_name(name)) throw ModuleNotFound("invalid module name '" + std::string(name) + "'");

    const std::string file = "lib" + std::string(name) + ".so";
    std::string reasons;
    // Copy: an init below may change the lookup order.
    const auto folders = current_search(s);
    for (const auto& folder : folders) {
        std::filesystem::path candidate = folder / file;
        // dlopen searches the system's library folders for a name without a slash; an absolute
        // path rules that out and does not depend on the working directory.
        if (candidate.is_relative()) candidate = std::filesystem::absolute(candidate);
        std::error_code ec;
        // With the error code given, a folder that cannot be examined counts as not found instead
        // of throwing.
        if (!std::filesystem::exists(candidate, ec)) {
            reasons += "\n  " + candidate.string() + ": not found";
            continue;
        }
        // RTLD_NOW makes unresolved functions fail here, not at their first call. RTLD_LOCAL keeps
        // the module's symbols from resolving references in libraries loaded later.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* err = dlerror();
            reasons += "\n  " + candidate.string() + ": " + (err ? err : "cannot be loaded");
            // A library that cannot be opened does not end the search, whereas a failing init
            // below does: later folders are not tried then.
            continue;
        }
        if (void* init = dlsym(handle, kInitSymbol)) {
            try {
                reinterpret_cast<void (*)()>(init)();
            } catch (const std::exception& e) {
                // Left mapped: a half-run init may have registered code that outlives this call.
                throw ModuleNotFound("module " + std::string(name) + " failed to initialise: " + e.what());
            } catch (...) {
                throw ModuleNotFound("module " + std::string(name) + " failed to initialise");
            }
        }
        auto mod = std::make_shared<const Module>(std::string(name), candidate, handle);
        // Cached only after init has succeeded, so a failed load can be tried again and will run
        // init again.
        s.cache.emplace(std::string(name), mod);
        return mod;
    }
    throw ModuleNotFound("No module named '" + std::string(name) + "'" + reasons);
}

namespace testkit {
// Forgetting a module also forgets that its init ran: the next load of that name calls init again
// on a library that is still mapped.
void reset() {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    s.cache.clear();
    s.search.reset();
}
}  // namespace testkit

}  // namespace norvane::modules
