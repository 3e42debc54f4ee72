// The seq-ordered table behind the trading client's reply and queuing tables, against a plain map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "brovik/zotrader/internal/seq_table.hpp"

namespace {

// Against a plain map: entries stored in and out of turn, replaced, taken from the front, the middle
// and the back, across many compactions, and moved out whole.
TEST(SeqTable, BehavesAsAMapUnderAnyOrderOfStoresAndTakes) {
    brovik::zotrader::internal::SeqTable<std::string> table;
    std::map<std::int64_t, std::string> model;
    std::mt19937 rng(11);
    std::int64_t next = 1;
    for (int round = 0; round < 4000; ++round) {
        const int what = static_cast<int>(rng() % 10);
        if (what < 5 || model.empty()) {
            // Mostly the next seq; sometimes one below the newest (another sender's, stored late).
            std::int64_t seq =
                (what == 0 && next > 3) ? next - 1 - static_cast<std::int64_t>(rng() % 3) : next++;
            table.put(seq, "v" + std::to_string(seq) + "." + std::to_string(round));
            model[seq] = "v" + std::to_string(seq) + "." + std::to_string(round);
        } else {
            auto it = model.begin();
            if (what >= 8) std::advance(it, static_cast<long>(rng() % model.size()));  // not the oldest
            auto got = table.take(it->first);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, it->second);
            model.erase(it);
        }
        ASSERT_EQ(table.size(), model.size());
    }
    for (const auto& [seq, v] : model) EXPECT_TRUE(table.contains(seq));
    EXPECT_FALSE(table.contains(next + 5));
    EXPECT_FALSE(table.take(next + 5));
    auto moved = std::move(table);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(moved.size(), model.size());
    for (const auto& [seq, v] : model) EXPECT_EQ(moved.take(seq), v);
    EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
