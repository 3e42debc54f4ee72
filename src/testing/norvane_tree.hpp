// A temporary Norvane for tests that run the program: bin/norvane (a copy, so its folder is ours), the
// modules linked in from the build, a home, a temporary folder and a working folder; removed when it goes.
#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/build_dir.hpp"
#include "testing/process.hpp"

namespace norvane::testkit {

namespace fs = std::filesystem;

// A test variant of a module (<build>/test_modules/<name>/lib<module>.so).
inline fs::path variant(const std::string& name, const std::string& module) {
    return build_dir() / "test_modules" / name / ("lib" + module + ".so");
}

// A temporary Norvane: bin/norvane (a copy, so its folder is ours), the modules linked in from the
// build, a home, a temporary folder and a working folder. Development layout by default
// (modules in lib/); packaged layout puts the marker in bin/ and the modules in lib/norvane/.
class Tree {
  public:
    explicit Tree(bool packaged = false) {
        root = fs::temp_directory_path() /
               ("norvane-tree-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        bin = root / "bin";
        modules = packaged ? root / "lib" / "norvane" : root / "lib";
        home = root / "home";
        tmp = root / "tmp";
        work = root / "work";
        for (const auto& d : {bin, modules, home, tmp, work}) fs::create_directories(d);
        fs::copy_file(build_dir() / "bin" / "norvane", bin / "norvane");
        for (const char* m :
             {"libnorvane_common.so", "libfront_shell.so", "libprimary_view.so", "libself_refresh.so"})
            fs::create_symlink(build_dir() / "lib" / m, modules / m);
        if (packaged) {
            std::ofstream(bin / "norvane.packaged") << "test\n";
            fs::create_directories(bin / "gui");
            fs::create_symlink(build_dir() / "lib" / "gui" / "icon", bin / "gui" / "icon");
        } else {
            fs::create_symlink(build_dir() / "lib" / "gui", modules / "gui");
        }
        // libnorvane_common must be found from bin/ by the copied executable in both layouts.
        if (packaged) {
            fs::create_directories(root / "lib");
            fs::create_symlink(build_dir() / "lib" / "libnorvane_common.so",
                               root / "lib" / "libnorvane_common.so");
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void remove_module(const std::string& module) { fs::remove(modules / ("lib" + module + ".so")); }
    // Drops a test variant into the executable folder, where it wins over the module folder.
    void drop_variant(const std::string& name, const std::string& module) {
        fs::copy_file(variant(name, module), bin / ("lib" + module + ".so"),
                      fs::copy_options::overwrite_existing);
    }
    fs::path lock_file() const { return tmp / "front_shell.lock"; }

    EnvChanges env(EnvChanges extra = {}) const {
        EnvChanges e = {
            {"HOME", home.string()},           {"TMPDIR", tmp.string()},
            {"QT_QPA_PLATFORM", "offscreen"},  {"FRONT_SHELL_KEY", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt}, {"NORVANE_TEST_QUIT_CODE", std::nullopt},
        };
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    Result run(EnvChanges extra = {}, std::vector<std::string> args = {}, bool close_stderr = false) const {
        args.insert(args.begin(), (bin / "norvane").string());
        Child c(std::move(args), {.env = env(std::move(extra)), .cwd = work, .close_stderr = close_stderr});
        return c.finish();
    }

    fs::path root, bin, modules, home, tmp, work;
};

}  // namespace norvane::testkit
