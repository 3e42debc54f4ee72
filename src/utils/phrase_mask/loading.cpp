// The one load of the masking settings and word list from the shipped configuration.
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/config_security.hpp"
#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "utils/phrase_mask/internal/mask_state.hpp"

namespace norvane::phrase_mask {

namespace {

// Text of a scalar where the configuration expects a text: texts as they are, others in their str() form.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : to_text(v); }

// Works on single bytes without consulting the locale. Bytes of multi-byte UTF-8 characters lie
// outside the A to Z range, so they pass through untouched.
std::string ascii_lower(std::string s) {
    // Only "char" and "fixed" survive the lower-casing, and no non-ASCII letter lower-cases into them.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Loaded defaults() { return Loaded{Settings{}, default_entries()}; }

}  // namespace

// The lookup runs once, at the first call, and its answer holds for the life of the process. A
// failed fetch yields null, which EVP_CIPHER_free accepts, so both outcomes share one path.
bool has_cryptography() {
    static const bool available = [] {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        EVP_CIPHER_free(cipher);
        return cipher != nullptr;
    }();
    return available;
}

// The search order is encrypted file, plain file in the base folder, plain file in the working
// folder. When none exists the base folder's plain path is still returned, so the caller has to
// test for existence. Lookup errors count as "not there" instead of throwing.
std::pair<std::filesystem::path, bool> _get_config_path() {
    std::filesystem::path base = base_folder();
    std::error_code ec;
    std::filesystem::path enc = base / "config.yaml.enc";
    if (std::filesystem::exists(enc, ec)) return {enc, true};
    std::filesystem::path plain = base / "config.yaml";
    // An installation with a plain configuration keeps it where the shell reads it, the working
    // folder; the shipped folder still comes first.
    if (!std::filesystem::exists(plain, ec)) {
        std::filesystem::path work = std::filesystem::current_path(ec) / "config.yaml";
        // The error code is tested first: if the working folder cannot be determined, the path
        // built from it is meaningless and must not be probed.
        if (!ec && std::filesystem::exists(work, ec)) return {work, false};
    }
    return {plain, false};
}

// Failure comes back as nullopt rather than as an exception, so the loader can log its own line
// and fall back to the defaults. The missing-cipher case returns silently here; load_locked has
// already warned about it.
std::optional<std::string> _decrypt_config(const std::string& encrypted_content) {
    if (!has_cryptography()) return std::nullopt;
    try {
        // The key text is read now: FRONT_SHELL_KEY, else the installation's key file.
        ConfigSecurity security;
        return security.decrypt(encrypted_content);
    } catch (const std::exception& e) {
        root_log()->error(std::string("解密配置文件失败: ") + e.what());
        return std::nullopt;
    }
}

// Accepts a bare text or a mapping. For example, word " abc " with mode "FIXED" gives "abc" and
// "fixed". An unknown mode is dropped while the word is kept, and mask_for then uses the fixed
// text for it under "mixed".
std::optional<WordInfo> _parse_word_config(const Value& word_config) {
    WordInfo info;
    if (word_config.is_string()) {
        info.word = utf8::trim(word_config.get<std::string>());
    } else if (word_config.is_object()) {
        const Value* word = find_key(word_config, "word");
        if (word && !word->is_null()) info.word = utf8::trim(text_of(*word));
        const Value* mode = find_key(word_config, "mode");
        if (mode && is_truthy(*mode)) {
            std::string m = ascii_lower(text_of(*mode));
            if (m == "char" || m == "fixed") info.mode = std::move(m);
        }
        const Value* replace = find_key(word_config, "replace");
        if (replace && is_truthy(*replace)) info.replace = text_of(*replace);
    } else {
        return std::nullopt;
    }
    // Tested after trimming, so an entry of blanks alone is discarded too, as is a mapping whose
    // word is missing or null.
    if (info.word.empty()) return std::nullopt;
    return info;
}

Loaded _load_sensitive_words_from_config() {
    auto lg = root_log();
    auto [path, is_encrypted] = _get_config_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        lg->info("config.yaml 不存在，使用默认敏感词汇列表");
        return defaults();
    }
    // Starts from the defaults and overwrites what the file supplies. The early returns below hand
    // back this object, so settings already read are kept even when the word list falls back to
    // the built-in one.
    Loaded out = defaults();
    try {
        std::string text = norvane::read_utf8_file(path);
        if (is_encrypted) {
            std::optional<std::string> plain = _decrypt_config(text);
            if (!plain) {
                lg->error("无法解密配置文件，使用默认配置");
                return defaults();
            }
            text = std::move(*plain);
        }
        Value doc = yaml::load(text);
        if (doc.is_null()) throw std::runtime_error("the configuration document is empty");
        if (doc.is_boolean() || doc.is_number())
            throw std::runtime_error("the configuration document is a " + std::string(doc.type_name()));
        // A list or text document holds no sections.
        const Value* section = find_key(doc, "sensitive_words");
        if (!section) {
            lg->info("config.yaml 中未找到 sensitive_words 配置，使用默认列表");
            return out;
        }
        if (section->is_null()) throw std::runtime_error("the sensitive_words section is empty");
        if (!section->is_object()) throw std::runtime_error("the sensitive_words section is not a mapping");

        Settings& s = out.settings;
        if (const Value* v = find_key(*section, "enabled")) s.enabled = is_truthy(*v);
        if (const Value* v = find_key(*section, "mask_mode")) {
            if (v->is_string()) {
                const std::string& m = v->get_ref<const std::string&>();
                // The comparison is case-sensitive, unlike the mode of a single word: "CHAR" is
                // ignored here and the default mode stays. "mixed" is valid only at this level.
                if (m == "char" || m == "fixed" || m == "mixed") {
                    s.mask_mode = m;
                    lg->info("已加载屏蔽模式: '" + m + "'");
                }
            }
        }
        if (const Value* v = find_key(*section, "mask_char"); v && is_truthy(*v)) {
            // Only the first character is kept, so "**" becomes "*". mask_for repeats it once per
            // character of the word, and a longer symbol would make the mask longer than the word.
            s.mask_char = utf8::substr(text_of(*v), 0, 1);
            lg->info("已加载屏蔽符号: '" + s.mask_char + "'");
        }
        if (const Value* v = find_key(*section, "mask_fixed"); v && is_truthy(*v)) {
            s.mask_fixed = text_of(*v);
            lg->info("已加载固定替换字符串: '" + s.mask_fixed + "'");
        }

        const Value* words = find_key(*section, "words");
        if (!words || !words->is_array()) {
            lg->info("config.yaml 中未配置敏感词汇列表，使用默认列表");
            return out;
        }
        // Collected separately so the built-in words stay in place until at least one entry proves
        // usable. Unusable entries are skipped without stopping the load, and a word that fails to
        // compile is still added, its error surfacing in the masking pass.
        std::vector<Entry> entries;
        for (const Value& item : *words)
            if (std::optional<WordInfo> info = _parse_word_config(item))
                entries.push_back(make_entry(std::move(*info)));
        if (entries.empty()) {
            lg->info("config.yaml 中的敏感词汇列表为空，使用默认列表");
            return out;
        }
        out.words = std::move(entries);
        lg->info("已从 config.yaml 加载 " + std::to_string(out.words.size()) + " 个敏感词汇");
        return out;
    } catch (const std::exception& e) {
        lg->error(std::string("加载敏感词汇配置失败: ") + e.what());
        // Returns fresh defaults rather than the partly filled object, so a failure midway never
        // leaves file settings mixed with built-in ones.
        return defaults();
    }
}

}  // namespace norvane::phrase_mask
