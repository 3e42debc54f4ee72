/*
 * Lays out configuration and marker files for tests, and holds file locks in a forked child. The
 * child makes lock conflicts real: lockf and fcntl locks belong to a process, so a test would not
 * be blocked by its own.
 */
#include "testing/terminal_folders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace norvane::testkit {
namespace fs = std::filesystem;

// Two pipes steer the child: `ready` carries back one byte saying whether the lock was taken, and
// `hold` keeps the child waiting until the parent closes its end. The constructor returns only
// once the lock is held.
HeldLock::HeldLock(const fs::path& file, LockKind kind) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, because allocating in the child is not async-signal-safe.
    const std::string path = file.string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        // Keep only our two pipe ends, so another holder's pipe never stays open in this child.
        int r = ::fcntl(ready[1], F_DUPFD, 100);
        // Both ends move to high numbers first; if hold[0] were already 3, the first dup2 would
        // overwrite it.
        int h = ::fcntl(hold[0], F_DUPFD, 101);
        ::dup2(r, 3);
        ::dup2(h, 4);
        ::close_range(5, ~0U, 0);
        ready[1] = 3;
        hold[0] = 4;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        char ok = 0;
        if (fd >= 0) {
            if (kind == LockKind::lockf) {
                ok = ::lockf(fd, F_TLOCK, 1) == 0 ? 1 : 0;
            } else if (kind == LockKind::flock) {
                ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            } else {
                // Zeroed start and length cover the whole file, and open file description locks
                // require the zeroed l_pid.
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                ok = ::fcntl(fd, kind == LockKind::ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0 ? 1 : 0;
            }
        }
        (void)!::write(ready[1], &ok, 1);
        char c;
        // Blocks until end of file, which also comes if the parent dies, so the child does not
        // outlive it. Exiting then frees the lock.
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    _pid = pid;
    _hold_fd = hold[1];
    char ok = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    // A child that dies early gives n == 0. release() is called by hand because a throwing
    // constructor runs no destructor.
    if (n != 1 || ok != 1) {
        release();
        throw std::runtime_error("the holder process could not lock " + path);
    }
}

// Closing must come before waiting, or the child would never exit. The -1 values make a second
// call harmless.
void HeldLock::release() {
    if (_hold_fd >= 0) {
        ::close(_hold_fd);
        _hold_fd = -1;
    }
    if (_pid > 0) {
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _pid = -1;
    }
}

HeldLock::~HeldLock() { release(); }

UserProfile::UserProfile() { fs::create_directories(instance_root()); }

fs::path UserProfile::instance_root() const { return path() / ".brovik"; }
fs::path UserProfile::instance_dir(const std::string& name) const { return instance_root() / name; }
fs::path UserProfile::marker(const std::string& name) const { return instance_dir(name) / "running_status"; }

fs::path UserProfile::add_instance(const std::string& name, const Value& cfg) {
    return add_instance_text(name, cfg.dump());
}

fs::path UserProfile::add_instance_text(const std::string& name, const std::string& text) {
    fs::path file = instance_dir(name) / "zodata.cfg";
    write_file(file, text);
    return file;
}

fs::path UserProfile::add_instance_without_port(const std::string& name, const std::string& ip) {
    return add_instance(name, Value{{"ip", ip}, {"root_dir", "/opt/" + name}});
}

fs::path UserProfile::stale_marker(const std::string& name) {
    write_file(marker(name), "");
    return marker(name);
}

// The directory is needed first, since the child's open() creates only the file.
std::unique_ptr<HeldLock> UserProfile::held_marker(const std::string& name, LockKind kind) {
    fs::create_directories(instance_dir(name));
    return std::make_unique<HeldLock>(marker(name), kind);
}

KitFolder::KitFolder() { fs::create_directories(config_dir()); }

void KitFolder::write_ini(const std::string& body_lines, const std::string& section) {
    write_file(ini_path(), "[" + section + "]\n" + body_lines);
}

void KitFolder::write_meta_info(const Value& table) { write_meta_info_text(table.dump()); }

void KitFolder::write_meta_info_text(const std::string& text) { write_file(meta_info_path(), text); }

}  // namespace norvane::testkit
