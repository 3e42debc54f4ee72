// Module-private parts of phrase masking, open to its tests: state, loading, test hooks.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/value.hpp"
#include "utils/phrase_mask/phrase_mask.hpp"

namespace norvane::phrase_mask {

// The channel of masking's own warnings.
inline std::shared_ptr<spdlog::logger> root_log() { return log::channel("root"); }

struct Settings {
    bool enabled = true;
    std::string mask_mode{DEFAULT_MASK_MODE};
    std::string mask_char{DEFAULT_MASK_CHAR};
    std::string mask_fixed{DEFAULT_MASK_FIXED};
};

// A word with its compiled matcher (built once, shared by every snapshot that holds the word).
struct Matcher;
struct Entry {
    WordInfo info;
    std::shared_ptr<const Matcher> matcher;
};
Entry make_entry(WordInfo info);

// What one masking pass sees; never changed once published.
struct Snapshot {
    Settings settings;
    std::vector<Entry> words;
};

std::vector<Entry> default_entries();

// Settings and word list as the load leaves them.
struct Loaded {
    Settings settings;
    std::vector<Entry> words;
};

// True when AES-128-CBC can be had from the crypto library.
bool has_cryptography();

// (path to read, is_encrypted): "config.yaml.enc" in the base folder when it exists, else "config.yaml".
std::pair<std::filesystem::path, bool> _get_config_path();
// The decrypted text, or nullopt (logged) when it cannot be had.
std::optional<std::string> _decrypt_config(const std::string& encrypted_content);
// One entry of the `words` list; nullopt for entries of another kind or with an empty word.
std::optional<WordInfo> _parse_word_config(const Value& word_config);
// Reads the shipped configuration; logs as it goes and never throws.
Loaded _load_sensitive_words_from_config();

// The folder holding the shipped configuration pair.
std::filesystem::path base_folder();

namespace testkit {
// Points the loader at `folder` (nullopt: the installation's folder) and forgets the loaded state,
// so the next call loads again.
void reset(std::optional<std::filesystem::path> folder = std::nullopt);
}  // namespace testkit

}  // namespace norvane::phrase_mask
