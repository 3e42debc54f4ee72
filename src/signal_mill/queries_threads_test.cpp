// The store under concurrent use: one thread writes messages, tree plans and selections through the signal
// factory while another queries; nothing may be lost and nothing may throw.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/test_support.hpp"

namespace norvane::signal_mill {
namespace {

constexpr int kMessages = 1000;
constexpr int kTreeEvery = 10;
constexpr int kHeavyEvery = 50;  // the whole-table queries, every so many reads

Value chat(int i) {
    std::string a = std::to_string(600000 + i), b = std::to_string(300000 + i);
    std::string text = "建仓信号\n【Plan-A1: 首板】\n**" + a + "**甲>竞价\n**" + b + "**乙>观察";
    return {{"msgtype", "markdown"},
            {"markdown", {{"title", "信号 " + std::to_string(i)}, {"text", text}}},
            {"timestamp", "2025-03-07T09:31:05"},
            {"mode", "relay"}};
}

Value tree(int i) {
    std::string text = "<span style=\"font-size:24px\"><b>【Plan-T" + std::to_string(i) +
                       "】</b></span><br><b>600000</b>浦发银行>x<br><b>000001</b>平安银行>y";
    return {{"markdown", {{"title", "树"}, {"text", text}}}, {"timestamp", "2025-03-07T09:31:05"}};
}

TEST(StoreThreads, WriterAndReaderTogetherLoseNothing) {
    testkit::TempDir dir;
    SignalMill mill(dir.path());
    ASSERT_NE(mill.db_manager(), nullptr);

    std::atomic<int> failures{0};
    std::atomic<bool> writer_done{false};
    std::string first_failure;  // written by whichever thread fails first, read after both joined
    std::atomic_flag failure_noted = ATOMIC_FLAG_INIT;
    auto fail = [&](const std::string& what) {
        if (!failure_noted.test_and_set()) first_failure = what;
        ++failures;
    };

    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i) {
            Value r = mill.process_dingtalk_message(chat(i));
            if (r.value("status", "") != "success") fail("chat: " + r.dump());
            if (i % kTreeEvery == 0) {
                Value t = mill.process_tree_message(tree(i), "并发");
                if (t.value("status", "") != "success") fail("tree: " + t.dump());
                Value s = mill._process_stock_selection_result({{"data",
                                                                 {{"P",
                                                                   {{{"ts_code", "600000.SH"},
                                                                     {"name", "浦发银行"},
                                                                     {"date", "2025-03-07"},
                                                                     {"time", "09:30:00"},
                                                                     {"strategy", "并发"},
                                                                     {"strategy_code", "C"}}}}}}});
                if (s.value("status", "") != "success") fail("selection: " + s.dump());
            }
        }
        writer_done = true;
    });

    std::thread reader([&] {
        std::int64_t last_top = 0;
        // Reads go on for as long as the writer writes, and once more after it has finished.
        bool last = false;
        for (int i = 0; !last; ++i) {
            last = writer_done.load();
            std::this_thread::yield();  // the store's lock is not fair; a spinning reader would starve the
                                        // writer
            try {
                Value top = mill.get_dingtalk_messages(1);
                if (top.empty()) continue;
                std::int64_t id = top[0]["id"].get<std::int64_t>();
                if (id < last_top) fail("newest message id went back");
                last_top = id;
                // Stocks are written one by one after their message: a reader sees a prefix, never more.
                Value stocks = mill.get_dingtalk_message_stocks(id);
                if (stocks.size() > 2) fail("too many stocks for one message");
                if (mill.get_dingtalk_messages(5, "relay").size() > 5) fail("limit ignored");
                if (mill.get_stocks_by_signal_type("buy", 4).size() > 4) fail("limit ignored");
                if (i % kHeavyEvery != 0 && !last) continue;
                for (const Value& plan : mill.get_tree_structure("并发"))
                    if (plan["stocks"].size() > 2) fail("too many stocks for one plan");
                mill.get_selection_plans();
            } catch (const std::exception& e) {
                fail(std::string("query threw: ") + e.what());
            }
        }
    });

    writer.join();
    reader.join();
    ASSERT_EQ(failures.load(), 0) << first_failure;

    const int trees = (kMessages + kTreeEvery - 1) / kTreeEvery;
    EXPECT_EQ(mill.get_dingtalk_messages().size(), static_cast<size_t>(kMessages + trees));
    EXPECT_EQ(mill.get_stocks_by_signal_type("buy").size(), static_cast<size_t>(2 * kMessages));
    Value plans = mill.get_tree_structure("并发");
    ASSERT_EQ(plans.size(), static_cast<size_t>(trees));
    for (const Value& plan : plans) EXPECT_EQ(plan["stocks"].size(), 2u);
    Value selection = mill.get_selection_plans();
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0]["stock_count"], trees);
}

}  // namespace
}  // namespace norvane::signal_mill
