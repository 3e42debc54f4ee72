/*
 * Checks the BSON buffer helpers from both sides: a round trip through writer and reader, then
 * hand-built buffers fed to the reader alone. The damaged buffers are put together from valid
 * documents and raw length prefixes, to show where the walk goes on and where it ends.
 */
#include "brovik/zodata_core/zoutil.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace brovik::zoutil {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes doc(const Value& v) { return Value::to_bson(v); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The four little-endian bytes of a BSON length. The copy into an unsigned value keeps the bit
// pattern for the shifts, so -20 gives EC FF FF FF.
Bytes le32(std::int32_t v) {
    Bytes b(4);
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
    return b;
}

TEST(BsonBuffer, RoundTripKeepsOrderAndTypes) {
    std::vector<Value> in = {Value{{"InstrumentID", "600000"}, {"PreClose", 7.5}, {"Vol", 100}},
                             Value{{"z", Value::array({1, 2})}, {"a", Value::object()}}};
    auto buf = write_to_bson_buffer(in);
    auto out = read_from_bson_buffer(buf);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[1]);
    // "z" was written before "a"; a map that sorts its keys would fail here.
    EXPECT_EQ(out[1].begin().key(), "z");  // key order as written
}

TEST(BsonBuffer, WriteRefusesNonMapping) {
    EXPECT_THROW(write_to_bson_buffer({Value::array({1})}), std::invalid_argument);
}

struct WalkCase {
    const char* name;
    Bytes buffer;
    std::vector<Value> expected;
};

class BsonWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(BsonWalk, YieldsOnlyWholeDocuments) {
    const auto& c = GetParam();
    EXPECT_EQ(read_from_bson_buffer(c.buffer), c.expected) << c.name;
}

const Value A{{"a", 1}};
const Value B{{"b", "x"}};

Bytes broken_middle() {
    // A well-framed document whose element type is unknown: dropped, the walk goes on after it.
    Bytes bad = {10, 0, 0, 0, 0x7f, 'k', 0, 1, 0, 0};
    return concat({doc(A), bad, doc(B)});
}

Bytes hostile_string_length() {
    // A text element that claims 2 GB inside a 16-byte document: the decoder must stop at the slice.
    Bytes d = doc(Value{{"s", "abc"}});  // len, 0x02 's' 0, text length (4 bytes), "abc" 0, 0
    Bytes big = le32(0x7fffffff);
    // The text length starts at byte 7: 4 bytes of document length, 1 of type and 2 for the key
    // "s" with its terminator. The document's own length stays correct, so the walk can still step
    // over it.
    std::copy(big.begin(), big.end(), d.begin() + 7);
    return concat({d, doc(A)});
}

// A length of 4 or -20 ends the walk at once, even with a good document behind it, because nothing
// tells where that one starts. A length of 5 is the smallest valid one: the prefix and the closing
// zero, giving an empty object.
INSTANTIATE_TEST_SUITE_P(
    Cases, BsonWalk,
    ::testing::Values(WalkCase{"two then four zero bytes", concat({doc(A), doc(B), Bytes(4, 0)}), {A, B}},
                      WalkCase{"leading length 4", concat({le32(4), doc(A)}), {}}, WalkCase{"empty", {}, {}},
                      WalkCase{"fewer than five bytes", {5, 0, 0}, {}},
                      WalkCase{"truncated last document",
                               [] {
                                   Bytes b = concat({doc(A), doc(B)});
                                   // The second document now declares one byte more than is left,
                                   // so only the first is returned.
                                   b.pop_back();
                                   return b;
                               }(),
                               {A}},
                      WalkCase{"length past the end", concat({doc(A), le32(0x7fffffff), Bytes(8, 1)}), {A}},
                      WalkCase{"negative length", concat({le32(-20), doc(A)}), {}},
                      WalkCase{"broken document in the middle", broken_middle(), {A, B}},
                      WalkCase{"text length beyond its document", hostile_string_length(), {A}},
                      WalkCase{"empty document", concat({le32(5), Bytes{0}, doc(A)}), {Value::object(), A}}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
}  // namespace brovik::zoutil
