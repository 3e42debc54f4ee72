#include "brovik/zodata_core/discovery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "common/paths.hpp"

namespace brovik::zoconn {
namespace fs = std::filesystem;
using norvane::is_truthy;
using norvane::to_text;

namespace {

std::mutex g_program_mutex;
std::optional<fs::path> g_program_override;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Any record lock by anyone on the whole file. OFD locks conflict with the classic record locks that
// lockf/fcntl take, also those of our own process, so an in-process holder is seen as well.
bool record_locked(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: treat as held
    return fl.l_type != F_UNLCK;
}

// BSD locks (flock) live apart from record locks on Linux: a record-lock probe never sees them. An
// exclusive flock of our own open file fails while anyone else holds one of any kind. On success the
// lock stays on `fd` until it is closed, so a terminal starting now cannot take the marker we unlink.
enum class Flock { free_now_ours, held, unknown };
Flock take_flock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Flock::free_now_ours;
    return errno == EWOULDBLOCK ? Flock::held : Flock::unknown;
}

// Running: any process holds any kind of lock on the marker.
bool is_locked(int fd) {
    if (take_flock(fd) != Flock::free_now_ours) return true;
    ::flock(fd, LOCK_UN);
    return record_locked(fd);
}

std::optional<Value> read_instance(const fs::path& cfg) {
    std::ifstream in(cfg, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    Value record;
    try {
        record = norvane::parse_json(text.str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!record.is_object()) return std::nullopt;
    const Value* ip = norvane::find_key(record, "ip");
    if (!ip || !is_truthy(*ip)) record["ip"] = localhost;
    const Value* port = norvane::find_key(record, "port");
    if (!port || !is_truthy(*port)) return std::nullopt;
    return record;
}

}  // namespace

std::optional<fs::path> instance_root() {
    const char* profile = std::getenv("USERPROFILE");
    fs::path base;
    if (profile && *profile) {
        base = profile;
    } else {
        try {
            base = norvane::paths::home_folder();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::error_code ec;
    fs::path abs = fs::absolute(base / kInstanceFolder, ec);
    if (ec) return std::nullopt;
    return abs;
}

MarkerState probe_running_marker(const fs::path& marker) {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0)
        return errno == ENOENT ? MarkerState::absent : MarkerState::not_running;
    if (!S_ISREG(st.st_mode)) return MarkerState::not_running;  // a link or anything else: leave it alone

    Fd f{::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return MarkerState::not_running;
    struct stat opened {};
    if (::fstat(f.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino)
        return MarkerState::not_running;
    if (take_flock(f.fd) != Flock::free_now_ours) return MarkerState::running;
    if (record_locked(f.fd)) return MarkerState::running;

    // Hold a read lock (and the flock above) while removing, so a terminal that starts right now cannot have
    // locked the file we unlink; and make sure the name still means the file we probed.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(f.fd, F_OFD_SETLK, &fl) != 0)
        return (errno == EAGAIN || errno == EACCES) ? MarkerState::running : MarkerState::not_running;
    struct stat again {};
    if (::lstat(marker.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
        return MarkerState::not_running;
    if (::unlink(marker.c_str()) != 0) return MarkerState::not_running;
    return MarkerState::stale_removed;
}

std::vector<Value> scan_all_server_instance() {
    std::vector<Value> records;
    auto root = instance_root();
    if (!root) return records;
    std::error_code ec;
    fs::directory_iterator it(*root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        try {
            const fs::path entry = it->path();
            std::error_code e2;
            if (!fs::is_regular_file(entry / kInstanceFile, e2)) continue;
            auto record = read_instance(entry / kInstanceFile);
            if (!record) continue;
            bool running = false;
            // A marker inside a linked folder is probed but never removed from there.
            const bool linked = fs::is_symlink(fs::symlink_status(entry, e2));
            const fs::path marker = entry / kRunningMarker;
            if (linked) {
                struct stat st {};
                if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    Fd f{::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
                    running = f.fd >= 0 && is_locked(f.fd);
                }
            } else {
                running = probe_running_marker(marker) == MarkerState::running;
            }
            (*record)["is_running"] = running;
            records.push_back(std::move(*record));
        } catch (const std::exception&) {
            // one unreadable entry only shortens the list
        }
    }
    return records;
}

fs::path program_path() {
    {
        std::lock_guard lock(g_program_mutex);
        if (g_program_override) return *g_program_override;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::vector<std::string> order_candidates(int local_port, const std::vector<Value>& instances,
                                          const fs::path& program) {
    std::vector<std::string> list;
    if (local_port != 0) list.push_back(std::string(localhost) + ":" + std::to_string(local_port));

    std::error_code ec;
    const std::string prog = fs::absolute(program, ec).lexically_normal().string();
    std::vector<std::string> owners, others;
    for (const auto& inst : instances) {
        const Value* running = norvane::find_key(inst, "is_running");
        const Value* ip = norvane::find_key(inst, "ip");
        const Value* port = norvane::find_key(inst, "port");
        if (!running || !is_truthy(*running) || !ip || !is_truthy(*ip) || !port || !is_truthy(*port))
            continue;
        std::string addr = to_text(*ip) + ":" + to_text(*port);
        bool owns = false;
        if (const Value* root = norvane::find_key(inst, "root_dir");
            root && root->is_string() && is_truthy(*root)) {
            std::error_code e2;
            std::string norm = fs::absolute(root->get<std::string>(), e2).lexically_normal().string();
            // a trailing separator from lexically_normal would make "dir/" fail to prefix "dir/bin"; keep
            // the plain text prefix the terminal's kit uses
            if (norm.size() > 1 && norm.back() == '/') norm.pop_back();
            owns = !e2 && prog.compare(0, norm.size(), norm) == 0;
        }
        if (owns)
            owners.insert(owners.begin(), std::move(addr));
        else
            others.push_back(std::move(addr));
    }
    list.insert(list.end(), owners.begin(), owners.end());
    list.insert(list.end(), others.begin(), others.end());

    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (auto& a : list)
        if (seen.insert(a).second) unique.push_back(std::move(a));
    return unique;
}

namespace testkit {
void set_program_path(std::optional<fs::path> path) {
    std::lock_guard lock(g_program_mutex);
    g_program_override = std::move(path);
}
}  // namespace testkit

}  // namespace brovik::zoconn
