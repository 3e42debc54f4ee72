// The one load of settings and word list from the shipped configuration pair.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.hpp"
#include "testing/log_capture.hpp"
#include "utils/phrase_mask/phrase_mask.hpp"
#include "utils/phrase_mask/test_support.hpp"

namespace norvane::phrase_mask {
namespace {

using norvane::testkit::LogCapture;
using testkit::ConfigFolder;

// Checks how the settings and the word list are loaded, from the first call that needs them to the
// log lines they leave. Most cases create a ConfigFolder, write a configuration into it and then
// call an accessor, which triggers the load. Log capture therefore has to start before the first
// accessor, and for encrypted containers the key variable has to be set by then too. The helpers
// compare word lists in order, so a lost, added or moved entry shows up. The encrypted cases build
// their containers with the openssl tool, so the reader is checked against an independent
// implementation.
std::vector<std::string> builtin_words() {
    std::vector<std::string> out;
    for (auto w : DEFAULT_SENSITIVE_WORDS) out.emplace_back(w);
    return out;
}

// Keeps order and duplicates but drops each entry's mode and replacement; cases that care about
// those compare WordInfo directly. If nothing has been loaded yet, this call performs the load.
std::vector<std::string> current_words() {
    std::vector<std::string> out;
    for (auto& w : get_sensitive_words()) out.push_back(w.word);
    return out;
}

// The first accessor here performs the load when nothing has done so before, so callers start
// their log capture first and read the captured lines afterwards.
void expect_defaults() {
    EXPECT_TRUE(is_enabled());
    EXPECT_EQ(get_mask_mode(), "char");
    EXPECT_EQ(get_mask_char(), "*");
    EXPECT_EQ(get_mask_fixed(), "***");
    EXPECT_EQ(current_words(), builtin_words());
}

// Runs `cmd` through the shell and fails the test when it does not succeed.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Produces exactly 32 hex digits, the size of an AES-128 key: "AB" gives 4142 followed by 28
// zeros, and bytes past the sixteenth are dropped. The cast to unsigned char matters for non-ASCII
// keys, where a negative char would give an index outside the digit table.
std::string hex_key(const std::string& key_text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        unsigned char b = i < key_text.size() ? static_cast<unsigned char>(key_text[i]) : 0;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Builds config.yaml.enc with the openssl tool: base64 (line-broken) of IV + AES-128-CBC ciphertext.
void write_container(const ConfigFolder& folder, const std::string& yaml, const std::string& key_text) {
    auto dir = folder.path();
    folder.write("plain.yaml", yaml);
    // A fixed IV makes the ciphertext the same on every run, and with it the outcome of decrypting
    // with a wrong key.
    const std::string iv = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // The raw IV has to be written first and the ciphertext appended with >>, because the
    // container is the IV followed by the ciphertext. The && chain stops at the first failing
    // step, so the exit status checked by run covers all of them. The final rm leaves only the
    // finished container and whatever else the folder already held.
    run("cd '" + dir.string() + "' && echo " + iv + " | xxd -r -p > raw && openssl enc -aes-128-cbc -K " +
        hex_key(key_text) + " -iv " + iv +
        " -in plain.yaml >> raw && openssl base64 -in raw -out config.yaml.enc && rm raw plain.yaml");
    // Done last, so that the loader is pointed at the folder once the container is complete.
    testkit::reset(dir);
}

TEST(Loading, NoFileGivesTheBuiltinSettings) {
    ConfigFolder folder;
    LogCapture logs(log::channel("root"), spdlog::level::trace);
    expect_defaults();
    // Compares every captured line, so it also shows that the five accessor calls above caused a
    // single load, and that a missing file is no error.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"config.yaml 不存在，使用默认敏感词汇列表"});
    auto [path, encrypted] = _get_config_path();
    // With no configuration found anywhere, the path returned is still the plain file's place in
    // the shipped folder, although nothing exists there.
    EXPECT_EQ(path, folder.path() / "config.yaml");
    EXPECT_FALSE(encrypted);
}

TEST(Loading, LoadsLazilyAtTheFirstCallAndOnlyOnce) {
    ConfigFolder folder;
    LogCapture logs(log::channel("root"), spdlog::level::trace);
    // Written after the loader was pointed here but before any call: still read.
    std::ofstream(folder.path() / "config.yaml") << "sensitive_words:\n  words: [alpha]\n";
    // Neither creating the folder nor writing the file loads anything; the first masking call
    // does.
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(filter_sensitive_words("alpha"), "*****");
    // The temporary stream is closed at the end of the statement, so the new content is on disk
    // before the next call. That "beta" still stays unmasked shows that the file is not read
    // again.
    std::ofstream(folder.path() / "config.yaml") << "sensitive_words:\n  words: [beta]\n";
    EXPECT_EQ(filter_sensitive_words("alpha beta"), "***** beta");
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"已从 config.yaml 加载 1 个敏感词汇"});
}

TEST(Loading, FullSectionWithItsLogLines) {
    ConfigFolder folder;
    // Eleven list entries, of which five survive: blank or missing words, bare numbers and
    // booleans, nulls and nested lists are skipped without failing the load.
    folder.plain(
        "system:\n  log_level: INFO\n"
        "sensitive_words:\n"
        "  enabled: yes\n"
        "  mask_mode: mixed\n"
        "  mask_char: '■□'\n"
        "  mask_fixed: ' [屏蔽] '\n"
        "  words:\n"
        "    - '  牛股  '\n"
        "    - {word: 稳赚, mode: FIXED}\n"
        "    - {word: 翻倍, mode: mixed, replace: 加倍}\n"
        "    - {word: '', replace: x}\n"
        "    - {replace: x}\n"
        "    - 42\n"
        "    - true\n"
        "    -\n"
        "    - [nested]\n"
        "    - {word: 必涨, mode: Char, extra: ignored}\n"
        "    - 牛股\n");
    LogCapture logs(log::channel("root"), spdlog::level::trace);
    auto words = get_sensitive_words();
    // Each accepted setting logs its final value, so the symbol appears already cut to one
    // character. The count covers the entries kept, not the entries written.
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"已加载屏蔽模式: 'mixed'", "已加载屏蔽符号: '■'",
                                                      "已加载固定替换字符串: ' [屏蔽] '",
                                                      "已从 config.yaml 加载 5 个敏感词汇"}));
    // Words are trimmed and their own modes lower-cased, so FIXED becomes "fixed". An own mode of
    // "mixed" is dropped, since it would not say how to mask the word. The second 牛股 stays: the
    // load does not remove duplicates, while add_sensitive_word refuses them.
    EXPECT_EQ(words, (std::vector<WordInfo>{{"牛股", std::nullopt, std::nullopt},
                                            {"稳赚", "fixed", std::nullopt},
                                            {"翻倍", std::nullopt, "加倍"},
                                            {"必涨", "char", std::nullopt},
                                            {"牛股", std::nullopt, std::nullopt}}));
    EXPECT_TRUE(is_enabled());
    EXPECT_EQ(get_mask_mode(), "mixed");
    EXPECT_EQ(get_mask_char(), "■");
    EXPECT_EQ(get_mask_fixed(), " [屏蔽] ");
    // 牛股 has no own mode and gets the fixed text, spaces included; 翻倍 gets its own replacement; 必涨
    // gets a run of two symbols. 暴涨 is only in the built-in list, which the configured one has
    // replaced.
    EXPECT_EQ(filter_sensitive_words("牛股,稳赚,翻倍,必涨,暴涨"), " [屏蔽] , [屏蔽] ,加倍,■■,暴涨");
}

TEST(Loading, SettingValuesAsAYaml11ReaderResolvesThem) {
    struct Case {
        const char* section;
        bool enabled;
        const char* mode;
        const char* mask_char;
        const char* mask_fixed;
    };
    // An absent "enabled" means on, while a present but empty one means off. The mask mode has to
    // match in exact lower case, unlike a word's own mode. For the symbol and the fixed text, an
    // empty text or the number 0 keeps the default, but the quoted '0' is a non-empty text and
    // counts. Other values are turned into text first: 1.50 is read as a number and becomes "1.5".
    const Case cases[] = {
        {"  enabled: false\n", false, "char", "*", "***"},
        {"  enabled: off\n", false, "char", "*", "***"},
        {"  enabled: 0\n", false, "char", "*", "***"},
        {"  enabled: 'false'\n", true, "char", "*", "***"},  // a quoted text is a non-empty text
        {"  enabled: 'off'\n", true, "char", "*", "***"},
        {"  enabled:\n", false, "char", "*", "***"},
        {"  mask_mode: Fixed\n", true, "char", "*", "***"},
        {"  mask_mode: MIXED\n", true, "char", "*", "***"},
        {"  mask_mode: 1\n", true, "char", "*", "***"},
        {"  mask_mode: fixed\n", true, "fixed", "*", "***"},
        {"  mask_char: ''\n", true, "char", "*", "***"},
        {"  mask_char: 0\n", true, "char", "*", "***"},
        {"  mask_char: 7\n", true, "char", "7", "***"},
        {"  mask_char: on\n", true, "char", "T", "***"},  // the boolean true, written as True
        {"  mask_char: '😀x'\n", true, "char", "😀", "***"},
        {"  mask_fixed: 0\n", true, "char", "*", "***"},
        {"  mask_fixed: 123\n", true, "char", "*", "123"},
        {"  mask_fixed: '0'\n", true, "char", "*", "0"},
        {"  mask_fixed: 1.50\n", true, "char", "*", "1.5"},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.plain(std::string("sensitive_words:\n") + c.section);
        EXPECT_EQ(is_enabled(), c.enabled) << c.section;
        EXPECT_EQ(get_mask_mode(), c.mode) << c.section;
        EXPECT_EQ(get_mask_char(), c.mask_char) << c.section;
        EXPECT_EQ(get_mask_fixed(), c.mask_fixed) << c.section;
        // None of the sections has a word list, so the built-in words apply while the settings
        // beside them are still honoured.
        EXPECT_EQ(current_words(), builtin_words()) << c.section;
    }
}

TEST(Loading, RefusedSettingsLogNothing) {
    ConfigFolder folder;
    folder.plain("sensitive_words:\n  mask_mode: Fixed\n  mask_char: ''\n  mask_fixed: 0\n  words: [a]\n");
    LogCapture logs(log::channel("root"), spdlog::level::trace);
    EXPECT_EQ(get_mask_mode(), "char");
    // An accepted setting would add its own line before the word count, so a single line shows
    // that all three values were passed over silently.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"已从 config.yaml 加载 1 个敏感词汇"});
}

TEST(Loading, WordListFallbacks) {
    struct Case {
        const char* yaml;
        const char* line;
        const char* mode;
    };
    // Three different fallbacks: no section to be found, which includes a file whose top level is
    // a list; a section whose "words" is absent or not a list; and a list in which no entry is
    // usable.
    const Case cases[] = {
        {"ui: {}\n", "config.yaml 中未找到 sensitive_words 配置，使用默认列表", "char"},
        {"- a\n- b\n", "config.yaml 中未找到 sensitive_words 配置，使用默认列表", "char"},
        {"sensitive_words:\n  mask_mode: fixed\n", "config.yaml 中未配置敏感词汇列表，使用默认列表", "fixed"},
        {"sensitive_words:\n  words: {a: 1}\n", "config.yaml 中未配置敏感词汇列表，使用默认列表", "char"},
        {"sensitive_words:\n  words: 牛股\n", "config.yaml 中未配置敏感词汇列表，使用默认列表", "char"},
        {"sensitive_words:\n  mask_mode: fixed\n  words: []\n",
         "config.yaml 中的敏感词汇列表为空，使用默认列表", "fixed"},
        {"sensitive_words:\n  words: [1, '  ', {word: ''}, null]\n",
         "config.yaml 中的敏感词汇列表为空，使用默认列表", "char"},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.plain(c.yaml);
        LogCapture logs(log::channel("root"), spdlog::level::trace);
        EXPECT_EQ(current_words(), builtin_words()) << c.yaml;
        // Looks for one line instead of comparing them all, because the rows with an accepted mask
        // mode log that as well.
        EXPECT_TRUE(logs.contains(c.line, spdlog::level::info)) << c.yaml;
        // Falling back to the built-in words does not undo settings already read: "fixed" stays in
        // force in the rows that set it.
        EXPECT_EQ(get_mask_mode(), c.mode) << c.yaml;
    }
}

TEST(Loading, BrokenFilesTakeTheFailurePath) {
    // An empty or scalar document fails here, whereas a top-level list only counts as a missing
    // section in WordListFallbacks. A section that is present has to be a mapping; null, a list or
    // a text is a failure.
    const std::string cases[] = {
        "",
        "# only a comment\n",
        "sensitive_words:\n",
        "sensitive_words: ~\n",
        "42\n",
        "true\n",
        "sensitive_words: [a, b]\n",
        "sensitive_words: text\n",
        "sensitive_words:\n  words: [a\n",         // malformed
        "a: 1\n---\nb: 2\n",                       // two documents
        "sensitive_words:\n  words: [caf\xe9]\n",  // not UTF-8
    };
    for (const auto& yaml : cases) {
        ConfigFolder folder;
        folder.plain(yaml);
        LogCapture logs(log::channel("root"), spdlog::level::trace);
        expect_defaults();
        auto errors = logs.texts(spdlog::level::err);
        // One error after five accessor calls means that a failed load is not tried again. The
        // assertion also stops the test before errors[0] is read from an empty list.
        ASSERT_EQ(errors.size(), 1u) << yaml;
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the line depends on the cause.
        EXPECT_EQ(errors[0].rfind("加载敏感词汇配置失败: ", 0), 0u) << errors[0];
        EXPECT_GT(errors[0].size(), std::string("加载敏感词汇配置失败: ").size()) << "a description follows";
    }
}

TEST(Loading, FileSavedWithAByteOrderMark) {
    ConfigFolder folder;
    // If the mark were taken as part of the first key, the section would not be found and the
    // built-in words would be used instead.
    folder.plain("\xef\xbb\xbfsensitive_words:\n  words: [alpha]\n");
    EXPECT_EQ(current_words(), std::vector<std::string>{"alpha"});
}

TEST(Loading, ConfiguredListReplacesTheBuiltinList) {
    ConfigFolder folder;
    folder.plain("sensitive_words:\n  words: [内幕]\n");
    EXPECT_EQ(current_words(), std::vector<std::string>{"内幕"});
    // 必涨 is a built-in word, so its staying visible shows that the lists are not merged.
    EXPECT_EQ(filter_sensitive_words("内幕 必涨"), "** 必涨");
}

TEST(LoadingEncrypted, ContainerMadeByOpensslIsReadFirst) {
    struct Case {
        std::string key;
    };
    // Shorter keys are zero-filled, longer ones cut to 16 bytes.
    const Case cases[] = {{"norvane-test-key"}, {"k1"}, {"一把很长很长的中文密钥文本"}};
    // The first key is exactly 16 bytes long. The last one has 39 bytes in UTF-8, so the cut falls
    // inside its sixth character: keys are handled as bytes, not as characters.
    for (const auto& c : cases) {
        ConfigFolder folder;
        // The plain file holds a different word, so reading the wrong one of the two files would
        // show in the list.
        folder.plain("sensitive_words:\n  words: [plain-file-word]\n");
        write_container(folder, "sensitive_words:\n  mask_mode: fixed\n  words: [秘密词, 第二个]\n", c.key);
        ::setenv("FRONT_SHELL_KEY", c.key.c_str(), 1);
        LogCapture logs(log::channel("root"), spdlog::level::trace);
        EXPECT_EQ(current_words(), (std::vector<std::string>{"秘密词", "第二个"})) << c.key;
        EXPECT_EQ(get_mask_mode(), "fixed");
        EXPECT_TRUE(logs.contains("已从 config.yaml 加载 2 个敏感词汇")) << "the lines name config.yaml";
        EXPECT_FALSE(logs.any_contains("秘密词")) << "decrypted text never logged";
        auto [path, encrypted] = _get_config_path();
        EXPECT_EQ(path, folder.path() / "config.yaml.enc");
        EXPECT_TRUE(encrypted);
    }
    ::unsetenv("FRONT_SHELL_KEY");
}

TEST(LoadingEncrypted, UndecryptableContainerKeepsDefaultsAndSkipsThePlainFile) {
    ConfigFolder folder;
    folder.plain("sensitive_words:\n  mask_mode: fixed\n  words: [plain-file-word]\n");
    write_container(folder, "sensitive_words:\n  words: [秘密词]\n", "the-right-key");
    ::setenv("FRONT_SHELL_KEY", "a-wrong-key", 1);
    LogCapture logs(log::channel("root"), spdlog::level::trace);
    // The plain file is readable and asks for "fixed", yet the defaults apply: once a container
    // exists, failing to decrypt it does not lead back to config.yaml.
    expect_defaults();
    auto errors = logs.texts(spdlog::level::err);
    // The decryption step reports the cause first, then the loader reports what it does about it.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("解密配置文件失败: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "无法解密配置文件，使用默认配置");
    ::unsetenv("FRONT_SHELL_KEY");
}

TEST(LoadingEncrypted, DamagedContainers) {
    // Covers empty content, text that is not base64, and data too short to hold even the 16-byte
    // IV.
    const std::string cases[] = {"", "not base64 at all!", "AAAA",
                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
    ::setenv("FRONT_SHELL_KEY", "k", 1);
    for (const auto& content : cases) {
        ConfigFolder folder;
        folder.write("config.yaml.enc", content);
        LogCapture logs(log::channel("root"), spdlog::level::trace);
        expect_defaults();
        EXPECT_TRUE(logs.contains("无法解密配置文件，使用默认配置", spdlog::level::err)) << content;
        // Takes the container's text, not its path, and reports failure as an empty optional.
        EXPECT_EQ(_decrypt_config(content), std::nullopt);
    }
    ::unsetenv("FRONT_SHELL_KEY");
}

TEST(LoadingEncrypted, ContainerHoldingBadYamlTakesTheFailurePath) {
    ConfigFolder folder;
    write_container(folder, "sensitive_words: [unclosed\n", "key");
    ::setenv("FRONT_SHELL_KEY", "key", 1);
    LogCapture logs(log::channel("root"), spdlog::level::trace);
    expect_defaults();
    auto errors = logs.texts(spdlog::level::err);
    // Decryption succeeds here, so neither decryption message appears; the YAML error is reported
    // just as it is for a plain file.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("加载敏感词汇配置失败: ", 0), 0u);
    ::unsetenv("FRONT_SHELL_KEY");
}

TEST(Loading, ParseWordConfigKinds) {
    EXPECT_EQ(_parse_word_config(Value(" 词 ")), (WordInfo{"词", std::nullopt, std::nullopt}));
    // A number under "word" is turned into text, while a bare number as the whole entry, like 3.5
    // below, is refused.
    EXPECT_EQ(_parse_word_config(Value{{"word", 12}, {"mode", "Fixed"}}),
              (WordInfo{"12", "fixed", std::nullopt}));
    // Zero counts as not set for both fields, so it does not turn into the text "0".
    EXPECT_EQ(_parse_word_config(Value{{"word", "w"}, {"mode", 0}, {"replace", 0}}),
              (WordInfo{"w", std::nullopt, std::nullopt}));
    // Only the word is trimmed; spaces in a replacement are part of what is shown.
    EXPECT_EQ(_parse_word_config(Value{{"word", "w"}, {"replace", " r "}}),
              (WordInfo{"w", std::nullopt, " r "}));
    EXPECT_EQ(_parse_word_config(Value{{"word", nullptr}}), std::nullopt);
    EXPECT_EQ(_parse_word_config(Value(3.5)), std::nullopt);
    EXPECT_EQ(_parse_word_config(Value(nullptr)), std::nullopt);
    EXPECT_EQ(_parse_word_config(Value::array({"a"})), std::nullopt);
}

// A plain-configuration installation: nothing shipped beside the modules, config.yaml in the
// working folder where the shell reads it. The shipped pair still wins when present.
TEST(MaskingLoad, APlainConfigurationInTheWorkingFolderIsReadWhenNoneIsShipped) {
    ConfigFolder shipped;
    ConfigFolder work;
    // The working folder belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    work.write("config.yaml", "sensitive_words:\n  words: [甲乙]\n");
    // Points the loader back at the empty shipped folder, so that the file in the working folder
    // can be found only through the fallback.
    testkit::reset(shipped.path());
    EXPECT_EQ(current_words(), std::vector<std::string>{"甲乙"});
    EXPECT_EQ(_get_config_path(), std::make_pair(work.path() / "config.yaml", false));
    // Takes effect although a load has already happened, and the shipped file now wins while the
    // one in the working folder still exists.
    shipped.plain("sensitive_words:\n  words: [丙丁]\n");
    EXPECT_EQ(current_words(), std::vector<std::string>{"丙丁"});
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace norvane::phrase_mask
