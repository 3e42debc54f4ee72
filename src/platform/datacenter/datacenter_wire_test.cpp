// The loopback wire against foreign peers: silent, trickling and hostile listeners and clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter/scripted_peer_test_support.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/ports.hpp"
#include "testing/waiting.hpp"

namespace datacenter {
namespace {

using namespace std::chrono_literals;

using norvane::testkit::HeldPort;

// Wire settings are shared by the whole process. SetUp builds them afresh rather than adjusting
// what is there, so a `max_frame` or `call_timeout_ms` that one test sets does not carry over to
// the next.
class WireTest : public ::testing::Test {
  protected:
    void SetUp() override { testkit::set_short_wire(300, 200); }
    void TearDown() override { sim::reset_library(); }
};

TEST_F(WireTest, ForeignListenerFailsTheConnectWithinItsBound) {
    struct Case {
        const char* name;
        std::string says;  // what the listener writes after accepting ("" = nothing)
    };
    // A frame opens with a big-endian length, so each text is first read as one: "HTTP" gives
    // 0x48545450, about 1.2 billion, and the huge frame gives 0x7fffffff with no body behind it.
    const Case cases[] = {
        {"silent", ""},
        {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"huge frame", std::string("\x7f\xff\xff\xff", 4)},
        {"wrong magic", ""},  // filled below: a well-formed frame from another program
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldPort listener;
        // Checked before the thread starts: a fatal assertion returns from the test, and
        // destroying a std::thread that is still joinable ends the process.
        ASSERT_TRUE(listener.ok());
        norvane::testkit::StopFlag stop;
        std::thread peer([&] {
            int fd = ::accept(listener.fd(), nullptr, nullptr);
            if (fd < 0) return;
            std::string says = c.says;
            // Length and CBOR are both valid here, so the client can refuse this peer only by what
            // the hello says.
            if (std::string(c.name) == "wrong magic") {
                Bson body = Value::to_cbor(Value{{"op", "hello"}, {"magic", "other"}, {"version", 1}});
                std::uint32_t n = htonl(static_cast<std::uint32_t>(body.size()));
                says.assign(reinterpret_cast<char*>(&n), 4);
                says.append(body.begin(), body.end());
            }
            if (!says.empty()) (void)!::write(fd, says.data(), says.size());
            // Keeps the socket open after writing. Closing it now would let the client fail on end
            // of stream, and the silent case would no longer exercise the time-out.
            stop.wait_for(norvane::testkit::kPatience);
            ::close(fd);
        });
        auto client = make_client();
        client->set_config_addr("127.0.0.1:" + std::to_string(listener.port()));
        auto t0 = std::chrono::steady_clock::now();
        auto r = client->connect();
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(r.code, 0);
        EXPECT_FALSE(client->is_connected());
        EXPECT_LT(took, 3s);  // bounded by the handshake time-out, not by the peer
        // Wakes the peer from its wait so that the join returns at once. The join must come before
        // `stop` and `listener` go out of scope, as the thread uses both by reference.
        stop.set();
        peer.join();
    }
}

// The bytes of one frame: a 4-byte big-endian length, then the CBOR body.
std::string frame_bytes(const Value& v) {
    Bson body = Value::to_cbor(v);
    std::uint32_t n = htonl(static_cast<std::uint32_t>(body.size()));
    // htonl has already put the bytes in wire order, so they are copied as they lie in memory: a
    // body of 300 bytes gets the prefix 00 00 01 2c.
    std::string out(reinterpret_cast<char*>(&n), 4);
    out.append(body.begin(), body.end());
    return out;
}

// A peer that, after `prefix`, announces a 1 MiB frame and sends its body one byte every 20 ms for at
// most 5 s: each byte comes well inside any per-read wait.
class TricklingPeer {
  public:
    // The thread starts in the constructor's body, once every member is initialised, because
    // serve() uses the listener and the stop flag straight away.
    explicit TricklingPeer(bool answer_hello) : _answer(answer_hello) {
        _thread = std::thread([this] { serve(); });
    }
    // The flag cuts the trickle short at its next 20 ms wait instead of letting it run its 5 s.
    // The join keeps the members alive until serve() is done with them.
    ~TricklingPeer() {
        _stop.set();
        _thread.join();
    }
    int port() const { return _listener.port(); }

  private:
    // Serves a single connection. Without `_answer` the slow frame arrives where the client
    // expects the hello; with it, the handshake completes first and the slow frame meets a call in
    // progress.
    void serve() {
        int fd = ::accept(_listener.fd(), nullptr, nullptr);
        if (fd < 0) return;
        if (_answer) {
            char head[4];
            // The client's hello is read whole but not examined. MSG_WAITALL keeps a hello split
            // across segments from being taken for a short one.
            if (::recv(fd, head, 4, MSG_WAITALL) == 4) {
                std::uint32_t n;
                std::memcpy(&n, head, 4);
                std::string body(ntohl(n), '\0');
                (void)!::recv(fd, body.data(), body.size(), MSG_WAITALL);
            }
            // MSG_NOSIGNAL, here and in the sends below, turns a write to a connection the client
            // has dropped into an error return; a SIGPIPE would end the whole test program.
            std::string hello =
                frame_bytes(Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}});
            (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            await_call(fd);  // the frame begins once the caller has started a call
        }
        // The explicit count is needed because the first byte is zero, and a plain C string would
        // end there. 0x00100000 is 1,048,576 bytes.
        const std::string header("\x00\x10\x00\x00", 4);
        (void)!::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        // At one byte every 20 ms, 5 s yields at most about 250 bytes of the announced 1,048,576,
        // so the frame is never completed.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            // A failed send means that the client has closed its side, which ends the trickle
            // early.
            if (::send(fd, "\xa0", 1, MSG_NOSIGNAL) != 1) break;
            if (_stop.wait_for(20ms)) break;
        }
        ::close(fd);
    }

    // Reads the caller's frames (each within a bounded wait) up to its first call.
    void await_call(int fd) {
        // Pings may come ahead of the call, so they are read and skipped without an answer. Any
        // other frame ends the wait, and so does a failure; serve() then begins the slow frame
        // either way.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Anything but 1 covers both a time-out (0) and an error (-1).
            if (::poll(&p, 1, static_cast<int>(norvane::testkit::kPatience.count())) != 1) return;
            char head[4];
            if (::recv(fd, head, 4, MSG_WAITALL) != 4) return;
            std::uint32_t n;
            std::memcpy(&n, head, 4);
            Bson body(ntohl(n));
            if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
                return;
            Value frame = Value::from_cbor(body, true, false);
            // The type is checked before the key is looked up, as the body may have decoded to
            // something other than a mapping.
            if (!frame.is_object() || frame.value("op", "") != "ping") return;
        }
    }

    bool _answer;
    HeldPort _listener;
    norvane::testkit::StopFlag _stop;
    std::thread _thread;
};

// About ten bytes arrive within the 200 ms handshake time. A bound that started again at each read
// would hold until the peer gave up after 5 s, and the 2 s limit tells the two apart.
TEST_F(WireTest, TricklingPeerCannotHoldTheHandshake) {
    TricklingPeer peer(false);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(peer.port()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(client->connect().code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // one handshake time (200 ms), not the trickle
    EXPECT_FALSE(client->is_connected());
}

TEST_F(WireTest, TricklingFrameAfterTheHandshakeEndsTheConnection) {
    TricklingPeer peer(true);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(client->connect().code, 0);
    auto t0 = std::chrono::steady_clock::now();
    // Parentheses matter: Bson(5, 0) is five zero bytes, while braces would make the two bytes 5
    // and 0. The content is of no interest, since the peer never replies to the call.
    EXPECT_THROW(client->commonControl("getapiversion", Bson(5, 0)), ConnectionLost);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // one keep-alive interval (100 ms) per frame
    EXPECT_FALSE(client->is_connected());
}

TEST_F(WireTest, NothingListeningAndBadAddressesFail) {
    int free_port;
    {
        // The inner block ends the hold on the port before any client dials it, leaving a port
        // number that was free a moment ago.
        HeldPort p;
        free_port = p.port();
    }
    // Three ways to fail: a port with no listener, an address without a port, and a host name that
    // cannot resolve, since the .invalid domain is reserved for that.
    for (std::string addr : {"127.0.0.1:" + std::to_string(free_port), std::string("127.0.0.1"),
                             std::string("no-such-host.invalid:1")}) {
        SCOPED_TRACE(addr);
        auto client = make_client();
        client->set_config_addr(addr);
        auto r = client->connect();
        EXPECT_LT(r.code, 0);
        EXPECT_FALSE(r.message.empty());
    }
}

TEST_F(WireTest, FrameLargerThanTheCapDropsTheConnection) {
    auto svc = SimDataService::create();
    auto server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
    ASSERT_TRUE(server);
    // Starts from the current settings so that the short bounds from SetUp stay in force, and is
    // applied before the client is made.
    WireSettings ws = wire_settings();
    ws.max_frame = 4096;  // the client's cap; the server still sends what it has
    set_wire_settings(ws);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(server->port()));
    ASSERT_EQ(client->connect().code, 0);
    // The scripted reply holds 100,000 bytes against a cap of 4,096, so its frame is too large
    // however it is encoded.
    svc->script_reply("RPCClient", "get_cb_info", Value::binary(std::vector<std::uint8_t>(100000, 1)));
    EXPECT_THROW(client->get_cb_info("110000.SH"), ConnectionLost);
    EXPECT_FALSE(client->is_connected());
    // A request over the cap is refused before it is sent; the connection stays.
    ASSERT_EQ(client->connect().code, 0);
    // The 8,192 bytes alone exceed the cap. EXPECT_THROW also accepts classes derived from Error,
    // so the check of is_connected() below is what proves that the connection survived.
    EXPECT_THROW(client->commonControl("x", Bson(8192, 0)), Error);
    EXPECT_TRUE(client->is_connected());
}

// Frames no well-behaved peer sends, as the bytes after the 4-byte length.
std::vector<std::pair<const char*, Bson>> hostile_bodies() {
    // 0x81 opens an array of one element, so a million of them nest a million deep around the
    // final 0. The CBOR is well formed and takes one byte a level; a decoder that recurses without
    // a limit would run out of stack.
    Bson deep(1'000'000, 0x81);
    deep.push_back(0x00);
    // The first two bodies strain the decoder itself. The other four decode normally and break the
    // expected shape: no mapping at the top, or a field of the wrong type.
    return {
        {"CBOR array of 2^64 - 2^60 elements", {0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0}},
        {"CBOR nested a million deep", deep},
        {"not a mapping", Value::to_cbor(Value::array({"call", 1}))},
        {"op of the wrong type", Value::to_cbor(Value{{"op", 7}, {"id", 1}})},
        {"text id", Value::to_cbor(Value{{"op", "call"},
                                         {"id", "1"},
                                         {"iface", "RPCClient"},
                                         {"name", "get_server_tag"},
                                         {"args", Value::object()}})},
        {"call name of the wrong type",
         Value::to_cbor(Value{
             {"op", "call"}, {"id", 1}, {"iface", "RPCClient"}, {"name", 3}, {"args", Value::object()}})},
    };
}

using norvane::testkit::length_prefixed;

TEST_F(WireTest, HostileClientsLoseOnlyTheirOwnConnection) {
    auto svc = SimDataService::create();
    auto server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
    ASSERT_TRUE(server);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(server->port()));
    ASSERT_EQ(client->connect().code, 0);
    const std::string hello = frame_bytes(
        Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}, {"addr", "x"}});
    for (const auto& [name, body] : hostile_bodies()) {
        // Each body is tried in both states of a connection, as the very first frame and as the
        // one after a valid hello: six bodies, twelve connections.
        for (bool greeted : {false, true}) {
            SCOPED_TRACE(std::string(name) + (greeted ? " after the hello" : " as the hello"));
            int fd = norvane::testkit::dial_loopback(server->port());
            ASSERT_GE(fd, 0);
            norvane::testkit::bound_receive(fd, 5);  // a connection the server keeps fails the test
            // The hello and the bad frame go out together, without waiting for the server's
            // answer. Reading to the end then passes over whatever the server sent before it
            // closed.
            norvane::testkit::send_all(fd, (greeted ? hello : "") + length_prefixed(body));
            EXPECT_TRUE(norvane::testkit::reads_to_end(fd));
            ::close(fd);
            // The service serves its other client on.
            EXPECT_NO_THROW(client->get_server_tag());
        }
    }
    EXPECT_TRUE(client->is_connected());
}

// A data service stand-in that answers the hello and then every call with `reply`.
class HostileService {
  public:
    explicit HostileService(std::string reply) : _reply(std::move(reply)) {
        _thread = std::thread([this] { serve(); });
    }
    // Setting the flag comes first, so that serve() sees it once woken. Shutting down the
    // listening socket makes a blocked accept() return with an error; the flag alone would not
    // wake it.
    ~HostileService() {
        _stop = true;
        ::shutdown(_listener.fd(), SHUT_RDWR);
        _thread.join();
    }
    int port() const { return _listener.port(); }

  private:
    void serve() {
        while (!_stop) {
            int fd = ::accept(_listener.fd(), nullptr, nullptr);
            if (fd < 0) return;
            std::string hello =
                frame_bytes(Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}});
            // Frames are counted per connection and their content is ignored. The first gets the
            // hello, and each later one gets `_reply`, a ping as much as a call, so the bad reply
            // may reach the client before its call does.
            for (int frame = 0; !_stop; ++frame) {
                char head[4];
                if (::recv(fd, head, 4, MSG_WAITALL) != 4) break;
                std::uint32_t n;
                std::memcpy(&n, head, 4);
                std::string body(ntohl(n), '\0');
                if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
                    break;
                const std::string& answer = frame == 0 ? hello : _reply;
                (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    std::string _reply;
    HeldPort _listener;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(WireTest, AHostileReplyFailsThisCallAndLaterOnesAsALostConnection) {
    auto cases = hostile_bodies();
    // Beyond the shared bodies, two that pass as replies by their `op` and go wrong only in a
    // field read later.
    cases.emplace_back("ok of the wrong type",
                       Value::to_cbor(Value{{"op", "reply"}, {"id", 1}, {"ok", "yes"}}));
    cases.emplace_back("error of the wrong type",
                       Value::to_cbor(Value{{"op", "reply"}, {"id", 1}, {"ok", false}, {"error", 5}}));
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        HostileService peer(length_prefixed(body));
        auto client = make_client();
        client->set_config_addr("127.0.0.1:" + std::to_string(peer.port()));
        ASSERT_EQ(client->connect().code, 0);
        EXPECT_THROW(client->get_server_tag(), ConnectionLost);
        EXPECT_FALSE(client->is_connected());
        EXPECT_THROW(client->get_server_tag(), ConnectionLost);  // at once: nothing is left reading
        // Comes while the peer still exists: its thread may be blocked in recv() on this
        // connection, which its stop flag does not interrupt.
        client->shutdown();
    }
}

// A service that keeps the connection alive (it answers every ping) but never answers one call, or
// answers it under an id never asked: the call fails within its bound, naming the call, and the
// stray reply is logged. The connection stays up, and a later answered call is served.
TEST_F(WireTest, ACallTheServiceNeverAnswersFailsWithinItsBound) {
    WireSettings ws = wire_settings();
    ws.call_timeout_ms = 400;
    set_wire_settings(ws);
    norvane::testkit::LogCapture log(norvane::log::channel("datacenter.client"));
    // Three behaviours chosen by call name: no reply at all, a reply under a foreign id, and a
    // normal reply for everything else.
    testkit::ScriptedPeer peer([](const Value& call) -> std::optional<Value> {
        const std::string name = call.value("name", "");
        if (name == "get_data_dir") return std::nullopt;  // swallowed
        if (name == "get_app_dir") {
            Value r = testkit::ScriptedPeer::ok_reply(call, "/opt/app");
            // The largest 64-bit id, far from any that a few calls would use. It also has to
            // survive the trip unsigned, as the log check below expects it as
            // 18446744073709551615.
            r["id"] = std::numeric_limits<std::uint64_t>::max();
            return r;
        }
        return testkit::ScriptedPeer::ok_reply(call, "127.0.0.1:1");
    });
    auto client = make_client();
    client->set_config_addr(peer.addr());
    ASSERT_EQ(client->connect().code, 0);
    for (const char* name : {"get_data_dir", "get_app_dir"}) {
        SCOPED_TRACE(name);
        const auto t0 = std::chrono::steady_clock::now();
        // ConnectionLost is caught ahead of Error so that a dropped connection is reported as such
        // and not taken for the time-out under test.
        try {
            std::string(name) == "get_data_dir" ? client->get_data_dir() : client->get_app_dir();
            ADD_FAILURE() << "answered";
        } catch (const ConnectionLost& e) {
            ADD_FAILURE() << "lost: " << e.what();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(name) + ": the data service did not answer within 400 ms");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    EXPECT_TRUE(
        log.contains("a reply from the data service for no call in flight (id 18446744073709551615)"));
    EXPECT_TRUE(client->is_connected());
    // A third call on the same connection, answered normally, shows that the two abandoned calls
    // left it usable.
    EXPECT_EQ(client->get_peer_addr(), "127.0.0.1:1");
    client->shutdown();
}

// An array in a market-data reply whose shape or item size no int64 (or no size) holds is refused as
// a malformed reply, never cast.
TEST_F(WireTest, AnArrayReplyWithNumbersBeyondInt64IsRefused) {
    struct Case {
        Value array;
        const char* error;
    };
    // Sixteen bytes fit a shape of 2 with items of 8 bytes, so in the last two cases the item size
    // is the only thing wrong.
    const Bson bytes(16, 0);
    const Case cases[] = {
        {Value{{"bytes", Value::binary(bytes)}, {"shape", {1e300}}, {"itemsize", 8}},
         "shape is out of range: 1e+300"},
        {Value{{"bytes", Value::binary(bytes)}, {"shape", {std::nan("")}}, {"itemsize", 8}},
         "shape must be a finite number"},
        {Value{{"bytes", Value::binary(bytes)}, {"shape", {2}}, {"itemsize", -8}}, "itemsize is negative"},
        {Value{{"bytes", Value::binary(bytes)}, {"shape", {2}}, {"itemsize", 1e20}},
         "itemsize is out of range"},
    };
    // This builder takes any shape and item size without complaint, so a refusal has to come from
    // the checks made on the reply itself.
    register_create_nparray([](const std::vector<std::int64_t>&, const Value&, MemoryCapsule, std::size_t) {
        return NdArray(std::make_shared<int>(0));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testkit::ScriptedPeer peer([&](const Value& call) -> std::optional<Value> {
            return testkit::ScriptedPeer::ok_reply(
                call, Value{{"v2_index", Value::array()},
                            {"v2_arrays", Value::array({Value::array({"close", c.array})})}});
        });
        auto client = make_client();
        client->set_config_addr(peer.addr());
        ASSERT_EQ(client->connect().code, 0);
        try {
            client->get_market_data3({"close"}, {"600000.SH"}, "1d", "", "", -1, "none", false, "v2", false,
                                     true, 0, "");
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // Searches for the text instead of comparing whole messages, which leaves room for
            // context around it.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        client->shutdown();
    }
    // The registration outlives the test unless it is cleared here.
    register_create_nparray(nullptr);
}

TEST_F(WireTest, ClientFactoryCanBeReplaced) {
    auto svc = SimDataService::create();
    set_client_factory([svc] { return svc->make_client(); });
    auto c = make_client();
    c->set_config_addr("localhost:1");
    EXPECT_EQ(c->connect().code, 0);  // in-process: no socket involved
    // Passing null brings the usual socket client back. Port 1 is used both before and after, so
    // the different outcome comes from the factory, not from the port.
    set_client_factory(nullptr);
    auto remote = make_client();
    remote->set_config_addr("127.0.0.1:1");
    EXPECT_LT(remote->connect().code, 0);
}

}  // namespace
}  // namespace datacenter
