// make_client's registry of backends: the order they are asked in, declining, replacing and
// removing by name, and the simulated terminal as one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/zoclient/zoclient.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"
#include "testing/files.hpp"
#include "testing/waiting.hpp"

using namespace zoclient;

namespace {

// A client that says which backend made it through its connect code.
class MarkedClient : public BrovikAsyncClient {
  public:
    explicit MarkedClient(int mark) : _mark(mark) {}
    void init() override {}
    void start() override {}
    void stop() override {}
    int connect() override { return _mark; }
    void setTimeout(double) override {}
    Seq nextSeq() override { return 1; }
    void send(Sender, Seq, const Request&) override {}
    void bind(Slot, Handler) override {}

  private:
    int _mark;
};

// A backend serving only the folders in `serves`, marking its clients with `mark`.
BackendFactory serving(std::vector<std::string> serves, int mark) {
    // The lambda owns its list, since the registry keeps it long after this call. Folders are
    // compared as GB18030 bytes, the form in which make_client passes them on.
    return [serves = std::move(serves), mark](const std::string& path, const std::string&,
                                              std::int64_t) -> std::unique_ptr<BrovikAsyncClient> {
        for (const auto& s : serves)
            if (utf8_to_gb18030(s) == path) return std::make_unique<MarkedClient>(mark);
        return nullptr;
    };
}

// The client lives only for this one call; its connect code tells who made it, with -1 for no
// terminal.
int made_for(const std::string& folder) {
    return make_client(utf8_to_gb18030(folder), "brovik", 1)->connect();
}

TEST(ZoclientBackend, AskedLatestFirstEachMayDeclineAndRemovingANameRestoresTheRest) {
    register_backend("first", serving({"/a", "/b"}, 101));
    register_backend("second", serving({"/a"}, 102));
    EXPECT_EQ(made_for("/a"), 102);
    EXPECT_EQ(made_for("/b"), 101);                    // the latest declined
    EXPECT_EQ(made_for("/c"), -1);                     // none serves it, no terminal announced there
    register_backend("second", serving({"/c"}, 103));  // replaces, and now comes latest
    EXPECT_EQ(made_for("/a"), 101);
    EXPECT_EQ(made_for("/c"), 103);
    // The registry is shared by the whole process, so each test takes its names out again, or
    // later tests would meet its backends.
    register_backend("second", nullptr);
    register_backend("first", nullptr);
    EXPECT_EQ(made_for("/a"), -1);
}

TEST(ZoclientBackend, TheFactoryGetsTheFolderTheNameAndTheSession) {
    std::string seen_path, seen_name;
    std::int64_t seen_session = 0;
    // Returning null makes this backend a mere observer: make_client goes on to the next one. The
    // lambda refers to locals, so it must be removed before the test returns.
    register_backend("probe", [&](const std::string& path, const std::string& name, std::int64_t session) {
        seen_path = path;
        seen_name = name;
        seen_session = session;
        return std::unique_ptr<BrovikAsyncClient>();
    });
    // Outside ASCII the two encodings differ: this path has 14 bytes in UTF-8 but 10 in GB18030,
    // so a path handed over unconverted would fail the comparison below.
    make_client(utf8_to_gb18030("/用户/数据"), "desk", 42);
    register_backend("probe", nullptr);
    EXPECT_EQ(seen_path, utf8_to_gb18030("/用户/数据"));
    EXPECT_EQ(seen_name, "desk");
    EXPECT_EQ(seen_session, 42);
}

TEST(ZoclientBackend, TheSimulatedTerminalServesTheFolderItIsAttachedTo) {
    norvane::testkit::TempDir dir;
    auto terminal = sim::SimTerminal::create(sim::Mode::Scripted);
    // A code that neither the marked backends (104, 105) nor a missing terminal (-1) would give.
    terminal->set_connect_code(7);
    terminal->attach(dir.path().string());
    register_backend("elsewhere", serving({"/other"}, 104));  // asked first, declines this folder
    EXPECT_EQ(made_for(dir.path().string()), 7);
    register_backend("here", serving({dir.path().string()}, 105));  // a later backend wins
    EXPECT_EQ(made_for(dir.path().string()), 105);
    register_backend("here", nullptr);
    register_backend("elsewhere", nullptr);
    terminal->detach();
    // With both marked backends removed and the terminal detached, nothing serves the folder any
    // more.
    EXPECT_EQ(made_for(dir.path().string()), -1);
}

// Three threads walk the registry while this one keeps changing it. What they get during the flips
// is not checked, since a marked client and -1 are both right at that time.
TEST(ZoclientBackend, RegisteringWhileClientsAreMadeOnOtherThreads) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> makers;
    std::atomic<int> served{0};
    for (int t = 0; t < 3; ++t)
        makers.emplace_back([&] {
            while (!stop)
                if (made_for("/flip") == 106) ++served;
        });
    for (int i = 0; i < 500; ++i) {
        register_backend("flip", serving({"/flip"}, 106));
        register_backend("flip", nullptr);
    }
    // Left registered after the flips: the makers might have missed every short moment in the
    // loop, but now one of them must get the client.
    register_backend("flip", serving({"/flip"}, 106));
    // EXPECT and not ASSERT: returning early would destroy threads not yet joined, which ends the
    // process.
    EXPECT_TRUE(norvane::testkit::eventually([&] { return served > 0; }));
    stop = true;
    for (auto& m : makers) m.join();
    // Removed only after the joins, so that the last check has the registry to itself.
    register_backend("flip", nullptr);
    EXPECT_EQ(made_for("/flip"), -1);
}

}  // namespace
