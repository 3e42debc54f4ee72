// Documents and frames from outside the process: hostile CBOR, wide objects with repeated keys, and
// frame lengths that promise more than a peer sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bson.hpp"
#include "common/frame_wire.hpp"
#include "common/value.hpp"

namespace norvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeated(std::uint8_t byte, std::size_t n, Bytes tail = {}) {
    Bytes out(n, byte);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// CBOR bodies that made the library's reader throw past every handler or recurse off the stack.
const std::pair<const char*, Bytes> kHostileCbor[] = {
    {"array of 2^64 - 2^60 elements", {0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0}},
    {"map of 2^64 - 2^60 members", {0xbb, 0xf0, 0, 0, 0, 0, 0, 0, 0}},
    {"array longer than its bytes", {0x9a, 0x00, 0x10, 0x00, 0x00, 0x01}},
    {"text longer than its bytes", {0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61}},
    {"arrays a million deep", repeated(0x81, 1'000'000, {0x00})},
    {"maps a million deep",
     [] {
         Bytes b;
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
    Bytes deep = repeated(0x81, kMaxJsonDepth - 1, {0x80});
    EXPECT_FALSE(decode_cbor(deep.data(), deep.data() + deep.size()).is_discarded());
    deep.insert(deep.begin(), 0x81);
    EXPECT_TRUE(decode_cbor(deep.data(), deep.data() + deep.size()).is_discarded());
}

// An object wide enough for the key hash, with a key repeated early, late, and inside a nested object.
std::string wide_json() {
    std::string text = R"({"dup": 1, "nested": {"a": 1, "b": 2, "a": [3]},)";
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += R"("k3": "again", "dup": {"last": true}, "k39": null, "tail": 0})";
    return text;
}

TEST(OutsideDocuments, WideObjectsKeepTheLibrarysOrderAndDuplicateRule) {
    const std::string text = wide_json();
    const Value library = Value::parse(text);
    // Each format's reader against the library's own, key order included (ordered values compare in order).
    EXPECT_EQ(parse_json(text), library);
    const Value& v = library;
    ASSERT_EQ(v.size(), 43u);
    EXPECT_EQ(v.begin().key(), "dup");  // first place, last value
    EXPECT_EQ(v["dup"], (Value{{"last", true}}));
    EXPECT_EQ(v["k3"], "again");
    EXPECT_EQ(v["nested"], (Value{{"a", {3}}, {"b", 2}}));

    // CBOR and BSON cannot carry a repeated key from an encoder: it is written by hand.
    Bytes cbor = {0xb8, 41};  // a map of 41 members
    for (int i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string(i);
        cbor.push_back(static_cast<std::uint8_t>(0x60 + key.size()));
        cbor.insert(cbor.end(), key.begin(), key.end());
        cbor.push_back(static_cast<std::uint8_t>(i % 24));
    }
    cbor.insert(cbor.end(), {0x62, 'k', '7', 0x63, 'n', 'e', 'w'});
    const Value from_cbor = decode_cbor(cbor.data(), cbor.data() + cbor.size());
    EXPECT_EQ(from_cbor, Value::from_cbor(cbor));
    EXPECT_EQ(from_cbor.size(), 40u);
    EXPECT_EQ(std::next(from_cbor.begin(), 7).key(), "k7");
    EXPECT_EQ(from_cbor["k7"], "new");

    Bytes bson = {0, 0, 0, 0};
    for (int i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string(i % 30);  // k0..k9 come twice
        bson.push_back(0x10);
        bson.insert(bson.end(), key.begin(), key.end());
        bson.insert(bson.end(), {0, static_cast<std::uint8_t>(i), 0, 0, 0});
    }
    bson.push_back(0);
    const auto n = static_cast<std::uint32_t>(bson.size());
    for (int i = 0; i < 4; ++i) bson[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    const Value from_bson = decode_bson(bson);
    EXPECT_EQ(from_bson, Value::from_bson(bson));
    EXPECT_EQ(from_bson.size(), 30u);
    EXPECT_EQ(from_bson["k5"], 35);
}

TEST(OutsideDocuments, JsonErrorsAndLimitsAreTheLibrarys) {
    EXPECT_THROW(parse_json(R"({"a": 1,})"), Value::parse_error);
    EXPECT_THROW(parse_json(R"({"a": 1} x)"), Value::parse_error);
    EXPECT_THROW(parse_json(std::string(kMaxJsonDepth + 1, '[')), std::invalid_argument);
    EXPECT_EQ(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).size(), 1u);
    EXPECT_TRUE(std::isnan(parse_json(R"({"x": NaN})")["x"].get<double>()));
}

// ---- frames ----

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

void send_all(int fd, const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
}

Bytes with_length(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(OutsideFrames, HostileFramesCloseTheReaderWithAReason) {
    for (const auto& [name, body] : kHostileCbor) {
        SCOPED_TRACE(name);
        Pair p;
        ASSERT_GE(p.a, 0);
        std::thread writer([&, &body = body] {
            send_all(p.a, with_length(body));
            ::shutdown(p.a, SHUT_WR);
        });
        frame_wire::FrameReader reader(p.b);
        Value f;
        EXPECT_EQ(reader.next(f), frame_wire::FrameReader::Result::Closed);
        if (!body.empty()) EXPECT_NE(reader.why().find("not a whole CBOR document"), std::string::npos);
        writer.join();
    }
}

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(OutsideFrames, ADeclaredLengthTakesNoMemoryUntilItsBytesCome) {
    // Peers that each declare the largest frame and then send one byte: none may cost a frame's memory.
    constexpr int kPeers = 6;
    const Bytes promise = {0x04, 0x00, 0x00, 0x00, 0x9f};
    std::vector<Pair> pairs(kPeers);
    std::vector<std::thread> readers;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < kPeers; ++i) {
        send_all(pairs[static_cast<std::size_t>(i)].a, promise);
        readers.emplace_back([&, i] {
            Value f;
            if (i % 2 == 0)
                frame_wire::FrameReader(pairs[static_cast<std::size_t>(i)].b).next(f);
            else
                frame_wire::read_frame(pairs[static_cast<std::size_t>(i)].b);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every reader is waiting for the body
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.dump());
        EXPECT_EQ(frame_wire::frame_problem(c.frame, {"op"}, {"id"}), c.problem);
    }
}

}  // namespace
}  // namespace norvane
