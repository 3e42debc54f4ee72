// Finding the terminals' data services on this machine: their instance folders under the user profile,
// the running test on each instance's marker file, and the order in which candidates are tried.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace brovik::zoconn {

using norvane::Value;

inline constexpr const char* localhost = "127.0.0.1";
inline constexpr const char* kInstanceFolder = ".brovik";
inline constexpr const char* kInstanceFile = "zodata.cfg";
inline constexpr const char* kRunningMarker = "running_status";

// Where the instance folders live: $USERPROFILE/.brovik, else the home folder's .brovik. None when
// neither is known.
std::optional<std::filesystem::path> instance_root();

// Marker probe. A marker locked by any process with any kind of lock (lockf/fcntl, OFD or flock) means
// running; an
// unlocked regular file is a stale marker and is removed; links and other kinds of entry are left
// alone and count as not running.
enum class MarkerState { absent, running, stale_removed, not_running };
MarkerState probe_running_marker(const std::filesystem::path& marker);

// One record per instance folder that holds a readable zodata.cfg with a port, in listing order,
// each with "is_running" added. Never throws.
std::vector<Value> scan_all_server_instance();

// The ordered candidate addresses without duplicates: the in-process service (local_port non-zero),
// then the running instances, those whose root_dir is a prefix of `program` first.
std::vector<std::string> order_candidates(int local_port, const std::vector<Value>& instances,
                                          const std::filesystem::path& program);

// The running program's path (the executable), as the ordering compares it.
std::filesystem::path program_path();

namespace testkit {
// Replaces the program path that the ordering compares with (nullopt: the real one).
void set_program_path(std::optional<std::filesystem::path> path);
}  // namespace testkit

}  // namespace brovik::zoconn
