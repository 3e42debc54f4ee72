// Masking from several threads while the word list changes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "testing/log_capture.hpp"
#include "utils/phrase_mask/phrase_mask.hpp"
#include "utils/phrase_mask/test_support.hpp"

namespace norvane::phrase_mask {
namespace {

// Runs masking calls and word-list changes from several threads at once and checks what callers
// observe: one load, whole lists, no lost additions. The word list is shared by all threads, so
// each test first points it at its own scratch folder, and joins its threads before reading final
// results or letting that folder be destroyed.
TEST(MaskingThreads, FirstCallsFromManyThreadsLoadOnce) {
    testkit::ConfigFolder folder;
    folder.plain("sensitive_words:\n  words: [alpha, beta]\n");
    norvane::testkit::LogCapture logs(log::channel("root"), spdlog::level::trace);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes its own element without a lock.
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = filter_sensitive_words("alpha beta gamma");
        });
    // Threads spin until this store, which makes their first calls overlap instead of letting the
    // earliest thread finish loading alone.
    go = true;
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_EQ(r, "***** **** gamma");
    // A second load would log the message again and make this list longer.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"已从 config.yaml 加载 2 个敏感词汇"});
}

TEST(MaskingThreads, PassesSeeWholeListsWhileWordsComeAndGo) {
    testkit::ConfigFolder folder;
    folder.plain("sensitive_words:\n  words: [alpha]\n");
    const std::string text = "alpha beta gamma delta";
    // A pass sees the list as one of its states between two changes, never a half-changed one.
    const std::set<std::string> allowed = {"***** beta gamma delta", "***** **** gamma delta",
                                           "***** **** ***** delta", "***** beta ***** delta"};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> maskers;
    for (int i = 0; i < 4; ++i)
        maskers.emplace_back([&] {
            while (!stop.load()) {
                if (!allowed.count(filter_sensitive_words(text))) ++bad;
                auto words = get_sensitive_words();
                // "alpha" is never removed, so it must stay first; the empty check comes first
                // because front() needs an element.
                if (words.empty() || words.front().word != "alpha") ++bad;
            }
        });
    std::thread changer([&] {
        // Each round steps through alpha+beta, alpha+beta+gamma, alpha+gamma and back to alpha,
        // the four states behind the allowed strings.
        for (int round = 0; round < 300; ++round) {
            add_sensitive_word("beta");
            add_sensitive_word("gamma");
            remove_sensitive_word("beta");
            remove_sensitive_word("gamma");
        }
    });
    // Maskers loop until stop is set, so it is set after all 300 rounds and before joining them.
    changer.join();
    stop = true;
    for (auto& t : maskers) t.join();
    EXPECT_EQ(bad.load(), 0);
    auto words = get_sensitive_words();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word, "alpha");
}

TEST(MaskingThreads, ConcurrentAddsLoseNothing) {
    testkit::ConfigFolder folder;
    folder.plain("sensitive_words:\n  words: [alpha]\n");
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([t] {
            // Words built by appending: GCC 12 at -O3 reports a false array-bounds on "literal" + text.
            for (int i = 0; i < 50; ++i) {
                std::string word = "w";
                word += std::to_string(t);
                word += '_';
                word += std::to_string(i);
                add_sensitive_word(word);
            }
            // All four threads add the same 50 words, so 200 calls must leave 50 entries.
            for (int i = 0; i < 50; ++i) {
                std::string word = "shared";
                word += std::to_string(i);
                add_sensitive_word(word);
            }
        });
    for (auto& t : adders) t.join();
    auto words = get_sensitive_words();
    // 1 configured + 200 per-thread + 50 shared = 251.
    EXPECT_EQ(words.size(), 1u + 4 * 50 + 50);
    // Catches a duplicate that offsets a lost word and leaves the total right.
    std::set<std::string> unique;
    for (auto& w : words) unique.insert(w.word);
    EXPECT_EQ(unique.size(), words.size());
}

}  // namespace
}  // namespace norvane::phrase_mask
