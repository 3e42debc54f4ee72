// Arbitrary words and texts through the masking pass: it never crashes, keeps valid UTF-8 valid,
// and hands anything it refuses back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "utils/phrase_mask/internal/mask_state.hpp"
#include "utils/phrase_mask/phrase_mask.hpp"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        log::channel("root")->set_level(spdlog::level::off);
        auto empty = std::filesystem::temp_directory_path() / ("mask-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(empty);
        static const std::filesystem::path made = empty;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        phrase_mask::testkit::reset(empty);  // built-in settings
        return true;
    }();
    (void)ready;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // First line: a word (a leading '=' gives it a replacement of its own); the rest: the text.
    auto nl = input.find('\n');
    std::string word(input.substr(0, nl));
    std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    std::optional<std::string> replace;
    if (!word.empty() && word[0] == '=') replace = "[x]";
    phrase_mask::add_sensitive_word(word, std::nullopt, replace);
    for (auto out :
         {phrase_mask::filter_sensitive_words(text), phrase_mask::filter_sensitive_words_in_html(text)}) {
        if (!utf8::is_valid(text) && out != text) std::abort();
        if (utf8::is_valid(text) && utf8::is_valid(word) && !utf8::is_valid(out)) std::abort();
    }
    phrase_mask::remove_sensitive_word(word);
    return 0;
}
