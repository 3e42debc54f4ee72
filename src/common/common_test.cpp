/*
 * Pins the exact results of the shared helpers: number and value texts, JSON reading, UTF-8
 * handling, regular expressions, clock conversions and logging. The cases feed in literals and
 * compare with literals, so a change in a helper's rounding, quoting or error type shows up here.
 * The time zone is state of the whole process: one case expects local time to be that of
 * Asia/Shanghai, and the case that switches to UTC has to put the zone back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/log.hpp"
#include "common/market_time.hpp"
#include "common/numtext.hpp"
#include "common/regex.hpp"
#include "common/time_util.hpp"
#include "common/utf8.hpp"
#include "common/value.hpp"
#include "testing/log_capture.hpp"
#include "testing/terminal_folders.hpp"

using namespace norvane;

// Whole numbers keep a ".0", and the exponent form starts at 1e16 and below 0.0001, with at least
// two exponent digits. 9999999999999998.0 is the last double before 1e16, so it pins the upper
// switch.
TEST(FloatRepr, MatchesReprRules) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {{1.0, "1.0"},
                 {0.1, "0.1"},
                 {-2.5, "-2.5"},
                 {1e16, "1e+16"},
                 {1.5e-5, "1.5e-05"},
                 {0.0001, "0.0001"},
                 {123456789012345.0, "123456789012345.0"},
                 {1e22, "1e+22"},
                 {0.30000000000000004, "0.30000000000000004"},
                 {-0.0, "-0.0"},
                 {9999999999999998.0, "9999999999999998.0"},
                 {1.25e-7, "1.25e-07"}};
    for (auto& c : cases) EXPECT_EQ(float_repr(c.x), c.text) << c.text;
}

TEST(NumberTexts, FixedAndRound) {
    EXPECT_EQ(fixed2(2.675), "2.67");  // binary value sits below the tie
    EXPECT_EQ(fixed2(1.005), "1.00");
    EXPECT_EQ(fixed2(0.125), "0.12");  // exact tie: half-even
    EXPECT_DOUBLE_EQ(round2(2.675), 2.67);
    EXPECT_DOUBLE_EQ(round2(0.375), 0.38);
    EXPECT_DOUBLE_EQ(round2(12345.678), 12345.68);
}

TEST(Value, Truthiness) {
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(is_truthy(Value::parse(falsy))) << falsy;
    // Strings and containers count by being non-empty, whatever they hold: a single space, a list
    // of one zero and an object with a null member are all true.
    for (const char* truthy : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"})
        EXPECT_TRUE(is_truthy(Value::parse(truthy))) << truthy;
}

TEST(Value, TextForms) {
    Value v = Value::parse(R"({"a": [1, 2.0, "x'y", null, true], "b": "中文"})");
    // Inside a container strings are quoted, with double quotes when the text holds a single one;
    // at top level to_text gives the bare string and repr_text the quoted one.
    EXPECT_EQ(to_text(v), R"({'a': [1, 2.0, "x'y", None, True], 'b': '中文'})");
    EXPECT_EQ(to_text(Value("plain")), "plain");
    EXPECT_EQ(repr_text(Value("plain")), "'plain'");
    EXPECT_EQ(to_text(Value(3.0)), "3.0");
    // Integers at both ends of their ranges, appended to text already there.
    std::string out = "n=";
    for (const Value& n : {Value(0), Value(-7), Value(std::numeric_limits<std::int64_t>::min()),
                           Value(std::numeric_limits<std::uint64_t>::max())}) {
        append_text(n, out);
        out += ' ';
    }
    EXPECT_EQ(out, "n=0 -7 -9223372036854775808 18446744073709551615 ");
}

TEST(Value, ParseJsonRefusesBomInvalidUtf8AndDeepNesting) {
    EXPECT_THROW(parse_json("\xEF\xBB\xBF{}"), std::invalid_argument);
    EXPECT_THROW(parse_json("{\"a\":\"\xC3\x28\"}"), std::invalid_argument);
    EXPECT_THROW(parse_json(std::string(600, '[') + std::string(600, ']')), std::invalid_argument);
    EXPECT_THROW(parse_json("{"), Value::parse_error);
    EXPECT_EQ(parse_json(R"({"k":"[[[["})")["k"], "[[[[");
}

// The relay's own JSON writer sends these; they read as the dynamic language's reader reads them.
TEST(Value, ParseJsonTakesNonFiniteNumbersLikeTheRelaysReader) {
    struct Case {
        const char* text;
        const char* as_text;  // to_text of the first element
    };
    // A number too big for a double reads as an infinity and one too small as 0.0. The value
    // decides, not the exponent: 123456789e301 is about 1.23e309 and overflows, while 0e999 is
    // zero. The last two rows hold NaN within strings, which must stay text.
    for (const Case& c : std::initializer_list<Case>{{"[NaN]", "nan"},
                                                     {"[Infinity]", "inf"},
                                                     {"[-Infinity]", "-inf"},
                                                     {"[1e400]", "inf"},
                                                     {"[-1.5E+400]", "-inf"},
                                                     {"[123456789e301]", "inf"},
                                                     {"[1e-400]", "0.0"},
                                                     {"[0.0000001e-400]", "0.0"},
                                                     {"[0e999]", "0.0"},
                                                     {"[\"NaN\"]", "NaN"},
                                                     {"[\"\\u0001nf:NaN\"]", "\x01nf:NaN"}}) {
        Value v = parse_json(c.text);
        ASSERT_TRUE(v.is_array()) << c.text;
        EXPECT_EQ(to_text(v[0]), c.as_text) << c.text;
    }
    Value v = parse_json(R"({"a": NaN, "b": [Infinity, {"c": -Infinity}], "d": "x", "e": 1e400})");
    EXPECT_TRUE(std::isnan(v["a"].get<double>()));
    EXPECT_EQ(v["b"][1]["c"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["e"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["d"], "x");
    EXPECT_EQ(json_text(v), R"({"a":NaN,"b":[Infinity,{"c":-Infinity}],"d":"x","e":Infinity})");
    // Compared as texts, because the NaN member would make the two values unequal.
    EXPECT_EQ(to_text(parse_json(json_text(v))), to_text(v));
    // Still malformed, as for the dynamic language's reader.
    for (const char* bad : {"[nan]", "[-NaN]", "[NaNx]", "[Infinit]", "{NaN: 1}", "[01e400]", "[1e400.5]",
                            "[1e400e1]", "[- 1e400]", "[NaN,]", "NaN NaN"})
        EXPECT_ANY_THROW(parse_json(bad)) << bad;
}

TEST(Utf8, ValidityLengthsAndCuts) {
    EXPECT_TRUE(utf8::is_valid("abc中文\xF0\x9F\x98\x80"));
    // In order: an overlong form, a surrogate, a code point beyond U+10FFFF, a sequence cut short
    // and a lone continuation byte.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"})
        EXPECT_FALSE(utf8::is_valid(bad)) << bad;
    EXPECT_EQ(utf8::length("a中😀"), 3u);
    // Positions count code points; a start past the end gives an empty text instead of throwing.
    EXPECT_EQ(utf8::substr("a中😀b", 1, 2), "中😀");
    EXPECT_EQ(utf8::substr("ab", 5, 2), "");
    EXPECT_EQ(utf8::encode(utf8::decode("x中😀")), "x中😀");
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::trim("\u3000 \t买入\u00a0\n"), "买入");
    EXPECT_EQ(utf8::trim("\u200b x"), "\u200b x");  // zero-width space is not white space
    EXPECT_EQ(utf8::trim(""), "");
    // Lines are cut at "\n" alone: the "\r" stays, and a final break leaves an empty last line.
    EXPECT_EQ(utf8::split_lines("a\r\nb\n"), (std::vector<std::string>{"a\r", "b", ""}));
}

TEST(Regex, CjkRangesGroupsAndReplace) {
    Regex re(R"(([\x{4e00}-\x{9fa5}]+)\s*(\d{6}))");
    auto m = re.search("计划：浦发银行 600000 买入");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(1), "浦发银行");
    EXPECT_EQ(m->str(2), "600000");
    EXPECT_FALSE(re.search("abc 600000"));
    EXPECT_EQ(Regex("a|(b)").search("a")->has(1), false);
    Regex lit("A.B", Regex::kLiteral | Regex::kCaseless);
    EXPECT_EQ(lit.replace("xa.bxAxB", [](const Regex::Match&) { return std::string("*"); }), "x*xAxB");
    // Empty matches are found before and after the character, two in all; stepping by bytes would
    // find four around its three bytes.
    EXPECT_EQ(Regex("x*").find_all("中").size(), 2u);
    EXPECT_THROW(Regex("("), std::invalid_argument);
    // "$" ends at "\n" only, never at "\r".
    EXPECT_FALSE(Regex("a$", Regex::kMultiline).search("a\rb"));
}

TEST(Time, LocalAndMarketClock) {
    std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(market_time::format(t * 1000.0, "%Y-%m-%d %H:%M:%S"), "2023-11-15 06:13:20");
    EXPECT_EQ(timeutil::format(timeutil::local_tm(t), "%H:%M"), "06:13");  // TZ pinned to Asia/Shanghai
    EXPECT_EQ(timeutil::parse_local("2023-11-15 06:13:20", "%Y-%m-%d %H:%M:%S"), t);
    EXPECT_FALSE(timeutil::parse_local("2023-11-15 06:13", "%Y-%m-%d %H:%M:%S"));
    auto tp = timeutil::SystemClock::from_time_t(t);
    EXPECT_EQ(timeutil::iso_local(tp), "2023-11-15T06:13:20");
    EXPECT_EQ(timeutil::iso_local(tp + std::chrono::microseconds(5)), "2023-11-15T06:13:20.000005");
}

TEST(Time, LocalConversionsUnderUtc) {
    {
        // The zone is the process's: put back for the cases after this one.
        norvane::testkit::ScopedEnv utc("TZ", "UTC");
        tzset();
        EXPECT_EQ(timeutil::format(timeutil::local_tm(1700000000), "%H:%M"), "22:13");
        // The market clock keeps its own zone, so it still shows 06:13 where local time is 22:13.
        EXPECT_EQ(market_time::format(1700000000000.0, "%H:%M"), "06:13");
    }
    // Has to come after the block, once TZ has its former value again; inside it UTC would be read
    // once more.
    tzset();
}

TEST(Log, ChannelsAndCapture) {
    auto app = log::app();
    EXPECT_EQ(app->name(), "norvane");
    EXPECT_EQ(log::channel("signal_mill.signal_mill"), log::channel("signal_mill.signal_mill"));
    EXPECT_EQ(log::channel("x.y")->level(), spdlog::level::warn);
    testkit::LogCapture cap(app);
    // Braces in a message without arguments have to arrive unchanged, not be read as format
    // fields.
    std::string tricky = "value {} with braces {:d}";
    app->info(tricky);
    app->warn("plain");
    EXPECT_TRUE(cap.contains(tricky, spdlog::level::info));
    EXPECT_EQ(cap.texts(spdlog::level::warn), std::vector<std::string>{"plain"});
    EXPECT_EQ(log::level_from_name("WARNING"), spdlog::level::warn);
    EXPECT_FALSE(log::level_from_name("warning"));
}
