// Chat-robot text to stock signals: plan blocks, times, signal words, reminder fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/fake_store.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::FakeStore;
using norvane::testkit::LogCapture;

class ParserTest : public ::testing::Test {
  protected:
    SignalMill mill{"/nonexistent-unused", std::make_shared<FakeStore>()};
};

// The signal word stands in the first stock line only, yet both records are expected to be "buy",
// because the type is read from the whole text.
const std::string kThreeLines =
    "【Plan-A1: 首板】\n"
    "**600000**示例甲>建仓信号 竞价\n"
    "**000001**示例乙>观察";

TEST_F(ParserTest, PlanBlockGivesOneRecordPerStockLine) {
    auto stocks = mill._parse_stocks_from_message(kThreeLines, "relay", "2025-03-07T09:31:05.250Z", "早盘");
    ASSERT_EQ(stocks.size(), 2u);
    // The initialiser follows the field order code, name, signal_type, strategy, strategy_code,
    // monitor_content, time; the two equal texts are strategy_code and monitor_content.
    EXPECT_EQ(stocks[0], (ParsedStock{"600000", "示例甲", "buy", "Plan-A1", "建仓信号 竞价", "建仓信号 竞价",
                                      "09:31:05"}));
    EXPECT_EQ(stocks[1], (ParsedStock{"000001", "示例乙", "buy", "Plan-A1", "观察", "观察", "09:31:05"}));
    // The record's field order is part of its written-out form.
    EXPECT_EQ(to_text(stocks[0].to_value()),
              "{'code': '600000', 'name': '示例甲', 'signal_type': 'buy', 'strategy': 'Plan-A1', "
              "'strategy_code': '建仓信号 竞价', 'monitor_content': '建仓信号 竞价', 'time': '09:31:05'}");
}

// Both inputs are Value rather than string so that the table can also pass null and a number.
struct TimeCase {
    Value timestamp;
    Value mode;
    std::string time;
};

TEST_F(ParserTest, TimeComesFromTimestampOrMode) {
    // The first four rows show what is stripped: the fraction and "Z" go, an offset stays, and a
    // timestamp with a "T" wins over the mode, as the "auction" row proves with 09:31:05 instead
    // of 09:25:00.
    const TimeCase cases[] = {
        {"2025-03-07T09:31:05.250Z", "relay", "09:31:05"},
        {"2025-03-07T09:31:05+08:00", "relay", "09:31:05+08:00"},
        {"2025-03-07T09:31:05Z", "relay", "09:31:05"},
        {"2025-03-07T09:31:05", "auction", "09:31:05"},
        {"2025-03-07T09:31T05", "relay", "09:31"},  // only the part before a second "T"
        {"", "auction", "09:25:00"},
        {"", "relay", "09:30:00"},
        {"", "halfboard", "10:30:00"},
        {"", "unknown", ""},
        {"", "Relay", ""},  // exact, case-sensitive
        {Value(), "relay", "09:30:00"},
        {"2025-03-07 09:31:05", "halfboard", "10:30:00"},  // no "T": the mode decides
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        auto stocks = mill._parse_stocks_from_message(kThreeLines, c.mode, c.timestamp, "");
        ASSERT_EQ(stocks.size(), 2u) << c.timestamp.dump();
        // The time is worked out once per message, so looking at the first record is enough.
        EXPECT_EQ(stocks[0].time, c.time) << c.timestamp.dump() << " " << c.mode.dump();
    }
}

// In the first two rows the word that loses stands first in the text, which shows that position
// does not matter.
TEST_F(ParserTest, FirstSignalWordInTableOrderDecides) {
    const std::pair<std::string, std::string> cases[] = {
        {"取关信号 建仓信号", "buy"},
        {"监控继续 取关信号", "sell"},
        {"监控继续", "monitor"},
        {"没有信号", ""},
    };
    for (const auto& [words, type] : cases) {
        // The words get a line of their own ahead of the header. That line is neither header nor
        // stock line, but the type search covers the full text and both records receive it.
        auto stocks = mill._parse_stocks_from_message(
            words + "\n【Plan-A1:】\n**600000**甲>x\n**000001**乙>y", "relay", "", "");
        ASSERT_EQ(stocks.size(), 2u);
        EXPECT_EQ(stocks[0].signal_type, type) << words;
        EXPECT_EQ(stocks[1].signal_type, type) << words;
    }
}

// When the B2 header arrives no plan is set, so 600001 stays in the block and is flushed together
// with 600002 at the C-3 header. The third stock is flushed at the end of the text.
TEST_F(ParserTest, StockLinesBeforeFirstHeaderJoinTheFirstPlan) {
    auto stocks = mill._parse_stocks_from_message(
        "**600001**甲一>早\n【Plan-B2: x】\n**600002**乙二>中\n【Plan-C-3:】\n**600003**丙三>晚", "", "", "");
    ASSERT_EQ(stocks.size(), 3u);
    EXPECT_EQ(stocks[0].code, "600001");
    EXPECT_EQ(stocks[0].strategy, "Plan-B2");
    EXPECT_EQ(stocks[1].strategy, "Plan-B2");
    EXPECT_EQ(stocks[2].strategy, "Plan-C-3");
}

TEST_F(ParserTest, HeadersThatDoNotMatchAreNotHeaders) {
    // Full-width colon and lower-case id: no header, so without a reminder title nothing is recorded.
    EXPECT_TRUE(mill._parse_stocks_from_message("【Plan-A1：首板】\n**600000**甲>x", "", "", "").empty());
    // The stock line does enter the block here, but plan is still empty at the end and the title
    // is no reminder, so the block is dropped.
    EXPECT_TRUE(mill._parse_stocks_from_message("【Plan-a1: 首板】\n**600000**甲>x", "", "", "").empty());
}

// The header test comes first and the stock test is its else branch, so 600000 in the header line
// does not enter the block.
TEST_F(ParserTest, HeaderLineWithBoldCodeIsOnlyAHeader) {
    auto stocks = mill._parse_stocks_from_message("【Plan-A1: **600000**甲>x】\n**000002**乙>y", "", "", "");
    ASSERT_EQ(stocks.size(), 1u);
    EXPECT_EQ(stocks[0].code, "000002");
}

TEST_F(ParserTest, StockLineShapes) {
    // The name and monitor texts are compared only where yields is true; the other rows leave them
    // empty.
    struct Case {
        std::string line;
        bool yields;
        std::string name, monitor;
    };
    const Case cases[] = {
        {"**600000**示例甲", false, "", ""},                    // no ">": passes the line test, no record
        {"**600000** 示例甲 > 观察 ", true, "示例甲", "观察"},  // trimmed name and text
        {"**600000**>", true, "", ""},
        {"> **600000**甲>乙", true, "甲", "**600000**甲>乙"},  // text after the line's first ">"
        {"**60000**甲>x", false, "", ""},
        {"**６０００００**甲>全角数字", true, "甲", "全角数字"},  // Unicode decimal digits count
        {"\u3000**600000**甲>x\u3000", true, "甲", "x"},          // ideographic space trimmed
        {"**600000**甲>x\r", true, "甲", "x"},                    // a carriage return goes with the trim
    };
    for (const auto& c : cases) {
        // The fixed header supplies a plan, so an empty result can come only from the line under
        // test.
        auto stocks = mill._parse_stocks_from_message("【Plan-A1:】\n" + c.line, "", "", "");
        if (!c.yields) {
            EXPECT_TRUE(stocks.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(stocks.size(), 1u) << c.line;
        EXPECT_EQ(stocks[0].name, c.name) << c.line;
        EXPECT_EQ(stocks[0].monitor_content, c.monitor) << c.line;
        // With an empty title strategy_code repeats the monitor text. A reminder title would leave
        // it empty.
        EXPECT_EQ(stocks[0].strategy_code, c.monitor) << c.line;
    }
}

// The second, identical header still flushes the block and starts another, so three stock lines
// give three records in text order.
TEST_F(ParserTest, RepeatedCodesAndHeadersAreNotMerged) {
    auto stocks = mill._parse_stocks_from_message(
        "【Plan-A1:】\n**600000**甲>1\n**600000**甲>2\n【Plan-A1:】\n**600000**甲>3", "", "", "");
    ASSERT_EQ(stocks.size(), 3u);
    EXPECT_EQ(stocks[2].monitor_content, "3");
    EXPECT_EQ(stocks[2].strategy, "Plan-A1");
}

// The same two lines are parsed under two titles. "普通" discards the block, while a title that
// merely contains "PlanReminder" gives it the plan E0-1.
TEST_F(ParserTest, WithoutHeaderOnlyReminderTitlesYieldRecords) {
    const std::string lines = "**600000**甲>盯盘\n**000001**乙>观察";
    EXPECT_TRUE(mill._parse_stocks_from_message(lines, "relay", "", "普通").empty());

    LogCapture logs(SignalMill::logger());
    auto stocks = mill._parse_stocks_from_message(lines, "relay", "", "每日PlanReminder");
    ASSERT_EQ(stocks.size(), 2u);
    // The signal type is empty because neither line holds a signal word, and 09:30:00 comes from
    // the "relay" mode since the timestamp is empty.
    EXPECT_EQ(stocks[0], (ParsedStock{"600000", "甲", "", "Plan-E0-1", "", "盯盘", "09:30:00"}));
    EXPECT_EQ(stocks[1].strategy, "Plan-E0-1");
    EXPECT_EQ(stocks[1].strategy_code, "");
    EXPECT_TRUE(logs.contains("PlanReminder消息，没有策略类别但有股票行，直接处理", spdlog::level::info));
}

// A reminder title does not replace a plan found in the text: the strategy remains "Plan-A1", and
// only strategy_code is blanked.
TEST_F(ParserTest, ReminderWithPlansKeepsEmptyStrategyCode) {
    auto stocks = mill._parse_stocks_from_message(kThreeLines, "relay", "", "PlanReminder");
    ASSERT_EQ(stocks.size(), 2u);
    EXPECT_EQ(stocks[0].strategy, "Plan-A1");
    EXPECT_EQ(stocks[0].strategy_code, "");
    EXPECT_EQ(stocks[0].monitor_content, "建仓信号 竞价");
}

// The B9 header flushes the first two stocks and leaves the block empty, and the last line has no
// bold code to refill it. The end of the text therefore takes the whole-text branch, which adds a
// third record with 600000 a second time.
TEST_F(ParserTest, ReminderEndingWithEmptyHeaderUsesWholeTextFallback) {
    LogCapture logs(SignalMill::logger());
    auto stocks = mill._parse_stocks_from_message(kThreeLines + "\n【Plan-B9:】\n尾行>结尾 ", "auction", "",
                                                  "PlanReminder");
    ASSERT_EQ(stocks.size(), 3u);
    EXPECT_EQ(stocks[0].code, "600000");
    EXPECT_EQ(stocks[1].code, "000001");
    // The fallback takes the text's first bold code, and the text after the first ">" of its last line.
    EXPECT_EQ(stocks[2], (ParsedStock{"600000", "示例甲", "buy", "Plan-E0-1", "", "结尾", "09:25:00"}));
    EXPECT_TRUE(logs.contains("PlanReminder消息，没有股票行，直接从文本中提取", spdlog::level::info));
    EXPECT_TRUE(logs.contains("从PlanReminder消息中提取股票: 600000 示例甲", spdlog::level::info));
}

TEST_F(ParserTest, WholeTextFallbackNameStopsAtLineFeed) {
    // The only bold code stands in a header line, so no block forms; the name runs to the line feed.
    auto stocks =
        mill._parse_stocks_from_message("【Plan-A1: **300750** 宁德 \n说明>看量\n", "", "", "PlanReminder");
    ASSERT_EQ(stocks.size(), 1u);
    EXPECT_EQ(stocks[0].code, "300750");
    EXPECT_EQ(stocks[0].name, "宁德");
    // The header did set plan A1, but with an empty block the fallback uses its own fixed plan
    // instead.
    EXPECT_EQ(stocks[0].strategy, "Plan-E0-1");
    EXPECT_EQ(stocks[0].monitor_content, "看量");  // a single final line feed does not count as a line
}

// The first line passes stock_line(), so the block counts as filled, and _process_stock_lines()
// then finds no ">" to end the name. Compare the test above, where the same code inside a header
// leaves the block empty.
TEST_F(ParserTest, ReminderStockLineWithoutArrowGivesNothing) {
    // A stock line without ">" fills the block, so the fallback is not tried and the line yields no record.
    EXPECT_TRUE(
        mill._parse_stocks_from_message("提醒 **300750** 宁德\n说明>看量", "", "", "PlanReminder").empty());
}

TEST_F(ParserTest, EmptyAndSignalFreeTexts) {
    EXPECT_TRUE(mill._parse_stocks_from_message("", "relay", "", "").empty());
    EXPECT_TRUE(mill._parse_stocks_from_message("", "relay", "", "PlanReminder").empty());
    // With a reminder title and no bold code, the whole-text search finds nothing and the result
    // stays empty.
    EXPECT_TRUE(mill._parse_stocks_from_message("今日无信号\n\n", "relay", "", "PlanReminder").empty());
}

// The text is four characters but twelve bytes in UTF-8, so a byte count would log 12.
TEST_F(ParserTest, LogsTextLengthInCodePoints) {
    LogCapture logs(SignalMill::logger());
    mill._parse_stocks_from_message("建仓信号", "relay", Value(), "标题");
    EXPECT_TRUE(logs.contains("开始解析股票信息，text长度=4，title=标题", spdlog::level::info));
}

// Each throwing call has one bad argument, so each check covers a single parameter: text, title,
// timestamp, then text again as a list.
TEST_F(ParserTest, NonTextArgumentsFail) {
    EXPECT_THROW(mill._parse_stocks_from_message(Value(), "relay", "", ""), std::invalid_argument);
    EXPECT_THROW(mill._parse_stocks_from_message("x", "relay", "", Value()), std::invalid_argument);
    EXPECT_THROW(mill._parse_stocks_from_message("x", "relay", 5, ""), std::invalid_argument);
    EXPECT_THROW(mill._parse_stocks_from_message(Value::array({"a"}), "relay", "", ""),
                 std::invalid_argument);
    // A false timestamp of another kind counts as empty.
    EXPECT_NO_THROW(mill._parse_stocks_from_message("x", "relay", 0, ""));
}

// Of the three lines the second has no code and the third no ">", which leaves one record. The
// empty plan must give an empty strategy, not a bare "Plan-".
TEST_F(ParserTest, ProcessStockLinesDirectly) {
    auto stocks = mill._process_stock_lines({"**600000**甲>看", "无代码>行", "**000001**乙"}, "", "sell",
                                            "10:00:00", "");
    ASSERT_EQ(stocks.size(), 1u);
    EXPECT_EQ(stocks[0], (ParsedStock{"600000", "甲", "sell", "", "看", "看", "10:00:00"}));
}

}  // namespace
}  // namespace norvane::signal_mill
