#pragma once
// Tests only: runs a test under a comma-decimal locale (de_DE.UTF-8), as Qt sets it from the
// environment. When the system has none, it is compiled once with localedef into a cache folder
// below the temporary folder; when that fails too, `active()` is false and `why_not()` says why.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace norvane::testkit {

class CommaLocale {
  public:
    static constexpr const char* kName = "de_DE.UTF-8";

    CommaLocale() {
        if (!try_set()) {
            namespace fs = std::filesystem;
            std::error_code ec;
            const fs::path cache = fs::temp_directory_path(ec) / "norvane-locales";
            if (!fs::exists(cache / kName, ec)) {
                // Built beside the cache and renamed into it, so parallel tests never see half a locale.
                const fs::path work = cache / (std::string(".build-") + std::to_string(::getpid()));
                fs::create_directories(work, ec);
                const std::string cmd =
                    "localedef -i de_DE -f UTF-8 '" + (work / kName).string() + "' >/dev/null 2>&1";
                const int rc = std::system(cmd.c_str());
                if (rc == 0 || fs::exists(work / kName / "LC_NUMERIC", ec))
                    fs::rename(work / kName, cache / kName, ec);
                fs::remove_all(work, ec);
            }
            ::setenv("LOCPATH", cache.c_str(), 1);
            if (!try_set()) {
                _why_not = "no comma-decimal locale: " + std::string(kName) +
                           " is not installed and localedef could not build it in " + cache.string();
                return;
            }
        }
        _active = true;
    }
    ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return _active; }
    const std::string& why_not() const { return _why_not; }

  private:
    static bool try_set() {
        if (!std::setlocale(LC_ALL, kName)) return false;
        const std::lconv* conv = std::localeconv();
        if (!conv || std::string(conv->decimal_point) != ",") {
            std::setlocale(LC_ALL, "C");
            return false;
        }
        // The C library's locale only: what Qt changes, and what strtod/stod read. (A named
        // std::locale would go through newlocale, which keeps LOCPATH's copy for ever in glibc 2.36.)
        return true;
    }

    bool _active = false;
    std::string _why_not;
};

}  // namespace norvane::testkit
