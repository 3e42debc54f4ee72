// The record store of the signal factory: the interface every store offers, and DatabaseManager,
// the store on one SQLite file ("data.db" in the storage folder).
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/value.hpp"

namespace norvane::signal_mill {

namespace sqlite {
class Connection;
}

// Writes return the new row's id; an id that is null, 0 or "" means nothing was stored.
// Values arrive as they were read from a message, so any JSON type may reach a write.
// Queries return a list of row objects; an absent (null) `limit`, `mode` or `category` means no limit or
// filter. Every operation may throw; implementations serialise concurrent calls themselves.
class RecordStore {
  public:
    virtual ~RecordStore() = default;

    // Optional per-message preparation; callers invoke it only when has_init_database() is true.
    virtual bool has_init_database() const { return false; }
    virtual void _init_database() {}

    // Runs `writes` (calls of this store's writes) as one unit: a store that can undo keeps either
    // every write made in it or, when `writes` throws, none; the failure is rethrown. Nested calls
    // join the outer unit. A store that cannot undo simply runs `writes`.
    virtual void write_together(const std::function<void()>& writes) { writes(); }

    virtual Value add_selection_result(const Value& stock_code, const Value& stock_name, const Value& date,
                                       const Value& time, const Value& strategy,
                                       const Value& strategy_code) = 0;
    virtual Value add_dingtalk_message(const Value& msgtype, const Value& title, const Value& text,
                                       const Value& timestamp, const Value& mode) = 0;
    virtual Value add_dingtalk_message_stock(const Value& message_id, const Value& stock_code,
                                             const Value& stock_name, const Value& date, const Value& time,
                                             const Value& strategy, const Value& strategy_code) = 0;
    virtual Value add_dingtalk_message_plan_reminder(const Value& message_id, const Value& stock_code,
                                                     const Value& stock_name, const Value& date,
                                                     const Value& time, const Value& monitor_content) = 0;
    virtual Value add_tree_plan_category(const Value& plan_name, const Value& message_id,
                                         const Value& category, const Value& timestamp,
                                         const Value& date) = 0;
    virtual Value add_tree_plan_stock(const Value& plan_id, const Value& stock_code, const Value& stock_name,
                                      const Value& strategy, const Value& date) = 0;

    virtual Value get_dingtalk_messages(const Value& limit, const Value& mode) = 0;
    virtual Value get_dingtalk_message_stocks(const Value& message_id) = 0;
    virtual Value get_dingtalk_message_plan_reminders() = 0;
    virtual Value get_stocks_by_signal_type(const Value& signal_type, const Value& limit) = 0;
    virtual Value get_tree_plan_categories(const Value& category, const Value& limit) = 0;
    virtual Value get_tree_plan_stocks(const Value& plan_id) = 0;
    virtual Value get_tree_structure(const Value& category) = 0;
    virtual Value get_selection_plans() = 0;
    virtual Value get_selection_plan_stocks(const Value& plan_name) = 0;
};

// SQLite store: WAL journal, synchronous=NORMAL, a busy timeout, one connection behind a mutex,
// prepared statements with bound parameters only, each call its own transaction (autocommit) unless it
// runs inside write_together, whose writes commit as one transaction.
// A failed write is logged with its reason on the "signal_mill.database" channel and rethrown.
class DatabaseManager : public RecordStore {
  public:
    // Opens or creates the file and its schema. Throws sqlite::Error when it cannot.
    explicit DatabaseManager(const std::filesystem::path& db_path);
    ~DatabaseManager() override;
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    const std::filesystem::path& db_path() const noexcept { return _db_path; }

    bool has_init_database() const override { return true; }
    // Offered, as the store's interface has it; the schema exists from the opening on.
    void _init_database() override;

    // One SQLite transaction (BEGIN IMMEDIATE ... COMMIT, ROLLBACK on a failure), holding the store's
    // lock throughout so that no other thread's write joins it.
    void write_together(const std::function<void()>& writes) override;

    Value add_selection_result(const Value& stock_code, const Value& stock_name, const Value& date,
                               const Value& time, const Value& strategy, const Value& strategy_code) override;
    Value add_dingtalk_message(const Value& msgtype, const Value& title, const Value& text,
                               const Value& timestamp, const Value& mode) override;
    Value add_dingtalk_message_stock(const Value& message_id, const Value& stock_code,
                                     const Value& stock_name, const Value& date, const Value& time,
                                     const Value& strategy, const Value& strategy_code) override;
    Value add_dingtalk_message_plan_reminder(const Value& message_id, const Value& stock_code,
                                             const Value& stock_name, const Value& date, const Value& time,
                                             const Value& monitor_content) override;
    Value add_tree_plan_category(const Value& plan_name, const Value& message_id, const Value& category,
                                 const Value& timestamp, const Value& date) override;
    Value add_tree_plan_stock(const Value& plan_id, const Value& stock_code, const Value& stock_name,
                              const Value& strategy, const Value& date) override;

    Value get_dingtalk_messages(const Value& limit, const Value& mode) override;
    Value get_dingtalk_message_stocks(const Value& message_id) override;
    Value get_dingtalk_message_plan_reminders() override;
    Value get_stocks_by_signal_type(const Value& signal_type, const Value& limit) override;
    Value get_tree_plan_categories(const Value& category, const Value& limit) override;
    Value get_tree_plan_stocks(const Value& plan_id) override;
    Value get_tree_structure(const Value& category) override;
    Value get_selection_plans() override;
    Value get_selection_plan_stocks(const Value& plan_name) override;

    // The SQL that creates the six tables and their indexes (idempotent).
    static const char* schema_sql();

  private:
    // Runs a write under the lock; logs "<table> 写入失败: <reason>" and rethrows on failure.
    Value _insert(const char* table, const std::string& sql, std::initializer_list<Value> params);
    // Runs a query under the lock and returns its rows as objects.
    Value _query(const std::string& sql, std::initializer_list<Value> params = {});

    std::filesystem::path _db_path;
    // Recursive: the writes inside write_together take it again.
    std::recursive_mutex _mutex;
    bool _in_transaction = false;
    std::unique_ptr<sqlite::Connection> _db;
};

}  // namespace norvane::signal_mill
