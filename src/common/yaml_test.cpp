/*
 * Exercises yaml::load, which turns YAML text into a Value that remembers key order, and
 * yaml::dump, which writes a Value back as text. The loader tests check values together with their
 * stored types, then key order, merging, aliases, size limits and refusals, which must arrive as
 * yaml::Error. The dumper tests compare exact text or feed the output to the loader again. The
 * dump sorts keys while Value comparison respects their order, so round trips of several keys pass
 * both sides through unordered first.
 */
#include "common/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane {
namespace {

// Same tree regardless of key order (the emitter sorts keys).
nlohmann::json unordered(const Value& v) {
    // nlohmann::json keeps object members in a sorted map, so copying into it discards insertion
    // order: {z, a} and {a, z} come out equal. Array order still counts.
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = unordered(it.value());
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : v) out.push_back(unordered(item));
        return out;
    }
    // Reading each number by its stored type keeps large values whole; 18446744073709551615 would
    // not fit int64_t.
    switch (v.type()) {
        case Value::value_t::number_integer:
            return v.get<int64_t>();
        case Value::value_t::number_unsigned:
            return v.get<uint64_t>();
        case Value::value_t::number_float:
            return v.get<double>();
        case Value::value_t::boolean:
            return v.get<bool>();
        case Value::value_t::string:
            return v.get<std::string>();
        default:
            // Null ends here, and so would a binary value, so use this helper only for trees of
            // the kinds handled above.
            return nullptr;
    }
}

// The text is pasted after "v: ", so it has to be valid there as a plain value. The expected Value
// carries both the content and the number type to check.
struct ScalarCase {
    const char* text;
    Value expected;
};

TEST(YamlLoad, ResolvesPlainScalarsWithYaml11Rules) {
    // Colons mean base 60: 1:30 is 1*60+30 = 90 and -1:00:00 is -3600. A leading 0 means octal, so
    // 017 is 8+7 = 15, while 09 has no octal reading and stays text. An exponent needs both a dot
    // and a sign: 1.5e+3 is 1500.0, but 1e3 and 1.5e3 stay text.
    const std::vector<ScalarCase> cases = {
        {"~", nullptr},
        {"null", nullptr},
        {"NULL", nullptr},
        {"yes", true},
        {"No", false},
        {"on", true},
        {"OFF", false},
        {"True", true},
        {"y", "y"},
        {"n", "n"},
        {"42", 42},
        {"-17", -17},
        {"+5", 5},
        {"1_000", 1000},
        {"0x1F", 31},
        {"0b101", 5},
        {"017", 15},
        {"0", 0},
        {"1:30", 90},
        {"-1:00:00", -3600},
        {"3.25", 3.25},
        {"1.", 1.0},
        {".5", 0.5},
        {"-2.5e-3", -0.0025},
        {"1_0.5", 10.5},
        {"1:30.5", 90.5},
        {"1e3", "1e3"},
        {"1.5e3", "1.5e3"},
        {"1.5e+3", 1500.0},
        {"-.5", "-.5"},
        {"0x", "0x"},
        {"2001-12-14", "2001-12-14"},
        {"2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 -5"},
        {"中文", "中文"},
        {"09", "09"},
        {"1.2.3", "1.2.3"},
        {"abc def", "abc def"},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& c : cases) {
        Value got = yaml::load(std::string("v: ") + c.text)["v"];
        EXPECT_EQ(got, c.expected) << c.text << " gave " << got.dump();
        // Value comparison treats 1 and 1.0 as equal, so the type needs its own check. It also
        // pins integers that fit int64_t to the signed type, leaving unsigned for UINT64_MAX.
        EXPECT_EQ(got.type(), c.expected.type()) << c.text;
    }
}

TEST(YamlLoad, InfinityAndNan) {
    Value v = yaml::load("a: .inf\nb: -.Inf\nc: .NaN\n");
    // isinf accepts both signs, hence the extra comparison with 0. NaN equals nothing, itself
    // included, so it can only be tested with isnan.
    EXPECT_TRUE(std::isinf(v["a"].get<double>()) && v["a"].get<double>() > 0);
    EXPECT_TRUE(std::isinf(v["b"].get<double>()) && v["b"].get<double>() < 0);
    EXPECT_TRUE(std::isnan(v["c"].get<double>()));
}

TEST(YamlLoad, QuotedAndBlockScalarsStayText) {
    // Quotes, the block form or a !!str tag switch off the plain scalar rules. The literal block
    // keeps its final line break, which is why c is "1\n" and not "1".
    Value v = yaml::load("a: 'yes'\nb: \"12\"\nc: |\n  1\nd: !!str 3\ne: ''\nf: \"~\"\n");
    EXPECT_EQ(v["a"], "yes");
    EXPECT_EQ(v["b"], "12");
    EXPECT_EQ(v["c"], "1\n");
    EXPECT_EQ(v["d"], "3");
    EXPECT_EQ(v["e"], "");
    EXPECT_EQ(v["f"], "~");
}

TEST(YamlLoad, ExplicitCoreTags) {
    // An explicit tag converts even quoted text, and it reads more than the plain rules do: 1.5e3
    // is a number under !!float but text without the tag.
    Value v = yaml::load("a: !!int '12'\nb: !!float '1'\nc: !!bool 'yes'\nd: !!null ''\ne: !!float 1.5e3\n");
    EXPECT_EQ(v["e"], 1500.0);
    EXPECT_EQ(v["a"], 12);
    EXPECT_TRUE(v["b"].is_number_float());
    EXPECT_EQ(v["b"], 1.0);
    EXPECT_EQ(v["c"], true);
    EXPECT_TRUE(v["d"].is_null());
}

TEST(YamlLoad, EmptyValuesAndDocuments) {
    EXPECT_TRUE(yaml::load("").is_null());
    EXPECT_TRUE(yaml::load("# only a comment\n").is_null());
    EXPECT_TRUE(yaml::load("~").is_null());
    EXPECT_TRUE(yaml::load("---\n").is_null());
    Value v = yaml::load("system:\n  log_level:\n");
    // Indexing a non-const Value with a missing key inserts null, so the null check below would
    // pass even if the key had been dropped. contains has to come first.
    ASSERT_TRUE(v["system"].contains("log_level"));
    EXPECT_TRUE(v["system"]["log_level"].is_null());
}

TEST(YamlLoad, KeepsKeyOrderAndLaterDuplicateWins) {
    // The second a overwrites the value in place: the order stays z, a, m, and a holds 4 instead
    // of 2.
    Value v = yaml::load("z: 1\na: 2\nm: 3\na: 4\n");
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(v["a"], 4);
}

TEST(YamlLoad, ScalarKeysBecomeTheirText) {
    // The key yes keeps its spelling although the same word as a value loads as true, whereas ~
    // turns into "null".
    Value v = yaml::load("1: a\nyes: b\n~: c\n");
    EXPECT_EQ(v["1"], "a");
    EXPECT_EQ(v["yes"], "b");
    EXPECT_EQ(v["null"], "c");
}

TEST(YamlLoad, MergeKeys) {
    // The mapping's own x: 7 beats the merged x: 1. Among merged sources the earlier one wins, so
    // y is 2 from *b and not 9 from *o, and w comes from *o alone. The comparison fixes the order
    // x, y, w as well.
    Value v = yaml::load("base: &b {x: 1, y: 2}\nother: &o {y: 9, w: 5}\nd:\n  <<: [*b, *o]\n  x: 7\n");
    EXPECT_EQ(v["d"], Value::parse(R"({"x":7,"y":2,"w":5})"));
    EXPECT_EQ(yaml::load("a: {'<<': 1}")["a"]["<<"], 1);  // a quoted "<<" is an ordinary key
}

TEST(YamlLoad, AliasBombIsRefused) {
    // Each letter from b to h lists the previous anchor ten times. a has 10 items, b 100, and h
    // would reach 100,000,000 from a few hundred bytes of text.
    std::string text = "a: &a [1,2,3,4,5,6,7,8,9,0]\n";
    for (char c = 'b'; c <= 'h'; ++c) {
        std::string prev(1, char(c - 1));
        text += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev +
                ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
    }
    EXPECT_THROW(yaml::load(text), yaml::Error);
}

// Each refusal names its own reason; "bad file" or an alias limit for a file without aliases helps nobody.
TEST(YamlLoad, RefusalsNameTheirReason) {
    // Stopping at f is enough here: ten items multiplied by ten five times makes 1,000,000, beyond
    // the 100000 named in the message.
    std::string bomb = "a: &a [1,2,3,4,5,6,7,8,9,0]\n";
    for (char c = 'b'; c <= 'f'; ++c) {
        const std::string prev = std::string("*") + char(c - 1);
        bomb += std::string(1, c) + ": &" + c + " [" + prev;
        for (int i = 1; i < 10; ++i) bomb += "," + prev;
        bomb += "]\n";
    }
    std::string block;
    // Level i is indented by 2*i spaces, giving 600 nested mappings without a single bracket, so
    // the depth limit must hold for block style too.
    for (int i = 0; i < 600; ++i) block += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
    struct Case {
        std::string text;
        std::string reason;
    };
    // 257 brackets are the first depth over the limit of 256; 5000 must give the same message, not
    // exhaust the stack.
    const Case cases[] = {
        {bomb, "document too large: aliases expand to more than 100000 nodes"},
        {"a: &x [1, *x]\n", "recursive alias"},
        {std::string(257, '[') + std::string(257, ']'), "document nested too deeply (more than 256 levels)"},
        {std::string(5000, '[') + std::string(5000, ']'),
         "document nested too deeply (more than 256 levels)"},
        {block, "document nested too deeply (more than 256 levels)"},
    };
    for (const auto& c : cases) {
        try {
            yaml::load(c.text);
            // ADD_FAILURE records the missing exception and lets the loop go on to the remaining
            // cases, where FAIL would return from the test.
            ADD_FAILURE() << c.reason;
        } catch (const yaml::Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.reason)) << e.what();
        }
    }
    // Exactly 256 levels are still accepted. The outermost list holds one element, the next list.
    EXPECT_EQ(yaml::load(std::string(256, '[') + std::string(256, ']')).size(), 1u);
}

// Only what aliases copy counts against their limit: a wide file without them loads whole.
TEST(YamlLoad, WideFileWithoutAliasesLoads) {
    std::string text;
    // With keys and values this makes about 200000 nodes, twice the alias limit, yet nothing here
    // is copied by an alias.
    for (int i = 0; i < 100000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    text += "k7: again\n";
    const Value v = yaml::load(text);
    // v is const, and indexing a const Value with a missing key is undefined, so the test stops
    // here if the size is wrong.
    ASSERT_EQ(v.size(), 100000u);
    EXPECT_EQ(v["k99999"], 99999);
    EXPECT_EQ(v["k7"], "again");  // a repeated key keeps its place and takes the later value
    EXPECT_EQ(v.begin().key(), "k0");
    std::string aliased = "base: &b {x: 1}\n";
    // Even at three nodes a copy (mapping, key, value), 20000 aliases add 60000, below 100000. The
    // size is those entries plus base.
    for (int i = 0; i < 20000; ++i) aliased += "u" + std::to_string(i) + ": *b\n";
    EXPECT_EQ(yaml::load(aliased).size(), 20001u);
}

TEST(YamlLoad, AliasesAreCopied) {
    Value v = yaml::load("a: &x [1, 2]\nb: *x\n");
    EXPECT_EQ(v["a"], v["b"]);
}

TEST(YamlLoad, RejectsWhatASafeLoadMust) {
    // EXPECT_THROW also fails on a different exception type, so syntax errors, unknown tags, bad
    // encoding and unusable keys must all surface as yaml::Error.
    const std::vector<std::string> bad = {
        "a: 1\n---\nb: 2\n",  // two documents
        "a: [1, 2\n",         // broken flow
        "a: !!python/object:os.system x\n",
        "a: !custom x\n",
        "a: !!int abc\n",
        "? [1, 2]\n: v\n",  // non-scalar key
        "a: &x [1, *x]\n",  // recursive alias
        "a: \"\xff\"\n",    // not UTF-8
        "a: b\n\tc: d\n",   // tab indentation
        ",",                // a stray flow entry made the parser loop for ever
        ", ~]\nk: 1\n",
        "a: 1\n---\n, x\n",
        "a\n---\n",  // an explicit second document, even an empty one
    };
    for (const auto& text : bad) EXPECT_THROW(yaml::load(text), yaml::Error) << text;
}

TEST(YamlLoad, ErrorMessageNamesTheProblem) {
    try {
        yaml::load("a: 1\n---\nb: 2\n");
        FAIL();
    } catch (const yaml::Error& e) {
        EXPECT_NE(std::string(e.what()).find("single document"), std::string::npos);
    }
}

TEST(YamlDump, BlockStyleSortedKeysAndRawNonAscii) {
    // Keys are sorted at every level, list items are indented two spaces under their key, and
    // empty containers use the flow form. The key y is quoted even though this loader reads a
    // plain y as text.
    Value v = Value::parse(
        R"({"ui":{"theme":"默认","language":"中文"},"b":[1,{"y":2,"x":[true,null]}],"a":{},"c":[]})");
    EXPECT_EQ(yaml::dump(v),
              "a: {}\n"
              "b:\n"
              "  - 1\n"
              "  - x:\n"
              "      - true\n"
              "      - null\n"
              "    \"y\": 2\n"
              "c: []\n"
              "ui:\n"
              "  language: 中文\n"
              "  theme: 默认\n");
}

TEST(YamlDump, SortsByCodePointNotLocale) {
    // B (U+0042) sorts before a (U+0061), and é (U+00E9) before 中 (U+4E2D). A language-aware sort
    // would typically put a before B.
    Value v = Value::parse(R"({"b":1,"中":2,"B":3,"a":4,"é":5})");
    EXPECT_EQ(yaml::dump(v), "B: 3\na: 4\nb: 1\né: 5\n中: 2\n");
}

TEST(YamlDump, QuotesStringsThatWouldReadAsOtherTypes) {
    for (const char* s :
         {"yes",    "no",          "on",          "Off",  "true", "null",       "~",     "",
          "12",     "0x1f",        "1:30",        "3.5",  ".inf", "2024-01-02", "y",     "n",
          "<<",     "- a",         "a: b",        "a #b", "#x",   "'q'",        "\"q\"", " lead",
          "trail ", "line\nbreak", "tab\tin",     "[x]",  "{x}",  "&a",         "*a",    "!t",
          "|",      ">",           "%x",          "@x",   "`x",   "a,b",        "...",   "---",
          "x\x01y", "\xc2\x85",    "\xe2\x80\xa8"}) {
        Value v = {{"k", s}};
        std::string text = yaml::dump(v);
        // Loading back is not proof enough: y and 2024-01-02 would return as text even unquoted,
        // so the quote itself is looked for.
        EXPECT_NE(text.find('"'), std::string::npos) << s << " -> " << text;
        EXPECT_EQ(yaml::load(text), v) << s << " -> " << text;
    }
    EXPECT_EQ(yaml::dump(Value{{"k", "plain words 中文"}}), "k: plain words 中文\n");
}

TEST(YamlDump, RoundTripsEveryScalarKind) {
    Value v = Value::parse(R"({"i":-5,"u":18446744073709551615,"f":1.5,"big":1e20,"small":1.5e-07,
        "whole":3.0,"neg0":-0.0,"t":true,"f2":false,"n":null,"s":"文字","nested":{"l":[[1,2],[],{}]}})");
    // JSON has no literal for infinity, so it is added after parsing.
    v["inf"] = std::numeric_limits<double>::infinity();
    std::string text = yaml::dump(v);
    Value back = yaml::load(text);
    EXPECT_EQ(unordered(back), unordered(v)) << text;
    // 3.0 equals 3 in the comparison above, so losing the float or unsigned type would go
    // unnoticed without these checks.
    EXPECT_TRUE(back["whole"].is_number_float());
    EXPECT_TRUE(back["big"].is_number_float());
    EXPECT_TRUE(back["u"].is_number_unsigned());
    // Written as 1e+20, without the dot, the number would not match the loader's float form, hence
    // 1.0e+20.
    EXPECT_NE(text.find("big: 1.0e+20"), std::string::npos) << text;
}

TEST(YamlDump, KeysAreQuotedToo) {
    // A list of pairs that each start with a string becomes an object. Left bare, "a: b" would
    // split at its colon and the empty key would vanish.
    Value v = {{"yes", 1}, {"1", 2}, {"a: b", 3}, {"", 4}};
    Value back = yaml::load(yaml::dump(v));
    EXPECT_EQ(unordered(back), unordered(v));
    EXPECT_TRUE(back.contains("yes"));
}

TEST(YamlDump, VeryLongKeyUsesExplicitForm) {
    // YAML limits a key written directly before its colon to 1024 characters, so 3000 need the "?
    // key" form to load again.
    Value v = {{std::string(3000, 'k'), "v"}};
    EXPECT_EQ(yaml::load(yaml::dump(v)), v);
}

TEST(YamlDump, EmptyAndScalarDocuments) {
    EXPECT_EQ(yaml::dump(Value::object()), "{}\n");
    EXPECT_EQ(yaml::dump(Value::array()), "[]\n");
    EXPECT_EQ(yaml::dump(Value("yes")), "\"yes\"\n");
    EXPECT_EQ(yaml::load(yaml::dump(Value::object())), Value::object());
}

TEST(YamlDump, RefusesWhatItCannotWrite) {
    // The byte 0xff never occurs in UTF-8. A Value accepts it unchecked, so the refusal has to
    // come from dump, as it does for binary data.
    EXPECT_THROW(yaml::dump(Value{{"k", std::string("\xff")}}), yaml::Error);
    EXPECT_THROW(yaml::dump(Value{{"k", Value::binary({1, 2})}}), yaml::Error);
}

}  // namespace
}  // namespace norvane
