/*
 * Wraps PCRE2's 8-bit library. The constructor compiles the pattern once, and every lookup then
 * goes through run(), which turns PCRE2's offsets into a Match; search(), match() and find_all()
 * differ only in start offset and options, and replace() builds on find_all(). A Match views the
 * subject rather than copying it, so the subject's text must outlive it.
 */
#include "common/regex.hpp"

// Must precede the include: the header maps its generic names to the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace norvane {

// Freeing a null code is harmless, so this also cleans up when the constructor throws after a
// failed compile.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    uint32_t groups = 0;
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned flags) : _impl(std::make_unique<Impl>()) {
    uint32_t opts = PCRE2_UTF | PCRE2_UCP;
    if (flags & kCaseless) opts |= PCRE2_CASELESS;
    if (flags & kLiteral) opts = (opts & ~PCRE2_UCP) | PCRE2_LITERAL;  // UCP is refused with LITERAL
    if (flags & kMultiline) opts |= PCRE2_MULTILINE;
    if (flags & kDotAll) opts |= PCRE2_DOTALL;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    // Makes "\r" an ordinary character that "." matches.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE erroff = 0;
    _impl->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &erroff, ctx);
    // The context serves compilation only; freeing it before the error check covers both outcomes.
    pcre2_compile_context_free(ctx);
    if (!_impl->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw std::invalid_argument(std::string("bad pattern at ") + std::to_string(erroff) + ": " +
                                    reinterpret_cast<const char*>(buf));
    }
    pcre2_jit_compile(_impl->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    pcre2_pattern_info(_impl->code, PCRE2_INFO_CAPTURECOUNT, &_impl->groups);
}

// Defaulted here because destroying or moving the unique_ptr needs the complete Impl.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::group_count() const noexcept { return _impl->groups; }

std::string Regex::Match::str(size_t group) const {
    if (!has(group)) return {};
    return std::string(subject.substr(spans[group].first, spans[group].second - spans[group].first));
}

// A start equal to the size is allowed, so an empty match at the very end can be found. Invalid
// UTF-8, or a start inside a character, makes PCRE2 return an error, which is thrown.
std::optional<Regex::Match> Regex::run(std::string_view subject, size_t start, unsigned options) const {
    if (start > subject.size()) return std::nullopt;
    // Allocated per call, so threads sharing a Regex share no match state; the destructor frees it
    // on the throwing path too.
    struct Data {
        pcre2_match_data* p;
        ~Data() { pcre2_match_data_free(p); }
    } md{pcre2_match_data_create_from_pattern(_impl->code, nullptr)};
    int rc = pcre2_match(_impl->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options, md.p, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw std::runtime_error(std::string("regex match failed: ") + reinterpret_cast<const char*>(buf));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.p);
    Match m;
    m.subject = subject;
    // rc is one more than the highest group that matched, so later groups rely on this fill. For
    // (a)|(b)|(c) on "b", rc is 3: group 1 is skipped as unset and group 3 is never visited.
    m.spans.resize(_impl->groups + 1, {std::string::npos, std::string::npos});
    for (int i = 0; i < rc; ++i) {
        if (ov[2 * i] != PCRE2_UNSET) m.spans[i] = {ov[2 * i], ov[2 * i + 1]};
    }
    return m;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
    return run(subject, start, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject) const {
    // Only the start is pinned: "ab" matches "abc".
    return run(subject, 0, PCRE2_ANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = run(subject, pos, 0);
        if (!m) break;
        size_t b = m->begin(), e = m->end();
        out.push_back(std::move(*m));
        // Searching again from the same offset would find the same empty match forever. The step
        // skips continuation bytes because a start inside a character is an error: "x*" on a
        // two-byte character matches at 0, then at 2.
        if (e == b) {
            // Empty match: step one code point forward.
            if (e >= subject.size()) break;
            pos = e + 1;
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        } else {
            pos = e;
        }
    }
    return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    size_t last = 0;
    // All matches are found before fn is first called, and its text goes in verbatim. Replacing
    // "x*" by "-" in "xa" gives "--a-", from matches at 0-1, 1-1 and 2-2.
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(last, m.begin() - last));
        out += fn(m);
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace norvane
