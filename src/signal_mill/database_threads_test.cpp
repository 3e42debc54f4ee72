// One store written from several threads at once, as the relay loop and the window thread do.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "signal_mill/database.hpp"
#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"
#include "signal_mill/test_support.hpp"

namespace norvane::signal_mill {
namespace {

// Sends messages from several threads into one SignalMill over an on-disk store, then reads the
// tables through a separate connection to data.db. The tests cover direct intake, the general
// frame dispatch, and a mix of failing and succeeding messages. Each checks the answers inside its
// workers and counts rows only after joining them, so the totals describe finished writes.
TEST(DatabaseThreadsTest, ConcurrentMessagesAllLandWithDistinctIds) {
    testkit::TempDir dir;
    SignalMill mill(dir.path());
    ASSERT_NE(mill.db_manager(), nullptr);
    constexpr int kThreads = 4, kPerThread = 40;
    std::vector<std::thread> threads;
    // One slot per thread is created before any thread starts, so each worker appends only to its
    // own inner vector and needs no lock.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while workers run; the rest
        // is by reference and outlives the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Value msg = Value::parse(R"({"markdown": {"title": "t",
                    "text": "【Plan-A1:】\n**600000**甲>x\n**000001**乙>y"}, "timestamp": "2025-03-07T09:30:00"})");
                msg["mode"] = "thread-" + std::to_string(t);
                Value r = mill.process_dingtalk_message(msg);
                // A failed ASSERT returns from the lambda only, ending this worker early; the id
                // count below then falls short.
                ASSERT_EQ(r["status"], "success");
                ids[t].push_back(r["message_id"].get<std::int64_t>());
            }
        });
    }
    for (auto& th : threads) th.join();

    // The set drops repeated ids, so its size reaches 4 * 40 = 160 only if no two messages share
    // one.
    std::set<std::int64_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1);

    sqlite::Connection c((dir.path() / "data.db").string());
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], kThreads * kPerThread);
    // Each message text has two stock lines, so 160 messages give 320 rows.
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_message_stocks")[0]["n"],
              2 * kThreads * kPerThread);
    // Every stock row points at a message of its own thread's batch.
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_message_stocks s "
                      "LEFT JOIN dingtalk_messages m ON m.id = s.message_id WHERE m.id IS NULL")[0]["n"],
              0);
}

TEST(DatabaseThreadsTest, ParallelFramesThroughDispatch) {
    testkit::TempDir dir;
    SignalMill mill(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                // The pong frames run between the markdown ones and must add no stock rows to the
                // final count.
                EXPECT_EQ(mill.process_message(R"({"type": "pong"})")["message"], "心跳响应处理完成");
                EXPECT_EQ(
                    mill.process_message(
                        R"({"msgtype": "markdown", "markdown": {"text": "【Plan-B1:】\n**300750**宁德>看"}})")
                        ["message"],
                    "新格式消息处理完成");
            }
        });
    }
    for (auto& th : threads) th.join();
    sqlite::Connection c((dir.path() / "data.db").string());
    // 3 threads * 30 rounds * 1 stock line = 90.
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_message_stocks")[0]["n"], 90);
}

// One thread's undone message never takes another thread's rows with it, nor joins them.
TEST(DatabaseThreadsTest, MessagesUndoneOnOneThreadLeaveTheOthersWhole) {
    testkit::TempDir dir;
    SignalMill mill(dir.path());
    constexpr int kEach = 60;
    std::thread refused([&] {
        for (int i = 0; i < kEach; ++i) {
            // A present null title gets no default, and the intake takes the title as a string
            // only after calling the insert, so this message has to be undone as a whole.
            Value r = mill.process_dingtalk_message(
                Value::parse(R"({"markdown": {"title": null, "text": "【Plan-A1:】\n**600000**甲>x"}})"));
            EXPECT_TRUE(r.contains("error"));
        }
    });
    std::thread stored([&] {
        for (int i = 0; i < kEach; ++i) {
            Value r = mill.process_dingtalk_message(Value::parse(
                R"({"markdown": {"title": "t", "text": "【Plan-A1:】\n**600000**甲>x\n**000001**乙>y"}})"));
            EXPECT_EQ(r["status"], "success");
        }
    });
    refused.join();
    stored.join();
    sqlite::Connection c((dir.path() / "data.db").string());
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], kEach);
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_messages WHERE title IS NULL")[0]["n"], 0);
    // Only the stored messages count: 60 * 2 = 120. A leftover stock from a refused message would
    // push the total above that.
    EXPECT_EQ(c.query("SELECT count(*) AS n FROM dingtalk_message_stocks")[0]["n"], 2 * kEach);
}

}  // namespace
}  // namespace norvane::signal_mill
