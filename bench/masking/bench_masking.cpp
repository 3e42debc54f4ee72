// BM_MaskBuiltinWords masks a 10 KB Chinese text with the 28 built-in words; BM_MemmemScans makes
// 28 plain memmem scans of the same text, the floor for 28 sequential passes. Goal: the first takes
// at most 3x the time of the second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "utils/phrase_mask/internal/mask_state.hpp"
#include "utils/phrase_mask/phrase_mask.hpp"

namespace {

using namespace norvane::phrase_mask;

const std::string& sample_text() {
    static const std::string text = [] {
        // Market chatter with a built-in word now and then, as a message view would show it.
        const std::string paragraphs[] = {
            "今日大盘震荡上行，沪指收涨百分之零点八，成交量较昨日明显放大。",
            "半导体板块午后走强，多只个股封板，资金净流入超过五十亿元。",
            "有群友称某股必涨，请理性看待，市场有风险，投资需谨慎。",
            "医药板块继续调整，龙头公司跌幅收窄，北向资金小幅流出。",
            "明日关注新能源产业链的修复机会，注意控制仓位与节奏。",
            "本周共有十二家公司发布业绩预告，其中九家预增，三家预减。",
            "消费电子回暖迹象初现，部分零部件厂商订单环比改善。",
            "午间收到买入信号提示，系统将于收盘后复核相关条件。",
        };
        std::string t;
        size_t i = 0;
        while (t.size() < 10 * 1024) t += paragraphs[i++ % std::size(paragraphs)];
        return t;
    }();
    return text;
}

void use_builtin_settings() {
    static const bool ready = [] {
        auto empty = std::filesystem::temp_directory_path() / "norvane-bench-masking-empty";
        std::filesystem::create_directories(empty);
        std::filesystem::remove(empty / "config.yaml");
        std::filesystem::remove(empty / "config.yaml.enc");
        testkit::reset(empty);
        get_sensitive_words();  // load outside the timed loop
        return true;
    }();
    (void)ready;
}

void BM_MaskBuiltinWords(benchmark::State& state) {
    use_builtin_settings();
    const std::string& text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(filter_sensitive_words(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskBuiltinWords);

void BM_MemmemScans(benchmark::State& state) {
    const std::string& text = sample_text();
    for (auto _ : state) {
        size_t found = 0;
        for (std::string_view word : DEFAULT_SENSITIVE_WORDS) {
            const char* p = text.data();
            const char* end = text.data() + text.size();
            while (const void* hit = memmem(p, static_cast<size_t>(end - p), word.data(), word.size())) {
                ++found;
                p = static_cast<const char*>(hit) + word.size();
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemmemScans);

}  // namespace

BENCHMARK_MAIN();
