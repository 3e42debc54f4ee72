/*
 * Creates six tables and appends rows to them over a single SQLite connection. A write passes its
 * values in column order to one private helper, which takes the store's lock, runs the INSERT and
 * hands back the new row id. Callers use that id to link child rows: a message id for its stocks,
 * a plan id for the plan's stocks. Grouped writes hold the same recursive lock around a
 * transaction, so their rows commit or vanish together. The constructor sets up the connection and
 * schema first, since no later step creates a table.
 */
#include "signal_mill/database.hpp"

#include "common/log.hpp"
#include "signal_mill/mill_util.hpp"
#include "signal_mill/sqlite_util.hpp"

namespace norvane::signal_mill {

namespace {

std::shared_ptr<spdlog::logger> store_log() { return log::channel("signal_mill.database"); }

// Columns are named after the arguments of each table's write; created_at is local time.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS selection_results (
    id INTEGER PRIMARY KEY,
    stock_code TEXT, stock_name TEXT, date TEXT, time TEXT, strategy TEXT, strategy_code TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS dingtalk_messages (
    id INTEGER PRIMARY KEY,
    msgtype TEXT, title TEXT, text TEXT, timestamp TEXT, mode TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS dingtalk_message_stocks (
    id INTEGER PRIMARY KEY,
    message_id INTEGER, stock_code TEXT, stock_name TEXT, date TEXT, time TEXT, strategy TEXT, strategy_code TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS dingtalk_message_plan_reminders (
    id INTEGER PRIMARY KEY,
    message_id INTEGER, stock_code TEXT, stock_name TEXT, date TEXT, time TEXT, monitor_content TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS tree_plan_categories (
    id INTEGER PRIMARY KEY,
    plan_name TEXT, message_id INTEGER, category TEXT, timestamp TEXT, date TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS tree_plan_stocks (
    id INTEGER PRIMARY KEY,
    plan_id INTEGER, stock_code TEXT, stock_name TEXT, strategy TEXT, date TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_dingtalk_message_stocks_message ON dingtalk_message_stocks(message_id);
CREATE INDEX IF NOT EXISTS idx_dingtalk_message_plan_reminders_message ON dingtalk_message_plan_reminders(message_id);
CREATE INDEX IF NOT EXISTS idx_tree_plan_categories_category ON tree_plan_categories(category);
CREATE INDEX IF NOT EXISTS idx_tree_plan_stocks_plan ON tree_plan_stocks(plan_id);
CREATE INDEX IF NOT EXISTS idx_selection_results_strategy ON selection_results(strategy);
CREATE INDEX IF NOT EXISTS idx_dingtalk_messages_mode ON dingtalk_messages(mode);
)SQL";

}  // namespace

// Every statement in it says IF NOT EXISTS, so a column added to a CREATE TABLE above reaches new
// files only; a table that already exists keeps its old columns.
const char* DatabaseManager::schema_sql() { return kSchema; }

// If any step throws, the half-built object is dropped and `_db` releases the connection on the
// way out.
DatabaseManager::DatabaseManager(const std::filesystem::path& db_path) : _db_path(db_path) {
    _db = std::make_unique<sqlite::Connection>(db_path.string());
    // The busy timeout comes first: switching to WAL needs the file to itself, and another
    // process (a reader of the same store) may hold it for a moment.
    _db->exec("PRAGMA busy_timeout=5000");
    // The file itself remembers WAL mode, while the busy timeout and the synchronous level hold
    // for this connection only and must be set at each opening.
    _db->exec("PRAGMA journal_mode=WAL");
    // Under WAL, NORMAL skips the sync at each commit: a power cut may lose the latest commits but
    // does not corrupt the file.
    _db->exec("PRAGMA synchronous=NORMAL");
    _db->exec(kSchema);
}

// Defined here because the header only forward-declares sqlite::Connection, and the unique_ptr
// needs the full type to delete it.
DatabaseManager::~DatabaseManager() = default;

// The constructor makes the schema, so nothing is left to prepare per message.
void DatabaseManager::_init_database() {}

// If a message row goes in and its second stock row throws, the rollback removes the message and
// the first stock too, and the caller gets the original exception.
void DatabaseManager::write_together(const std::function<void()>& writes) {
    std::lock_guard lock(_mutex);
    // The flag is read under the lock, so true means this same thread is already inside an outer
    // call. SQLite refuses a BEGIN within a transaction, so the inner call just runs its writes
    // and leaves commit or rollback to the outer one.
    if (_in_transaction) {
        writes();
        return;
    }
    // IMMEDIATE: the write lock is taken (within the busy timeout) before the first row, not halfway.
    _db->exec("BEGIN IMMEDIATE");
    // Set only once BEGIN has succeeded; if BEGIN throws, the flag stays false and the next call
    // starts afresh.
    _in_transaction = true;
    try {
        writes();
        // Inside the try, so a COMMIT that fails is rolled back like a failed write.
        _db->exec("COMMIT");
    } catch (...) {
        // Cleared before ROLLBACK is tried: if it stayed set, later calls would join a transaction
        // that no longer exists.
        _in_transaction = false;
        try {
            _db->exec("ROLLBACK");
        } catch (const std::exception& e) {
            // SQLite may have rolled back by itself already (a full disk, an I/O error).
            store_log()->error(fmt::format("回滚失败: {}", printable(e.what())));
        }
        // Rethrows the failure of the writes; an error from ROLLBACK is only logged and does not
        // replace it.
        throw;
    }
    _in_transaction = false;
}

// `table` serves the log text only; the statement must already name the same table.
Value DatabaseManager::_insert(const char* table, const std::string& sql,
                               std::initializer_list<Value> params) {
    try {
        // The lock ends with the try block, so a failure outside write_together is logged without
        // holding up other threads.
        std::lock_guard lock(_mutex);
        return Value(_db->insert(sql, params));
    } catch (const std::exception& e) {
        store_log()->error(fmt::format("{} 写入失败: {}", table, printable(e.what())));
        throw;
    }
}

// Unlike a write, a failed query is not logged here. Called inside write_together, it sees the
// rows not yet committed, as it uses the same connection.
Value DatabaseManager::_query(const std::string& sql, std::initializer_list<Value> params) {
    std::lock_guard lock(_mutex);
    return _db->query(sql, params);
}

Value DatabaseManager::add_selection_result(const Value& stock_code, const Value& stock_name,
                                            const Value& date, const Value& time, const Value& strategy,
                                            const Value& strategy_code) {
    static const std::string sql =
        "INSERT INTO selection_results (stock_code, stock_name, date, time, strategy, strategy_code) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    return _insert("selection_results", sql, {stock_code, stock_name, date, time, strategy, strategy_code});
}

// The returned id is what stock, reminder and category rows take as `message_id`. The schema
// declares no foreign key, so SQLite does not check that the message exists.
Value DatabaseManager::add_dingtalk_message(const Value& msgtype, const Value& title, const Value& text,
                                            const Value& timestamp, const Value& mode) {
    static const std::string sql =
        "INSERT INTO dingtalk_messages (msgtype, title, text, timestamp, mode) VALUES (?, ?, ?, ?, ?)";
    return _insert("dingtalk_messages", sql, {msgtype, title, text, timestamp, mode});
}

// A row whose `message_id` matches no message is stored, but the query by signal type drops it, as
// that one joins on the message.
Value DatabaseManager::add_dingtalk_message_stock(const Value& message_id, const Value& stock_code,
                                                  const Value& stock_name, const Value& date,
                                                  const Value& time, const Value& strategy,
                                                  const Value& strategy_code) {
    static const std::string sql =
        "INSERT INTO dingtalk_message_stocks (message_id, stock_code, stock_name, date, time, strategy, "
        "strategy_code) VALUES (?, ?, ?, ?, ?, ?, ?)";
    return _insert("dingtalk_message_stocks", sql,
                   {message_id, stock_code, stock_name, date, time, strategy, strategy_code});
}

Value DatabaseManager::add_dingtalk_message_plan_reminder(const Value& message_id, const Value& stock_code,
                                                          const Value& stock_name, const Value& date,
                                                          const Value& time, const Value& monitor_content) {
    static const std::string sql =
        "INSERT INTO dingtalk_message_plan_reminders (message_id, stock_code, stock_name, date, time, "
        "monitor_content) VALUES (?, ?, ?, ?, ?, ?)";
    return _insert("dingtalk_message_plan_reminders", sql,
                   {message_id, stock_code, stock_name, date, time, monitor_content});
}

// Plan names need not be unique: storing the same name twice gives two rows with their own ids,
// and stocks attach to the id.
Value DatabaseManager::add_tree_plan_category(const Value& plan_name, const Value& message_id,
                                              const Value& category, const Value& timestamp,
                                              const Value& date) {
    static const std::string sql =
        "INSERT INTO tree_plan_categories (plan_name, message_id, category, timestamp, date) VALUES (?, ?, "
        "?, ?, ?)";
    return _insert("tree_plan_categories", sql, {plan_name, message_id, category, timestamp, date});
}

// `plan_id` is the id returned for the category row; a stock with an unknown one does not show up
// in the tree structure.
Value DatabaseManager::add_tree_plan_stock(const Value& plan_id, const Value& stock_code,
                                           const Value& stock_name, const Value& strategy,
                                           const Value& date) {
    static const std::string sql =
        "INSERT INTO tree_plan_stocks (plan_id, stock_code, stock_name, strategy, date) VALUES (?, ?, ?, ?, "
        "?)";
    return _insert("tree_plan_stocks", sql, {plan_id, stock_code, stock_name, strategy, date});
}

}  // namespace norvane::signal_mill
