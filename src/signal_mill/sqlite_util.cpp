/*
 * Runs SQL on one SQLite database and converts between Value objects and SQLite's column types.
 * The connection compiles each distinct SQL text once and keeps the statement; a query or an
 * insert fetches it, binds the parameters, steps it to the end and resets it on the way out, even
 * when something throws. Failures while opening, preparing, binding, stepping or executing become
 * Error exceptions. Statements borrow the raw database handle, so the connection has to outlive
 * them.
 */
#include "signal_mill/sqlite_util.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace norvane::signal_mill::sqlite {

namespace {
// SQLite keeps one error message per handle and later calls replace it, so it is copied into the
// exception straight away.
[[noreturn]] void raise(sqlite3* db, int rc) {
    throw Error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}
}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : _db(db) {
    // The length is passed because a string_view need not end in a NUL. With no tail pointer, any
    // SQL after the first statement is ignored.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &_stmt, nullptr);
    if (rc != SQLITE_OK) raise(db, rc);
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

void Statement::bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.type()) {
        case Value::value_t::null:
            rc = sqlite3_bind_null(_stmt, index);
            break;
        case Value::value_t::boolean:
            rc = sqlite3_bind_int64(_stmt, index, v.get<bool>() ? 1 : 0);
            break;
        case Value::value_t::number_integer:
            rc = sqlite3_bind_int64(_stmt, index, v.get<std::int64_t>());
            break;
        case Value::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // SQLite integers are signed 64-bit: 9223372036854775807 still binds as an integer,
            // while 9223372036854775809 becomes the double 9223372036854775808.0 and loses its low
            // digits.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                rc = sqlite3_bind_int64(_stmt, index, static_cast<std::int64_t>(u));
            else
                rc = sqlite3_bind_double(_stmt, index, static_cast<double>(u));
            break;
        }
        case Value::value_t::number_float:
            if (std::isfinite(v.get<double>())) {
                rc = sqlite3_bind_double(_stmt, index, v.get<double>());
            } else {
                // SQLite would turn NaN into NULL: keep the value's text form instead.
                std::string s = to_text(v);
                // SQLITE_TRANSIENT makes SQLite copy the bytes; `s` is gone before the statement
                // is stepped.
                rc = sqlite3_bind_text64(_stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            break;
        case Value::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(_stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        default: {
            // Containers (and anything else) are kept as their JSON text; invalid UTF-8 is replaced.
            std::string s = json_text(v);
            rc = sqlite3_bind_text64(_stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
    }
    if (rc != SQLITE_OK) raise(_db, rc);
}

void Statement::bind_all(std::initializer_list<Value> params) {
    int i = 1;
    for (const auto& p : params) bind(i++, p);
}

bool Statement::step() {
    int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(_db, rc);
}

// sqlite3_reset keeps the bindings, so they are cleared separately; a parameter left unbound in
// the next run is then NULL, not an old value.
void Statement::reset() noexcept {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

int Statement::column_count() const noexcept { return sqlite3_column_count(_stmt); }

std::string Statement::column_name(int i) const {
    const char* n = sqlite3_column_name(_stmt, i);
    return n ? n : "";
}

Value Statement::column(int i) const {
    switch (sqlite3_column_type(_stmt, i)) {
        case SQLITE_NULL:
            return Value();
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(_stmt, i)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(_stmt, i));
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i));
            // The byte count is asked after the text call, since that call may convert the value
            // and change its length.
            int n = sqlite3_column_bytes(_stmt, i);
            return Value(std::string(p ? p : "", static_cast<size_t>(n)));
        }
    }
}

Value Statement::row() const {
    Value out = Value::object();
    int n = column_count();
    // Columns sharing a name overwrite each other and the last one wins, so a join needs aliases.
    for (int i = 0; i < n; ++i) out[column_name(i)] = column(i);
    return out;
}

Connection::Connection(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which owns the message: copy first, then
        // close.
        std::string msg = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        sqlite3_close(_db);
        _db = nullptr;
        throw Error(rc, msg);
    }
    // Error codes become specific, such as 2067 (unique constraint) instead of the general 19.
    sqlite3_extended_result_codes(_db, 1);
}

Connection::~Connection() {
    _cache.clear();  // statements finalise before the connection closes
    sqlite3_close(_db);
}

void Connection::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(_db, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(_db);
        sqlite3_free(err);
        throw Error(rc, msg);
    }
}

// The exact SQL text is the key. Two overlapping uses of one text share a statement, and the
// second call resets the first.
Statement& Connection::prepared(const std::string& sql) {
    auto it = _cache.find(sql);
    if (it == _cache.end()) it = _cache.emplace(sql, std::make_unique<Statement>(_db, sql)).first;
    it->second->reset();
    return *it->second;
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(_db); }

Value Connection::query(const std::string& sql, std::initializer_list<Value> params) {
    Statement& st = prepared(sql);
    // Without this guard, an exception between two rows would leave the statement open and its
    // read lock held.
    struct Reset {
        Statement& s;
        ~Reset() { s.reset(); }
    } guard{st};
    st.bind_all(params);
    Value rows = Value::array();
    while (st.step()) rows.push_back(st.row());
    return rows;
}

std::int64_t Connection::insert(const std::string& sql, std::initializer_list<Value> params) {
    Statement& st = prepared(sql);
    struct Reset {
        Statement& s;
        ~Reset() { s.reset(); }
    } guard{st};
    st.bind_all(params);
    while (st.step()) {
    }
    // SQLite reports the connection's latest successful insert, so an INSERT OR IGNORE that adds
    // nothing returns an earlier id.
    return last_insert_rowid();
}

}  // namespace norvane::signal_mill::sqlite
