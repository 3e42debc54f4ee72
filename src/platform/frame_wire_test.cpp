/*
 * Sends length-prefixed CBOR frames through local socket pairs and checks what the reading side
 * makes of them. A test writes raw bytes or whole frames to one end and reads the other with
 * FrameReader or read_frame, so it controls where a frame is cut and when its bytes arrive. One
 * table of malformed bodies is used twice: given straight to decode_cbor, then sent as frames that
 * must close the reader. Where a body may outgrow the socket's buffer, the writer runs on its own
 * thread, since a blocking write finishes only as the reader drains it.
 */
#include "platform/frame_wire.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_socket.hpp"
#include "testing/waiting.hpp"

namespace norvane::frame_wire {
namespace {

// Two connected stream sockets, closed together when the Pair goes. If socketpair fails both stay
// -1 and the destructor skips them, which is what the checks on p.a look for.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) a = fds[0], b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

std::vector<std::uint8_t> framed(const Value& v) {
    // Four bytes are set aside first because to_cbor appends; the length is filled in once the
    // body's size is known. {"n": 1} encodes to 4 bytes (a1 61 6e 01), so its header is 00 00 00
    // 04.
    std::vector<std::uint8_t> out(4);
    Value::to_cbor(v, out);
    std::size_t n = out.size() - 4;
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return out;
}

TEST(FrameWire, ReaderSplitsCoalescedAndTrickledFrames) {
    Pair p;
    ASSERT_GE(p.a, 0);
    Value big{{"blob", Value::binary(std::vector<std::uint8_t>(200000, 7))}};
    std::vector<std::uint8_t> bytes = framed(Value{{"n", 1}});
    auto second = framed(big);
    auto third = framed(Value{{"n", 3}});
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), third.begin(), third.end());
    std::thread writer([&] {
        // One byte, then the rest in uneven pieces: frames span reads and share them.
        std::size_t at = 0;
        // The first frame is 8 bytes long. The 1-byte piece cuts its header, the next 6 bytes stop
        // one short of its end, and the 70,000-byte piece finishes it and starts the large frame.
        // The last size is clipped to whatever remains.
        for (std::size_t piece : {std::size_t{1}, std::size_t{6}, std::size_t{70000}, bytes.size()}) {
            std::size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(::write(p.a, bytes.data() + at, n), static_cast<ssize_t>(n));
            at += n;
        }
        ::shutdown(p.a, SHUT_WR);
    });
    FrameReader reader(p.b);
    Value f;
    ASSERT_EQ(reader.next(f), FrameReader::Result::Frame);
    EXPECT_EQ(f["n"], 1);
    ASSERT_EQ(reader.next(f), FrameReader::Result::Frame);
    EXPECT_EQ(f, big);
    ASSERT_EQ(reader.next(f), FrameReader::Result::Frame);
    EXPECT_EQ(f["n"], 3);
    EXPECT_EQ(reader.next(f), FrameReader::Result::Closed);  // end of stream
    writer.join();
}

TEST(FrameWire, OversizedUndecodableAndSilentPeers) {
    {
        Pair p;
        std::uint8_t head[4] = {0x7f, 0xff, 0xff, 0xff};  // 2 GiB declared: refused, nothing allocated
        ASSERT_EQ(::write(p.a, head, 4), 4);
        Value f;
        EXPECT_EQ(FrameReader(p.b, 1024).next(f), FrameReader::Result::Closed);
        ASSERT_EQ(::write(p.a, head, 4), 4);
        EXPECT_FALSE(read_frame(p.b, 1024));
    }
    {
        Pair p;
        // The length is honest, two bytes, but 0xff is CBOR's break code and cannot start an item.
        // The peer stays open, so Closed can only come from the failed decode.
        std::uint8_t junk[6] = {0, 0, 0, 2, 0xff, 0xff};
        ASSERT_EQ(::write(p.a, junk, 6), 6);
        Value f;
        EXPECT_EQ(FrameReader(p.b).next(f), FrameReader::Result::Closed);
    }
    {
        Pair p;
        timeval tv{0, 20000};
        ::setsockopt(p.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        FrameReader reader(p.b);
        auto part = framed(Value{{"k", "v"}});
        // Three bytes are less than the length header, so the 20 ms time-out expires before the
        // reader even knows the frame's size.
        ASSERT_EQ(::write(p.a, part.data(), 3), 3);
        Value f;
        EXPECT_EQ(reader.next(f), FrameReader::Result::Idle);  // the part is kept
        ASSERT_EQ(::write(p.a, part.data() + 3, part.size() - 3), static_cast<ssize_t>(part.size() - 3));
        ASSERT_EQ(reader.next(f), FrameReader::Result::Frame);
        EXPECT_EQ(f["k"], "v");
    }
    {
        Pair p;
        // The refused frame must leave nothing in the stream; otherwise the read below would not
        // find the small frame at its start.
        EXPECT_FALSE(write_frame(p.a, Value{{"blob", Value::binary(std::vector<std::uint8_t>(5000))}}, 1024));
        EXPECT_TRUE(write_frame(p.a, Value{{"k", 1}}, 1024));
        EXPECT_EQ((*read_frame(p.b))["k"], 1);
    }
}

TEST(FrameWire, DeadlinesHoldHoweverThePeerSpreadsItsBytes) {
    using namespace std::chrono_literals;
    auto part = framed(Value{{"blob", Value::binary(std::vector<std::uint8_t>(1000, 1))}});
    {
        // A begun frame must be whole within the bound, though each byte comes well inside any read wait.
        Pair p;
        norvane::testkit::StopFlag stop;
        std::thread trickle([&] {
            for (std::size_t i = 0; i < part.size(); ++i) {
                if (::write(p.a, part.data() + i, 1) != 1) break;
                if (stop.wait_for(10ms)) break;
            }
        });
        // The frame is about 1,000 bytes sent 10 ms apart, so only some ten of them arrive within
        // the 100 ms bound. The clock runs from the first byte and is not restarted by later ones.
        FrameReader reader(p.b, kMaxFrame, 100ms);
        Value f;
        const auto t0 = FrameReader::Clock::now();
        EXPECT_EQ(reader.next(f), FrameReader::Result::Closed);
        EXPECT_LT(FrameReader::Clock::now() - t0, 2s);  // the trickle would take 10 s
        stop.set();
        trickle.join();
    }
    {
        // The caller's deadline: Idle once it passes, the part read is kept, and the frame completes later.
        Pair p;
        ASSERT_EQ(::write(p.a, part.data(), 10), 10);
        FrameReader reader(p.b);
        Value f;
        EXPECT_EQ(reader.next_until(f, FrameReader::Clock::now() + 30ms), FrameReader::Result::Idle);
        // A deadline already in the past also gives Idle and must not drop the ten bytes held. No
        // frame bound is set here, so the frame may finish at leisure.
        EXPECT_EQ(reader.next_until(f, FrameReader::Clock::now() - 1ms), FrameReader::Result::Idle);
        ASSERT_EQ(::write(p.a, part.data() + 10, part.size() - 10), static_cast<ssize_t>(part.size() - 10));
        ASSERT_EQ(reader.next_until(f, FrameReader::Clock::now() + 5s), FrameReader::Result::Frame);
        EXPECT_EQ(f["blob"].get_binary().size(), 1000u);
    }
}

// ---- hostile peers ----

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t n, std::vector<std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> out(n, byte);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// CBOR bodies that made the library's reader throw past every handler or recurse off the stack.
const std::pair<const char*, std::vector<std::uint8_t>> kHostileCbor[] = {
    {"array of 2^64 - 2^60 elements", {0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0}},
    {"map of 2^64 - 2^60 members", {0xbb, 0xf0, 0, 0, 0, 0, 0, 0, 0}},
    {"array longer than its bytes", {0x9a, 0x00, 0x10, 0x00, 0x00, 0x01}},
    {"text longer than its bytes", {0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61}},
    {"arrays a million deep", repeated(0x81, 1'000'000, {0x00})},
    {"maps a million deep",
     [] {
         std::vector<std::uint8_t> b;
         // Each level is a map of one member (a1) with the key "k" (61 6b), whose value is the
         // next map. The final zero is the innermost value.
         for (int i = 0; i < 1'000'000; ++i) b.insert(b.end(), {0xa1, 0x61, 0x6b});
         b.push_back(0x00);
         return b;
     }()},
    {"indefinite arrays a million deep", repeated(0x9f, 1'000'000)},
    {"a tag", {0xc1, 0x00}},
    {"trailing bytes", {0x01, 0x02}},
    {"empty", {}},
};

TEST(OutsideCbor, HostileDocumentsAreRefusedWithoutThrowing) {
    for (const auto& [name, body] : kHostileCbor) {
        SCOPED_TRACE(name);
        Value v;
        ASSERT_NO_THROW(v = decode_cbor(body.data(), body.data() + body.size()));
        EXPECT_TRUE(v.is_discarded());
    }
    // Nesting up to the limit is still a document.
    std::vector<std::uint8_t> deep = repeated(0x81, kMaxJsonDepth - 1, {0x80});
    EXPECT_FALSE(decode_cbor(deep.data(), deep.data() + deep.size()).is_discarded());
    // The document had kMaxJsonDepth - 1 arrays around an empty one, exactly the limit. One more
    // in front goes a single level past it.
    deep.insert(deep.begin(), 0x81);
    EXPECT_TRUE(decode_cbor(deep.data(), deep.data() + deep.size()).is_discarded());
}

// ---- frames ----

TEST(OutsideFrames, HostileFramesCloseTheReaderWithAReason) {
    for (const auto& [name, body] : kHostileCbor) {
        SCOPED_TRACE(name);
        Pair p;
        ASSERT_GE(p.a, 0);
        // The deep bodies run to megabytes, more than a socket buffer usually holds, so writing
        // them on the reading thread could block for good.
        std::thread writer([&, &body = body] {
            testkit::send_all(p.a, testkit::length_prefixed(body));
            ::shutdown(p.a, SHUT_WR);
        });
        FrameReader reader(p.b);
        Value f;
        EXPECT_EQ(reader.next(f), FrameReader::Result::Closed);
        // For the empty body only the Closed result is checked, not the wording of its reason.
        if (!body.empty()) {
            EXPECT_NE(reader.why().find("not a whole CBOR document"), std::string::npos);
        }
        writer.join();
    }
}

// The second number in statm is the resident set in pages, so it is scaled by the page size: 2,500
// pages of 4,096 bytes give 10,240,000.
std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(OutsideFrames, ADeclaredLengthTakesNoMemoryUntilItsBytesCome) {
    // Peers that each declare the largest frame and then send one byte: none may cost a frame's memory.
    constexpr int kPeers = 6;
    // 0x04000000 is 67,108,864, exactly kMaxFrame, so the length is accepted and the readers go on
    // to wait for the body. The explicit size 5 keeps the zero bytes, at which a plain C string
    // would end.
    const std::string promise("\x04\x00\x00\x00\x9f", 5);
    std::vector<Pair> pairs(kPeers);
    std::vector<std::thread> readers;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < kPeers; ++i) {
        testkit::send_all(pairs[static_cast<std::size_t>(i)].a, promise);
        readers.emplace_back([&, i] {
            Value f;
            if (i % 2 == 0)
                FrameReader(pairs[static_cast<std::size_t>(i)].b).next(f);
            else
                read_frame(pairs[static_cast<std::size_t>(i)].b);
        });
    }
    // Every reader is waiting for the body once it has taken all the bytes sent.
    const auto unread = [](int fd) {
        // Stays -1 if the ioctl fails, so a failed query is not mistaken for a drained socket.
        int n = -1;
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    EXPECT_TRUE(norvane::testkit::eventually([&] {
        return std::all_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return unread(p.b) == 0; });
    }));
    // Measured while the readers still wait, before the shutdown below ends their streams and lets
    // them be joined. Together the six peers promise 384 MiB, yet growth must stay under one
    // frame.
    const std::size_t during = resident_bytes();
    for (auto& p : pairs) ::shutdown(p.a, SHUT_RDWR);
    for (auto& t : readers) t.join();
    EXPECT_LT(during, before + (std::size_t{64} << 20)) << "one declared frame is 64 MiB";
}

TEST(OutsideFrames, FrameProblemsNameTheMember) {
    struct Case {
        Value frame;
        std::string problem;
    };
    const Case cases[] = {
        {Value{{"op", "call"}, {"id", 3}}, ""},
        {Value{{"id", 3}}, ""},
        {Value::array({1, 2}), "a frame that is not a mapping (list)"},
        {Value("text"), "a frame that is not a mapping (str)"},
        {Value{{"op", 5}}, "a frame whose \"op\" is not a text"},
        {Value{{"op", "call"}, {"id", "7"}}, "a frame whose \"id\" is not an integer"},
        {Value{{"op", "call"}, {"id", 1.5}}, "a frame whose \"id\" is not an integer"},
    };
    // A missing member is no problem, as the case without "op" shows; a present one must have the
    // right type, so neither "7" nor 1.5 passes as an integer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.dump());
        EXPECT_EQ(frame_problem(c.frame, {"op"}, {"id"}), c.problem);
    }
}

}  // namespace
}  // namespace norvane::frame_wire
