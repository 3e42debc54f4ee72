// The back-test result files: tables read under the state's lock, written into the folder after it.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/datacenter_sim/sim_strategy_engine.hpp"

namespace datacenter::sim::engine {
namespace {

// The account's records of one kind as a table, with the columns of that kind's records.
Value account_table(const Book& book, const std::string& name, const std::vector<Value>& positions) {
    static const std::map<std::string, std::vector<std::string>> columns = {
        {"order",
         {"account_id", "order_id", "stock_code", "optype", "volume", "price", "traded_volume", "status",
          "status_msg", "remark", "strategy_name", "order_time"}},
        {"deal",
         {"account_id", "deal_id", "order_id", "stock_code", "optype", "volume", "price", "amount",
          "commission", "tax", "traded_time"}},
        {"position",
         {"account_id", "stock_code", "volume", "avg_price", "can_use_volume", "yesterday_volume",
          "frozen_volume", "open_price", "market_value", "last_price"}}};
    // Throws std::out_of_range for any other name, so group_result asks has_account_table first.
    const auto& cols = columns.at(name);
    std::vector<Value> records;
    // Orders and deals come straight from the book. Position rows need prices from the bars, so
    // the caller works them out and passes them in; for the other two kinds that list is ignored.
    if (name == "order")
        for (const auto& [id, rec] : book.orders.items()) records.push_back(rec);
    else if (name == "deal")
        for (const auto& [id, rec] : book.deals.items()) records.push_back(rec);
    else
        records = positions;
    Value table{{"columns", Value::array()}, {"data", Value::array()}};
    for (const auto& c : cols) table["columns"].push_back(c);
    for (const auto& rec : records) {
        Value row = Value::array();
        // A field the record lacks becomes null, which keeps the row as long as the column list,
        // as check_table demands, and ends as an empty field in the file.
        for (const auto& c : cols) row.push_back(rec.value(c, Value()));
        table["data"].push_back(std::move(row));
    }
    return table;
}

bool has_account_table(const std::string& name) {
    return name == "order" || name == "deal" || name == "position";
}

// Null gives an empty field and a text stands as it is; other values go through to_text. Only a
// comma, a quote or a line break brings quoting, with inner quotes doubled: a"b becomes "a""b",
// while a b stays bare.
std::string csv_field(const Value& v) {
    std::string s = v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : norvane::to_text(v);
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + '"';
}

// A name that stays one file inside the folder.
bool one_component(const Value& name) {
    if (!name.is_string()) return false;
    const std::string& n = name.get_ref<const std::string&>();
    // The explicit length 3 keeps the NUL in the set of refused characters; built from the literal
    // alone, the string would end before it.
    return !n.empty() && n != "." && n != ".." &&
           n.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::filesystem::path save_folder(const Value& p) {
    const Value* v = find_key(p, "savePath");
    const std::string path = v && v->is_string() ? v->get<std::string>() : std::string();
    std::error_code ec;
    // The empty and NUL tests come before the path reaches the file system. With the error code,
    // is_directory answers false where it would otherwise throw, so every bad path ends in the
    // same Error.
    if (path.empty() || path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute() ||
        !std::filesystem::is_directory(path, ec))
        throw Error("savePath is not an existing absolute folder: " + path);
    return path;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // stream state tested next.
    out.close();
    if (!out) throw Error("cannot write " + path.string());
}

// What a damaged result file holds: a byte that is not UTF-8 inside a quoted field that never ends.
constexpr const char* kDamaged = "date,total_asset\n\"2023-01-03,\xff\xfe";

// Writes the tables (name, table) as "<name>.csv" into `folder`, as the failure setting says.
Value write_results(const std::filesystem::path& folder,
                    const std::vector<std::pair<std::string, Value>>& tables, ResultFailure failure) {
    // The file failures touch only the last table. With order, deal and position and missing_file
    // set, order.csv and deal.csv are written, position.csv is skipped and the reply is still a
    // success; with damaged_file, position.csv holds kDamaged.
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const bool last = i + 1 == tables.size();
        const auto file = folder / (tables[i].first + ".csv");
        if (last && failure == ResultFailure::missing_file) continue;
        write_file(file, last && failure == ResultFailure::damaged_file ? std::string(kDamaged)
                                                                        : csv_text(tables[i].second));
    }
    // Thrown after the loop, so the caller gets an error although all the files have been written.
    if (failure == ResultFailure::engine_error)
        throw Error("the engine failed to build the back-test results");
    return reply(Value::object());
}

}  // namespace

// Guards both ends: the set-up hooks call it before they store a table, csv_text before it reads
// one. A table without rows passes; a row shorter or longer than the column list does not.
void check_table(const Value& table) {
    const Value* cols = find_key(table, "columns");
    const Value* data = find_key(table, "data");
    if (!cols || !cols->is_array() || !data || !data->is_array())
        throw std::invalid_argument("a result table needs a list of columns and a list of rows");
    for (const auto& c : *cols)
        if (!c.is_string()) throw std::invalid_argument("a result table's column names are texts");
    for (const auto& row : *data)
        if (!row.is_array() || row.size() != cols->size())
            throw std::invalid_argument("each row of a result table has one value per column");
}

Value backtest_result(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                      const std::string& request_id) {
    // Checked before the lock and before any table is built, so a bad folder fails without
    // touching the run.
    const auto folder = save_folder(p);
    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> tables;
    ResultFailure failure;
    {
        std::lock_guard lock(st->mutex);
        // A copy, since it is moved into the list below while the state must keep its table for
        // the next request.
        Value index = st->backtest_index;
        if (index.is_null()) {
            // No run under the id: an index without rows.
            auto run = run_of(*st, request_id, session_id(ctx));
            // The last bar reported stays pending until the next "runbar", because its trades may
            // still come. A result asked for now would lack that bar unless it is marked here.
            if (run) mark_pending(*st, *run, fixture, series);
            index = run ? run->index.table() : BacktestIndex().table();
        }
        tables.emplace_back("backtestindex", std::move(index));
        failure = st->result_failure;
    }
    return write_results(folder, tables, failure);
}

// Takes all its tables under one lock, so they show the same moment of the account. A name that is
// neither a set table nor an account table throws before any file is written, even when the names
// before it were good.
Value group_result(CallContext& ctx, const Value& fixture, SeriesCache& series, const Value& p,
                   const std::string& request_id) {
    const auto folder = save_folder(p);
    const Value* fields = find_key(p, "fields");
    if (fields && !fields->is_null() && !fields->is_array()) throw Error("fields is not a list of names");
    std::vector<std::string> names;
    if (fields && fields->is_array())
        for (const auto& f : *fields) {
            // Each name becomes a file name in the folder, so one that could lead elsewhere is
            // refused.
            if (!one_component(f)) throw Error("not a result name: " + norvane::repr_text(f));
            names.push_back(f.get<std::string>());
        }
    // Reached when fields is absent, null or an empty list.
    if (names.empty()) names = {"order", "deal", "position"};
    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> tables;
    ResultFailure failure;
    {
        std::lock_guard lock(st->mutex);
        // Looking the run up also adds the calling session to its clients, so it becomes a target
        // of the run's pushes.
        auto run = run_of(*st, request_id, session_id(ctx));
        // Without a run, or for a run that is not a back-test, this is the shared account. The
        // reference points into the guarded state, so it is used only inside this block.
        const Book& book = book_of(*st, run.get());
        for (const auto& n : names) {
            if (auto it = st->group_tables.find(n); it != st->group_tables.end())
                tables.emplace_back(n, it->second);
            else if (has_account_table(n))
                tables.emplace_back(
                    n, account_table(book, n,
                                     n == "position"
                                         ? position_records(run ? &run->bars : nullptr, fixture, series, book,
                                                            run ? run->period : "1d", run ? run->last_bar : 0)
                                         : std::vector<Value>{}));
            else
                throw Error("no back-test result named " + n);
        }
        failure = st->result_failure;
    }
    return write_results(folder, tables, failure);
}

}  // namespace datacenter::sim::engine

namespace datacenter::sim {

using namespace engine;

// The header line comes first, then one line per row, each ended by "\n". Columns a and b with the
// row ["x", null] give "a,b\nx,\n"; no rows leave the header alone.
std::string csv_text(const Value& table) {
    // Makes the lookups of "columns" and "data" below valid, as the table is const and no key can
    // be added.
    check_table(table);
    std::string out;
    auto line = [&](const Value& row) {
        bool first = true;
        for (const auto& v : row) {
            if (!first) out += ',';
            first = false;
            out += csv_field(v);
        }
        out += '\n';
    };
    line(table["columns"]);
    for (const auto& row : table["data"]) line(row);
    return out;
}

}  // namespace datacenter::sim
