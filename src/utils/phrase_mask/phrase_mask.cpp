/*
 * Replaces listed words in a text, ignoring case, with a mask chosen from the settings or from the
 * word itself. The first call that needs the settings or words loads them under a mutex into a
 * snapshot. Each pass takes a shared pointer to that snapshot and works on it without the lock.
 * Adding or removing a word copies the snapshot, changes the copy and swaps the pointer, so passes
 * already running keep the list they began with. If a pass fails, the error is logged and the text
 * comes back unmasked.
 */
#include "utils/phrase_mask/phrase_mask.hpp"

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "utils/phrase_mask/internal/mask_state.hpp"

// Has to precede the PCRE2 header, which uses it to map the generic names such as pcre2_compile to
// their 8-bit versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <stdexcept>

namespace norvane::phrase_mask {

// Literal, caseless (Unicode simple case folding), UTF-8. Compiled once per word.
struct Matcher {
    // Owned here and freed with the Matcher, so a Matcher must not be copied: two copies would
    // free the same code. Entries share it through a shared_ptr instead. It stays null for an
    // empty word or a failed compile.
    pcre2_code* code = nullptr;
    std::string error;  // why the word cannot be matched; reported by the pass that needs it
    ~Matcher() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}

// Never throws for a word PCRE2 rejects: the reason is stored, and replace_all raises it when a
// pass reaches the word. Literal mode means "a.b" matches only a dot in the middle, so words need
// no escaping.
std::shared_ptr<const Matcher> compile(const std::string& word) {
    auto m = std::make_shared<Matcher>();
    if (word.empty()) return m;
    int err = 0;
    PCRE2_SIZE offset = 0;
    m->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(word.data()), word.size(),
                            PCRE2_UTF | PCRE2_CASELESS | PCRE2_LITERAL, &err, &offset, nullptr);
    if (!m->code) {
        m->error = "cannot match the word: " + pcre2_message(err);
        return m;
    }
    pcre2_jit_compile(m->code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
    return m;
}

// One offset pair is enough, because a literal pattern has no groups and only the bounds of the
// whole match are read. Creation can fail and leave null, which run_pass checks before use.
struct MatchData {
    pcre2_match_data* p = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(p); }
};

// Replaces every occurrence, left to right, resuming right after each replaced span.
// `subject` is valid UTF-8 (checked once per pass), so PCRE2 need not check it again.
bool replace_all(std::string& subject, const Matcher& m, const std::string& replacement, MatchData& md) {
    if (!m.code) throw std::runtime_error(m.error);
    std::string out;
    size_t pos = 0, last = 0;
    bool any = false;
    // Offsets refer to the unchanged subject while the result grows in out, so inserted masks are
    // never searched for the same word. With "ab" masked as "*", "xabyab" matches at 1 to 3 and 4
    // to 6 and becomes "x*y*".
    while (pos < subject.size()) {
        int rc = pcre2_match(m.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                             PCRE2_NO_UTF_CHECK, md.p, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) throw std::runtime_error("match failed: " + pcre2_message(rc));
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.p);
        size_t b = ov[0], e = ov[1];
        if (e <= b) break;  // a literal of at least one character never matches empty
        if (!any) out.reserve(subject.size());
        any = true;
        out.append(subject, last, b - last);
        out += replacement;
        last = pos = e;
    }
    if (!any) return false;
    out.append(subject, last, std::string::npos);
    subject = std::move(out);
    return true;
}

// A replacement of the word's own wins over every mode. The word's mode counts only when the
// global mode is "mixed", with "fixed" as the fallback. Any mode other than "fixed" ends in the
// per-character mask: three characters with "*" give "***", counted in characters, not bytes.
std::string mask_for(const WordInfo& entry, const Settings& s) {
    if (entry.replace && !entry.replace->empty()) return *entry.replace;
    std::string mode = s.mask_mode;
    if (mode == "mixed") mode = (entry.mode && !entry.mode->empty()) ? *entry.mode : "fixed";
    if (mode == "fixed") return s.mask_fixed;
    std::string out;
    size_t n = utf8::length(entry.word);
    out.reserve(n * s.mask_char.size());
    for (size_t i = 0; i < n; ++i) out += s.mask_char;
    return out;
}

// The mutex guards the other three fields. It is not recursive, so code that runs during a load,
// base_folder included, must not call current() or any function that locks again.
struct Module {
    std::mutex mu;
    bool loaded = false;
    std::shared_ptr<const Snapshot> snapshot;
    std::optional<std::filesystem::path> folder;
};

// Built at the first call, never by a static constructor at library load.
Module& module() {
    static Module m;
    return m;
}

// The caller must hold the mutex. Later calls return the stored snapshot until reset clears the
// flag, so edits to the configuration file are not noticed in between.
std::shared_ptr<const Snapshot> load_locked(Module& m) {
    if (!m.loaded) {
        m.loaded = true;
        if (!has_cryptography()) root_log()->warn("cryptography 库未安装，无法读取加密配置文件");
        Loaded l = _load_sensitive_words_from_config();
        m.snapshot = std::make_shared<const Snapshot>(Snapshot{std::move(l.settings), std::move(l.words)});
    }
    return m.snapshot;
}

std::shared_ptr<const Snapshot> current() {
    Module& m = module();
    std::lock_guard<std::mutex> g(m.mu);
    return load_locked(m);
}

// Words are applied in list order to the running result, so a later word can match inside an
// earlier word's replacement. Any failure discards the partial result and returns the original
// text whole. The enabled check comes first, so with masking off even invalid UTF-8 passes through
// without an error.
std::string run_pass(std::string_view text, const char* failure_prefix) {
    try {
        std::shared_ptr<const Snapshot> snap = current();
        if (!snap->settings.enabled) return std::string(text);
        if (!utf8::is_valid(text)) throw std::invalid_argument("the text is not valid UTF-8");
        std::string result(text);
        MatchData md;
        if (!md.p) throw std::bad_alloc();
        for (const Entry& e : snap->words) {
            if (e.info.word.empty() || result.empty()) continue;
            std::string replacement = mask_for(e.info, snap->settings);
            // Replacements go in unchecked otherwise; they must keep the text valid for the next word.
            if (!utf8::is_valid(replacement))
                throw std::invalid_argument("the replacement text is not valid UTF-8");
            replace_all(result, *e.matcher, replacement, md);
        }
        return result;
    } catch (const std::exception& ex) {
        root_log()->error(std::string(failure_prefix) + ex.what());
        return std::string(text);
    }
}

}  // namespace

Entry make_entry(WordInfo info) {
    // Compiled in a statement of its own before info is moved; inside the braces below, the word
    // would already have been moved out when it was read.
    auto matcher = compile(info.word);
    return Entry{std::move(info), std::move(matcher)};
}

std::vector<Entry> default_entries() {
    // The compiled matchers are shared by every copy of the built-in list.
    static const std::vector<Entry> defaults = [] {
        std::vector<Entry> v;
        for (std::string_view w : DEFAULT_SENSITIVE_WORDS)
            v.push_back(make_entry(WordInfo{std::string(w), {}, {}}));
        return v;
    }();
    return defaults;
}

// The shipped pair sits with the shell's files: the bundle folder (the build's lib folder in a development
// run). Called while loading, under the module lock.
std::filesystem::path base_folder() { return module().folder.value_or(paths::bundle_folder()); }

std::string filter_sensitive_words(std::string_view text) { return run_pass(text, "敏感词汇过滤失败: "); }

std::string filter_sensitive_words_in_html(std::string_view html_text) {
    return run_pass(html_text, "HTML敏感词汇过滤失败: ");
}

void add_sensitive_word(std::string_view word, std::optional<std::string> mode,
                        std::optional<std::string> replace) {
    std::string trimmed = utf8::trim(word);
    if (trimmed.empty()) return;
    {
        Module& m = module();
        std::lock_guard<std::mutex> g(m.mu);
        auto snap = load_locked(m);
        // The comparison is exact although matching ignores case, so "Abc" and "abc" can both be
        // listed. An exact repeat changes nothing: the first entry keeps its mode and replacement.
        for (const Entry& e : snap->words)
            if (e.info.word == trimmed) return;
        // The published snapshot may be in use by a running pass, so the word goes into a copy.
        // Copying the entries is cheap in one respect: they share their compiled matchers.
        auto next = std::make_shared<Snapshot>(*snap);
        next->words.push_back(make_entry(WordInfo{std::move(trimmed), std::move(mode), std::move(replace)}));
        m.snapshot = std::move(next);
    }
    root_log()->info("已添加敏感词汇: " + std::string(word));
}

void remove_sensitive_word(std::string_view word) {
    std::string trimmed = utf8::trim(word);
    {
        Module& m = module();
        std::lock_guard<std::mutex> g(m.mu);
        auto snap = load_locked(m);
        auto next = std::make_shared<Snapshot>(*snap);
        auto it = next->words.begin();
        while (it != next->words.end() && it->info.word != trimmed) ++it;
        // Removing a word that is not listed leaves the current snapshot in place and skips the
        // log line below.
        if (it == next->words.end()) return;
        next->words.erase(it);
        m.snapshot = std::move(next);
    }
    root_log()->info("已移除敏感词汇: " + trimmed);
}

std::vector<WordInfo> get_sensitive_words() {
    auto snap = current();
    std::vector<WordInfo> out;
    out.reserve(snap->words.size());
    for (const Entry& e : snap->words) out.push_back(e.info);
    return out;
}

// Reads only the built-in constants, so unlike get_sensitive_words it neither triggers the load
// nor reflects added or removed words.
std::vector<WordInfo> get_default_sensitive_words() {
    std::vector<WordInfo> out;
    for (std::string_view w : DEFAULT_SENSITIVE_WORDS) out.push_back(WordInfo{std::string(w), {}, {}});
    return out;
}

bool is_enabled() { return current()->settings.enabled; }
std::string get_mask_mode() { return current()->settings.mask_mode; }
std::string get_mask_char() { return current()->settings.mask_char; }
std::string get_mask_fixed() { return current()->settings.mask_fixed; }

std::string _mask_word(const WordInfo& entry) { return mask_for(entry, current()->settings); }

namespace testkit {
// Drops the module's hold on the snapshot, but a pass already running keeps its own reference and
// finishes with the old words. Words added at run time are lost, since the next load starts from
// the configuration.
void reset(std::optional<std::filesystem::path> folder) {
    Module& m = module();
    std::lock_guard<std::mutex> g(m.mu);
    m.loaded = false;
    m.snapshot.reset();
    m.folder = std::move(folder);
}
}  // namespace testkit

}  // namespace norvane::phrase_mask
