// Tree-mode plan messages: sectioning of the text, and what reaches a real SQLite store.
#include <gtest/gtest.h>

#include <stdexcept>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/fake_store.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::LogCapture;
using norvane::testkit::TempDir;

// These pieces have to match the parser's HTML heading pattern character for character, including
// the font size of 24px; otherwise the tests' headings would pass as ordinary text.
const std::string kHtmlHead = "<span style=\"font-size:24px\"><b>";
const std::string kHtmlTail = "</b></span>";
std::string html_heading(const std::string& bracketed) { return kHtmlHead + bracketed + kHtmlTail; }
std::string md_heading(const std::string& bracketed) {
    return "<font size=\"24\">### **" + bracketed + "**</font>";
}
// No line break is added. The parser reads a strategy up to the end of the line, so callers join
// the lines themselves with "<br>" or a line feed.
std::string html_stock(const std::string& code, const std::string& name, const std::string& strategy) {
    return "<b>" + code + "</b>" + name + ">" + strategy;
}
std::string md_stock(const std::string& code, const std::string& name, const std::string& strategy) {
    return "**" + code + "**" + name + ">" + strategy;
}

// Calls the parser directly. Parsing touches neither store nor folder, so a fake store and a path
// that does not exist are enough; the constructor taking a store creates no folder.
class TreeParse : public ::testing::Test {
  protected:
    SignalMill mill{"/nonexistent-tree-parse", std::make_shared<norvane::testkit::FakeStore>()};
    std::vector<PlanSection> parse(const std::string& text) {
        return mill._parse_tree_plan_sections(Value(text));
    }
};

// The heading's description is dropped: the id pattern takes "Plan-A1", stops at the blank, and
// the name is rebuilt as "【Plan-A1】". An empty strategy is still a stock, and the final "<br>"
// leaves only an empty line, which is skipped.
TEST_F(TreeParse, HtmlStyleWithBrBreaksAndDescriptionInHeading) {
    std::string text = html_heading("【Plan-A1 龙头战法】") + "<br>" +
                       html_stock("600000", "浦发银行", "首板战法") + "<br>" +
                       html_stock("000001", "平安银行", "") + "<br>";
    auto sections = parse(text);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].plan_name, "【Plan-A1】");
    std::vector<TreeStock> want{{"600000", "浦发银行", "首板战法"}, {"000001", "平安银行", ""}};
    EXPECT_EQ(sections[0].stocks, want);
}

// The strategy group takes the rest of the line, so "</font>" stays in it. The blanks around the
// line are trimmed before matching, while the one inside "白马 趋势" survives.
TEST_F(TreeParse, MarkdownStyleKeepsTrailingMarkupInStrategy) {
    std::string text = md_heading("【Plan-B2-7】") + "\n  " +
                       md_stock("600519", "贵州茅台", "白马 趋势</font>") + "  \n\n" +
                       md_stock("300750", "宁德时代", "新能源");
    auto sections = parse(text);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].plan_name, "【Plan-B2-7】");
    std::vector<TreeStock> want{{"600519", "贵州茅台", "白马 趋势</font>"}, {"300750", "宁德时代", "新能源"}};
    EXPECT_EQ(sections[0].stocks, want);
}

// Sections and stocks are compared as whole vectors, so their order counts as well as their
// content.
TEST_F(TreeParse, SectioningRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<PlanSection> want;
    };
    const TreeStock s1{"600000", "浦发银行", "甲"}, s2{"000001", "平安银行", "乙"};
    // A plan without stocks is kept when another heading follows it, because the parser pushes the
    // open section without looking at its stocks; only the last section is checked for being
    // empty. In the "<BR>" case the first line stays one line and is taken as a heading, so stock
    // 000001 on that line is lost.
    std::vector<Case> cases{
        {"no heading at all", html_stock("600000", "浦发银行", "甲") + "\n普通文字", {}},
        {"empty text", "", {}},
        {"stock lines before the first heading are dropped",
         html_stock("000001", "平安银行", "乙") + "\n" + html_heading("【Plan-A1】") + "\n" +
             html_stock("600000", "浦发银行", "甲"),
         {{"【Plan-A1】", {s1}}}},
        {"two headings in a row: the first has no stocks",
         html_heading("【Plan-A1】") + "\n" + md_heading("【Plan-A2】") + "\n" +
             html_stock("600000", "浦发银行", "甲"),
         {{"【Plan-A1】", {}}, {"【Plan-A2】", {s1}}}},
        {"a trailing heading without stocks is dropped",
         html_heading("【Plan-A1】") + "\n" + html_stock("600000", "浦发银行", "甲") + "\n" +
             html_heading("【Plan-Z9】") + "\n \u3000\n",
         {{"【Plan-A1】", {s1}}}},
        {"the same plan id twice gives two sections",
         html_heading("【Plan-A1】") + "\n" + html_stock("600000", "浦发银行", "甲") + "\n" +
             html_heading("【Plan-A1】") + "\n" + md_stock("000001", "平安银行", "乙"),
         {{"【Plan-A1】", {s1}}, {"【Plan-A1】", {s2}}}},
        {"the plan id stops at the first character outside [A-Z0-9-]",
         html_heading("【Plan-Ab】") + "\n" + html_stock("600000", "浦发银行", "甲"),
         {{"【Plan-A】", {s1}}}},
        {"a lower-case first id letter is no heading, so its stocks stay with the plan before",
         html_heading("【Plan-A1】") + "\n" + html_heading("【Plan-a1】") + "\n" +
             html_stock("600000", "浦发银行", "甲"),
         {{"【Plan-A1】", {s1}}}},
        {"upper-case or self-closing br is no line break",
         html_heading("【Plan-A1】") + "<BR>" + html_stock("000001", "平安银行", "乙") + "\n" +
             html_stock("600000", "浦发银行", "甲<br/>尾"),
         {{"【Plan-A1】", {{"600000", "浦发银行", "甲<br/>尾"}}}}},
        {"a heading line is never a stock line",
         html_heading("【Plan-A1】") + html_stock("000001", "平安银行", "乙") + "\n" +
             html_stock("600000", "浦发银行", "甲"),
         {{"【Plan-A1】", {s1}}}},
        {"two entries on one line give the first, its strategy running to the end",
         html_heading("【Plan-A1】") + "\n" + html_stock("600000", "浦发银行", "甲") +
             html_stock("000001", "平安银行", "乙"),
         {{"【Plan-A1】", {{"600000", "浦发银行", "甲<b>000001</b>平安银行>乙"}}}}},
        {"ideographic spaces and carriage returns are trimmed",
         "\u3000" + md_heading("【Plan-C3】") + "\r\n\u3000" + md_stock("600000", "浦发银行", "甲") +
             "\u3000\r",
         {{"【Plan-C3】", {s1}}}},
    };
    // The case's description is printed on failure, since the loop gives every case the same
    // source position.
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.what;
}

// Matching is a search within the trimmed line, so text before a stock entry is tolerated, but the
// code, the name and the ">" must follow each other without a gap. In the "前缀" case the blank
// before "空格" is kept, as it lies inside the line, while the one at the end goes with the
// trimming.
TEST_F(TreeParse, StockLineShapes) {
    struct Case {
        std::string line;
        std::optional<TreeStock> want;
    };
    std::vector<Case> cases{
        {html_stock("600000", "浦发", "x"), TreeStock{"600000", "浦发", "x"}},          // two characters
        {html_stock("600000", "浦发银行", "x"), TreeStock{"600000", "浦发银行", "x"}},  // four
        {html_stock("600000", "浦", "x"), std::nullopt},                                // one is too few
        {html_stock("600000", "浦发银行股", "x"), std::nullopt},                        // five is too many
        {html_stock("600000", "PFYH", "x"), std::nullopt},                              // Latin letters
        {"<b>600000</b> 浦发银行>x", std::nullopt},              // blank before the name
        {html_stock("60000", "浦发银行", "x"), std::nullopt},    // five digits
        {html_stock("6000001", "浦发银行", "x"), std::nullopt},  // seven digits
        {html_stock("600000", "\u4e00\u9fa5", "x"), TreeStock{"600000", "\u4e00\u9fa5", "x"}},  // range ends
        {html_stock("600000", "\u4e00\u9fa6", "x"), std::nullopt},  // just past the range
        {html_stock("600000", "\u3007\u4e00", "x"), std::nullopt},  // U+3007 is outside
        // \d is any decimal digit: full-width digits count.
        {html_stock("\uff16\uff10\uff10\uff10\uff10\uff10", "浦发银行", "x"),
         TreeStock{"\uff16\uff10\uff10\uff10\uff10\uff10", "浦发银行", "x"}},
        {"前缀" + md_stock("000001", "平安银行", " 空格 保留 "),
         TreeStock{"000001", "平安银行", " 空格 保留"}},
        {"<b>600000</b>浦发银行>x" + md_stock("000001", "平安银行", "y"),
         TreeStock{"600000", "浦发银行", "x**000001**平安银行>y"}},  // the HTML form is tried first
    };
    for (const auto& c : cases) {
        // Each line is placed between a heading and a stock known to match. A refused line then
        // shows up as a section holding just 000002; without that last stock the section itself
        // would be dropped, and the size check would fail.
        auto sections =
            parse(html_heading("【Plan-T】") + "\n" + c.line + "\n" + html_stock("000002", "万科", "end"));
        ASSERT_EQ(sections.size(), 1u) << c.line;
        std::vector<TreeStock> want;
        if (c.want) want.push_back(*c.want);
        want.push_back({"000002", "万科", "end"});
        EXPECT_EQ(sections[0].stocks, want) << c.line;
    }
}

// The heading pattern wants a capital right after "Plan-", although the id pattern would also
// accept a digit there; hence "【Plan-1A】" is refused while "【Plan-X-2-3 说明 more】" gives
// "【Plan-X-2-3】". Text before or after the markup does no harm.
TEST_F(TreeParse, HeadingShapes) {
    struct Case {
        std::string line;
        const char* want;  // plan name, or nullptr when the line is no heading
    };
    std::vector<Case> cases{
        {html_heading("【Plan-A1】"), "【Plan-A1】"},
        {md_heading("【Plan-X-2-3 说明 more】"), "【Plan-X-2-3】"},
        {"前面的字 " + html_heading("【Plan-Q】") + " 后面", "【Plan-Q】"},
        {html_heading("【Plan-1A】"), nullptr},  // the id must start with a capital letter
        {html_heading("【plan-A1】"), nullptr},
        {html_heading("[Plan-A1]"), nullptr},  // ASCII brackets
        {"<span style=\"font-size:20px\"><b>【Plan-A1】</b></span>", nullptr},
        {"<font size=\"24\">### 【Plan-A1】</font>", nullptr},  // no bold marks
        {"<font size=\"24\">## **【Plan-A1】**</font>", nullptr},
        {"【Plan-A1】", nullptr},
    };
    for (const auto& c : cases) {
        // "【Plan-FIRST】" is already open when the tested line arrives. If that line is a heading,
        // FIRST is closed without stocks and 600000 goes to the new plan; if not, 600000 lands in
        // FIRST and one section remains.
        auto sections = parse(html_heading("【Plan-FIRST】") + "\n" + c.line + "\n" +
                              html_stock("600000", "浦发银行", "x"));
        // Guards the access to sections[0] below, and stops the test at the offending line.
        ASSERT_FALSE(sections.empty()) << c.line;
        if (c.want) {
            ASSERT_EQ(sections.size(), 2u) << c.line;
            EXPECT_TRUE(sections[0].stocks.empty());
            EXPECT_EQ(sections[1].plan_name, c.want) << c.line;
        } else {
            ASSERT_EQ(sections.size(), 1u) << c.line;
            EXPECT_EQ(sections[0].plan_name, "【Plan-FIRST】") << c.line;
        }
    }
}

// The type is checked before any splitting, so null, a number, an array and an object are refused
// alike and not converted to text.
TEST_F(TreeParse, RefusesTextThatIsNotText) {
    for (const Value& v : {Value(), Value(5), Value::array({"a"}), Value::object()})
        EXPECT_THROW(mill._parse_tree_plan_sections(v), std::invalid_argument) << v.dump();
}

// A real store that can be told to answer a false plan id for one plan or to fail on one stock.
class ScriptedStore : public DatabaseManager {
  public:
    using DatabaseManager::DatabaseManager;
    // Null by default, which equals no plan name, so the real id is passed on until a test sets
    // this.
    Value false_plan_for;  // plan name whose add_tree_plan_category answers this value
    Value false_plan_answer = 0;
    // The counter is raised before it is compared, so the first call is 1 and the default 0 makes
    // no call fail.
    int fail_at_stock = 0;   // 1-based call of add_tree_plan_stock that throws
    Value false_message_id;  // when not null, add_dingtalk_message stores nothing and answers it
    int stock_calls = 0;
    std::string failure_text = "disk I/O error";

    Value add_dingtalk_message(const Value& msgtype, const Value& title, const Value& text,
                               const Value& timestamp, const Value& mode) override {
        // Returns ahead of the real store, so the message row is not written at all.
        if (!false_message_id.is_null()) return false_message_id;
        return DatabaseManager::add_dingtalk_message(msgtype, title, text, timestamp, mode);
    }
    Value add_tree_plan_category(const Value& plan_name, const Value& message_id, const Value& category,
                                 const Value& timestamp, const Value& date) override {
        // The plan row is written either way; just the id handed back is replaced. A test can
        // therefore still find the plan in the table while its stocks are missing.
        Value id = DatabaseManager::add_tree_plan_category(plan_name, message_id, category, timestamp, date);
        return plan_name == false_plan_for ? false_plan_answer : id;
    }
    Value add_tree_plan_stock(const Value& plan_id, const Value& stock_code, const Value& stock_name,
                              const Value& strategy, const Value& date) override {
        // Throws before the real insert, so the failing stock is not written itself, but the
        // stocks before it were. The count runs on over several messages and is not reset between
        // them.
        if (++stock_calls == fail_at_stock) throw std::runtime_error(failure_text);
        return DatabaseManager::add_tree_plan_stock(plan_id, stock_code, stock_name, strategy, date);
    }
};

// Runs the mill on a real database file and reads the tables back through a connection of its own.
// Members are built in the order they are declared: the folder, the store that opens the file in
// it, the mill, then the second connection. Moving `db` or `store` above `dir` would use a path
// that does not exist yet.
class TreeStore : public ::testing::Test {
  protected:
    TempDir dir;
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>(dir.path() / "data.db");
    SignalMill mill{dir.path(), store};
    // A separate connection sees committed rows only, so what it finds is what the store has
    // really kept, not the contents of an unfinished transaction.
    sqlite::Connection db{(dir.path() / "data.db").string()};

    // Default timestamps and dates now come out as 2025-03-07, which differs from the 2025-03-04
    // sent by message(), so a test can tell which of the two was used.
    void SetUp() override { mill.set_clock(testkit::fixed_clock()); }

    Value rows(const std::string& sql) { return db.query(sql); }

    // A null timestamp leaves the key out entirely, which is how the tests ask for the default; it
    // does not send a null.
    static Value message(const std::string& text, const Value& timestamp = "2025-03-04T09:31:05.250") {
        Value m = {{"msgtype", "markdown"},
                   {"markdown", {{"title", "树状计划"}, {"text", text}}},
                   {"mode", "relay"}};
        if (!timestamp.is_null()) m["timestamp"] = timestamp;
        return m;
    }
    // Mixes both heading styles and both kinds of line break. Plan A1 has two stocks and B2 has
    // one, so the third stock call belongs to B2; the failure test counts on that order.
    static std::string two_plans() {
        return html_heading("【Plan-A1 首板】") + "<br>" + html_stock("600000", "浦发银行", "竞价") + "<br>" +
               html_stock("000001", "平安银行", "") + "\n" + md_heading("【Plan-B2】") + "\n" +
               md_stock("300750", "宁德时代", "趋势");
    }
};

TEST_F(TreeStore, StoresMessagePlansAndStocks) {
    LogCapture logs(SignalMill::logger());
    Value result = mill.process_tree_message(message(two_plans()), "龙头");

    // Dumps are compared so that the form of the numbers counts too: 1 and 1.0 are equal as values
    // but differ as text.
    ASSERT_EQ(result.dump(), Value({{"status", "success"}, {"message_id", 1}, {"plan_count", 2}}).dump());
    EXPECT_TRUE(logs.lines().empty()) << "nothing is logged on success";

    EXPECT_EQ(rows("SELECT msgtype, title, text, timestamp, mode FROM dingtalk_messages"),
              Value::array({{{"msgtype", "markdown"},
                             {"title", "树状计划"},
                             {"text", two_plans()},
                             {"timestamp", "2025-03-04T09:31:05.250"},
                             {"mode", "relay"}}}));
    // The date column holds the part of the timestamp before the "T": "2025-03-04T09:31:05.250"
    // gives "2025-03-04". The timestamp itself is stored as sent, with its three decimals.
    EXPECT_EQ(rows("SELECT id, plan_name, message_id, category, timestamp, date FROM tree_plan_categories "
                   "ORDER BY id"),
              Value::array({{{"id", 1},
                             {"plan_name", "【Plan-A1】"},
                             {"message_id", 1},
                             {"category", "龙头"},
                             {"timestamp", "2025-03-04T09:31:05.250"},
                             {"date", "2025-03-04"}},
                            {{"id", 2},
                             {"plan_name", "【Plan-B2】"},
                             {"message_id", 1},
                             {"category", "龙头"},
                             {"timestamp", "2025-03-04T09:31:05.250"},
                             {"date", "2025-03-04"}}}));
    // Sorting by id gives the order of insertion, which has to follow the text: both stocks of
    // plan 1, then the one of plan 2.
    EXPECT_EQ(
        rows("SELECT plan_id, stock_code, stock_name, strategy, date FROM tree_plan_stocks ORDER BY id"),
        Value::array({{{"plan_id", 1},
                       {"stock_code", "600000"},
                       {"stock_name", "浦发银行"},
                       {"strategy", "竞价"},
                       {"date", "2025-03-04"}},
                      {{"plan_id", 1},
                       {"stock_code", "000001"},
                       {"stock_name", "平安银行"},
                       {"strategy", ""},
                       {"date", "2025-03-04"}},
                      {{"plan_id", 2},
                       {"stock_code", "300750"},
                       {"stock_name", "宁德时代"},
                       {"strategy", "趋势"},
                       {"date", "2025-03-04"}}}));
}

// A stock line without an open plan is ignored, so there are no sections. That is still a success,
// and the message row is kept.
TEST_F(TreeStore, TextWithoutHeadingStoresOnlyTheMessage) {
    Value result = mill.process_tree_message(message(html_stock("600000", "浦发银行", "x")), "c");
    EXPECT_EQ(result.dump(), Value({{"status", "success"}, {"message_id", 1}, {"plan_count", 0}}).dump());
    EXPECT_EQ(rows("SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], 1);
    EXPECT_EQ(rows("SELECT count(*) AS n FROM tree_plan_categories")[0]["n"], 0);
}

// The count is taken from the parsed sections, and the parser has already dropped the empty last
// one; "【Plan-A2】" therefore reaches neither the table nor the result.
TEST_F(TreeStore, TrailingHeadingIsNeitherStoredNorCounted) {
    std::string text = html_heading("【Plan-A1】") + "\n" + html_stock("600000", "浦发银行", "x") + "\n" +
                       html_heading("【Plan-A2】");
    EXPECT_EQ(mill.process_tree_message(message(text), "c")["plan_count"], 1);
    EXPECT_EQ(rows("SELECT plan_name FROM tree_plan_categories"),
              Value::array({{{"plan_name", "【Plan-A1】"}}}));
}

// A missing markdown part gives an empty title and text, and a missing mode gives "unknown". The
// default timestamp comes from the fixed clock and is written with six decimals, ".250000".
TEST_F(TreeStore, MessageWithoutMarkdownOrTimestampTakesTheDefaults) {
    Value result = mill.process_tree_message(Value{{"msgtype", "text"}}, "c");
    EXPECT_EQ(result.dump(), Value({{"status", "success"}, {"message_id", 1}, {"plan_count", 0}}).dump());
    EXPECT_EQ(rows("SELECT msgtype, title, text, timestamp, mode FROM dingtalk_messages"),
              Value::array({{{"msgtype", "text"},
                             {"title", ""},
                             {"text", ""},
                             {"timestamp", "2025-03-07T09:31:05.250000"},
                             {"mode", "unknown"}}}));

    mill.process_tree_message(message(two_plans(), Value()), "c");  // no timestamp key
    // The first message stored no plans, so the single distinct row describes the second message
    // alone, with both its plans sharing one timestamp and date.
    EXPECT_EQ(rows("SELECT DISTINCT timestamp, date FROM tree_plan_categories"),
              Value::array({{{"timestamp", "2025-03-07T09:31:05.250000"}, {"date", "2025-03-07"}}}));
}

// With a blank in place of the "T", no date is taken from the timestamp: the date is the clock's
// 2025-03-07, although the stored timestamp still says 2025-03-04.
TEST_F(TreeStore, TimestampWithoutTGivesTodaysDate) {
    mill.process_tree_message(message(two_plans(), "2025-03-04 09:31:05"), "c");
    EXPECT_EQ(rows("SELECT DISTINCT timestamp, date FROM tree_plan_categories"),
              Value::array({{{"timestamp", "2025-03-04 09:31:05"}, {"date", "2025-03-07"}}}));
    EXPECT_EQ(rows("SELECT DISTINCT date FROM tree_plan_stocks"), Value::array({{{"date", "2025-03-07"}}}));
}

// Zero, null and the empty string all count as "no plan id". The loop goes on to the next plan
// then, so only the stock of B2, 300750, arrives.
TEST_F(TreeStore, FalsePlanIdSkipsOnlyThatPlansStocks) {
    for (const Value& answer : {Value(0), Value(), Value("")}) {
        // Removes the stock left by the round before, as the check below expects exactly one row.
        // Plan and message rows pile up over the three rounds, but nothing here reads them.
        db.exec("DELETE FROM tree_plan_stocks");
        store->false_plan_for = "【Plan-A1】";
        store->false_plan_answer = answer;
        Value result = mill.process_tree_message(message(two_plans()), "c");
        EXPECT_EQ(result["status"], "success");
        EXPECT_EQ(result["plan_count"], 2) << "a skipped plan still counts";
        EXPECT_EQ(rows("SELECT stock_code FROM tree_plan_stocks"), Value::array({{{"stock_code", "300750"}}}))
            << answer.dump();
    }
}

TEST_F(TreeStore, StoreFailureUndoesTheWholeMessage) {
    store->fail_at_stock = 3;  // the first stock of the second plan
    // The extra stock joins B2, so the third of four calls fails: the error strikes in the middle
    // of a plan, with one more stock still to come.
    std::string text = two_plans() + "\n" + md_stock("002594", "比亚迪", "z");
    LogCapture logs(SignalMill::logger());
    Value result = mill.process_tree_message(message(text), "c");

    EXPECT_EQ(result.dump(), Value({{"error", "disk I/O error"}}).dump());
    EXPECT_EQ(logs.texts(spdlog::level::err),
              std::vector<std::string>{"处理树状模式消息失败: disk I/O error"});
    // By the time of the error the message, both plans and two stocks had been written inside the
    // unit. Zero in all three tables shows that the unit was undone as a whole, not just its last
    // step.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], 0);
    EXPECT_EQ(rows("SELECT count(*) AS n FROM tree_plan_categories")[0]["n"], 0);
    EXPECT_EQ(rows("SELECT count(*) AS n FROM tree_plan_stocks")[0]["n"], 0);
}

// The byte 0xFF cannot occur in UTF-8, and a strict dump throws on such text. The result record
// has to be serialisable even when the store's own error text is not.
TEST_F(TreeStore, FailureTextIsMadeValidUtf8) {
    store->fail_at_stock = 1;
    store->failure_text = "bad \xff byte";
    Value result = mill.process_tree_message(message(two_plans()), "c");
    ASSERT_TRUE(result.contains("error"));
    EXPECT_NO_THROW((void)result.dump(-1, ' ', false, Value::error_handler_t::strict));
}

// A false message id is answered with a returned record, not an exception, so the handler that
// writes the log line is not reached. Plans are not stored either, as they would have no message
// to refer to.
TEST_F(TreeStore, UnstoredMessageStopsAtOnceWithoutLogLine) {
    for (const Value& id : {Value(0), Value(""), Value(false)}) {
        store->false_message_id = id;
        // A new capture for each round, so lines from one id cannot be mistaken for those of
        // another.
        LogCapture logs(SignalMill::logger());
        Value result = mill.process_tree_message(message(two_plans()), "c");
        EXPECT_EQ(result.dump(), Value({{"error", "存储消息失败"}}).dump());
        EXPECT_TRUE(logs.lines().empty());
    }
    EXPECT_EQ(rows("SELECT count(*) AS n FROM tree_plan_categories")[0]["n"], 0);
}

// The text key is present but null, and no default takes its place; a message without any markdown
// part, by contrast, is stored with an empty text.
TEST_F(TreeStore, NullTextFailsAndNothingIsStored) {
    Value m = {{"markdown", {{"title", "t"}, {"text", nullptr}}}, {"timestamp", "2025-03-07T09:00:00"}};
    LogCapture logs(SignalMill::logger());
    Value result = mill.process_tree_message(m, "c");
    // The record holds the error alone: no status and no message id that a caller could mistake
    // for a stored message.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result["error"], "text must be str, not NoneType");
    EXPECT_TRUE(logs.contains("处理树状模式消息失败: text must be str, not NoneType", spdlog::level::err));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], 0);
    EXPECT_EQ(rows("SELECT count(*) AS n FROM tree_plan_categories")[0]["n"], 0);
}

// Covers messages that are not objects, a markdown part that is not one, and a numeric timestamp
// beside an otherwise good text. The wording of each error is left open; what counts is that the
// call returns a record and does not throw.
TEST_F(TreeStore, MalformedMessagesFailBeforeAnythingIsStored) {
    std::vector<Value> bad{
        Value("text"),
        Value::array(),
        Value(),
        Value{{"markdown", "not a mapping"}},
        Value{{"markdown", {{"text", two_plans()}}}, {"timestamp", 20250307}},
    };
    for (const Value& m : bad) {
        LogCapture logs(SignalMill::logger());
        Value result = mill.process_tree_message(m, "c");
        ASSERT_EQ(result.size(), 1u) << m.dump();
        ASSERT_TRUE(result.contains("error")) << m.dump();
        // The log line has to carry the same text as the record, whatever that text is.
        EXPECT_TRUE(
            logs.contains("处理树状模式消息失败: " + result["error"].get<std::string>(), spdlog::level::err));
    }
    // Checked once after the loop, so a row left behind by any of the five messages would show.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], 0);
}

// The message itself is well formed, which leaves the null store as the one reason to fail.
// Fetching the store throws inside the operation's try block, so the caller gets a record and the
// log a line.
TEST(TreeNoStore, EveryMessageFailsWithTheMissingStore) {
    SignalMill mill("/nonexistent-tree", nullptr);
    LogCapture logs(SignalMill::logger());
    Value result = mill.process_tree_message(Value{{"markdown", {{"text", "x"}}}}, "c");
    EXPECT_EQ(result.dump(), Value({{"error", "数据库管理器未初始化"}}).dump());
    EXPECT_TRUE(logs.contains("处理树状模式消息失败: 数据库管理器未初始化", spdlog::level::err));
}

// The fake store records its arguments, so the category can be seen as the mill passed it. It is
// still the object {"group": 3} here; turning it into JSON text is left to the binding in a real
// store.
TEST(TreeFakeStore, PassesCategoryUnchangedAndArgumentsByName) {
    auto store = std::make_shared<norvane::testkit::FakeStore>();
    SignalMill mill("/nonexistent-tree", store);
    Value category = {{"group", 3}};
    std::string text = html_heading("【Plan-A1】") + "\n" + html_stock("600000", "浦发银行", "x");
    Value m = {{"markdown", {{"text", text}}}, {"timestamp", "2025-03-05T10:00:00"}};
    mill.process_tree_message(m, category);

    // The list is compared whole, so an additional store call, or a change of order, fails the
    // test.
    EXPECT_EQ(store->ops(), (std::vector<std::string>{"add_dingtalk_message", "add_tree_plan_category",
                                                      "add_tree_plan_stock"}))
        << "the optional preparation is not called here";
    EXPECT_EQ(store->calls("add_tree_plan_category")[0].args.dump(),
              Value({{"plan_name", "【Plan-A1】"},
                     {"message_id", 1},
                     {"category", category},
                     {"timestamp", "2025-03-05T10:00:00"},
                     {"date", "2025-03-05"}})
                  .dump());
    // The plan_id of 1 is the answer the fake gave for the plan, which shows that the id is handed
    // on from one call to the next.
    EXPECT_EQ(store->calls("add_tree_plan_stock")[0].args.dump(), Value({{"plan_id", 1},
                                                                         {"stock_code", "600000"},
                                                                         {"stock_name", "浦发银行"},
                                                                         {"strategy", "x"},
                                                                         {"date", "2025-03-05"}})
                                                                      .dump());
}

}  // namespace
}  // namespace norvane::signal_mill
