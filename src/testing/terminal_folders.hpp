// Builders for the broker terminal's files in temporary folders: a user profile with data-service
// instance folders (zodata.cfg, running_status markers held by another process or left stale) and a
// kit folder (zodata.ini, config/metaInfo.json). Every folder is removed when its builder goes.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/value.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace norvane::testkit {

// How another process holds a marker.
// lockf: one byte; fcntl: a classic record lock; ofd: an open-file-description lock; flock: a BSD lock.
enum class LockKind { lockf, fcntl, ofd, flock };

// A child process that holds a write lock on a file until this object goes (or release()).
class HeldLock {
  public:
    HeldLock(const std::filesystem::path& file, LockKind kind);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    pid_t pid() const { return _pid; }
    void release();

  private:
    pid_t _pid = -1;
    int _hold_fd = -1;
};

class UserProfile {
  public:
    UserProfile();
    const std::filesystem::path& path() const { return _dir.path(); }
    // <profile>/.brovik
    std::filesystem::path instance_root() const;
    std::filesystem::path instance_dir(const std::string& name) const;

    // zodata.cfg from a record (e.g. {"ip": "127.0.0.1", "port": 58610, "root_dir": "/opt/plexo"}).
    std::filesystem::path add_instance(const std::string& name, const Value& cfg);
    // zodata.cfg holding exactly `text` (bad JSON and the like).
    std::filesystem::path add_instance_text(const std::string& name, const std::string& text);
    // A valid record without a port.
    std::filesystem::path add_instance_without_port(const std::string& name,
                                                    const std::string& ip = "127.0.0.1");

    // A running_status nobody holds.
    std::filesystem::path stale_marker(const std::string& name);
    // A running_status held by another process until the result goes.
    std::unique_ptr<HeldLock> held_marker(const std::string& name, LockKind kind = LockKind::lockf);
    std::filesystem::path marker(const std::string& name) const;

  private:
    TempDir _dir{"norvane-profile"};
};

// The kit folder: zodata.ini with section "client_zodata", and config/metaInfo.json.
class KitFolder {
  public:
    KitFolder();
    const std::filesystem::path& path() const { return _dir.path(); }
    std::filesystem::path config_dir() const { return path() / "config"; }
    std::filesystem::path ini_path() const { return path() / "zodata.ini"; }
    std::filesystem::path meta_info_path() const { return config_dir() / "metaInfo.json"; }

    // Writes zodata.ini with "[client_zodata]" and the given key=value lines (text as given).
    void write_ini(const std::string& body_lines = "timeout=5\n",
                   const std::string& section = "client_zodata");
    void write_meta_info(const Value& table);
    void write_meta_info_text(const std::string& text);

  private:
    TempDir _dir{"norvane-kit"};
};

// A program run as the terminal runs it for the user profile `profile` (USERPROFILE), its standard
// output and error into files.
inline ChildOptions in_profile(const std::filesystem::path& profile, const std::filesystem::path& out,
                               const std::filesystem::path& err) {
    return {.env = {{"USERPROFILE", profile.string()}}, .out_file = out, .err_file = err};
}

}  // namespace norvane::testkit
