#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "brovik/zoextend/zoextend.hpp"

namespace brovik::zoextend {
namespace {

// The whole file, whatever its length now or later.
struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;  // required by the open-file-description commands
    return fl;
}

bool set_lock(int fd, short type) {
    struct flock fl = whole_file(type);
    int r;
    do {
        r = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// The descriptor still names the file at `path` (not one unlinked or replaced meanwhile).
bool same_file(int fd, const std::filesystem::path& path, struct stat* opened = nullptr) {
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    if (opened) *opened = a;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FileLock::FileLock(std::filesystem::path path, bool auto_lock) : _path(std::move(path)) {
    if (auto_lock) lock();
}

FileLock::~FileLock() {
    if (_fd >= 0) ::close(_fd);
}

bool FileLock::is_lock() const {
    int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR;  // there but unreadable: cannot tell, so busy
    struct flock fl = whole_file(F_WRLCK);
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool FileLock::lock() {
    if (_fd >= 0) throw std::logic_error("FileLock: " + _path.string() + " is already locked by this object");
    // A few tries cover a holder that deletes the file between our open and our lock.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // No O_TRUNC: the file is emptied only once we hold it.
        int fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            _errno = errno;
            return false;
        }
        if (!set_lock(fd, F_WRLCK)) {
            _errno = errno == EACCES ? EAGAIN : errno;  // either means another holder
            ::close(fd);
            return false;
        }
        struct stat st {};
        if (!same_file(fd, _path, &st)) {
            ::close(fd);
            continue;
        }
        if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
            // Emptying is a courtesy; the lock is what counts.
        }
        _fd = fd;
        _errno = 0;
        return true;
    }
    _errno = EAGAIN;
    return false;
}

bool FileLock::unlock() {
    if (_fd < 0) throw std::logic_error("FileLock: " + _path.string() + " is not locked by this object");
    ::close(_fd);
    _fd = -1;
    return true;
}

bool FileLock::clean() {
    struct stat st {};
    if (::lstat(_path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || _fd >= 0) return false;
    // Delete only while holding it ourselves, so no holder ever loses its file.
    short type = F_WRLCK;
    int fd = ::open(_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == EACCES) {
        type = F_RDLCK;  // a read-only file: a shared lock still excludes every writer
        fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return errno == ENOENT;
    bool gone = false;
    if (set_lock(fd, type) && same_file(fd, _path)) gone = ::unlink(_path.c_str()) == 0 || errno == ENOENT;
    ::close(fd);
    return gone;
}

}  // namespace brovik::zoextend
