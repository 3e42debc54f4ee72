// The nine signal queries over a real SQLite store, and their pass-through in the signal factory.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/fake_store.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::TempDir;

// Checks the signal queries twice: over a real SQLite store in a temporary directory, and over a
// recording fake that shows arguments, answers and failures passing through unchanged. Fixture
// tests write rows either straight into the store or through the mill's intake methods, then read
// them back through the mill. Two small helpers reduce rows to their key order or to a single
// column, so one comparison can prove filtering, order and count together.
std::vector<std::string> keys_of(const Value& row) {
    std::vector<std::string> out;
    for (auto it = row.begin(); it != row.end(); ++it) out.push_back(it.key());
    return out;
}

// Keeps the row order and gives an empty list for no rows, so a result can be compared with a
// plain list of ids or codes.
Value column(const Value& rows, const char* key) {
    Value out = Value::array();
    for (const Value& r : rows) out.push_back(r[key]);
    return out;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty store and its ids
// count from 1. The directory is declared before the mill and therefore destroyed after it, once
// the store has let go of its file.
class Queries : public ::testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<SignalMill> mill;
    // Borrowed from the mill, not owned. It dangles as soon as the mill is reset or replaced.
    DatabaseManager* store = nullptr;

    // The fatal assertion needs a function returning void, which rules out the constructor. The
    // cast gives null both for a missing store and for one of another type, and a failure here
    // keeps the test body from running.
    void SetUp() override {
        mill = std::make_unique<SignalMill>(dir.path());
        store = dynamic_cast<DatabaseManager*>(mill->db_manager());
        ASSERT_NE(store, nullptr);
    }

    // Bypasses the intake, so the text is not parsed and no stocks are stored. The answer is the
    // new message id, which the tree plan test uses as a link. The timestamp is the same for each
    // message, so it cannot be what orders them.
    Value add_message(const std::string& mode, const std::string& text = "t") {
        return store->add_dingtalk_message("markdown", "标题", text, "2025-03-07T09:31:05", mode);
    }

    // Builds a message in the form the intake reads, with the mode fixed to relay.
    static Value chat(const std::string& title, const std::string& text, const std::string& timestamp) {
        return {{"msgtype", "markdown"},
                {"markdown", {{"title", title}, {"text", text}}},
                {"timestamp", timestamp},
                {"mode", "relay"}};
    }
};

TEST_F(Queries, MessagesNewestFirstWithLimitAndMode) {
    // Gives ids 1 to 5, with relay at 1, 3 and 5.
    for (const char* mode : {"relay", "auction", "relay", "halfboard", "relay"}) add_message(mode);

    Value all = mill->get_dingtalk_messages();
    EXPECT_EQ(column(all, "id"), Value::array({5, 4, 3, 2, 1}));
    EXPECT_EQ(keys_of(all[0]), (std::vector<std::string>{"id", "msgtype", "title", "text", "timestamp",
                                                         "mode", "created_at"}));
    EXPECT_EQ(all[4]["mode"], "relay");
    EXPECT_EQ(all[4]["timestamp"], "2025-03-07T09:31:05");
    EXPECT_TRUE(all[4]["created_at"].is_string());

    struct Case {
        Value limit, mode, ids;
    };
    // A null limit or mode means no restriction, while a limit of 0 means no rows. UINT64_MAX does
    // not fit SQLite's signed 64-bit integers and must still return everything. The mode filter
    // comes before the limit: 2 with relay gives 5 and 3, where cutting first to 5 and 4 would
    // leave only 5. Modes are compared with case.
    std::vector<Case> cases{
        {2, Value(), {5, 4}},
        {0, Value(), Value::array()},
        {100, Value(), {5, 4, 3, 2, 1}},
        {Value(UINT64_MAX), Value(), {5, 4, 3, 2, 1}},
        {Value(), "relay", {5, 3, 1}},
        {2, "relay", {5, 3}},
        {Value(), "RELAY", Value::array()},
        {Value(), "relay' OR '1'='1", Value::array()},  // a value, never SQL
    };
    for (const auto& c : cases)
        EXPECT_EQ(column(mill->get_dingtalk_messages(c.limit, c.mode), "id"), c.ids)
            << c.limit.dump() << " " << c.mode.dump();
}

TEST_F(Queries, BadLimitsAreRefused) {
    add_message("relay");
    // SQLite itself takes a negative LIMIT as no limit, so -1 has to be refused before it gets
    // there. Numeric text and booleans are refused too, not converted.
    for (const Value& limit : {Value(-1), Value(1.5), Value("10"), Value(true), Value::array()}) {
        EXPECT_THROW(mill->get_dingtalk_messages(limit), std::invalid_argument) << limit.dump();
        EXPECT_THROW(mill->get_tree_plan_categories(Value(), limit), std::invalid_argument) << limit.dump();
        EXPECT_THROW(mill->get_stocks_by_signal_type("buy", limit), std::invalid_argument) << limit.dump();
    }
}

TEST_F(Queries, StocksAndRemindersOfMessagesFromIntake) {
    // The header supplies the strategy, and each line below it a stock: the code between the
    // asterisks, the name up to ">", and the rest as strategy_code.
    const std::string plan_text = "【Plan-A1: 首板】\n**600000**示例甲>建仓信号 竞价\n**000001**示例乙>观察";
    Value first = mill->process_dingtalk_message(chat("信号", plan_text, "2025-03-07T09:31:05"));
    Value second = mill->process_dingtalk_message(
        chat("信号", "【Plan-B2: 二板】\n**300750**示例丙>x", "2025-03-07T10:00:00"));
    // With PlanReminder in the title, the stocks are stored as reminders and not as message
    // stocks. This one has no plan header, and its stock is still kept.
    Value reminder = mill->process_dingtalk_message(
        chat("PlanReminder 提醒", "**600519**示例丁>监控继续", "2025-03-08T09:00:00"));
    Value reminder2 = mill->process_dingtalk_message(
        chat("PlanReminder 二", "【Plan-C3: x】\n**000002**甲>a\n**000003**乙>b", "2025-03-08T09:10:00"));
    ASSERT_EQ(first["status"], "success") << first.dump();
    ASSERT_EQ(reminder2["status"], "success") << reminder2.dump();

    Value stocks = mill->get_dingtalk_message_stocks(first["message_id"]);
    ASSERT_EQ(stocks.size(), 2u);
    EXPECT_EQ(keys_of(stocks[0]),
              (std::vector<std::string>{"id", "message_id", "stock_code", "stock_name", "date", "time",
                                        "strategy", "strategy_code", "created_at"}));
    EXPECT_EQ(column(stocks, "stock_code"), Value::array({"600000", "000001"}));
    EXPECT_EQ(stocks[0]["stock_name"], "示例甲");
    // Date and time are the two sides of the "T" in the message's timestamp.
    EXPECT_EQ(stocks[0]["date"], "2025-03-07");
    EXPECT_EQ(stocks[0]["time"], "09:31:05");
    EXPECT_EQ(stocks[0]["strategy"], "Plan-A1");
    EXPECT_EQ(stocks[0]["strategy_code"], "建仓信号 竞价");
    EXPECT_EQ(column(mill->get_dingtalk_message_stocks(second["message_id"]), "stock_code"),
              Value::array({"300750"}));
    // The message exists, but its stock is found only among the reminders. An unknown message id,
    // checked next, also gives an empty list and no failure.
    EXPECT_EQ(mill->get_dingtalk_message_stocks(reminder["message_id"]), Value::array());
    EXPECT_EQ(mill->get_dingtalk_message_stocks(999), Value::array());

    Value reminders = mill->get_dingtalk_message_plan_reminders();
    EXPECT_EQ(keys_of(reminders[0]),
              (std::vector<std::string>{"id", "message_id", "stock_code", "stock_name", "date", "time",
                                        "monitor_content", "created_at"}));
    // Newest message first; within one message, the order of its text.
    EXPECT_EQ(column(reminders, "stock_code"), Value::array({"000002", "000003", "600519"}));
    // Index 2 is the stock of the older reminder message, behind the two stocks of the newer one.
    EXPECT_EQ(reminders[2]["monitor_content"], "监控继续");
    EXPECT_EQ(reminders[2]["date"], "2025-03-08");
}

TEST_F(Queries, StocksBySignalTypeFollowTheirMessagesSignalWords) {
    // Uses EXPECT because ASSERT returns without a value and would not compile in a lambda that
    // returns the message id.
    auto msg = [&](const std::string& text) {
        Value r = mill->process_dingtalk_message(chat("信号", text, "2025-03-07T09:31:05"));
        EXPECT_EQ(r["status"], "success") << r.dump();
        return r["message_id"];
    };
    // The type belongs to the whole message: 000001 has no signal word on its own line, yet is
    // listed as buy because the line above has one.
    Value buy = msg("【Plan-A1: x】\n**600000**甲>建仓信号\n**000001**乙>观察");
    Value sell = msg("【Plan-A1: x】\n**600001**丙>取关信号");
    // The sell word stands first in this text, but 600002 is still expected among the buys, so
    // position in the text does not decide.
    Value both =
        msg("取关信号 与 建仓信号\n【Plan-A1: x】\n**600002**丁>y");  // the first word of the table wins
    Value monitor = msg("【Plan-A1: x】\n**600003**戊>监控继续");
    Value none = msg("【Plan-A1: x】\n**600004**己>普通");
    // Holds the buy word, but its stock goes to the reminders, so 600005 must not appear in the
    // buy list below.
    mill->process_dingtalk_message(chat("PlanReminder", "**600005**庚>建仓信号", "2025-03-07T09:31:05"));

    Value buys = mill->get_stocks_by_signal_type("buy");
    EXPECT_EQ(column(buys, "stock_code"), Value::array({"600002", "600000", "000001"}));
    EXPECT_EQ(keys_of(buys[0]),
              (std::vector<std::string>{"id", "message_id", "stock_code", "stock_name", "date", "time",
                                        "strategy", "strategy_code", "created_at", "signal_type"}));
    EXPECT_EQ(column(buys, "signal_type"), Value::array({"buy", "buy", "buy"}));
    // The limit counts stocks, not messages: 2 takes the one stock of the newest buy message and
    // only the first of the older one.
    EXPECT_EQ(column(mill->get_stocks_by_signal_type("buy", 2), "stock_code"),
              Value::array({"600002", "600000"}));
    EXPECT_EQ(column(mill->get_stocks_by_signal_type("sell"), "stock_code"), Value::array({"600001"}));
    EXPECT_EQ(column(mill->get_stocks_by_signal_type("monitor"), "stock_code"), Value::array({"600003"}));
    // An empty type selects the stocks of messages without a signal word. It is a value to match,
    // not a missing filter.
    EXPECT_EQ(column(mill->get_stocks_by_signal_type(""), "stock_code"), Value::array({"600004"}));
    EXPECT_EQ(mill->get_stocks_by_signal_type("hold"), Value::array());
    EXPECT_EQ(mill->get_stocks_by_signal_type("BUY"), Value::array());
    // Null is refused here, unlike a null mode or category, which lifts the filter.
    EXPECT_THROW(mill->get_stocks_by_signal_type(Value()), std::invalid_argument);
    (void)sell, (void)both, (void)monitor, (void)none, (void)buy;
}

TEST_F(Queries, TreePlansByCategoryWithTheirStocks) {
    Value m1 = add_message("relay"), m2 = add_message("relay");
    Value p1 = store->add_tree_plan_category("【Plan-A1】", m1, "龙头", "2025-03-07T09:31:05", "2025-03-07");
    Value p2 = store->add_tree_plan_category("【Plan-A2】", m1, "龙头", "2025-03-07T09:31:05", "2025-03-07");
    Value p3 = store->add_tree_plan_category("【Plan-B1】", m2, "低吸", "2025-03-08T09:31:05", "2025-03-08");
    // The stocks of p1 are stored with one of p3 between them, so the reads below must select by
    // plan id and cannot rely on neighbouring rows.
    store->add_tree_plan_stock(p1, "600000", "浦发银行", "竞价", "2025-03-07");
    store->add_tree_plan_stock(p3, "300750", "宁德时代", "", "2025-03-08");
    store->add_tree_plan_stock(p1, "000001", "平安银行", "x</font>", "2025-03-07");

    Value all = mill->get_tree_plan_categories();
    // Plans come newest first, while the stocks inside a plan keep the order in which they were
    // stored.
    EXPECT_EQ(column(all, "id"), Value::array({p3, p2, p1}));
    EXPECT_EQ(keys_of(all[0]), (std::vector<std::string>{"id", "plan_name", "message_id", "category",
                                                         "timestamp", "date", "created_at"}));
    EXPECT_EQ(column(mill->get_tree_plan_categories("龙头"), "plan_name"),
              Value::array({"【Plan-A2】", "【Plan-A1】"}));
    EXPECT_EQ(column(mill->get_tree_plan_categories("龙头", 1), "plan_name"), Value::array({"【Plan-A2】"}));
    EXPECT_EQ(column(mill->get_tree_plan_categories(Value(), 2), "id"), Value::array({p3, p2}));
    EXPECT_EQ(mill->get_tree_plan_categories("无此类"), Value::array());

    Value stocks = mill->get_tree_plan_stocks(p1);
    EXPECT_EQ(keys_of(stocks[0]), (std::vector<std::string>{"id", "plan_id", "stock_code", "stock_name",
                                                            "strategy", "date", "created_at"}));
    EXPECT_EQ(column(stocks, "stock_code"), Value::array({"600000", "000001"}));
    // The store keeps the leftover markup as it was given; this layer does no cleaning.
    EXPECT_EQ(stocks[1]["strategy"], "x</font>");
    EXPECT_EQ(mill->get_tree_plan_stocks(p2), Value::array());

    Value tree = mill->get_tree_structure("龙头");
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(keys_of(tree[0]), (std::vector<std::string>{"id", "plan_name", "message_id", "category",
                                                          "timestamp", "date", "created_at", "stocks"}));
    EXPECT_EQ(tree[0]["plan_name"], "【Plan-A2】");
    EXPECT_EQ(tree[0]["stocks"], Value::array()) << "a plan without stocks keeps an empty list";
    EXPECT_EQ(tree[1]["plan_name"], "【Plan-A1】");
    ASSERT_EQ(tree[1]["stocks"].size(), 2u);
    // Nested stocks have no plan_id, since the plan around them already carries the id. The flat
    // query above does include it.
    EXPECT_EQ(keys_of(tree[1]["stocks"][0]),
              (std::vector<std::string>{"id", "stock_code", "stock_name", "strategy", "date", "created_at"}));
    EXPECT_EQ(column(tree[1]["stocks"], "stock_code"), Value::array({"600000", "000001"}));
    EXPECT_EQ(tree[1]["stocks"][0]["stock_name"], "浦发银行");

    Value whole = mill->get_tree_structure();
    EXPECT_EQ(column(whole, "id"), Value::array({p3, p2, p1}));
    EXPECT_EQ(column(whole[0]["stocks"], "stock_code"), Value::array({"300750"}));
    EXPECT_EQ(mill->get_tree_structure("无此类"), Value::array());
}

TEST_F(Queries, TreeQueriesSeeWhatTreeMessagesStored) {
    // Each large-font span opens a plan, and the stocks after it belong to that plan until the
    // next span.
    std::string text =
        "<span style=\"font-size:24px\"><b>【Plan-A1 首板】</b></span><br><b>600000</b>浦发银行>竞价<br>"
        "<span style=\"font-size:24px\"><b>【Plan-A2】</b></span><br><b>000001</b>平安银行>趋势";
    Value m = {{"markdown", {{"title", "树"}, {"text", text}}}, {"timestamp", "2025-03-07T09:31:05"}};
    // The second argument becomes the category, which is how the tree query below finds these
    // plans.
    Value r = mill->process_tree_message(m, "daily");
    ASSERT_EQ(r["status"], "success") << r.dump();

    Value tree = mill->get_tree_structure("daily");
    ASSERT_EQ(tree.size(), 2u);
    // The plan that stands later in the text is stored later, so it comes first here.
    EXPECT_EQ(tree[0]["plan_name"], "【Plan-A2】");
    EXPECT_EQ(tree[0]["message_id"], r["message_id"]);
    EXPECT_EQ(column(tree[0]["stocks"], "stock_code"), Value::array({"000001"}));
    EXPECT_EQ(column(tree[1]["stocks"], "stock_name"), Value::array({"浦发银行"}));
    // The tree message is also kept as an ordinary message and can be read with the others.
    EXPECT_EQ(column(mill->get_dingtalk_messages(1), "title"), Value::array({"树"}));
}

TEST_F(Queries, SelectionPlansGroupByStrategy) {
    auto add = [&](const Value& code, const Value& date, const Value& time, const Value& strategy) {
        store->add_selection_result(code, "名", date, time, strategy, "c");
    };
    add("600000", "2025-03-03", "09:30:00", "首板");
    add("000001", "2025-03-03", "09:30:00", "二板");
    add("300750", "2025-03-04", "09:30:00", "首板");
    add("600519", "2025-03-04", "10:00:00", "首板");
    // A null strategy forms a group of its own, and the empty date and time stay empty texts in
    // the result.
    add("000002", "", "", nullptr);

    Value plans = mill->get_selection_plans();
    // The expected order agrees with the newest stored row of each group: the null plan holds the
    // fifth row, 首板 the fourth and 二板 the second. It cannot be by latest date, because the null
    // plan has none and still leads.
    EXPECT_EQ(plans.dump(),
              Value::array(
                  {
                      {{"plan_name", nullptr}, {"stock_count", 1}, {"latest_date", ""}, {"latest_time", ""}},
                      {{"plan_name", "首板"},
                       {"stock_count", 3},
                       {"latest_date", "2025-03-04"},
                       {"latest_time", "10:00:00"}},
                      {{"plan_name", "二板"},
                       {"stock_count", 1},
                       {"latest_date", "2025-03-03"},
                       {"latest_time", "09:30:00"}},
                  })
                  .dump());

    Value stocks = mill->get_selection_plan_stocks("首板");
    EXPECT_EQ(keys_of(stocks[0]), (std::vector<std::string>{"id", "stock_code", "stock_name", "date", "time",
                                                            "strategy", "strategy_code", "created_at"}));
    // Latest selection first; same date and time keep the stored order.
    EXPECT_EQ(column(stocks, "stock_code"), Value::array({"600519", "300750", "600000"}));
    // Null asks for the rows whose strategy is null, not for all rows. In SQL "= NULL" matches
    // nothing, so a plain equality would return an empty list here.
    EXPECT_EQ(column(mill->get_selection_plan_stocks(Value()), "stock_code"), Value::array({"000002"}));
    EXPECT_EQ(mill->get_selection_plan_stocks("无此计划"), Value::array());
}

TEST_F(Queries, SelectionPlansSeeBothImportRoads) {
    // These records have no time, so the import fills in 09:30:00, and the market suffixes are
    // removed from the codes. The outer key is not stored; the plan name comes from strategy.
    std::ofstream(dir.path() / "sel.json")
        << R"({"早盘": [{"ts_code": "600000.SH", "strategy": "首板", "date": "2025-03-04"},
                                                 {"ts_code": "000001.SZ", "strategy": "首板", "date": "2025-03-04"}]})";
    ASSERT_EQ(mill->process_selection_results(dir.path() / "sel.json")["total_stocks"], 2);
    // On this road a stock is skipped with a warning unless all six fields are non-empty, so the
    // record fills each of them. The code is cut at its first dot, which gives 300750.
    Value frame = {{"type", "stock_selection_result"},
                   {"data",
                    {{"data",
                      {{"P",
                        {{{"ts_code", "300750.SZ"},
                          {"name", "宁德时代"},
                          {"date", "2025-03-05"},
                          {"time", "09:31:00"},
                          {"strategy", "首板"},
                          {"strategy_code", "S"}}}}}}}}};
    ASSERT_EQ(mill->process_message(MessageData(frame.dump()))["status"], "success");

    Value plans = mill->get_selection_plans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0]["plan_name"], "首板");
    // Two stocks from the file and one from the relay fall into one plan because they share the
    // strategy text.
    EXPECT_EQ(plans[0]["stock_count"], 3);
    EXPECT_EQ(column(mill->get_selection_plan_stocks("首板"), "stock_code"),
              Value::array({"300750", "600000", "000001"}));
}

TEST_F(Queries, ReadsFromTheSameFileAfterReopening) {
    add_message("relay");
    // Destroys the first mill, and its hold on the store, before another opens the same directory.
    // The fixture's store pointer must not be used after this.
    mill.reset();
    SignalMill again(dir.path());
    EXPECT_EQ(again.get_dingtalk_messages().size(), 1u);
}

TEST(QueriesPassThrough, ArgumentsReachTheStoreUnchangedInOrder) {
    auto fake = std::make_shared<norvane::testkit::FakeStore>();
    // The mill works on the store it is handed, so the directory does not have to exist.
    SignalMill mill("/nonexistent-queries", fake);
    // Omitted arguments still reach the store, as explicit nulls; the expected list below names
    // them.
    mill.get_dingtalk_messages();
    mill.get_dingtalk_messages(5, "relay");
    mill.get_dingtalk_message_stocks(7);
    mill.get_dingtalk_message_plan_reminders();
    mill.get_stocks_by_signal_type("buy");
    mill.get_tree_plan_categories("c", 3);
    mill.get_tree_plan_stocks(9);
    mill.get_tree_structure();
    mill.get_selection_plans();
    mill.get_selection_plan_stocks("首板");
    Value got = Value::array();
    for (const auto& call : fake->calls()) got.push_back({{"op", call.op}, {"args", call.args}});
    auto call = [](const char* op, Value args) { return Value{{"op", op}, {"args", std::move(args)}}; };
    Value want = Value::array({
        call("get_dingtalk_messages", {{"limit", nullptr}, {"mode", nullptr}}),
        call("get_dingtalk_messages", {{"limit", 5}, {"mode", "relay"}}),
        call("get_dingtalk_message_stocks", {{"message_id", 7}}),
        call("get_dingtalk_message_plan_reminders", Value::object()),
        call("get_stocks_by_signal_type", {{"signal_type", "buy"}, {"limit", nullptr}}),
        call("get_tree_plan_categories", {{"category", "c"}, {"limit", 3}}),
        call("get_tree_plan_stocks", {{"plan_id", 9}}),
        call("get_tree_structure", {{"category", nullptr}}),
        call("get_selection_plans", Value::object()),
        call("get_selection_plan_stocks", {{"plan_name", "首板"}}),
    });
    // The dumps cover the order of the calls and of the argument names, not only the values.
    EXPECT_EQ(got.dump(), want.dump());
}

TEST(QueriesPassThrough, StoreAnswersAndFailuresComeBackUnchanged) {
    auto fake = std::make_shared<norvane::testkit::FakeStore>();
    SignalMill mill("/nonexistent-queries", fake);
    // No real query returns a row of this shape, so an equal result shows that the mill does not
    // check or rebuild the store's answer.
    Value answer = Value::array({{{"anything", 1}}});
    fake->answer("get_selection_plans", answer);
    EXPECT_EQ(mill.get_selection_plans(), answer);
    fake->fail("get_tree_structure", "database is locked");
    // A try block instead of EXPECT_THROW, because the text must be checked as well as the type.
    // FAIL covers the case where nothing is thrown.
    try {
        mill.get_tree_structure("c");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
}

TEST(QueriesPassThrough, EveryQueryFailsWithoutStore) {
    SignalMill mill("/nonexistent-queries", nullptr);
    // Attached after the mill is built, so lines written during construction cannot upset the
    // check for an empty log.
    norvane::testkit::LogCapture logs(SignalMill::logger());
    std::vector<std::function<void()>> queries{
        [&] { mill.get_dingtalk_messages(); },
        [&] { mill.get_dingtalk_message_stocks(1); },
        [&] { mill.get_dingtalk_message_plan_reminders(); },
        [&] { mill.get_stocks_by_signal_type("buy"); },
        [&] { mill.get_tree_plan_categories(); },
        [&] { mill.get_tree_plan_stocks(1); },
        [&] { mill.get_tree_structure(); },
        [&] { mill.get_selection_plans(); },
        [&] { mill.get_selection_plan_stocks("x"); },
    };
    // std::invalid_argument is not a std::runtime_error, so a refused argument could not pass for
    // the missing store.
    for (auto& q : queries) EXPECT_THROW(q(), std::runtime_error);
    EXPECT_TRUE(logs.lines().empty()) << "queries write no log line";
}

}  // namespace
}  // namespace norvane::signal_mill
