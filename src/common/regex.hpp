// PCRE2 patterns over UTF-8 texts: UTF and UCP on (\d, \s, \w are Unicode-aware), "\n" as the only newline.
// Write a code point as \x{4e00}. A compiled Regex is immutable and safe to share between threads.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

class Regex {
  public:
    enum Flags : unsigned { kNone = 0, kCaseless = 1, kLiteral = 2, kMultiline = 4, kDotAll = 8 };

    // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = kNone);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    struct Match {
        // Byte offsets into the subject; an unset group has begin == npos.
        std::vector<std::pair<size_t, size_t>> spans;
        std::string_view subject;
        bool has(size_t group) const {
            return group < spans.size() && spans[group].first != std::string::npos;
        }
        std::string str(size_t group = 0) const;  // "" for an unset group
        size_t begin(size_t group = 0) const { return spans[group].first; }
        size_t end(size_t group = 0) const { return spans[group].second; }
    };

    // First match at or after byte offset `start` (search, not anchored).
    std::optional<Match> search(std::string_view subject, size_t start = 0) const;
    // Anchored at the start of the subject.
    std::optional<Match> match(std::string_view subject) const;
    // Every non-overlapping match, left to right.
    std::vector<Match> find_all(std::string_view subject) const;
    // Replaces each match by what `fn` returns.
    std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;

    size_t group_count() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::optional<Match> run(std::string_view subject, size_t start, unsigned options) const;
};

}  // namespace norvane
