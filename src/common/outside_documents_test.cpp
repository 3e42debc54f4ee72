// Documents from outside the process: wide objects with repeated keys, in each format.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/bson.hpp"
#include "common/value.hpp"

namespace norvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
    // Where the library's reader threw, the throwing form throws the same exception type.
    EXPECT_EQ(parse_bson(bson), from_bson);
    bson.pop_back();
    EXPECT_TRUE(decode_bson(bson).is_discarded());
    EXPECT_THROW(parse_bson(bson), Value::parse_error);
}

TEST(OutsideDocuments, ThousandsOfKeysWithRepeatsMergeAsTheLibraryDoes) {
    // Keys repeated from far back, from the first few and from just before, nested objects among them.
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i)
        keys.push_back(i % 7 == 3    ? "k" + std::to_string(i / 2)
                       : i % 11 == 5 ? "k" + std::to_string(i % 5)
                                     : "k" + std::to_string(i));
    std::string json = "{";
    Bytes cbor = {0xb9, static_cast<std::uint8_t>(keys.size() >> 8), static_cast<std::uint8_t>(keys.size())};
    Bytes bson = {0, 0, 0, 0};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& k = keys[i];
        const bool nested = i % 13 == 0;
        json += (i ? ", \"" : "\"") + k +
                "\": " + (nested ? "{\"n\": " + std::to_string(i) + "}" : std::to_string(i));
        cbor.push_back(static_cast<std::uint8_t>(0x60 + k.size()));
        cbor.insert(cbor.end(), k.begin(), k.end());
        if (nested) cbor.insert(cbor.end(), {0xa1, 0x61, 'n'});
        cbor.insert(cbor.end(), {0x19, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        bson.push_back(0x10);
        bson.insert(bson.end(), k.begin(), k.end());
        bson.insert(bson.end(), {0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0});
    }
    json += "}";
    bson.push_back(0);
    const auto n = static_cast<std::uint32_t>(bson.size());
    for (int i = 0; i < 4; ++i) bson[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));

    const Value from_json = parse_json(json);
    EXPECT_EQ(from_json, Value::parse(json));
    EXPECT_LT(from_json.size(), keys.size());
    EXPECT_EQ(decode_cbor(cbor.data(), cbor.data() + cbor.size()), Value::from_cbor(cbor));
    EXPECT_EQ(decode_bson(bson), Value::from_bson(bson));
}

TEST(OutsideDocuments, JsonErrorsAndLimitsAreTheLibrarys) {
    EXPECT_THROW(parse_json(R"({"a": 1,})"), Value::parse_error);
    EXPECT_THROW(parse_json(R"({"a": 1} x)"), Value::parse_error);
    EXPECT_THROW(parse_json(std::string(kMaxJsonDepth + 1, '[')), std::invalid_argument);
    EXPECT_EQ(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).size(), 1u);
    EXPECT_TRUE(std::isnan(parse_json(R"({"x": NaN})")["x"].get<double>()));
}

}  // namespace
}  // namespace norvane
