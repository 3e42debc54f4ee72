/*
 * Checks the BSON decoders, largely on documents built by hand. Small helpers turn type bytes,
 * names and numbers into element bytes and wrap them as documents. The plain decoder is compared
 * with the library's own reader on accepted and refused input alike, then tested at its depth
 * limit. The nested decoder is tested on how deep it follows binary members and on which of them
 * it must leave binary, and a large mapping with repeated keys checks order and last values.
 */
#include "common/bson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace norvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A document from its element bytes: length prefix and end byte added.
Bytes doc(const Bytes& elements) {
    // Sized once and filled: GCC 12 at -O3 misreads vector::insert into a fresh small vector (array-bounds).
    Bytes out(4 + elements.size() + 1, 0);
    std::copy(elements.begin(), elements.end(), out.begin() + 4);
    // The length counts itself and the end byte, so an empty document is 05 00 00 00 00. Shifting
    // out the low byte first gives little-endian order on any host.
    const auto n = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

// Lets a document be written as a sum of its parts. `a` is taken by value, so a chain of sums
// extends temporaries.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The type byte, the name and a closing zero left from the initial fill: key(0x10, "a") is 10 61
// 00.
Bytes key(std::uint8_t type, const std::string& name) {
    Bytes out(1 + name.size() + 1, 0);
    out[0] = type;
    std::copy(name.begin(), name.end(), out.begin() + 1);
    return out;
}

// Made unsigned before the shift, so -1 comes out as FF FF FF FF.
Bytes i32(std::int32_t v) {
    Bytes out(4);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    return out;
}

Bytes u64(std::uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

TEST(DecodeBson, AgreesWithTheLibraryReader) {
    Value nested = Value::object();
    nested["z"] = 1;
    nested["a"] = Value::array({1, "two", 3.5, nullptr, true, Value::object()});
    nested["bin"] = Value::binary({1, 2, 3}, 7);
    // Beyond 32 bits, so the library writes it as a 64-bit element.
    nested["big"] = std::int64_t{1} << 40;
    nested["neg"] = -5;
    // The length 8 is given because the literal alone would end at its inner zero.
    nested["text"] = std::string("with\0nul", 8);
    Value deep = Value::object();
    deep["inner"] = nested;
    deep["list"] = Value::array({nested, Value::array({Value::array()})});
    Value wide = Value::object();
    for (int i = 2000; i > 0; --i) {
        // Appended, not "k" + text: GCC 12 at -O3 reports a false array-bounds on that operator+.
        std::string name = "k";
        // 2003 is prime and does not divide 7919, so the 2000 names all differ, and they come out
        // of numeric order: k279, then k372.
        name += std::to_string(i * 7919 % 2003);
        wide[name] = i;
    }

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"library-written", Value::to_bson(deep)},
        {"wide mapping", Value::to_bson(wide)},
        {"empty", doc({})},
        {"repeated key keeps first place, last value",
         doc(key(0x10, "a") + i32(1) + key(0x10, "b") + i32(2) + key(0x10, "a") + i32(3))},
        {"unsigned 64 is not read", doc(key(0x11, "u") + u64(~std::uint64_t{0}))},
        {"binary without subtype set", doc(key(0x05, "b") + i32(2) + Bytes{0, 9, 8})},
        {"wrong stated length is not checked",
         [] {
             auto d = doc(key(0x08, "t") + Bytes{1});
             // The true length is 9. decode_bson skips the stated one and still finds the member
             // "t".
             d[0] = 99;
             return d;
         }()},
        {"truncated",
         [] {
             auto d = doc(key(0x10, "a") + i32(1));
             // Cuts the end byte and two bytes of the integer, so the input stops in the middle of
             // a number.
             d.resize(d.size() - 3);
             return d;
         }()},
        {"trailing bytes", doc(key(0x0A, "n")) + Bytes{0}},
        {"unknown type", doc(key(0x13, "x") + u64(0) + u64(0))},
        {"string length zero", doc(key(0x02, "s") + i32(0))},
        {"string length past the end", doc(key(0x02, "s") + i32(1000) + Bytes{'a', 0})},
        {"negative binary length", doc(key(0x05, "b") + i32(-1) + Bytes{0})},
        {"key without end", Bytes{10, 0, 0, 0, 0x10, 'a', 'b'}},
        {"no end byte", Bytes{5, 0, 0, 0}},
        {"short header", Bytes{1, 0}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // The arguments ask for the whole input to be used and for a discarded value in place of
        // an exception, which is what decode_bson gives.
        const Value expected = Value::from_bson(bytes, true, false);
        const Value got = decode_bson(bytes);
        ASSERT_EQ(got.is_discarded(), expected.is_discarded());
        if (!expected.is_discarded()) {
            EXPECT_EQ(got, expected);  // ordered: key order counts
            // The text also shows a difference that == lets pass, such as 1 against 1.0.
            EXPECT_EQ(got.dump(), expected.dump());
        }
    }
    const Value bin = decode_bson(Value::to_bson(nested))["bin"];
    EXPECT_EQ(bin.get_binary().subtype(), 7);
}

TEST(DecodeBson, RefusesNestingBeyondTheLimit) {
    // One level is a bare document, and each turn of the loop wraps it in one more. The limit
    // itself must be accepted and one level beyond it refused.
    auto nest = [](int levels) {
        Bytes d = doc({});
        for (int i = 1; i < levels; ++i) d = doc(key(0x03, "d") + d);
        return d;
    };
    EXPECT_FALSE(decode_bson(nest(kMaxJsonDepth)).is_discarded());
    EXPECT_TRUE(decode_bson(nest(kMaxJsonDepth + 1)).is_discarded());
}

// {"a": binary of the next level}, `levels` documents deep; the innermost holds {"end": 1}.
Bytes nest_through_binary(int levels) {
    Bytes d = doc(key(0x10, "end") + i32(1));
    // The binary length counts only the inner document; the single zero after it is the subtype.
    for (int i = 1; i < levels; ++i)
        d = doc(key(0x05, "a") + i32(static_cast<std::int32_t>(d.size())) + Bytes{0} + d);
    return d;
}

// Levels below `v` through member "a": 1 for a document without one.
int depth_of(const Value& v) {
    int depth = 1;
    // A member "a" that stayed binary ends the walk, so only decoded levels are counted.
    // contains() comes first because [] on a const object needs the key to exist.
    for (const Value* p = &v; p->is_object() && p->contains("a") && (*p)["a"].is_object(); p = &(*p)["a"])
        ++depth;
    return depth;
}

TEST(DecodeBsonNested, DecodesBinaryDocumentsInPlaceUpToTheDepthLimit) {
    const Value shallow = decode_bson_nested(nest_through_binary(3));
    EXPECT_EQ(shallow.dump(), R"({"a":{"a":{"end":1}}})");

    // 600 levels: 512 decoded, the member of the last one stays binary and holds the rest whole.
    const Value deep = decode_bson_nested(nest_through_binary(600));
    ASSERT_FALSE(deep.is_discarded());
    EXPECT_EQ(depth_of(deep), kMaxJsonDepth);
    const Value* last = &deep;
    while ((*last)["a"].is_object()) last = &(*last)["a"];
    ASSERT_TRUE((*last)["a"].is_binary());
    // With 512 levels decoded, 88 of the 600 remain, and the binary must equal a document built
    // with 88 levels, byte for byte.
    EXPECT_EQ(Bytes((*last)["a"].get_binary()), nest_through_binary(600 - kMaxJsonDepth));
    // Starting deeper leaves fewer levels.
    EXPECT_EQ(depth_of(decode_bson_nested(nest_through_binary(600), 100)), kMaxJsonDepth - 99);
    // A starting depth past the limit refuses even a shallow document, outermost level included.
    EXPECT_TRUE(decode_bson_nested(nest_through_binary(3), kMaxJsonDepth + 1).is_discarded());
}

TEST(DecodeBsonNested, BinariesThatAreNoWholeDocumentStayBinary) {
    Bytes cut = doc(key(0x10, "x") + i32(1));
    // Byte 4 is the type of the only element. The stated length and end byte stay right, so the
    // bytes pass the first look as a document and fail only when decoded, which exercises the
    // fallback.
    cut[4] = 0x13;  // an unknown type inside: not a document after all
    // "raw" is too short to be tried as a document. "after" shows that the outer reader goes on at
    // the right place after the failed trial.
    const Bytes outer = doc(key(0x05, "bad") + i32(static_cast<std::int32_t>(cut.size())) + Bytes{3} + cut +
                            key(0x05, "raw") + i32(2) + Bytes{9, 1, 2} + key(0x10, "after") + i32(7));
    const Value v = decode_bson_nested(outer);
    ASSERT_FALSE(v.is_discarded());
    ASSERT_TRUE(v["bad"].is_binary());
    EXPECT_EQ(Bytes(v["bad"].get_binary()), cut);
    EXPECT_EQ(v["bad"].get_binary().subtype(), 3);
    EXPECT_EQ(Bytes(v["raw"].get_binary()), (Bytes{1, 2}));
    EXPECT_EQ(v["after"], 7);
    // The outer document itself malformed: nothing.
    Bytes broken = outer;
    // Without its end byte the outer document runs off the input, and no partial value may come
    // back.
    broken.pop_back();
    EXPECT_TRUE(decode_bson_nested(broken).is_discarded());
}

TEST(DecodeBson, LargeMappingWithRepeatsPastTheLinearRange) {
    Bytes elements;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 100000; ++i) {
            // Each key comes twice, 200000 elements in all: key "5" has the value 5 in the first
            // round and 6 in the second.
            const Bytes k = key(0x10, std::to_string(i)), v = i32(i + round);
            elements.insert(elements.end(), k.begin(), k.end());
            elements.insert(elements.end(), v.begin(), v.end());
        }
    const Value v = decode_bson(doc(elements));
    ASSERT_EQ(v.size(), 100000u);
    auto it = v.begin();
    // The order must be that of the first round and the values those of the second, hence i + 1.
    for (int i = 0; i < 100000; ++i, ++it) {
        ASSERT_EQ(it.key(), std::to_string(i));
        ASSERT_EQ(it.value(), i + 1);
    }
}

}  // namespace
}  // namespace norvane
