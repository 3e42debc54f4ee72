/*
 * Checks which addresses a connect tries, in what order, and which error the caller sees. Most
 * tests limit what the simulated service answers, make the call and compare connect_attempts()
 * with the expected list, so an address skipped by a rule is told apart from one that was tried
 * and failed. The last test leaves the simulation and uses a real loopback socket to check the
 * time bound.
 */
#include "brovik/zodata_core/zoconn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "brovik/zodata_core/test_support.hpp"

namespace brovik::zoconn {
namespace {
using namespace std::chrono_literals;
using brovik::testkit::ZodataTest;
using norvane::testkit::LockKind;

class Connect : public ZodataTest {};

// Two running terminals (ports 41001 owned by the program's folder, 41002 another) and a stale one.
struct Terminals {
    // The markers count as held only while these live, so a test keeps the returned value in a
    // local until its scan is over.
    std::unique_ptr<norvane::testkit::HeldLock> a, b;
};
// "other" is added before "own", so finding 41001 first shows that the owner rule decides and not
// the order of adding. The rule can match because SetUp puts the program at
// /opt/plexo/bin/norvane, below the root_dir of "own".
Terminals add_terminals(norvane::testkit::UserProfile& profile) {
    profile.add_instance("other", {{"ip", "127.0.0.1"}, {"port", 41002}, {"root_dir", "/srv/other"}});
    profile.add_instance("own", {{"ip", "127.0.0.1"}, {"port", 41001}, {"root_dir", "/opt/plexo"}});
    profile.add_instance("gone", {{"ip", "127.0.0.1"}, {"port", 41003}});
    profile.stale_marker("gone");
    Terminals t;
    t.a = profile.held_marker("other", LockKind::lockf);
    t.b = profile.held_marker("own", LockKind::lockf);
    return t;
}

struct CandidateCase {
    const char* name;
    std::string ip;
    // Null, one integer, or an array of two integers meaning a range.
    Value port;
    std::vector<std::string> reachable;  // empty: nothing answers
    std::vector<std::string> attempts;   // connect attempts in order
    const char* error;                   // nullptr: connects
};

class Candidates : public Connect, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(Candidates, TriedInOrder) {
    const auto& c = GetParam();
    auto terminals = add_terminals(profile);
    // No case tries "none:0", so with it as the only reachable address each attempt fails.
    svc->set_reachable_addresses(c.reachable.empty() ? std::vector<std::string>{"none:0"} : c.reachable);
    std::string err = error_of([&] { zodata::connect(c.ip, c.port); });
    if (c.error)
        EXPECT_EQ(err, c.error);
    else
        EXPECT_EQ(err, "<no error>");
    EXPECT_EQ(connect_attempts(), c.attempts);
}

// Swapped pair: [41002, 1] becomes 1 to 41002, so 41001 is tried and fails, 41002 answers, and the
// fallback is never reached. Range [41002, 41100] drops 41001 and also the fallback port 1,
// leaving one attempt. Port 70000 yields two candidates, but both lie above the default upper
// bound 65535, so nothing is tried. The remote host without a port throws before any scan.
INSTANTIATE_TEST_SUITE_P(
    Cases, Candidates,
    ::testing::Values(
        CandidateCase{"integer port without host: loopback then localhost, no scan",
                      "",
                      41005,
                      {"localhost:41005"},
                      {"127.0.0.1:41005", "localhost:41005"},
                      nullptr},
        CandidateCase{
            "integer port with host", "10.1.2.3", 41005, {}, {"10.1.2.3:41005"}, zodata::kNoServiceError},
        CandidateCase{"remote host without port", "10.1.2.3", nullptr, {}, {}, zodata::kRemoteNeedsPortError},
        CandidateCase{"localhost without port scans, owner first, fallback last",
                      "localhost",
                      nullptr,
                      {},
                      {"127.0.0.1:41001", "127.0.0.1:41002", "127.0.0.1:1"},
                      zodata::kNoServiceError},
        CandidateCase{"swapped pair is a range; the host is not used",
                      "10.1.2.3",
                      Value::array({41002, 1}),
                      {"127.0.0.1:41002"},
                      {"127.0.0.1:41001", "127.0.0.1:41002"},
                      nullptr},
        CandidateCase{"range leaves out instances outside it",
                      "",
                      Value::array({41002, 41100}),
                      {},
                      {"127.0.0.1:41002"},
                      zodata::kNoServiceError},
        CandidateCase{"port out of the valid range", "", 70000, {}, {}, zodata::kNoServiceError}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
        // other characters of the description are replaced.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(Connect, InProcessServiceComesFirstAndFallbackIsNotRepeated) {
    // Makes the fallback equal to the address of the "own" terminal, which the scan already lists.
    zodata::testkit::set_fallback_port(41001);
    auto terminals = add_terminals(profile);
    auto list = scan_available_server_addr();
    EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1:41001", "127.0.0.1:41002"}));
    svc->set_reachable_addresses({"none:0"});
    EXPECT_THROW(zodata::connect(), std::runtime_error);
    EXPECT_EQ(connect_attempts(), list);  // 127.0.0.1:41001 not appended a second time
}

// The malformed addresses throw before a client is created, hence the empty attempt list after
// them.
TEST_F(Connect, SingleAddressErrors) {
    EXPECT_EQ(error_of([] { try_create_connection("127.0.0.1:"); }), "invalid port");
    EXPECT_EQ(error_of([] { try_create_connection("127.0.0.1:x1"); }), "invalid port");
    EXPECT_EQ(error_of([] { try_create_connection("127.0.0.1"); }), "invalid address: 127.0.0.1");
    EXPECT_TRUE(connect_attempts().empty());

    // An empty host means the loopback address, and that is what the client is given.
    auto client = try_create_connection(":41010");
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"127.0.0.1:41010"});
    EXPECT_TRUE(client->is_connected());

    // A negative code is a refusal that the client returns, not an exception;
    // try_create_connection turns it into ConnectFailed, and create_connection turns that into
    // null.
    svc->script_reply("RPCClient", "connect", Value{{"code", -7}, {"message", "busy"}});
    try {
        try_create_connection("127.0.0.1:41011");
        FAIL() << "no error";
    } catch (const ConnectFailed& e) {
        EXPECT_EQ(e.code(), -7);
        EXPECT_EQ(std::string(e.what()), "(-7, 'busy')");
    }
    EXPECT_EQ(create_connection("127.0.0.1:41011"), nullptr);
}

TEST_F(Connect, ClientSettingsFileMustHoldTheSection) {
    // The address is valid, so the error can come only from the settings, which are needed to
    // create the client; connect() is not reached.
    kit.write_ini("a=1\n", "other_section");
    EXPECT_EQ(error_of([] { try_create_connection("127.0.0.1:41012"); }),
              "load config failed, file:" + (kit.path() / "zodata.ini").string());
    EXPECT_EQ(create_connection("127.0.0.1:41012"), nullptr);
    EXPECT_TRUE(connect_attempts().empty());
}

TEST_F(Connect, ConnectAnySkipsPortsOutsideTheRangeAndUnreadablePorts) {
    svc->set_reachable_addresses({"127.0.0.1:41020", "127.0.0.1:41021"});
    // 41019 is below the range, "zz" is no number and "nocolon" has no port, so all three are
    // skipped. 41020 and 41021 would both answer; 41021 wins because it comes first in the list,
    // not because of its number.
    auto c = connect_any({"127.0.0.1:41019", "127.0.0.1:zz", "nocolon", "127.0.0.1:41021", "127.0.0.1:41020"},
                         41020, 41030);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"127.0.0.1:41021"});
    EXPECT_EQ(connect_any({"127.0.0.1:41019"}, 41020, 41030), nullptr);
}

TEST_F(Connect, NewConnectionsRegisterTheStatusCallback) {
    // Atomic because the callback may run on the client's own thread.
    std::atomic<int> seen{0};
    set_status_callback([&](const datacenter::PushData&) { ++seen; });
    auto c = try_create_connection("127.0.0.1:41030");
    c->shutdown();
    // The client reports its own connect and disconnect to the callback.
    for (int i = 0; i < 200 && seen.load() < 1; ++i) std::this_thread::sleep_for(5ms);
    // The loop above polls for at most about a second (200 waits of 5 ms) and stops at the first
    // report.
    EXPECT_GE(seen.load(), 1);
}

// A listener that accepts and never says a word.
class SilentListener {
  public:
    SilentListener() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname below
        // reads it back.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes connections into the backlog although accept() is never called, so
        // a client gets connected and then waits for an answer that does not come.
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(_fd, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof sa;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        _port = ntohs(sa.sin_port);
    }
    ~SilentListener() { ::close(_fd); }
    int port() const { return _port; }

  private:
    int _fd = -1;
    int _port = 0;
};

TEST_F(Connect, SilentListenerFailsTheConnectWithinItsBound) {
    // Takes out the factory that SetUp installed through use_service.
    datacenter::set_client_factory(nullptr);  // the real loopback wire
    auto ws = datacenter::wire_settings();
    ws.connect_timeout_ms = 200;
    // The TCP connect itself succeeds at once here, so this is the limit that ends an attempt.
    ws.handshake_timeout_ms = 200;
    datacenter::set_wire_settings(ws);
    SilentListener silent;
    const auto t0 = std::chrono::steady_clock::now();
    // An integer port without a host gives fixed candidates and no scan, so no terminal on the
    // machine can affect the result.
    EXPECT_EQ(error_of([&] { zodata::connect("", silent.port()); }), zodata::kNoServiceError);
    // Two candidates (127.0.0.1 and localhost), each bounded by the handshake wait; far below a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace brovik::zoconn
