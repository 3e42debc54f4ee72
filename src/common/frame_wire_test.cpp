/*
 * Checks framing over a connected pair of stream sockets, where end a plays the peer and end b is
 * read by FrameReader or read_frame. Most input is raw bytes, so a test can cut, merge or delay
 * frames at chosen points. A reader that reports Idle is called again to show that it kept the
 * part it had, while refused frames, broken ones and the end of the stream report Closed.
 */
#include "common/frame_wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace norvane::frame_wire {
namespace {

// Owns both descriptors and closes them at the end of the scope, so each block starts with fresh
// sockets. They stay -1 if socketpair fails.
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

// Builds the wire form by hand, so the reader is tested without write_frame. Four bytes are
// reserved, the CBOR is appended after them, and its length is then filled in from the high byte
// down: 300 becomes 0, 0, 1, 44.
std::vector<std::uint8_t> framed(const Value& v) {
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
    // A blocking write of more than 200000 bytes may have to wait for the reader to drain the
    // socket, so it needs its own thread.
    std::thread writer([&] {
        // One byte, then the rest in uneven pieces: frames span reads and share them.
        std::size_t at = 0;
        // The first frame takes 8 bytes, 4 of length and 4 of CBOR. The pieces of 1 and 6 stop one
        // byte short of it, and the third carries its last byte together with the start of the big
        // frame.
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
        // The header is sent again because the first reader has already taken its four bytes.
        ASSERT_EQ(::write(p.a, head, 4), 4);
        EXPECT_FALSE(read_frame(p.b, 1024));
    }
    {
        Pair p;
        // The length of 2 is honest, but 0xff is the CBOR break code and cannot begin a value.
        std::uint8_t junk[6] = {0, 0, 0, 2, 0xff, 0xff};
        ASSERT_EQ(::write(p.a, junk, 6), 6);
        Value f;
        EXPECT_EQ(FrameReader(p.b).next(f), FrameReader::Result::Closed);
    }
    {
        Pair p;
        // A receive time-out of 20 ms, so that the read of a partial frame returns.
        timeval tv{0, 20000};
        ::setsockopt(p.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        FrameReader reader(p.b);
        auto part = framed(Value{{"k", "v"}});
        // Three bytes do not even complete the length, so the reader has to keep a partial header.
        ASSERT_EQ(::write(p.a, part.data(), 3), 3);
        Value f;
        EXPECT_EQ(reader.next(f), FrameReader::Result::Idle);  // the part is kept
        ASSERT_EQ(::write(p.a, part.data() + 3, part.size() - 3), static_cast<ssize_t>(part.size() - 3));
        ASSERT_EQ(reader.next(f), FrameReader::Result::Frame);
        EXPECT_EQ(f["k"], "v");
    }
    {
        Pair p;
        // The refused frame must leave no bytes behind: the small one sent next is read back as
        // the first on the stream.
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
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (std::size_t i = 0; i < part.size() && !stop; ++i) {
                if (::write(p.a, part.data() + i, 1) != 1) break;
                std::this_thread::sleep_for(10ms);
            }
        });
        // At one byte every 10 ms, only about ten of the more than 1000 bytes arrive within this
        // 100 ms bound.
        FrameReader reader(p.b, kMaxFrame, 100ms);
        Value f;
        const auto t0 = FrameReader::Clock::now();
        EXPECT_EQ(reader.next(f), FrameReader::Result::Closed);
        EXPECT_LT(FrameReader::Clock::now() - t0, 2s);  // the trickle would take 10 s
        // Ends the trickle early; otherwise the join would wait for the remaining bytes.
        stop = true;
        trickle.join();
    }
    {
        // The caller's deadline: Idle once it passes, the part read is kept, and the frame completes later.
        Pair p;
        // Ten bytes are the whole length and the first six of the body.
        ASSERT_EQ(::write(p.a, part.data(), 10), 10);
        FrameReader reader(p.b);
        Value f;
        EXPECT_EQ(reader.next_until(f, FrameReader::Clock::now() + 30ms), FrameReader::Result::Idle);
        // A deadline already in the past must also give Idle without losing the part.
        EXPECT_EQ(reader.next_until(f, FrameReader::Clock::now() - 1ms), FrameReader::Result::Idle);
        ASSERT_EQ(::write(p.a, part.data() + 10, part.size() - 10), static_cast<ssize_t>(part.size() - 10));
        ASSERT_EQ(reader.next_until(f, FrameReader::Clock::now() + 5s), FrameReader::Result::Frame);
        EXPECT_EQ(f["blob"].get_binary().size(), 1000u);
    }
}

}  // namespace
}  // namespace norvane::frame_wire
