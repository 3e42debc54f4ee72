// Hides sensitive words in texts before they are shown. Settings and the word list are process-wide,
// loaded once from the shipped configuration at the first call; words can be added and removed at run time.
// Every operation may be called from any thread: a masking pass works on one consistent snapshot.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::phrase_mask {

struct WordInfo {
    std::string word;
    std::optional<std::string> mode;     // the word's own mode; counts only in "mixed"
    std::optional<std::string> replace;  // the word's own replacement; wins in every mode
    bool operator==(const WordInfo&) const = default;
};

inline constexpr std::array<std::string_view, 28> DEFAULT_SENSITIVE_WORDS = {
    "清仓信号", "买入信号", "卖出信号", "建仓信号", "加仓信号", "减仓信号", "满仓信号",
    "空仓信号", "盘前策略", "盘中策略", "盘后策略", "操作策略", "投资建议", "买卖建议",
    "必涨",     "必跌",     "暴涨",     "暴跌",     "翻倍",     "稳赚",     "无风险",
    "保证收益", "内幕消息", "内部消息", "老师推荐", "专家推荐", "牛股",     "妖股"};
inline constexpr std::string_view DEFAULT_MASK_MODE = "char";
inline constexpr std::string_view DEFAULT_MASK_CHAR = "*";
inline constexpr std::string_view DEFAULT_MASK_FIXED = "***";

// The masked copy of `text`; the input unchanged when masking is off or a pass fails.
std::string filter_sensitive_words(std::string_view text);
// The same over HTML markup taken as plain text (tags and attribute values included).
std::string filter_sensitive_words_in_html(std::string_view html_text);

// Appends a word (trimmed) unless it is blank or already listed (exact, case-sensitive).
void add_sensitive_word(std::string_view word, std::optional<std::string> mode = std::nullopt,
                        std::optional<std::string> replace = std::nullopt);
// Removes the first entry equal to the trimmed word.
void remove_sensitive_word(std::string_view word);

std::vector<WordInfo> get_sensitive_words();
std::vector<WordInfo> get_default_sensitive_words();
bool is_enabled();
std::string get_mask_mode();
std::string get_mask_char();
std::string get_mask_fixed();

// The text that replaces every occurrence of `entry`'s word under the current settings.
std::string _mask_word(const WordInfo& entry);

}  // namespace norvane::phrase_mask
