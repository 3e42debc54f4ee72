// UTF-8 texts measured and cut in code points.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace norvane::utf8 {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view s) noexcept;

// Code points of valid UTF-8 (invalid bytes decode as U+FFFD).
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t cp);

size_t length(std::string_view s) noexcept;  // in code points
// Code points [start, start+count) of s, clamped to the text.
std::string substr(std::string_view s, size_t start, size_t count = std::string::npos);

// White space as str.isspace() sees it, the full Unicode set.
bool is_space(char32_t cp) noexcept;
std::string trim(std::string_view s);
// Split at "\n" only; "a\n" gives {"a", ""}.
std::vector<std::string> split_lines(std::string_view s);

}  // namespace norvane::utf8
