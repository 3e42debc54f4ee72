// The desk's order book on its own: the two key spaces, early replies, the cancel throttle.
#include "trade/broker_desk/pending_orders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/waiting.hpp"

namespace norvane::trade {
namespace {

std::shared_ptr<std::recursive_mutex> a_lock() { return std::make_shared<std::recursive_mutex>(); }

TEST(PendingOrders, AnEntryMovesFromItsSeqToItsOrderIdAndTheKeySpacesStayApart) {
    PendingOrders book(a_lock());
    book.add(9, "600000.SH", "buy", 10.5, 100);
    book.add(1001, "000001.SZ", "sell", 9.0, 200);  // a seq equal to the other order's future id
    EXPECT_FALSE(book.entry(9));                    // waiting under a seq is not an order id
    EXPECT_EQ(book.rekey(9, 1001), "600000.SH");
    EXPECT_EQ(book.entry(1001), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    // The snapshot shows the order's entry where an order id equals a waiting seq.
    auto all = book.snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(1001).ts_code, "600000.SH");
    EXPECT_FALSE(book.rekey(9, 1002));  // moved once
    EXPECT_TRUE(book.pending_for_push(1001, true));
    book.retire(1001);
    EXPECT_FALSE(book.pending_for_push(1001, true));
    // The seq entry was never touched by the order's retirement.
    EXPECT_EQ(book.rekey(1001, 1003), "000001.SZ");
}

TEST(PendingOrders, KeysAreIntegralValuesAndUnsetOnesAreNeverStored) {
    struct Case {
        Value seq;
        std::optional<std::int64_t> key;
    };
    const std::vector<Case> cases = {
        {7, 7},
        {7.0, 7},
        {true, 1},
        {7.5, std::nullopt},
        {0, std::nullopt},
        {Value(), std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& c : cases) {
        PendingOrders book(a_lock());
        book.add(c.seq, "600000.SH", "buy", 1, 100);
        auto all = book.snapshot();
        if (c.key) {
            ASSERT_EQ(all.size(), 1u) << c.seq.dump();
            EXPECT_EQ(all.begin()->first, *c.key) << c.seq.dump();
        } else {
            EXPECT_TRUE(all.empty()) << c.seq.dump();
        }
    }
    PendingOrders book(a_lock());
    book.add(7, "600000.SH", "buy", 1, 100);
    book.add(7, "000001.SZ", "sell", 2, 200);  // added once
    EXPECT_EQ(book.snapshot().at(7).ts_code, "600000.SH");
    book.remove(7.0);
    EXPECT_TRUE(book.snapshot().empty());
}

TEST(PendingOrders, AReplyBeforeItsEntryIsKeptOnlyWhileAPlacementIsUnderWay) {
    PendingOrders book(a_lock());
    EXPECT_FALSE(book.rekey(9, 1001));  // no placement: not this desk's order
    book.add(9, "600000.SH", "buy", 10.5, 100);
    EXPECT_FALSE(book.entry(1001));
    book.remove(9);

    book.begin_placement();
    EXPECT_FALSE(book.rekey(9, 1001));
    book.add(9, "600000.SH", "buy", 10.5, 100);  // stored where the reply moves it
    book.end_placement();
    EXPECT_EQ(book.entry(1001), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    EXPECT_EQ(book.snapshot().size(), 1u);

    // A reply that no placement claimed is forgotten when the placements end.
    book.begin_placement();
    EXPECT_FALSE(book.rekey(10, 1002));
    book.end_placement();
    book.add(10, "000001.SZ", "sell", 9.0, 200);
    EXPECT_FALSE(book.entry(1002));
    EXPECT_EQ(book.rekey(10, 1002), "000001.SZ");

    // Removing a seq drops its early reply too.
    book.begin_placement();
    EXPECT_FALSE(book.rekey(11, 1003));
    book.remove(11);
    book.add(11, "600001.SH", "buy", 1, 100);
    book.end_placement();
    EXPECT_FALSE(book.entry(1003));
}

TEST(PendingOrders, EarlyRepliesAreBoundedAndTheOldestGoFirst) {
    PendingOrders book(a_lock());
    book.begin_placement();
    for (std::int64_t seq = 1; seq <= 257; ++seq) EXPECT_FALSE(book.rekey(seq, 1000 + seq));
    book.add(1, "600000.SH", "buy", 1, 100);    // its reply was dropped: stays under its seq
    book.add(2, "600001.SH", "buy", 1, 100);    // the oldest kept
    book.add(257, "600002.SH", "buy", 1, 100);  // the newest
    book.end_placement();
    EXPECT_FALSE(book.entry(1001));
    EXPECT_TRUE(book.entry(1002));
    EXPECT_TRUE(book.entry(1257));
    EXPECT_EQ(book.rekey(1, 1001), "600000.SH");
}

// The push of an order whose reply overtook its entry waits for the placing thread to store it.
TEST(PendingOrders, APushWaitsForThePlacementThatStoresItsEntry) {
    PendingOrders book(a_lock());
    book.begin_placement();
    EXPECT_FALSE(book.rekey(9, 1001));
    EXPECT_FALSE(book.pending_for_push(1001, false));  // a push that changes no entry does not wait
    auto push = std::async(std::launch::async, [&] { return book.pending_for_push(1001, true); });
    EXPECT_EQ(push.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    book.add(9, "600000.SH", "buy", 10.5, 100);
    book.end_placement();
    ASSERT_EQ(push.wait_for(norvane::testkit::kPatience), std::future_status::ready);
    EXPECT_TRUE(push.get());

    // A placement that ends without the entry lets the push go, finding nothing.
    book.begin_placement();
    EXPECT_FALSE(book.rekey(10, 1002));
    auto lost = std::async(std::launch::async, [&] { return book.pending_for_push(1002, true); });
    book.end_placement();
    ASSERT_EQ(lost.wait_for(norvane::testkit::kPatience), std::future_status::ready);
    EXPECT_FALSE(lost.get());
}

TEST(PendingOrders, AutomaticCancelsOfOneOrderAreAtLeastTheIntervalApart) {
    struct Step {
        std::int64_t id;
        double now;
        bool sends;
    };
    const std::vector<Step> steps = {
        {1001, 10.0, true},  {1001, 10.25, false}, {1002, 10.25, true},  // each order its own time
        {1001, 10.5, true},  {1001, 10.75, false}, {1001, 10.8, true},   // 0.3 apart sends
        {1002, 10.5, false}, {1002, 10.55, true},
    };
    PendingOrders book(a_lock());
    for (const auto& s : steps) EXPECT_EQ(book.claim_cancel(s.id, s.now), s.sends) << s.id << " at " << s.now;
    // Only the cancels that went are recorded.
    EXPECT_EQ(book.last_cancel_time(), (std::map<std::int64_t, double>{{1001, 10.8}, {1002, 10.55}}));
}

}  // namespace
}  // namespace norvane::trade
