// A thin RAII layer over the SQLite C API: one connection, prepared statements, values bound as parameters.
// Not thread-safe by itself; DatabaseManager serialises every use behind its mutex.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norvane::signal_mill::sqlite {

// Every SQLite failure; what() holds SQLite's own message.
class Error : public std::runtime_error {
  public:
    Error(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
    int code() const noexcept { return _code; }

  private:
    int _code;
};

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds `v` to parameter `index` (1-based): null, integers, floats and texts as themselves,
    // booleans as 0/1, arrays and objects as their JSON text.
    void bind(int index, const Value& v);
    void bind_all(std::initializer_list<Value> params);
    // One step: true while a row is available, false when done.
    bool step();
    // Reset for reuse and clear the bindings.
    void reset() noexcept;

    int column_count() const noexcept;
    std::string column_name(int i) const;
    // The column of the current row as a Value (NULL -> null, INTEGER, REAL, TEXT; BLOB as text).
    Value column(int i) const;
    // The current row as an object keyed by column name, in column order.
    Value row() const;

  private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

class Connection {
  public:
    // Opens (creating when missing) the database file. Throws Error.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(std::string_view sql);
    // A prepared statement kept for the connection's life, reset and ready to bind.
    Statement& prepared(const std::string& sql);
    std::int64_t last_insert_rowid() const noexcept;
    sqlite3* handle() const noexcept { return _db; }

    // Runs `sql` with `params`; returns every row as an object (see Statement::row).
    Value query(const std::string& sql, std::initializer_list<Value> params = {});
    // Runs an INSERT with `params`; returns the new row id.
    std::int64_t insert(const std::string& sql, std::initializer_list<Value> params);

  private:
    sqlite3* _db = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> _cache;
};

}  // namespace norvane::signal_mill::sqlite
