/*
 * Sets up what tests need on disk and in the environment. TempDir and ScopedEnv act in their
 * constructors and put things back in their destructors, so a test that returns early still cleans
 * up. The environment belongs to the whole process, so ScopedEnv objects on one variable must end
 * in the reverse order of their making.
 */
#include "testing/files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace norvane::testkit {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // True only when this call made the folder; a name already taken gives false and the next
        // attempt draws a new number.
        if (fs::create_directory(p, ec)) {
            _path = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights away to see a write fail; give them back so removal works.
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the symlink check keeps a link's target outside the tree
        // from having its rights changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(_path, ec);
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> slurp_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& text) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
    // Copied because setenv may invalidate the pointer. An empty value is kept as such, distinct
    // from an unset variable.
    if (const char* old = std::getenv(_name.c_str())) _old = old;
    if (value)
        ::setenv(_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (_old)
        ::setenv(_name.c_str(), _old->c_str(), 1);
    else
        ::unsetenv(_name.c_str());
}

}  // namespace norvane::testkit
