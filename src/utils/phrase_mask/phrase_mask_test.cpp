// Masking of texts, the replacement rule and the run-time word list.
#include "utils/phrase_mask/phrase_mask.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "testing/log_capture.hpp"
#include "utils/phrase_mask/test_support.hpp"

namespace norvane::phrase_mask {
namespace {

using testkit::ConfigFolder;

// Checks what masking does to texts, which rule picks a word's replacement, and how words are
// added and removed at run time. Each case gets its own ConfigFolder, so words added by one do not
// reach the next; an empty folder means the built-in settings and list. This helper builds the
// configuration for many of the cases, and its extra lines and word entries have to bring their
// own indentation and line ends. Cases that compare log lines trigger the load first and then
// clear the capture, because loading logs too.
std::string words_yaml(const std::string& mode, const std::string& words, const std::string& extra = "") {
    return "sensitive_words:\n  mask_mode: " + mode + "\n" + extra + "  words:\n" + words;
}

TEST(Masking, BuiltinListInCharMode) {
    ConfigFolder folder;  // empty folder: built-in settings
    // In the default mode the run is as long as the word in characters: two symbols for 必涨 and
    // four for 买入信号. The text around them is untouched.
    EXPECT_EQ(filter_sensitive_words("今日必涨，买入信号已发出"), "今日**，****已发出");
    EXPECT_EQ(filter_sensitive_words(""), "");
    EXPECT_EQ(filter_sensitive_words("平稳的一天 nothing here"), "平稳的一天 nothing here");
    EXPECT_EQ(filter_sensitive_words("牛股牛股，妖股"), "****，**");
}

TEST(Masking, TableOfListsAndTexts) {
    struct Case {
        const char* mode;
        const char* words;
        const char* text;
        const char* masked;
    };
    // Words are applied one after another to the text left by the previous ones. With 牛 listed
    // first, 牛股 becomes ***股 and the longer word no longer occurs; with 牛股 first, the whole word
    // is replaced at once. Taken as patterns, a.b would also hit axb and (x)* would hit xx, so
    // those texts show that words are matched literally.
    const Case cases[] = {
        // The run has the configured word's length, whatever letter case was found.
        {"char", "    - abc\n", "xABCx abc", "x***x ***"},
        // Occurrences never overlap: the search resumes after each replaced span.
        {"char", "    - aa\n", "aaaa", "****"},
        {"char", "    - aa\n", "aaa", "**a"},
        // List order decides where words overlap.
        {"fixed", "    - 牛\n    - 牛股\n", "牛股", "***股"},
        {"fixed", "    - 牛股\n    - 牛\n", "牛股", "***"},
        // No character of a word has a pattern meaning.
        {"char", "    - a.b\n", "a.b A.B axb", "*** *** axb"},
        {"char", "    - (x)*\n", "(x)* xx (X)*", "**** xx ****"},
        {"char", "    - '\\Q$^'\n", "a\\Q$^b", "a****b"},
        // Every occurrence, across lines.
        {"char", "    - 稳赚\n", "稳赚\n稳赚\r\n稳赚", "**\n**\r\n**"},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.plain(words_yaml(c.mode, c.words));
        EXPECT_EQ(filter_sensitive_words(c.text), c.masked) << c.words << " / " << c.text;
    }
}

TEST(Masking, UnicodeCaseFolding) {
    struct Case {
        const char* word;
        const char* text;
        const char* masked;
    };
    // Letters are compared one to one, so a run counted from the word also fits the matched text.
    // "ok" has two bytes and its match here four, yet both have two characters and give two
    // symbols. Full folding would turn ß into ss and match STRASSE. The last row covers a letter
    // with separate upper and title case forms; both match.
    const Case cases[] = {
        {"привет", "ПРИВЕТ Привет", "****** ******"},
        {"σοφία", "ΣΟΦΊΑ", "*****"},
        {"ｎｏｒｖａｎｅ", "ＮＯＲＶＡＮＥ", "*******"},
        // The matched span may be longer in bytes than the word (K is a three-byte KELVIN SIGN).
        {"ok", "O\u212A!", "**!"},
        // Simple folding only: ß does not become ss.
        {"straße", "STRASSE straße", "STRASSE ******"},
        {"ǆ", "Ǆ ǅ", "* *"},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.plain(words_yaml("char", std::string("    - ") + c.word + "\n"));
        EXPECT_EQ(filter_sensitive_words(c.text), c.masked) << c.word;
    }
}

TEST(Masking, MixedModeUsesEachWordsOwnMode) {
    ConfigFolder folder;
    folder.plain(words_yaml("mixed",
                            "    - {word: 稳赚, mode: char}\n"
                            "    - {word: 翻倍, mode: fixed}\n"
                            "    - 暴涨\n",
                            "  mask_char: '#'\n  mask_fixed: '***'\n"));
    // 稳赚 asks for a run and gets two symbols, 翻倍 asks for the fixed text, and 暴涨, which has no
    // mode of its own, gets the fixed text as well.
    EXPECT_EQ(filter_sensitive_words("稳赚 翻倍 暴涨"), "## *** ***");
}

TEST(Masking, OwnReplacementWinsInEveryMode) {
    for (const char* mode : {"char", "fixed", "mixed"}) {
        ConfigFolder folder;
        // The first word also has a mode of its own, so the result shows that the replacement
        // outranks both that mode and the global one.
        folder.plain(words_yaml(mode,
                                "    - {word: 内幕消息, replace: '[已屏蔽]', mode: char}\n"
                                "    - 牛股\n"));
        // 牛股 has neither mode nor replacement: it becomes a two-symbol run in "char" and the fixed
        // text in "fixed" and "mixed".
        std::string fixed_or_run = std::string(mode) == "char" ? "**" : "***";
        EXPECT_EQ(filter_sensitive_words("内幕消息和牛股"), "[已屏蔽]和" + fixed_or_run) << mode;
    }
}

TEST(Masking, MaskWordRule) {
    struct Case {
        const char* mode;
        WordInfo entry;
        const char* result;
    };
    // The order of decision is: a non-empty replacement, then a global "char" or "fixed", and only
    // in "mixed" the word's own mode. There, a missing or empty own mode gives the fixed text. The
    // entries bypass the loader, so "CHAR" arrives without being lower-cased.
    const Case cases[] = {
        {"char", {"稳赚", std::nullopt, std::nullopt}, "##"},
        {"char", {"稳赚", "fixed", std::nullopt}, "##"},
        {"char", {"稳赚", std::nullopt, "X"}, "X"},
        {"char", {"稳赚", std::nullopt, ""}, "##"},  // an empty replacement counts as none
        {"fixed", {"稳赚", "char", std::nullopt}, "<F>"},
        {"fixed", {"稳赚", std::nullopt, "X"}, "X"},
        {"mixed", {"稳赚", "char", std::nullopt}, "##"},
        {"mixed", {"稳赚", "CHAR", std::nullopt}, "##"},  // any own mode but "fixed" is a run
        {"mixed", {"稳赚", "fixed", std::nullopt}, "<F>"},
        {"mixed", {"稳赚", "", std::nullopt}, "<F>"},
        {"mixed", {"稳赚", std::nullopt, std::nullopt}, "<F>"},
        {"mixed", {"稳赚", "fixed", "X"}, "X"},
        {"char", {"a😀b", std::nullopt, std::nullopt}, "###"},  // code points, not bytes
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.plain(std::string("sensitive_words:\n  mask_mode: ") + c.mode +
                     "\n  mask_char: '#'\n  mask_fixed: <F>\n");
        // The entry is passed in directly and need not be in the loaded list; only the mode,
        // symbol and fixed text come from the settings.
        EXPECT_EQ(_mask_word(c.entry), c.result) << c.mode << " " << c.entry.word;
    }
}

TEST(Masking, SwitchedOffLeavesEveryTextAlone) {
    ConfigFolder folder;
    folder.plain("sensitive_words:\n  enabled: false\n  words: [牛股]\n");
    norvane::testkit::LogCapture logs(log::channel("root"), spdlog::level::trace);
    // Also triggers the load, whose log lines the clear below removes; whatever is logged later
    // would come from masking itself.
    EXPECT_FALSE(is_enabled());
    logs.clear();
    EXPECT_EQ(filter_sensitive_words("牛股"), "牛股");
    EXPECT_EQ(filter_sensitive_words_in_html("<b>牛股</b>"), "<b>牛股</b>");
    // The same kind of input is an error when masking is on, so the switch is tested before the
    // text is checked.
    EXPECT_EQ(filter_sensitive_words("\xff"), "\xff");  // not even looked at
    EXPECT_TRUE(logs.lines().empty());
}

TEST(Masking, HtmlIsMaskedAsPlainText) {
    ConfigFolder folder;
    EXPECT_EQ(filter_sensitive_words_in_html("<a title=\"牛股\" href=\"/妖股\">牛股</a>"),
              "<a title=\"**\" href=\"/**\">**</a>");
    // A character reference hides the word; replacements are not escaped.
    EXPECT_EQ(filter_sensitive_words_in_html("&#29275;股"), "&#29275;股");
    // Replaces the settings used so far in this test; the next call works with the new list.
    folder.plain("sensitive_words:\n  words:\n    - {word: 牛股, replace: '<i>x</i>'}\n");
    EXPECT_EQ(filter_sensitive_words_in_html("<p>牛股</p>"), "<p><i>x</i></p>");
}

TEST(Masking, FailureReturnsTheTextUnchangedAndLogs) {
    ConfigFolder folder;
    norvane::testkit::LogCapture logs(log::channel("root"), spdlog::level::trace);
    // The byte \xc3 has to be followed by a continuation byte, which "(" is not. 牛股 stands before
    // the damage and would otherwise be masked.
    const std::string broken = "牛股\xc3(";
    EXPECT_EQ(filter_sensitive_words(broken), broken);
    EXPECT_EQ(filter_sensitive_words_in_html(broken), broken);
    auto errors = logs.texts(spdlog::level::err);
    // Each entry point logs once per failed call, with its own prefix, so the log tells which of
    // the two was used.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "敏感词汇过滤失败: the text is not valid UTF-8");
    EXPECT_EQ(errors[1], "HTML敏感词汇过滤失败: the text is not valid UTF-8");

    // A word that cannot be matched fails the whole pass: no partial masking by the words before it.
    logs.clear();
    // Adding does not check the encoding; the bad word is accepted and makes later passes fail
    // until it is removed. It stands at the end of the list, after the built-in 牛股.
    add_sensitive_word("bad\xff");
    EXPECT_EQ(filter_sensitive_words("牛股 bad"), "牛股 bad");
    ASSERT_EQ(logs.texts(spdlog::level::err).size(), 1u);
    EXPECT_EQ(logs.texts(spdlog::level::err)[0].rfind("敏感词汇过滤失败: ", 0), 0u);
    remove_sensitive_word("bad\xff");
    // With the bad word gone, masking works again without a reload.
    EXPECT_EQ(filter_sensitive_words("牛股 bad"), "** bad");

    // So does a replacement that would break the text for the words after it.
    add_sensitive_word("稳赢", std::nullopt, std::string("\xe7\x89"));
    // The replacement holds the first two bytes of a three-byte character. The pass fails even
    // though this word is the last in the list and no other would have to search the damaged text.
    EXPECT_EQ(filter_sensitive_words("稳赢"), "稳赢");
    EXPECT_TRUE(
        logs.contains("敏感词汇过滤失败: the replacement text is not valid UTF-8", spdlog::level::err));
}

TEST(RuntimeWords, AddTrimsLogsAndRefusesDuplicates) {
    ConfigFolder folder;
    folder.plain(words_yaml("char", "    - 牛股\n"));
    norvane::testkit::LogCapture logs(log::channel("root"), spdlog::level::trace);
    get_sensitive_words();  // load first, so only the additions' lines remain
    logs.clear();

    // Trimming also removes the ideographic space U+3000. The stored word is "Alpha", while the
    // log line shows the argument as it was passed, spaces included.
    add_sensitive_word("  Alpha\u3000");
    add_sensitive_word("alpha");  // another letter case is another entry
    add_sensitive_word("Alpha");  // equal: nothing, no log
    // Trims down to nothing and counts as blank, so it is neither stored nor logged.
    add_sensitive_word(" \t\u3000");
    add_sensitive_word("");
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"已添加敏感词汇:   Alpha\u3000", "已添加敏感词汇: alpha"}));
    auto words = get_sensitive_words();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], (WordInfo{"Alpha", std::nullopt, std::nullopt}));
    EXPECT_EQ(words[2].word, "alpha");
    // Both spellings would match ALPHA, as matching ignores case; the first one replaces it and
    // leaves nothing for the second.
    EXPECT_EQ(filter_sensitive_words("ALPHA 牛股"), "***** **");
}

TEST(RuntimeWords, OwnModeOfAnAddedWordCountsInMixedModeOnly) {
    {
        ConfigFolder folder;
        folder.plain("sensitive_words:\n  mask_mode: mixed\n");
        add_sensitive_word("稳操胜券", std::string("fixed"));
        // An added mode is kept as passed, not lower-cased as on loading. It still gives a run,
        // since any non-empty own mode other than "fixed" does.
        add_sensitive_word("十拿九稳", std::string("CHAR"));
        EXPECT_EQ(filter_sensitive_words("稳操胜券/十拿九稳"), "***/****");
    }
    {
        ConfigFolder folder;  // char mode
        add_sensitive_word("稳操胜券", std::string("fixed"));
        // Outside "mixed" the word's own "fixed" is ignored, so four characters give four symbols.
        EXPECT_EQ(filter_sensitive_words("稳操胜券"), "****");
        auto words = get_sensitive_words();
        // New words go to the end of the list, so in an overlap the words already listed are
        // applied first.
        EXPECT_EQ(words.back(), (WordInfo{"稳操胜券", "fixed", std::nullopt}));  // stored as passed
    }
}

TEST(RuntimeWords, RemoveTakesTheFirstEqualEntryOnly) {
    ConfigFolder folder;
    folder.plain(words_yaml("char", "    - 牛股\n    - 稳赚\n    - 牛股\n"));
    norvane::testkit::LogCapture logs(log::channel("root"), spdlog::level::trace);
    get_sensitive_words();
    logs.clear();
    // The argument is trimmed before the comparison. Of the entries 牛股, 稳赚, 牛股 the first one goes,
    // which leaves 稳赚 in front and the second 牛股 still being masked.
    remove_sensitive_word(" 牛股 ");
    auto words = get_sensitive_words();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "稳赚");
    EXPECT_EQ(words[1].word, "牛股");
    remove_sensitive_word("牛");     // not listed
    remove_sensitive_word("稳赚X");  // not listed
    // Words that are not listed leave no line. Unlike the line for an addition, this one shows the
    // word without the spaces that were passed.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"已移除敏感词汇: 牛股"});
}

TEST(RuntimeWords, RemovingABuiltinWordLeavesTheBuiltinList) {
    ConfigFolder folder;
    EXPECT_EQ(filter_sensitive_words("必涨"), "**");
    remove_sensitive_word("必涨");
    EXPECT_EQ(filter_sensitive_words("必涨"), "必涨");
    // The active list drops from 28 entries to 27, while the defaults below keep all 28, with 必涨
    // still at index 14.
    EXPECT_EQ(get_sensitive_words().size(), 27u);
    auto defaults = get_default_sensitive_words();
    ASSERT_EQ(defaults.size(), 28u);
    EXPECT_EQ(defaults[14].word, "必涨");
}

TEST(RuntimeWords, AccessorsReturnCopies) {
    ConfigFolder folder;
    auto words = get_sensitive_words();
    words.push_back(WordInfo{"extra", {}, {}});
    // One entry added and one erased leave the copy at 28 entries, the same as the real list. The
    // size alone would prove nothing, hence the checks of the first word and of "extra" below.
    words.erase(words.begin());
    auto defaults = get_default_sensitive_words();
    defaults.clear();
    EXPECT_EQ(get_sensitive_words().size(), 28u);
    EXPECT_EQ(get_sensitive_words().front().word, "清仓信号");
    EXPECT_EQ(get_default_sensitive_words().size(), 28u);
    EXPECT_EQ(filter_sensitive_words("extra"), "extra");
}

}  // namespace
}  // namespace norvane::phrase_mask
