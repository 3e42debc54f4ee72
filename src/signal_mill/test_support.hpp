// Fixtures shared by the signal factory's tests.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/value.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::signal_mill::test {

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "signal_mill_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

// A fixed wall clock: 2025-03-07 09:31:05.250000 in Asia/Shanghai (01:31:05.25 UTC).
inline timeutil::SystemClock::time_point fixed_instant() {
    using namespace std::chrono;
    return timeutil::SystemClock::time_point(seconds(1741311065) + microseconds(250000));
}

inline SignalMill::Clock fixed_clock() {
    return [] { return fixed_instant(); };
}

inline Value json(const char* text) { return Value::parse(text); }

}  // namespace norvane::signal_mill::test
