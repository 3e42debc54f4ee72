// The SQLite store on a real file, and the factory's construction around it.
#include "signal_mill/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

#include "common/log.hpp"
#include "signal_mill/signal_mill.hpp"
#include "signal_mill/sqlite_util.hpp"
#include "signal_mill/test_support.hpp"
#include "testing/log_capture.hpp"

namespace norvane::signal_mill {
namespace {

using norvane::testkit::LogCapture;
using norvane::testkit::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::json;

// Reads through a connection of its own, so it sees what has been committed to the file, not what
// the store under test still holds open.
Value rows(const std::filesystem::path& db, const std::string& sql) {
    sqlite::Connection c(db.string());
    return c.query(sql);
}

// Switching to WAL needs an exclusive lock, which an open read transaction blocks. The constructor
// passes only if its busy timeout is already in force at that point.
TEST(DatabaseTest, OpensWhileAnotherConnectionBrieflyHoldsTheFile) {
    TempDir dir;
    const auto path = (dir.path() / "data.db").string();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // A plain BEGIN takes no lock; the SELECT after it takes the shared lock, which then lasts
    // until COMMIT. The table is created before BEGIN, so it is committed at once.
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x); BEGIN; SELECT * FROM t;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The reader keeps its shared lock for a moment, as a second process polling the store would.
    std::thread release([&] {
        // 200 ms is long enough for the constructor to meet the lock and far below its 5000 ms
        // timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_NO_THROW(DatabaseManager db(dir.path() / "data.db"));
    // Joined before the close, because the thread still uses `other` for its COMMIT.
    release.join();
    sqlite3_close(other);
    // A new connection can check this because the journal mode is stored in the file.
    EXPECT_EQ(rows(dir.path() / "data.db", "PRAGMA journal_mode")[0]["journal_mode"], "wal");
}

TEST(DatabaseTest, OpensWithWalNormalSyncAndAllTables) {
    TempDir dir;
    DatabaseManager db(dir.path() / "data.db");
    sqlite::Connection c((dir.path() / "data.db").string());
    EXPECT_EQ(c.query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
    // The ids are INTEGER PRIMARY KEY without AUTOINCREMENT, so SQLite adds no sqlite_sequence
    // table and the list holds the store's own tables only.
    Value tables = c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    for (const auto& t : tables) names.push_back(t["name"]);
    // The underscore sorts before "s", which puts the two dingtalk_message_... tables ahead of
    // dingtalk_messages.
    EXPECT_THAT(names, ::testing::ElementsAre("dingtalk_message_plan_reminders", "dingtalk_message_stocks",
                                              "dingtalk_messages", "selection_results",
                                              "tree_plan_categories", "tree_plan_stocks"));
    // Each table: id, the write's argument names, created_at.
    auto columns = [&](const std::string& table) {
        std::vector<std::string> out;
        for (const auto& col : c.query("SELECT name FROM pragma_table_info(?)", {table}))
            out.push_back(col["name"]);
        return out;
    };
    using ::testing::ElementsAre;
    // Names and order must match exactly, so a new column in the schema has to be added to these
    // lists as well.
    EXPECT_THAT(columns("selection_results"), ElementsAre("id", "stock_code", "stock_name", "date", "time",
                                                          "strategy", "strategy_code", "created_at"));
    EXPECT_THAT(columns("dingtalk_messages"),
                ElementsAre("id", "msgtype", "title", "text", "timestamp", "mode", "created_at"));
    EXPECT_THAT(columns("dingtalk_message_stocks"),
                ElementsAre("id", "message_id", "stock_code", "stock_name", "date", "time", "strategy",
                            "strategy_code", "created_at"));
    EXPECT_THAT(columns("dingtalk_message_plan_reminders"),
                ElementsAre("id", "message_id", "stock_code", "stock_name", "date", "time", "monitor_content",
                            "created_at"));
    EXPECT_THAT(columns("tree_plan_categories"),
                ElementsAre("id", "plan_name", "message_id", "category", "timestamp", "date", "created_at"));
    EXPECT_THAT(columns("tree_plan_stocks"),
                ElementsAre("id", "plan_id", "stock_code", "stock_name", "strategy", "date", "created_at"));
}

// Ids count separately in each table, so the first write to every table gives 1 and only a second
// row in the same table gives 2.
TEST(DatabaseTest, WritesReturnIdsFromOneAndKeepValuesAsGiven) {
    TempDir dir;
    auto path = dir.path() / "data.db";
    {
        DatabaseManager db(path);
        db._init_database();
        // The quote and DROP TABLE would break a statement pasted together from strings; as a
        // bound parameter they are stored unchanged.
        EXPECT_EQ(db.add_dingtalk_message("markdown", "标题", "正文'); DROP TABLE dingtalk_messages;--",
                                          Value(), "relay"),
                  1);
        // A number and an array stand in for text here, since a message may carry any JSON type in
        // these fields.
        EXPECT_EQ(db.add_dingtalk_message(5, Value::array({1}), "", "2025-03-07T09:00:00", "auction"), 2);
        EXPECT_EQ(db.add_dingtalk_message_stock(1, "600000", "甲", "2025-03-07", "09:30:00", "Plan-A1", "x"),
                  1);
        EXPECT_EQ(db.add_dingtalk_message_plan_reminder(2, "000001", "乙", "d", "t", "盯"), 1);
        EXPECT_EQ(db.add_selection_result("600000", "甲", "2025-03-07", "09:30:00", "s", "c"), 1);
        EXPECT_EQ(db.add_tree_plan_category("【Plan-A1】", 1, "龙头", "ts", "2025-03-07"), 1);
        EXPECT_EQ(db.add_tree_plan_stock(1, "600000", "甲", "策略", "2025-03-07"), 1);
        EXPECT_EQ(db.add_tree_plan_stock(1, "600001", "丙", "", "2025-03-07"), 2);
    }
    // Reopening keeps everything; the text with SQL in it is only data.
    DatabaseManager again(path);
    // The file already holds messages 1 and 2, so the next id is 3: numbering goes on from the
    // stored rows, not from the opening.
    EXPECT_EQ(again.add_dingtalk_message("m", "t", "x", "ts", "mode"), 3);
    Value msgs =
        rows(path, "SELECT id, msgtype, title, text, timestamp, mode FROM dingtalk_messages ORDER BY id");
    ASSERT_EQ(msgs.size(), 3u);
    // Comparing the dumps also checks the order of the keys and that the absent timestamp comes
    // back as null, not as an empty string.
    EXPECT_EQ(msgs[0].dump(), json(R"({"id": 1, "msgtype": "markdown", "title": "标题",
        "text": "正文'); DROP TABLE dingtalk_messages;--", "timestamp": null, "mode": "relay"})")
                                  .dump());
    EXPECT_EQ(msgs[1]["msgtype"], "5");  // TEXT affinity
    // The array was stored as its JSON text, so it reads back as a string.
    EXPECT_EQ(msgs[1]["title"], "[1]");
    Value stocks =
        rows(path, "SELECT message_id, stock_code, strategy_code, created_at FROM dingtalk_message_stocks");
    // This column has INTEGER affinity and gives a number, while the stock code in its TEXT column
    // stays a string.
    EXPECT_EQ(stocks[0]["message_id"], 1);
    EXPECT_EQ(stocks[0]["stock_code"], "600000");
    // 10 characters of date, a space and 12 of time with milliseconds make 23.
    EXPECT_EQ(stocks[0]["created_at"].get<std::string>().size(), 23u);  // "YYYY-MM-DD HH:MM:SS.SSS"
}

// SQLite would store NaN as NULL: non-finite numbers keep their text form, also inside containers.
TEST(DatabaseTest, NonFiniteNumbersAreKeptAsTheirTextForm) {
    TempDir dir;
    auto path = dir.path() / "data.db";
    DatabaseManager db(path);
    db._init_database();
    Value nan = std::numeric_limits<double>::quiet_NaN();
    Value inf = std::numeric_limits<double>::infinity();
    Value minus_inf = -std::numeric_limits<double>::infinity();
    // Covers both paths: a non-finite number as the value itself and inside an array, with the
    // finite 2.5 beside them for comparison.
    EXPECT_EQ(db.add_dingtalk_message("markdown", nan, minus_inf, Value::array({nan, inf, "x"}), 2.5), 1);
    Value msgs = rows(path, "SELECT title, text, timestamp, mode FROM dingtalk_messages");
    ASSERT_EQ(msgs.size(), 1u);
    // A bare NaN becomes "nan", but within the array it takes the JSON-style spelling NaN, and
    // infinity becomes Infinity. 2.5 turns into "2.5" through the column's TEXT affinity.
    EXPECT_EQ(msgs[0].dump(),
              R"({"title":"nan","text":"-inf","timestamp":"[NaN,Infinity,\"x\"]","mode":"2.5"})");
}

// A second connection drops the table behind the store's back, so the next insert fails inside
// SQLite while the store's connection stays open.
TEST(DatabaseTest, FailedWriteIsLoggedWithReasonAndRaised) {
    TempDir dir;
    auto path = dir.path() / "data.db";
    DatabaseManager db(path);
    {
        sqlite::Connection other(path.string());
        other.exec("DROP TABLE tree_plan_stocks");
    }
    LogCapture logs(norvane::log::channel("signal_mill.database"));
    EXPECT_THROW(db.add_tree_plan_stock(1, "600000", "甲", "", "d"), sqlite::Error);
    auto errors = logs.texts(spdlog::level::err);
    // Exactly one entry: the failure is logged where the write runs and not again on its way up.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("tree_plan_stocks 写入失败: "));
    EXPECT_THAT(errors[0], HasSubstr("tree_plan_stocks"));
    // Other tables still work: one failed call does not poison the connection.
    EXPECT_EQ(db.add_tree_plan_category("p", 1, "c", "t", "d"), 1);
}

// The trigger lets 600000 in and refuses 000001, so rows are already pending when the failure
// comes; without a shared transaction they would stay behind.
TEST(DatabaseTest, ALaterFailureUndoesTheWholeMessage) {
    TempDir dir;
    auto store = std::make_shared<DatabaseManager>(dir.path() / "data.db");
    {
        sqlite::Connection other((dir.path() / "data.db").string());
        // Fail the second stock row only.
        other.exec(
            "CREATE TRIGGER refuse_second BEFORE INSERT ON dingtalk_message_stocks "
            "WHEN NEW.stock_code = '000001' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }
    SignalMill mill(dir.path(), store);
    Value r = mill.process_dingtalk_message(json(R"({"markdown": {"title": "t",
        "text": "【Plan-A1:】\n**600000**甲>x\n**000001**乙>y\n**000002**丙>z"}, "timestamp": "2025-03-07T09:30:00"})"));
    // The trigger's own message travels through the exception into the reply, and the mill returns
    // an error object instead of throwing.
    EXPECT_EQ(r.dump(), R"({"error":"refused by test"})");
    EXPECT_EQ(rows(dir.path() / "data.db", "SELECT count(*) AS n FROM dingtalk_messages")[0]["n"], 0);
    // A count of 1 here would mean that the first stock, 600000, had survived the rollback.
    EXPECT_EQ(rows(dir.path() / "data.db", "SELECT count(*) AS n FROM dingtalk_message_stocks")[0]["n"], 0);
}

// SQLite creates a missing database file but not a missing parent folder, and it cannot open a
// folder as a database.
TEST(DatabaseTest, OpeningAFolderFails) {
    TempDir dir;
    EXPECT_THROW(DatabaseManager(dir.path()), sqlite::Error);
    EXPECT_THROW(DatabaseManager(dir.path() / "missing" / "data.db"), sqlite::Error);
}

TEST(SignalMillSetupTest, CreatesFolderAndStoreAndLogs) {
    TempDir dir;
    // Attached before the mill is built, because the lines checked below are logged during
    // construction.
    LogCapture logs(SignalMill::logger());
    auto folder = dir.path() / "a" / "b";
    SignalMill mill(folder);
    ASSERT_NE(mill.db_manager(), nullptr);
    EXPECT_EQ(mill.storage_dir(), folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "data.db"));
    auto info = logs.texts(spdlog::level::info);
    // Matches the whole list, so wording and order count and one extra info line would fail the
    // test.
    EXPECT_THAT(info,
                ::testing::ElementsAre("信号磨坊存储目录已创建: " + folder.string(),
                                       "信号磨坊存储目录是否存在: True", "信号磨坊存储目录是否可写: True",
                                       "数据库管理器初始化成功，数据库路径: " + (folder / "data.db").string(),
                                       "数据库文件是否存在: True", "数据库文件是否可写: True"));

    // End to end through a real file.
    Value r = mill.process_message(R"({"msgtype": "markdown", "markdown": {"title": "t",
        "text": "建仓信号\n【Plan-A1:】\n**600000**甲>竞价"}, "timestamp": "2025-03-07T09:31:00", "mode": "relay"})");
    EXPECT_EQ(r["message"], "新格式消息处理完成");
    Value stored = rows(folder / "data.db",
                        "SELECT message_id, stock_code, stock_name, date, time, strategy, strategy_code "
                        "FROM dingtalk_message_stocks");
    // The strategy is the bracketed heading without its colon, the code is what follows ">", and
    // the timestamp is split at the "T" into date and time.
    EXPECT_EQ(stored.dump(), json(R"([{"message_id": 1, "stock_code": "600000", "stock_name": "甲",
        "date": "2025-03-07", "time": "09:31:00", "strategy": "Plan-A1", "strategy_code": "竞价"}])")
                                 .dump());
}

// The parent of the wanted folder is a regular file, so creating it fails whatever rights the user
// has, and opening a database below it fails too.
TEST(SignalMillSetupTest, FolderThatCannotBeCreatedIsLoggedAndStoreStillTried) {
    TempDir dir;
    auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    LogCapture logs(SignalMill::logger());
    SignalMill mill(blocker / "sub");
    EXPECT_EQ(mill.db_manager(), nullptr);
    auto errors = logs.texts(spdlog::level::err);
    // One error for the folder and one for the store, in that order, show that the first failure
    // does not stop the second attempt.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], StartsWith("创建信号磨坊存储目录失败: "));
    EXPECT_THAT(errors[1], StartsWith("初始化数据库管理器失败: "));
    // Without a store every robot message fails on its own, yet the frame is answered.
    EXPECT_EQ(mill.process_message(R"({"msgtype": "markdown"})")["message"], "新格式消息处理完成");
    EXPECT_TRUE(logs.contains("处理钉钉消息失败: 数据库管理器未初始化", spdlog::level::err));
}

// The first mill is still alive when the second opens, so two connections share the file and the
// schema runs again over existing tables.
TEST(SignalMillSetupTest, ExistingFolderIsNoFailure) {
    TempDir dir;
    LogCapture logs(SignalMill::logger());
    SignalMill first(dir.path());
    SignalMill second(dir.path());
    EXPECT_NE(second.db_manager(), nullptr);
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
}

// Permission bits do not hold root back, so the folder would still count as writable and the check
// below would fail.
TEST(SignalMillSetupTest, ReadOnlyFolderIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    TempDir dir;
    { SignalMill make_db(dir.path()); }
    std::filesystem::permissions(dir.path() / "data.db", std::filesystem::perms::owner_read);
    // The execute bit stays on so that names inside the folder can still be resolved; only writing
    // is taken away.
    std::filesystem::permissions(dir.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    LogCapture logs(SignalMill::logger());
    SignalMill mill(dir.path());
    EXPECT_TRUE(logs.contains("信号磨坊存储目录是否可写: False"));
}

// An empty folder cannot be created, but joined with "data.db" it still names a store: the working
// folder's.
TEST(SignalMillSetupTest, EmptyFolderValueOpensTheStoreInTheWorkingFolder) {
    TempDir dir;
    const auto before = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is switched just for the construction
    // and put back before the checks.
    std::filesystem::current_path(dir.path());
    LogCapture logs(SignalMill::logger());
    // Braces keep this a variable; with parentheses the line would declare a function.
    SignalMill mill{std::filesystem::path()};
    std::filesystem::current_path(before);
    EXPECT_TRUE(logs.any_contains("创建信号磨坊存储目录失败: "));
    // An empty path joined with "data.db" gives the bare relative name, which is what the log
    // shows.
    EXPECT_TRUE(logs.contains("数据库管理器初始化成功，数据库路径: data.db"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data.db"));
}

}  // namespace
}  // namespace norvane::signal_mill
