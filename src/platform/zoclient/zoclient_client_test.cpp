// The trading library stand-in's clients: one with no terminal behind it, and the socket client
// against a terminal that sends it bad frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/frame_wire.hpp"
#include "platform/zoclient/remote_client.hpp"
#include "platform/zoclient/zoclient.hpp"
#include "testing/loopback_socket.hpp"

using namespace zoclient;
using namespace std::chrono_literals;

namespace {

TEST(ZoclientClient, WithoutATerminalConnectFailsAndSendsGoNowhere) {
    auto c = make_client(utf8_to_gb18030("/no/such/terminal"), "brovik", 1);
    c->init();
    c->start();
    EXPECT_EQ(c->connect(), -1);
    // The two are initialized from left to right, so b comes from the later call and must be the
    // larger.
    Seq a = c->nextSeq(), b = c->nextSeq();
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
    EXPECT_NO_THROW(c->orderStockWithSeq(a, OrderStockReq()));
    // Disconnected passes nothing, so a handler taking a record does not fit. The check holds even
    // for a client that never delivers.
    EXPECT_THROW(c->bind(Slot::Disconnected, Handler(RecordHandler([](const Value&) {}))),
                 std::invalid_argument);
    c->stop();
}

// A terminal stand-in on loopback that takes each client's hello and answers with `bytes`, then holds
// the connections open until the test ends.
class HostileTerminal {
  public:
    // The port in `sa` stays 0, which lets the system choose a free one; getsockname then reads it
    // back. If a step fails, port() stays 0.
    explicit HostileTerminal(std::string bytes) : _bytes(std::move(bytes)) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(_listener, 4) == 0 &&
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            _port = ntohs(sa.sin_port);
        // Every connection is served alike: a client that connects again after the drop meets the
        // same bytes.
        _thread = std::thread([this] {
            // The sockets are kept open because a close would end the connection by itself, and
            // the test could no longer tell that the bytes did it.
            std::vector<int> held;
            // The loop ends when accept fails, which the destructor brings about by shutting the
            // listener down.
            for (int fd; (fd = ::accept(_listener, nullptr, nullptr)) >= 0;) {
                if (norvane::frame_wire::read_frame(fd)) norvane::testkit::send_all(fd, _bytes);
                held.push_back(fd);
            }
            // _done is set before the shutdown, so when the destructor ends the loop this wait
            // returns at once. If accept failed earlier, the held sockets stay open until then.
            std::unique_lock lock(_m);
            _cv.wait(lock, [&] { return _done; });
            for (int fd : held) ::close(fd);
        });
    }
    // The order matters: the flag, then the shutdown that wakes accept, then the join. The
    // listener is closed last, so its number cannot be reused while the thread may still accept on
    // it.
    ~HostileTerminal() {
        {
            std::lock_guard lock(_m);
            _done = true;
        }
        _cv.notify_all();
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
    }
    int port() const { return _port; }

  private:
    std::string _bytes;
    int _listener = -1, _port = 0;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    // Started in the constructor's body, when the members it uses have all been initialized.
    std::thread _thread;
};

using norvane::testkit::length_prefixed;

TEST(ZoclientClient, AHostileTerminalEndsTheConnectionNotTheProcess) {
    // Each 0x81 opens an array of one element, which is the next byte; the final 0x00 is the
    // innermost value. A decoder that recurses once per level would need a million frames of
    // stack.
    std::vector<std::uint8_t> deep(1'000'000, 0x81);
    deep.push_back(0x00);
    // The first two strain the decoder itself. The other three decode well but have the wrong
    // shape, so they test the checks made on the decoded message.
    const std::pair<const char*, std::string> cases[] = {
        {"CBOR array of 2^64 - 2^60 elements",
         length_prefixed(std::vector<std::uint8_t>{0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0})},
        {"CBOR nested a million deep", length_prefixed(deep)},
        {"not a mapping", length_prefixed(Value::to_cbor(Value::array({"connected", 1, 0})))},
        {"op of the wrong type", length_prefixed(Value::to_cbor(Value{{"op", 3}, {"id", 1}, {"code", 0}}))},
        {"text id", length_prefixed(Value::to_cbor(Value{{"op", "connected"}, {"id", "1"}, {"code", 0}}))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        HostileTerminal terminal(bytes);
        remote::RemoteClient client(terminal.port(), 1);
        std::promise<void> gone;
        // Bound before start(), so the event cannot come before its handler. A second Disconnected
        // would make set_value throw, so the event may come only once.
        client.bind(Slot::Disconnected, Handler(EventHandler([&] { gone.set_value(); })));
        client.setTimeout(10);
        client.start();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.connect(), -1);  // at the bad frame, not at the time-out
        // The bound is below the time-out of 10 set above, so a connect that merely waited it out
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        // A bounded wait, so a missing event fails the test where a plain get() would hang.
        EXPECT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
        client.stop();
    }
}

}  // namespace
