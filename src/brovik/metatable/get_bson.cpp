/*
 * Turns a request of table and field names into records read from local BSON files. Both readers
 * convert the arguments into a Query, group the requested fields by table with resolve, and call
 * read_records for each table. read_records asks the service for paths, reads a code's own file
 * where there is one, and falls back to a filtered scan of the whole-table file. From there
 * get_tabular_data builds one frame per table and stacks them, while get_tabular_bson puts the
 * head document before each table's records. The metadata maps must be loaded before names can be
 * resolved, so each entry point starts from loaded_maps(true).
 */
#include "brovik/metatable/get_bson.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/metatable/request.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::metatable::get_bson {
namespace {

namespace fs = std::filesystem;
using norvane::columnar::Column;

// Stands in for a code in path requests, and is kept out of the scan filter because it is not a
// code that records carry.
constexpr const char* kWholeTable = "XXXXXX.XX";

// The converted arguments shared by both readers. In the whole-table scan a count of 0 or below
// means no limit.
struct Query {
    std::int64_t period_ms = 0;
    Value start, end;
    std::int64_t count = -1;
};

// An unsupported period throws here, before the maps are loaded or the service is asked for paths.
Query query(const Value& period, const std::string& start_time, const std::string& end_time,
            const Value& count) {
    return {tabular_period_ms(period), start_time, end_time, detail::checked_count(count)};
}

// Tables of the request; a table alone must be known and gives all its fields under
// "<table code>.<field code>", a known field keeps the requested text. `order` lists the names in
// request order.
std::vector<detail::TableRequest> resolve(const MetaMaps& maps, const std::vector<std::string>& request,
                                          std::vector<std::string>* order) {
    std::vector<detail::TableRequest> out;
    // Finds the table's group or appends one, so tables stay in the order of their first mention.
    // The returned reference points into `out` and holds only until the next new group is
    // appended.
    auto group = [&](std::int64_t id, const Value* desc) -> detail::TableRequest& {
        for (auto& t : out)
            if (t.id == id) return t;
        out.push_back({MetaMaps::table_code(*desc, id), id, desc, {}});
        return out.back();
    };
    // Names and keys are deduplicated separately: a name enters `order` even when its key is
    // already held under another name. Such a name has no column, and get_tabular_data drops it
    // through `shown`.
    auto add = [&](detail::TableRequest& t, detail::FieldRef f) {
        if (order && std::find(order->begin(), order->end(), f.name) == order->end())
            order->push_back(f.name);
        for (const auto& have : t.fields)
            if (have.key == f.key) return;
        t.fields.push_back(std::move(f));
    };
    for (const auto& item : request) {
        // Items are resolved one at a time, so that each result can be tied to the text that asked
        // for it.
        const auto one = detail::resolve_feather(maps, {item}, false);
        if (maps.tables.count(item)) {
            // A table: named by its code, whatever name it was asked by.
            if (one.empty() || one[0].fields.empty()) continue;
            auto& g = group(one[0].id, one[0].desc);
            for (auto f : one[0].fields) {
                f.name = g.table + "." + f.code;
                add(g, std::move(f));
            }
        } else if (!one.empty()) {
            auto f = one[0].fields.at(0);
            f.name = item;
            add(group(one[0].id, one[0].desc), std::move(f));
        } else if (item.find('.') == std::string::npos) {
            throw LookupError(item);
        }
    }
    return out;
}

// Tells whether the table describes a field with key "S", the key that the whole-table scan
// compares with the codes.
bool has_code_key(const detail::TableRequest& t) {
    const Value* f = norvane::find_key(*t.desc, "fields");
    return f && norvane::find_key(*f, "S");
}

// The service names the files; only files inside the data folder are read.
fs::path checked_local_path(const std::string& path, const std::string& data_dir) {
    std::error_code ec;
    // Both sides are made canonical first, so that ".." parts and symbolic links are resolved
    // before the comparison.
    const fs::path root = fs::weakly_canonical(fs::absolute(data_dir), ec);
    if (ec) throw std::runtime_error("the data folder cannot be resolved: " + data_dir);
    const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(data_dir) / path;
    const fs::path real = fs::weakly_canonical(p, ec);
    if (ec) throw std::runtime_error("local data path cannot be resolved: " + path);
    // Compares path components, not characters: for the root /srv/data, the path /srv/data2/f
    // differs at "data2" and is refused, although the text starts alike. Reaching root.end() means
    // that every component of the root matched.
    auto [r, q] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end()) throw std::runtime_error("local data path outside the data folder: " + path);
    return real;
}

// A missing code and a value that is not text both give "", which the callers treat as nothing to
// read.
std::string path_of(const Value& paths, const std::string& code) {
    const Value* p = norvane::find_key(paths, code);
    return p && p->is_string() ? p->get<std::string>() : std::string();
}

// A requested key that the record lacks is left out here, not filled; get_tabular_data fills the
// default later if no record of the table has the key.
Value reduced(const Value& record, const detail::TableRequest& t) {
    Value out = Value::object();
    for (const auto& f : t.fields)
        if (const Value* v = norvane::find_key(record, f.key)) out[f.key] = *v;
    return out;
}

// Start, end and count go to the service call as given; each returned buffer is decoded into one
// record.
std::vector<Value> read_file(const zodata::ClientPtr& client, const fs::path& file, const Value& start,
                             const Value& end, std::int64_t count) {
    std::vector<Value> out;
    for (const auto& doc : client->read_local_data(file.string(), start, end, count))
        out.push_back(zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size())));
    return out;
}

// The table's records (requested keys only).
std::vector<Value> read_records(const detail::TableRequest& t, const std::vector<std::string>& codes,
                                const Query& q) {
    // The path request names the table and period as a pair, such as [2002, 0] for table 2002 at
    // its own period.
    const Value period = Value::array({t.id, q.period_ms});
    const zodata::ClientPtr client = zodata::get_client();
    const std::string data_dir = zodata::server_data_dir();  // where the service keeps the files it names
    std::vector<Value> records;
    std::vector<std::string> filter;
    if (!codes.empty()) {
        // One request covers all codes; the reply maps each code to its path.
        const Value paths = zodata::_get_data_file_path(codes, period);
        std::cout << norvane::to_text(paths) << std::endl;
        for (const auto& code : codes) {
            // A code the reply leaves out, like one with an empty path, has nothing to read.
            const std::string path = path_of(paths, code);
            if (path.empty()) continue;
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) {
                // The path is named but there is no file, so the code is looked for in the
                // whole-table file. Without an "S" field its records could not be told apart, and
                // the code is dropped.
                if (code != kWholeTable && has_code_key(t)) filter.push_back(code);
                continue;
            }
            // The count applies to each own file separately, as part of the service call.
            for (auto& r : read_file(client, checked_local_path(path, data_dir), q.start, q.end, q.count))
                records.push_back(reduced(r, t));
        }
    }
    // Without codes the scan takes every record; with codes it runs only if some of them had no
    // own file.
    if (codes.empty() || !filter.empty()) {
        const std::string path = path_of(zodata::_get_data_file_path({kWholeTable}, period), kWholeTable);
        std::error_code ec;
        if (!path.empty() && fs::is_regular_file(path, ec)) {
            std::int64_t kept = 0;
            // Reads with -1 because the limit must count matching records. With the limit passed
            // on here, records of other codes could use it up before the filter sees them.
            for (auto& r : read_file(client, checked_local_path(path, data_dir), q.start, q.end, -1)) {
                if (!filter.empty()) {
                    const Value* s = norvane::find_key(r, "S");
                    // With a filter set, a record without a text "S" cannot be matched and is
                    // skipped.
                    if (!s || !s->is_string() ||
                        std::find(filter.begin(), filter.end(), s->get<std::string>()) == filter.end())
                        continue;
                }
                records.push_back(reduced(r, t));
                // The limit covers the scan as a whole, not each code: with count 2 the second
                // kept record ends the loop. Records from own files are not counted.
                if (q.count > 0 && ++kept >= q.count) break;
            }
        }
    }
    return records;
}

}  // namespace

Frame get_tabular_data(const std::vector<std::string>& codes, const std::vector<std::string>& fields,
                       const Value& period, const std::string& start_time, const std::string& end_time,
                       const Value& count, const Value&) {
    const Query q = query(period, start_time, end_time, count);
    // Holding the pointer keeps this snapshot alive for the whole call, even if another thread
    // publishes new maps meanwhile.
    MapsPtr maps = loaded_maps(true);
    std::vector<std::string> order;
    const auto request = resolve(*maps, fields, &order);
    std::vector<Frame> parts;
    std::vector<std::string> shown;
    for (const auto& t : request) {
        Value records = Value::array();
        for (auto& r : read_records(t, codes, q)) records.push_back(std::move(r));
        // A table without records adds neither rows nor columns, so its requested names are
        // missing from the result.
        if (records.empty()) continue;
        const Frame raw = Frame::from_records(records);
        Frame part;
        for (const auto& f : t.fields) {
            const std::ptrdiff_t at = raw.find(f.key);
            if (at >= 0) {
                part.set_column(f.name, raw.column(static_cast<std::size_t>(at)));
            } else {
                // No record of this table has the key, so each row gets the type's default, such
                // as 0 for "int". An unsupported type throws here.
                const std::vector<Value> cells(raw.num_rows(), META_TYPECONV(f.type));
                part.set_column(f.name, Column::from_values(cells));
            }
            shown.push_back(f.name);
        }
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return Frame();
    std::vector<std::string> columns;
    // Restores the request order, since the parts are grouped by table and a request may alternate
    // between tables.
    for (const auto& name : order)
        if (std::find(shown.begin(), shown.end(), name) != shown.end()) columns.push_back(name);
    return Frame::stack(parts).select(columns);
}

std::vector<Value> get_tabular_bson(const std::vector<std::string>& codes,
                                    const std::vector<std::string>& fields, const Value& period,
                                    const std::string& start_time, const std::string& end_time,
                                    const Value& count, const Value&) {
    const Query q = query(period, start_time, end_time, count);
    MapsPtr maps = loaded_maps(true);
    // No name order is needed, because these records keep their field keys instead of the
    // requested names.
    const auto request = resolve(*maps, fields, nullptr);
    std::vector<Value> out;
    if (request.empty()) return out;
    const Value head = detail::head_document(*maps, fields, true);
    for (const auto& t : request) {
        // The same head, covering the whole request, is repeated even before a table without
        // records. It also separates the tables, whose records can use the same key, such as "0",
        // for different fields.
        out.push_back(head);
        for (auto& r : read_records(t, codes, q)) out.push_back(std::move(r));
    }
    return out;
}

// The temporary maps pointer lives until the full expression ends, so the snapshot stays valid
// while the head is built.
Value get_tabular_bson_head(const std::vector<std::string>& fields) {
    return detail::head_document(*loaded_maps(true), fields, true);
}

}  // namespace brovik::metatable::get_bson
