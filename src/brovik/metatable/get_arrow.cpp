/*
 * Reads the feather file of each requested table, filters its rows by time, code and count, and
 * returns the fields as one stacked frame or as a list of documents. Both public readers take the
 * same path: the limits are checked first, the maps are loaded, the request is resolved into
 * tables, and read_table opens each file. Rows are selected as row numbers, not copied; the frame
 * reader takes columns by those numbers and the document reader walks them one by one. A missing
 * file is kept apart from a file in which no row passed.
 */
#include "brovik/metatable/get_arrow.hpp"

#include <algorithm>
#include <optional>

#include "brovik/metatable/request.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "columnar/ipc.hpp"

namespace brovik::metatable {
namespace {

namespace fs = std::filesystem;
using norvane::columnar::Column;
using norvane::columnar::DataType;

struct Limits {
    std::int64_t start = 0, end = 0;  // 0 = none
    // Only a positive count trims, so both -1 and 0 keep every row.
    std::int64_t count = -1;
};

// The rows of a file that pass the filters, then the last `count` of them.
struct Rows {
    // The frame is owned here, so column pointers taken from it hold only while this Rows lives.
    Frame file;
    // Row numbers in file order, meaningful only while `all` is false.
    std::vector<std::size_t> rows;
    bool all = false;  // every row, in order (no copy needed)
    std::size_t size() const { return all ? file.num_rows() : rows.size(); }
};

// Time and code sit in fixed columns whatever the table calls them: a request for
// bond_rating.code, key S, reads _stock. Other fields are found by their code.
std::string file_column(const detail::FieldRef& f) {
    if (f.key == "G") return "_time";
    if (f.key == "S") return "_stock";
    return f.code;
}

// Time tags of a column as int64, nulls as none.
bool time_at(const Column& c, std::span<const std::int64_t> ints, std::size_t row, std::int64_t& out) {
    if (c.is_null(row)) return false;
    // `ints` is filled only for Int64 and Timestamp columns. For other types it is empty and the
    // cell is converted on its own below.
    if (!ints.empty()) {
        out = ints[row];
        return true;
    }
    // NaN, infinities and values beyond int64 name no time: the row is skipped
    const auto t = zodata::detail::integral(c.value(row));
    if (!t) return false;
    out = *t;
    return true;
}

// Gives nullopt when there is no file to read, and a Rows of size 0 when the file is there but
// nothing passed. get_tabular_fe_data skips both, while get_tabular_fe_bson tells them apart.
std::optional<Rows> read_table(const std::string& data_dir, const std::string& table,
                               const std::vector<std::string>& codes, const Limits& lim) {
    const fs::path path = tabular_file(data_dir, table);
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as missing instead of
    // throwing. An empty path comes from a table name that tabular_file refused.
    if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    Rows r{norvane::columnar::read_file(path), {}, false};
    const Frame& f = r.file;
    const std::ptrdiff_t ti = f.find("_time"), si = f.find("_stock");
    // A filter applies only if the file has its column: without _time the limits have no effect,
    // and without _stock the codes have none.
    const bool by_time = ti >= 0 && (lim.start > 0 || lim.end > 0);
    const bool by_code = si >= 0 && !codes.empty();
    const std::size_t n = f.num_rows();
    if (!by_time && !by_code) {
        r.all = true;
    } else {
        const Column* tc = by_time ? &f.column(static_cast<std::size_t>(ti)) : nullptr;
        const Column* sc = by_code ? &f.column(static_cast<std::size_t>(si)) : nullptr;
        std::span<const std::int64_t> ints;
        if (tc && (tc->type() == DataType::Int64 || tc->type() == DataType::Timestamp))
            ints = tc->values<std::int64_t>();
        // These views point into `codes`, which outlives the loop.
        std::vector<std::string_view> wanted(codes.begin(), codes.end());
        for (std::size_t i = 0; i < n; ++i) {
            if (tc) {
                std::int64_t t;
                if (!time_at(*tc, ints, i, t)) continue;
                // Both limits are inclusive, and a limit of 0 is left out of the test.
                if ((lim.start > 0 && t < lim.start) || (lim.end > 0 && t > lim.end)) continue;
            }
            if (sc) {
                // A null code matches no wanted code, so its row is dropped before the bytes are
                // read.
                if (sc->is_null(i)) continue;
                const std::string_view s = sc->bytes_at(i);
                if (std::find(wanted.begin(), wanted.end(), s) == wanted.end()) continue;
            }
            r.rows.push_back(i);
        }
    }
    // The count is applied after the filters, so it keeps the last rows that passed, not those
    // among the last rows of the file.
    if (lim.count > 0 && r.size() > static_cast<std::size_t>(lim.count)) {
        const std::size_t keep = static_cast<std::size_t>(lim.count);
        if (r.all) {
            r.all = false;
            // With 6 rows and a count of 3, this lists rows 3, 4 and 5.
            for (std::size_t i = n - keep; i < n; ++i) r.rows.push_back(i);
        } else {
            r.rows.erase(r.rows.begin(), r.rows.end() - static_cast<std::ptrdiff_t>(keep));
        }
    }
    return r;
}

Limits limits(const Value& period, const std::string& start_time, const std::string& end_time,
              const Value& count) {
    // Called only for its error on an unknown period; the value is not used, as the period does
    // not choose the file or the rows.
    tabular_period_ms(period);
    return {detail::start_limit(start_time), detail::end_limit(end_time), detail::checked_count(count)};
}

}  // namespace

fs::path tabular_file(const std::string& data_dir, const std::string& table) {
    // A name such as "../x" would step out of the EP folder, so it yields an empty path, which
    // read_table treats as a missing file.
    if (!detail::one_path_component(table)) return {};
    return fs::path(data_dir) / "EP" / (table + "_Xdat2") / "data.fe";
}

Frame get_tabular_fe_data(const std::vector<std::string>& codes, const std::vector<std::string>& fields,
                          const Value& period, const std::string& start_time, const std::string& end_time,
                          const Value& count, const Value&) {
    const Limits lim = limits(period, start_time, end_time, count);
    MapsPtr maps = loaded_maps(true);
    const auto request = detail::resolve_feather(*maps, fields, false);
    const std::string data_dir = zodata::get_data_dir();
    std::vector<Frame> parts;
    for (const auto& t : request) {
        auto rows = read_table(data_dir, t.table, codes, lim);
        if (!rows || rows->size() == 0) continue;
        bool any = false;
        for (const auto& f : t.fields) any = any || rows->file.find(file_column(f)) >= 0;
        // Without this, a table that has none of the requested columns would add rows made only of
        // nulls.
        if (!any) continue;
        Frame part;
        for (const auto& f : t.fields) {
            const std::ptrdiff_t at = rows->file.find(file_column(f));
            if (at < 0)
                part.set_column(f.name, Column::nulls(rows->size()));
            else if (rows->all)
                part.set_column(f.name, rows->file.column(static_cast<std::size_t>(at)));
            else
                part.set_column(f.name, rows->file.column(static_cast<std::size_t>(at)).take(rows->rows));
        }
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return Frame();
    // Tables are placed one below another, with nulls where a table lacks a column: 3 rows of one
    // and 2 of another give 5 rows.
    return Frame::stack(parts);
}

std::vector<Value> get_tabular_fe_bson(const std::vector<std::string>& codes,
                                       const std::vector<std::string>& fields, const Value& period,
                                       const std::string& start_time, const std::string& end_time,
                                       const Value& count, const Value&) {
    const Limits lim = limits(period, start_time, end_time, count);
    MapsPtr maps = loaded_maps(true);
    const auto request = detail::resolve_feather(*maps, fields, true);
    const std::string data_dir = zodata::get_data_dir();
    std::vector<Value> out;
    // With no table resolved there is no head document either, so the result is empty.
    if (request.empty()) return out;
    const Value head = detail::head_document(*maps, fields, false);
    for (const auto& t : request) {
        // The head goes in before the file is looked for, so a table whose file is missing still
        // leaves its head.
        out.push_back(head);
        auto rows = read_table(data_dir, t.table, codes, lim);
        if (!rows) continue;
        std::vector<std::pair<std::string, const Column*>> cols;
        for (const auto& f : t.fields) {
            const std::ptrdiff_t at = rows->file.find(file_column(f));
            // A column the file lacks is left out of the documents, where the frame reader would
            // fill it with nulls.
            if (at >= 0) cols.emplace_back(f.name, &rows->file.column(static_cast<std::size_t>(at)));
        }
        // Without this, each selected row would add an empty document.
        if (cols.empty()) continue;
        const std::size_t n = rows->size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t row = rows->all ? i : rows->rows[i];
            Value doc = Value::object();
            for (const auto& [name, col] : cols) doc[name] = col->value(row);
            out.push_back(std::move(doc));
        }
    }
    return out;
}

}  // namespace brovik::metatable
