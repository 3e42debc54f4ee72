/*
 * Runs the instance scan, the marker probe and the candidate ordering against real files and real
 * locks. The scan tests build instance folders in a temporary profile that USERPROFILE points to,
 * call the scan, and then check both the returned records and what is left on disk, because
 * probing a marker can delete it. The ordering tests need no files: they pass hand-made records
 * and a fixed program path straight to the ordering function.
 */
#include "brovik/zodata_core/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "testing/terminal_folders.hpp"

namespace brovik::zoconn {
namespace {
namespace fs = std::filesystem;
using norvane::testkit::LockKind;
using norvane::testkit::ScopedEnv;
using norvane::testkit::UserProfile;

// Members initialise in declaration order, so the profile exists before its path goes into
// USERPROFILE, and the environment entry is torn down before the profile.
class Discovery : public ::testing::Test {
  protected:
    UserProfile profile;
    ScopedEnv env{"USERPROFILE", profile.path().string()};

    // Looks a record up by port, since directory listing order is unspecified. The pointer aims
    // into the vector, so look it up again after every new scan.
    const Value* find(const std::vector<Value>& records, int port) {
        for (const auto& r : records)
            if (r.value("port", 0) == port) return &r;
        return nullptr;
    }
};

// Holds four markers at once so that one scan meets every lock kind, then releases two of them to
// show that each marker is judged on its own.
TEST_F(Discovery, MarkersHeldByAnotherProcessSurviveAndCountAsRunning) {
    // Every kind of lock a terminal may hold on its marker, each from another process; flock lives apart
    // from record locks on Linux, so a record-lock probe alone would delete that marker.
    const std::vector<std::pair<std::string, LockKind>> kinds = {{"by_lockf", LockKind::lockf},
                                                                 {"by_fcntl", LockKind::fcntl},
                                                                 {"by_ofd", LockKind::ofd},
                                                                 {"by_flock", LockKind::flock}};
    std::vector<std::unique_ptr<norvane::testkit::HeldLock>> held;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The port encodes the index: by_lockf gets 40001, by_fcntl 40002, by_ofd 40003 and
        // by_flock 40004. The lookups below rely on this.
        profile.add_instance(kinds[i].first, {{"ip", "127.0.0.1"}, {"port", 40001 + static_cast<int>(i)}});
        held.push_back(profile.held_marker(kinds[i].first, kinds[i].second));
    }

    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i].first);
        EXPECT_EQ((*find(records, 40001 + static_cast<int>(i)))["is_running"], true);
        EXPECT_TRUE(fs::exists(profile.marker(kinds[i].first)));
        // A second probe after the scan must still say running, which shows that the first one
        // neither removed the marker nor disturbed its holder.
        EXPECT_EQ(probe_running_marker(profile.marker(kinds[i].first)), MarkerState::running);
    }

    // Once a holder is gone the same marker is stale; the others stay.
    for (std::size_t i : {std::size_t{0}, std::size_t{3}}) held[i]->release();
    // This scan does the removing itself: with the holder gone, both the flock and the record-lock
    // query succeed, so the marker is unlinked and the record reports false.
    records = scan_all_server_instance();
    EXPECT_EQ((*find(records, 40001))["is_running"], false);
    EXPECT_EQ((*find(records, 40004))["is_running"], false);
    EXPECT_FALSE(fs::exists(profile.marker("by_lockf")));
    EXPECT_FALSE(fs::exists(profile.marker("by_flock")));
    EXPECT_EQ((*find(records, 40002))["is_running"], true);
    EXPECT_EQ((*find(records, 40003))["is_running"], true);
    EXPECT_TRUE(fs::exists(profile.marker("by_fcntl")));
    EXPECT_TRUE(fs::exists(profile.marker("by_ofd")));
}

// A linked instance folder takes the scan's other branch, which opens the marker itself and relies
// on is_locked. Here the exclusive flock attempt fails, and that alone must count as running.
TEST_F(Discovery, FlockHeldMarkerInALinkedInstanceFolderCountsAsRunning) {
    norvane::testkit::TempDir real;
    norvane::testkit::write_file(real.path() / "zodata.cfg", R"({"port": 40008})");
    norvane::testkit::HeldLock holder(real.path() / "running_status", LockKind::flock);
    fs::create_directory_symlink(real.path(), profile.instance_dir("via_link"));
    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["is_running"], true);
    EXPECT_TRUE(fs::exists(real.path() / "running_status"));
}

// Covers the two ways of not running, an unlocked marker and no marker at all, along with the
// default ip for a missing or empty value.
TEST_F(Discovery, StaleMarkerIsRemovedAndNotACandidate) {
    // This root_dir is a prefix of the program path used at the end, so the instance would rank as
    // an owner if it ran. The empty candidate list therefore comes from is_running alone.
    profile.add_instance("stale", {{"port", 40003}, {"root_dir", "/opt/t"}, {"client_type", 3}});
    profile.add_instance("nomarker", {{"ip", ""}, {"port", 40004}});
    profile.stale_marker("stale");

    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), 2u);
    const Value& stale = *find(records, 40003);
    EXPECT_EQ(stale["is_running"], false);
    EXPECT_EQ(stale["ip"], "127.0.0.1");                    // missing ip
    EXPECT_EQ(stale["client_type"], 3);                     // other keys kept
    EXPECT_EQ((*find(records, 40004))["ip"], "127.0.0.1");  // empty ip
    EXPECT_FALSE(fs::exists(profile.marker("stale")));
    EXPECT_TRUE(order_candidates(0, records, "/opt/t/bin/x").empty());
}

// The probe uses lstat, so it sees the link and not its target, and returns before opening or
// unlinking anything.
TEST_F(Discovery, LinkedMarkerIsNeverFollowedNorRemoved) {
    profile.add_instance("linked", {{"port", 40005}});
    norvane::testkit::TempDir elsewhere;
    fs::path target = elsewhere.path() / "precious";
    norvane::testkit::write_file(target, "keep");
    fs::create_symlink(target, profile.marker("linked"));

    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["is_running"], false);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(profile.marker("linked"))));
    EXPECT_TRUE(fs::exists(target));

    // A folder named running_status is left alone too.
    profile.add_instance("dir", {{"port", 40006}});
    // A directory fails the same regular-file check as a link, so the probe stops there as well.
    fs::create_directories(profile.marker("dir"));
    EXPECT_EQ(probe_running_marker(profile.marker("dir")), MarkerState::not_running);
    EXPECT_TRUE(fs::is_directory(profile.marker("dir")));
}

// The unlocked counterpart of the flock case: is_locked takes the flock, drops it again and finds
// no record lock. The result is false, yet the marker stays because this branch has no unlink.
TEST_F(Discovery, MarkerInALinkedInstanceFolderIsProbedButKept) {
    norvane::testkit::TempDir real;
    norvane::testkit::write_file(real.path() / "zodata.cfg", R"({"port": 40007})");
    norvane::testkit::write_file(real.path() / "running_status", "");
    fs::create_directory_symlink(real.path(), profile.instance_dir("via_link"));
    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["is_running"], false);
    EXPECT_TRUE(fs::exists(real.path() / "running_status"));
}

// Each entry fails at a different step: unparsable text, a root that is not an object, a port that
// is missing or falsy (0 and ""), a folder without the config file, and a plain file where a
// folder is expected. Only the good one may remain.
TEST_F(Discovery, BadEntriesAreSkippedSilently) {
    profile.add_instance_text("badjson", "{\"port\": 40010,");
    profile.add_instance_text("bom", "\xEF\xBB\xBF{\"port\": 40011}");
    profile.add_instance_text("array", "[1, 2]");
    profile.add_instance_without_port("noport");
    profile.add_instance("zero", {{"port", 0}});
    profile.add_instance("emptyport", {{"port", ""}});
    fs::create_directories(profile.instance_dir("nocfg"));
    norvane::testkit::write_file(profile.instance_root() / "plainfile", "x");
    profile.add_instance("good", {{"port", 40012}});

    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["port"], 40012);
}

// Opening the missing root sets the error code, so the loop never starts and nothing is thrown.
TEST_F(Discovery, NoInstanceFolderGivesNothing) {
    fs::remove_all(profile.instance_root());
    EXPECT_TRUE(scan_all_server_instance().empty());
}

// HOME names the same profile folder, so the instance added below is found only if the lookup
// moves on from USERPROFILE to the home folder.
TEST_F(Discovery, FallsBackToTheHomeFolder) {
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", profile.path().string());
    profile.add_instance("a", {{"port", 40013}});
    auto records = scan_all_server_instance();
    ASSERT_EQ(records.size(), 1u);
}

// Builds a record shaped like the scan's output. Without a root it can never be an owner, so it
// stays in scan order behind the owners.
Value running(const std::string& ip, int port, std::optional<std::string> root = std::nullopt) {
    Value v{{"ip", ip}, {"port", port}, {"is_running", true}};
    if (root) v["root_dir"] = *root;
    return v;
}

// One row of the ordering table; a local_port of 0 means there is no in-process service to put
// first.
struct OrderCase {
    const char* name;
    int local_port;
    std::vector<Value> instances;
    std::vector<std::string> expected;
};

class Ordering : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Ordering, OwnerFirstThenScanOrderWithoutDuplicates) {
    const auto& c = GetParam();
    EXPECT_EQ(order_candidates(c.local_port, c.instances, "/opt/plexo/bin/norvane"), c.expected);
}

// Owners are inserted at the front of their group, so with owners on ports 1 and 2 and a non-owner
// on 3 the order is 2, 1, 3. Roots are normalised before comparing: "/opt/x/../plexo/./" becomes
// "/opt/plexo/", loses its trailing slash and then prefixes the program path. With local port 5,
// the scanned instance on 5 is a duplicate of the leading entry and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ordering,
    ::testing::Values(
        OrderCase{"owner scanned last comes first",
                  0,
                  {running("127.0.0.1", 1, "/srv/other"), running("127.0.0.1", 2, "/opt/plexo")},
                  {"127.0.0.1:2", "127.0.0.1:1"}},
        OrderCase{"of two owners the later one first",
                  0,
                  {running("127.0.0.1", 1, "/opt/plexo"), running("127.0.0.1", 2, "/opt/plexo/bin/"),
                   running("127.0.0.1", 3)},
                  {"127.0.0.1:2", "127.0.0.1:1", "127.0.0.1:3"}},
        OrderCase{"in-process service leads",
                  5,
                  {running("127.0.0.1", 2, "/opt/plexo"), running("127.0.0.1", 5)},
                  {"127.0.0.1:5", "127.0.0.1:2"}},
        OrderCase{"plain text prefix, not a folder boundary",
                  0,
                  {running("127.0.0.1", 1), running("127.0.0.1", 2, "/opt/ple")},
                  {"127.0.0.1:2", "127.0.0.1:1"}},
        OrderCase{"normalised root and case-sensitive",
                  0,
                  {running("127.0.0.1", 1, "/OPT/plexo"), running("127.0.0.1", 2, "/opt/x/../plexo/./")},
                  {"127.0.0.1:2", "127.0.0.1:1"}},
        OrderCase{"not running and duplicates dropped",
                  0,
                  {Value{{"ip", "127.0.0.1"}, {"port", 9}, {"is_running", false}}, running("127.0.0.1", 1),
                   running("127.0.0.1", 1), running("10.0.0.2", 1)},
                  {"127.0.0.1:1", "10.0.0.2:1"}}),
    [](const auto& info) {
        // GoogleTest does not accept spaces or punctuation in parameter names, so these become
        // underscores; the results must stay unique within the suite.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
}  // namespace brovik::zoconn
