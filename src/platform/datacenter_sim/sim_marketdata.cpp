// The simulated service's market-data answers; codes without fixture records are read from sim_generator.cpp.
// Kept whole: every read (each result version, full bars, local files) goes through its one window lookup.
#include "platform/datacenter_sim/sim_marketdata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "columnar/ipc.hpp"
#include "common/bson.hpp"
#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/fixture.hpp"
#include "platform/datacenter_sim/sim_generator.hpp"
#include "platform/datacenter_sim/sim_series.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_time.hpp"

namespace datacenter::sim {
namespace {
namespace fs = std::filesystem;
using norvane::find_key;

// Fixture records as columns, in ascending time.
Series from_records(const Value& records) {
    // Column names are the union of the record keys in order of first sight. Each column then gets
    // one kind for its whole length, and the rows are put in time order last.
    Series s;
    if (!records.is_array()) throw Error("fixture records must be a list");
    // "time" is seeded first so that it is the front column whatever the key order of the records.
    // The v2 and v4 answers read the time tags from cols.front().
    std::vector<std::string> names{"time"};
    for (const auto& r : records) {
        if (!r.is_object() || !find_key(r, "time") || !find_key(r, "time")->is_number())
            throw Error("fixture record without a numeric time");
        for (auto it = r.begin(); it != r.end(); ++it)
            if (std::find(names.begin(), names.end(), it.key()) == names.end()) names.push_back(it.key());
    }
    const std::size_t n = records.size();
    for (const auto& name : names) {
        Col c;
        c.name = name;
        // A missing or null cell rules out Int but not Float. The values 1, 2, null give a Float
        // column 1.0, 2.0, NaN, while 1, "a" gives Other, where the cells stay as they are.
        bool all_int = true, all_num = true;
        for (const auto& r : records) {
            const Value* v = find_key(r, name);
            if (!v || !v->is_number()) {
                all_int = false;
                if (v && !v->is_null()) all_num = false;
            } else if (!v->is_number_integer()) {
                all_int = false;
            }
        }
        // The time column is Int even when a record writes its time as a float, so that time_at
        // can read whole numbers. Each cell then has to pass checked_int64.
        if (name == "time") all_int = true, all_num = true;
        c.kind = all_int ? Col::Int : all_num ? Col::Float : Col::Other;
        if (c.kind == Col::Other) {
            for (const auto& r : records) c.other.push_back(r.value(name, Value()));
        } else {
            // Int and Float cells both take 8 bytes, so later code can cut, reorder and copy them
            // by offset without looking at the kind.
            c.bytes.resize(n * 8);
            for (std::size_t i = 0; i < n; ++i) {
                const Value* v = find_key(records[i], name);
                if (c.kind == Col::Int)
                    put(c.bytes, i, v ? checked_int64(*v, name) : throw Error("a record has no " + name));
                else
                    put(c.bytes, i, v && v->is_number() ? v->get<double>() : std::nan(""));
            }
        }
        s.cols.push_back(std::move(c));
    }
    // Ascending time, as the service delivers.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Only row numbers are sorted here, and the columns follow below. The stable sort keeps
    // records of equal time in fixture order. Times 30, 10, 20 give the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return s.time_at(a) < s.time_at(b); });
    // A sorted list of row numbers means that no row moved, so the series is returned without
    // copying its columns.
    if (!std::is_sorted(order.begin(), order.end())) {
        Series sorted;
        for (const auto& c : s.cols) {
            // The copy brings name, kind and length; its cells are then overwritten from c, which
            // must stay untouched while rows are picked out of it.
            Col o = c;
            for (std::size_t i = 0; i < n; ++i) {
                if (c.kind == Col::Other)
                    o.other[i] = c.other[order[i]];
                else
                    std::memcpy(o.bytes.data() + i * 8, c.bytes.data() + order[i] * 8, 8);
            }
            sorted.cols.push_back(std::move(o));
        }
        return sorted;
    }
    return s;
}

// Rows within [lo, hi] of a series in ascending time, then the last `count` of them: both ends by
// binary search.
std::pair<std::size_t, std::size_t> window(const Series& s, Bound lo, Bound hi, std::int64_t count) {
    // The predicate must be false for a run of rows and then true for the rest, which holds
    // because the series ascends in time. When no row passes, the result is s.rows().
    auto first_index = [&](auto&& past) {  // the first row for which `past` holds
        std::size_t a = 0, b = s.rows();
        while (a < b) {
            const std::size_t m = a + (b - a) / 2;
            if (past(s.time_at(m)))
                b = m;
            else
                a = m + 1;
        }
        return a;
    };
    // Both bounds are inclusive. With times 10, 20, 20, 30 and lo = hi = 20, a is 1 and b is 3; a
    // count of 1 then narrows the window to [2, 3).
    const std::size_t a = lo ? first_index([&](std::int64_t t) { return t >= *lo; }) : 0;
    std::size_t b = hi ? first_index([&](std::int64_t t) { return t > *hi; }) : s.rows();
    // When lo lies after hi, b can come out below a. With times 10, 20, 30, lo = 30 and hi = 10, a
    // is 2 and b is 1. Raising b to a gives an empty window and keeps the unsigned b - a from
    // wrapping.
    b = std::max(a, b);
    // A count of zero or less sets no limit.
    return {count > 0 && b - a > static_cast<std::size_t>(count) ? b - static_cast<std::size_t>(count) : a,
            b};
}

// "time" passes even when the fields leave it out, because the callers line up rows of different
// codes by it. Where the answer itself must respect the fields, wants() decides.
bool wanted_column(const std::vector<std::string>& fields, const std::string& name) {
    return fields.empty() || name == "time" || std::find(fields.begin(), fields.end(), name) != fields.end();
}

// Rows [a, b) of the wanted columns, copied.
Series cut(const Series& full, std::size_t a, std::size_t b, const std::vector<std::string>& fields) {
    // Needs a <= b <= rows, as window() returns them. The source may be a cached series shared
    // between reads, so the cells are copied and never moved out.
    Series out;
    for (const auto& c : full.cols) {
        if (!wanted_column(fields, c.name)) continue;
        Col part;
        part.name = c.name;
        part.kind = c.kind;
        if (c.kind == Col::Other)
            part.other.assign(c.other.begin() + static_cast<std::ptrdiff_t>(a),
                              c.other.begin() + static_cast<std::ptrdiff_t>(b));
        else
            part.bytes.assign(c.bytes.begin() + static_cast<std::ptrdiff_t>(a * 8),
                              c.bytes.begin() + static_cast<std::ptrdiff_t>(b * 8));
        out.cols.push_back(std::move(part));
    }
    return out;
}

// Looks up "bars", then the code, then the period, and gives null at the first level that is
// missing. An empty list is still found and is not null.
const Value* fixture_records(const Value& fixture, const std::string& code, const std::string& period) {
    const Value* bars = find_key(fixture, "bars");
    const Value* by_code = bars ? find_key(*bars, code) : nullptr;
    return by_code ? find_key(*by_code, period) : nullptr;
}

// An empty generator section counts as none, so codes without records then have no data at all.
const Value* generator_of(const Value& fixture) {
    const Value* gen = find_key(fixture, "generator");
    return gen && gen->is_object() && !gen->empty() ? gen : nullptr;
}

}  // namespace

// One code and period of the fixture's records: parsed once, by the first read that needs them.
struct SeriesCache::Impl {
    struct Slot {
        // Two flags are needed because building the bars calls series_of, which may run the parse
        // of the same slot. Sharing one flag would make call_once wait on itself.
        std::once_flag parsed, bars_made;
        std::shared_ptr<const Series> series;
        // Stays null when the code has no rows or its records cannot be served.
        std::shared_ptr<const BarSeries> bars;
    };
    // A local record file: where each well-formed record lies and its time tag.
    struct FileIndex {
        // Size and modification time together decide whether this index still matches the file on
        // disk.
        std::uintmax_t size = 0;
        fs::file_time_type mtime;
        struct Record {
            std::size_t offset, length;
            std::optional<std::int64_t> time;  // "G", when numeric
        };
        // In file order; offsets and lengths refer to `bytes`.
        std::vector<Record> records;
        // Cleared for good by the first record that has no time or goes back in time. While it is
        // true, read_local may search by halves and read each time without a check.
        bool ascending = true;
        std::vector<std::uint8_t> bytes;  // every record has a time and they never go down
    };

    // Guards the two maps, not what the slots hold. Parsing runs under the slot's own flag, so a
    // long parse does not hold up reads of other codes.
    std::mutex mutex;
    // The key has no trace of the fixture, so a cache must be used with one unchanging fixture;
    // otherwise it would answer with records of an earlier one.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Slot>> slots;
    std::map<std::string, std::shared_ptr<const FileIndex>> files;

    // Finds or creates the slot under the lock. The shared pointer lets the caller go on using it
    // after the lock is released.
    std::shared_ptr<Slot> slot(const std::string& code, const std::string& period) {
        std::lock_guard lock(mutex);
        auto& s = slots[{code, period}];
        if (!s) s = std::make_shared<Slot>();
        return s;
    }

    // The parsed records, or null when the fixture has none of the code and period. Throws Error on
    // records the service cannot serve (again at each read).
    std::shared_ptr<const Series> records(const Value& fixture, const std::string& code,
                                          const std::string& period) {
        const Value* list = fixture_records(fixture, code, period);
        if (!list) return nullptr;
        auto s = slot(code, period);
        // When from_records throws, call_once leaves the flag unset, which is why the next read
        // parses again and throws again. After a success, readers share the same series without
        // taking the lock.
        std::call_once(s->parsed, [&] { s->series = std::make_shared<const Series>(from_records(*list)); });
        return s->series;
    }
};

SeriesCache::SeriesCache() : _impl(std::make_unique<Impl>()) {}
// Defined after Impl because destroying the unique_ptr needs the complete type.
SeriesCache::~SeriesCache() = default;

namespace {

// The series of one code and period, cut to the window and to the fields (all when none; "time" kept
// first). Nothing when the service has no data for the code.
std::optional<Series> series_of(const Value& fixture, SeriesCache& cache, const std::string& code,
                                const std::string& period, const std::vector<std::string>& fields,
                                const Value& start, const Value& end, std::int64_t count) {
    // Records take precedence over the generator. A list that is present but empty also counts,
    // and gives a series without rows instead of generated ones.
    if (auto full = cache.impl().records(fixture, code, period)) {
        auto [a, b] = window(*full, time_bound(start, "start"), time_bound(end, "end"), count);
        return cut(*full, a, b, fields);
    }
    const Value* gen = generator_of(fixture);
    if (!gen) return std::nullopt;
    // The generator's own "count" is the length of the whole series, 100 by default, and a
    // negative one is taken as 0. The `count` parameter only limits the window within it.
    const auto n =
        static_cast<std::size_t>(std::max<std::int64_t>(0, int_arg(*gen, "count", std::int64_t{100})));
    // The window is worked out from the clock before any values are made, so only rows [a, b) are
    // generated.
    auto [a, b] = generated_window(SessionClock(fixture, period), n, time_bound(start, "start"),
                                   time_bound(end, "end"), count);
    Series made = generate(fixture, code, period, a, b, fields);
    // Applies the same column rule as cut(), so generated and recorded series reach the callers in
    // the same form.
    Series out;
    for (auto& c : made.cols)
        if (wanted_column(fields, c.name)) out.cols.push_back(std::move(c));
    return out;
}

// Anything but a list gives an empty result, and entries that are not strings are dropped. For
// fields, empty means all columns, so a bare string in place of a list selects everything.
std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& v : list)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Turns columns into one object per row, with the keys in column order.
Value records_of(const Series& s, bool with_time) {
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(s.rows());
    for (std::size_t i = 0; i < s.rows(); ++i) {
        Value r = Value::object();
        r.get_ref<Value::object_t&>().reserve(s.cols.size());
        for (const auto& c : s.cols)
            if (with_time || c.name != "time") r[c.name] = c.value(i);
        out.push_back(std::move(r));
    }
    return out;
}

// Unlike wanted_column, this drops "time" unless it was asked for or no fields were given.
bool wants(const std::vector<std::string>& fields, const std::string& name) {
    return fields.empty() || std::find(fields.begin(), fields.end(), name) != fields.end();
}

// Reads the series of each code first, then packs them in the form the version asks for: v3 as
// records, v4 as packed columns per code, v5 as one long table, v2 as numeric arrays.
Value market_data3(const Value& fixture, SeriesCache& cache, const Value& args) {
    const auto fields = texts(args.value("fields", Value::array()));
    const auto codes = texts(args.value("codes", Value::array()));
    const std::string period = args.value("period", "1d");
    const std::string version = args.value("version", "");
    const Value start = args.value("start", Value("")), end = args.value("end", Value(""));
    const std::int64_t count = int_arg(args, "count", std::int64_t{-1});
    const bool day = period_ms(period) >= kDayMs;

    // Keeps the order of the request. Codes without data are left out, so the answer may hold
    // fewer codes than were asked for.
    std::vector<std::pair<std::string, Series>> data;
    for (const auto& code : codes)
        if (auto s = series_of(fixture, cache, code, period, fields, start, end, count))
            data.emplace_back(code, std::move(*s));

    Value reply = Value::object();
    // Its keys are const, so growing the map would copy the values already in it (a label per bar).
    reply.get_ref<Value::object_t&>().reserve(2);
    // A request without a version is answered as v3.
    if (version == "v3" || version.empty()) {
        Value out = Value::object();
        for (const auto& [code, s] : data) out[code] = records_of(s, true);
        reply["data"] = std::move(out);
        return reply;
    }
    if (version == "v4") {
        Value out = Value::array();
        // The labels need the time bytes in any case. If "time" is also an output column they must
        // be copied, since the loop below moves them away; if not, they can be moved, and the loop
        // skips the emptied column.
        for (auto& [code, s] : data) {
            // Row labels travel packed like the columns: the time tags as "<i8".
            Value labels =
                Value::binary(wants(fields, "time") ? s.cols.front().bytes : std::move(s.cols.front().bytes));
            Value cols = Value::array();
            for (auto& c : s.cols) {
                // Columns of kind Other have no packed bytes to send and are left out.
                if (c.kind == Col::Other || !wants(fields, c.name)) continue;
                const char* dtype = c.dtype();
                cols.push_back(Value::array({c.name, dtype, Value::binary(std::move(c.bytes))}));
            }
            out.push_back(Value::array({code, std::move(labels), std::move(cols)}));
        }
        reply["data"] = std::move(out);
        return reply;
    }
    if (version == "v5") {
        using norvane::columnar::Column;
        using norvane::columnar::DataType;
        // The rows of the codes are stacked one code after another. With 2 rows of A and 3 of B,
        // the stock column reads A, A, B, B, B.
        std::vector<std::string> stock;
        // Union of the numeric columns over the codes, as one code may have fields that another
        // lacks.
        std::vector<std::string> names;
        for (const auto& [code, s] : data)
            for (const auto& c : s.cols)
                if (c.kind != Col::Other && std::find(names.begin(), names.end(), c.name) == names.end())
                    names.push_back(c.name);
        norvane::columnar::Frame f;
        for (const auto& [code, s] : data)
            for (std::size_t i = 0; i < s.rows(); ++i) stock.push_back(code);
        f.set_column("stock", Column::texts(stock));
        for (const auto& name : names) {
            // A code without this column adds one null per row, so the column stays as long as
            // "stock" and the rows remain aligned.
            std::vector<Value> cells;
            for (const auto& [code, s] : data) {
                const Col* c = s.find(name);
                for (std::size_t i = 0; i < s.rows(); ++i) cells.push_back(c ? c->value(i) : Value());
            }
            f.set_column(name, Column::from_values(cells));
        }
        const auto bytes = norvane::columnar::write_stream_bytes(f);
        reply["data"] = Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return reply;
    }
    if (version != "v2") throw Error("unknown result version \"" + version + "\"");
    Value arrays = Value::array();
    // Bars share a time axis, so each field becomes one matrix of codes by times. Other periods
    // are not aligned and give one array of records per code.
    if (is_bar(period)) {
        std::size_t rows = 0;
        for (const auto& [code, s] : data) rows += s.rows();
        std::vector<std::int64_t> times(rows);
        std::size_t filled = 0;
        for (const auto& [code, s] : data) {
            // An empty series has no bytes to copy.
            if (s.rows() == 0) continue;
            std::memcpy(times.data() + filled, s.cols.front().bytes.data(), s.rows() * 8);  // "time" is first
            filled += s.rows();
        }
        if (!std::is_sorted(times.begin(), times.end()))
            std::sort(times.begin(), times.end());  // one code: as made
        // unique() only removes neighbours, hence the sort before it. What remains is the common
        // time axis of all codes.
        times.erase(std::unique(times.begin(), times.end()), times.end());
        Value code_list = Value::array();
        Value labels = market_texts(times, day);
        for (const auto& [code, s] : data) code_list.push_back(code);
        std::vector<std::string> names;
        for (const auto& [code, s] : data)
            for (const auto& c : s.cols)
                if (c.kind != Col::Other && c.name != "time" &&
                    std::find(names.begin(), names.end(), c.name) == names.end())
                    names.push_back(c.name);
        for (const auto& name : names) {
            // Laid out row by row, with the codes as rows. With 2 codes and 3 times, code 1 at
            // time 2 is cell 1 * 3 + 2 = 5.
            std::vector<std::uint8_t> block(data.size() * times.size() * 8);
            for (std::size_t r = 0; r < data.size(); ++r) {
                const Series& s = data[r].second;
                const Col* c = s.find(name);
                // Both time lists ascend, so k only moves forward and a series is walked once per
                // field. If a code has two rows of the same time, k stops at the first and that
                // one is used.
                std::size_t k = 0;
                for (std::size_t j = 0; j < times.size(); ++j) {
                    while (k < s.rows() && s.time_at(k) < times[j]) ++k;
                    // NaN marks a time at which this code has no bar, or a field that it lacks.
                    double v = std::nan("");
                    // The block is "<f8" throughout, so integers are turned into doubles; beyond
                    // 2^53 they may be rounded.
                    if (c && k < s.rows() && s.time_at(k) == times[j])
                        v = c->kind == Col::Int ? static_cast<double>(c->int_at(k)) : c->float_at(k);
                    put(block, r * times.size() + j, v);
                }
            }
            arrays.push_back(
                Value::array({name, Value{{"bytes", Value::binary(std::move(block))},
                                          {"shape", Value::array({static_cast<std::int64_t>(data.size()),
                                                                  static_cast<std::int64_t>(times.size())})},
                                          {"dtype", "<f8"},
                                          {"itemsize", 8}}}));
        }
        // The row and column labels of the matrices above; the codes must stay in the order of
        // `data`, which set the rows.
        reply["v2_index"] = Value::array({std::move(code_list), std::move(labels)});
    } else {
        for (const auto& [code, s] : data) {
            Value dtype = Value::array();
            // Filled together with dtype, because the reader finds each value by its position in
            // dtype.
            std::vector<const Col*> cols;
            for (const auto& c : s.cols)
                if (c.kind != Col::Other) {
                    dtype.push_back(Value::array({c.name, c.dtype()}));
                    cols.push_back(&c);
                }
            // Whole records lie one after another without padding. With 3 columns, column 1 of row
            // 2 starts at byte (2 * 3 + 1) * 8 = 56. Integers and floats are copied bit for bit,
            // each under its own type.
            std::vector<std::uint8_t> block(s.rows() * cols.size() * 8);
            for (std::size_t i = 0; i < s.rows(); ++i)
                for (std::size_t k = 0; k < cols.size(); ++k)
                    std::memcpy(block.data() + (i * cols.size() + k) * 8, cols[k]->bytes.data() + i * 8, 8);
            arrays.push_back(
                Value::array({code, Value{{"bytes", Value::binary(std::move(block))},
                                          {"shape", Value::array({static_cast<std::int64_t>(s.rows())})},
                                          {"dtype", std::move(dtype)},
                                          {"itemsize", cols.size() * 8}}}));
        }
        // There is no common axis here: each array comes with its code and holds its own columns.
        reply["v2_index"] = nullptr;
    }
    reply["v2_arrays"] = std::move(arrays);
    return reply;
}

// ---- local record files ----

using FileIndex = SeriesCache::Impl::FileIndex;

// The index of one local record file, made again when the file's size or time has changed.
std::shared_ptr<const FileIndex> file_index(SeriesCache& cache, const std::string& path) {
    // With an error code, a missing file ends in this module's Error instead of a filesystem
    // exception. The second call is skipped after a failure, as its success would clear the first
    // error.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const auto mtime = ec ? fs::file_time_type() : fs::last_write_time(path, ec);
    if (ec) throw Error("cannot read local data file " + path);
    auto& impl = cache.impl();
    {
        // The lock covers the lookup only, and reading and decoding run without it. Two threads
        // may therefore index the same file at once; each gets a complete index and the last one
        // stored stays.
        std::lock_guard lock(impl.mutex);
        if (auto it = impl.files.find(path);
            it != impl.files.end() && it->second->size == size && it->second->mtime == mtime)
            return it->second;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read local data file " + path);
    auto index = std::make_shared<FileIndex>();
    index->size = size;  // as seen before reading: a change meanwhile makes the next read index again
    index->mtime = mtime;
    auto& buf = index->bytes;
    buf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    std::optional<std::int64_t> last;
    // The file is a run of BSON documents, each starting with its own total length as a
    // little-endian 32-bit number. The condition leaves at least 5 bytes, the size of the smallest
    // document.
    while (pos + 4 < buf.size()) {
        std::uint32_t n = std::uint32_t{buf[pos]} | (std::uint32_t{buf[pos + 1]} << 8) |
                          (std::uint32_t{buf[pos + 2]} << 16) | (std::uint32_t{buf[pos + 3]} << 24);
        // A length that cannot be right leaves no way to find the next document, so reading stops
        // and the records so far are kept. With 18 bytes left, a length of 40 ends the loop.
        if (n < 5 || n > buf.size() - pos) break;
        Bson doc(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                 buf.begin() + static_cast<std::ptrdiff_t>(pos + n));
        const std::size_t offset = pos;
        // Moves on before decoding, so that a document which fails to decode is skipped by its
        // length and the next one is still found.
        pos += n;
        Value rec = norvane::decode_bson(doc);
        if (rec.is_discarded() || !rec.is_object()) continue;
        FileIndex::Record r{offset, n, std::nullopt};
        if (const Value* g = find_key(rec, "G"); g && g->is_number()) r.time = checked_int64(*g, "G");
        // Equal times are allowed. A record without a time clears the flag as well, because a
        // binary search could not place it.
        if (!r.time || (last && *r.time < *last)) index->ascending = false;
        last = r.time;
        index->records.push_back(r);
    }
    // Replaces an outdated index. Reads still working with the old one keep it alive through their
    // shared pointer.
    std::lock_guard lock(impl.mutex);
    impl.files[path] = index;
    return index;
}

// Picks records by their time tags and returns their bytes as they stand in the file, without
// encoding them again.
Value read_local(SeriesCache& cache, const Value& args) {
    const std::string path = args.value("path", "");
    const auto index = file_index(cache, path);
    auto lo = time_bound(args.value("start", Value("")), "start"),
         hi = time_bound(args.value("end", Value("")), "end");
    const auto& recs = index->records;
    // A record without a time is kept whatever the bounds are.
    auto inside = [&](const FileIndex::Record& r) {
        return !r.time || ((!lo || *r.time >= *lo) && (!hi || *r.time <= *hi));
    };
    std::vector<const FileIndex::Record*> picked;
    if (index->ascending) {
        // Reading *r.time is allowed here because `ascending` implies that each record has one.
        auto a =
            lo ? std::partition_point(recs.begin(), recs.end(), [&](const auto& r) { return *r.time < *lo; })
               : recs.begin();
        // The search starts at a, so b cannot fall before it; a start later than the end gives an
        // empty range.
        auto b = hi ? std::partition_point(a, recs.end(), [&](const auto& r) { return *r.time <= *hi; })
                    : recs.end();
        const std::int64_t count = int_arg(args, "count", std::int64_t{-1});
        if (count > 0 && b - a > count) a = b - count;
        for (auto it = a; it != b; ++it) picked.push_back(&*it);
    } else {
        // Records out of order or without a time: every one is looked at.
        for (const auto& r : recs)
            if (inside(r)) picked.push_back(&r);
        // The limit applies after the time filter and keeps the last records in file order, which
        // need not be the latest in time.
        const std::int64_t count = int_arg(args, "count", std::int64_t{-1});
        if (count > 0 && picked.size() > static_cast<std::size_t>(count))
            picked.erase(picked.begin(), picked.end() - count);
    }
    Value out = Value::array();
    out.get_ref<Value::array_t&>().reserve(picked.size());
    for (const auto* r : picked) {
        const auto from = index->bytes.begin() + static_cast<std::ptrdiff_t>(r->offset);
        out.push_back(Value::binary(Bson(from, from + static_cast<std::ptrdiff_t>(r->length))));
    }
    return out;
}

// A name other than the first two falls through to the full-bar answer; answer_market_data lets
// only the three known names in.
Value command(const Value& fixture, SeriesCache& cache, const std::string& name, const Value& param) {
    if (name == "getdatafilepath") {
        const std::string dir = fixture_folders(fixture).value("data_dir", "");
        Value result = Value::object();
        for (const auto& code : texts(param.value("stocklist", Value::array()))) {
            std::string path =
                local_data_path(dir, param.value("metaid", -1), param.value("periodNum", -1LL), code);
            // A path is given only for a file that exists, unless the fixture asks for missing
            // ones to be named too. Without a data folder the result is empty.
            if (!dir.empty() &&
                (fixture_folders(fixture).value("name_missing_files", false) || fs::exists(path)))
                result[code] = path;
        }
        return Value{{"result", result}};
    }
    if (name == "getperiodlist") {
        // The fixture may replace this list; the three entries are the default.
        Value list = fixture.value("period_list", Value::array({Value{{"name", "tick"}, {"desc", "分笔"}},
                                                                Value{{"name", "1m"}, {"desc", "1分钟线"}},
                                                                Value{{"name", "1d"}, {"desc", "日线"}}}));
        return Value{{"result", list}};
    }
    // getfullkline: the latest `count` bars of each code.
    const auto codes = texts(param.value("stocklist", Value::array()));
    const auto fields = texts(param.value("fields", Value::array()));
    const std::string period = param.value("period", "1m");
    // Defaults to 1, the newest bar, whereas market_data3 has no limit by default.
    const std::int64_t count = int_arg(param, "count", std::int64_t{1});
    std::vector<std::pair<std::string, Series>> data;
    for (const auto& code : codes)
        if (auto s = series_of(fixture, cache, code, period, fields, param.value("starttime", Value("")),
                               param.value("endtime", Value("")), count))
            data.emplace_back(code, std::move(*s));
    // The same common time axis as in the v2 answer, built from the rows of all codes.
    std::vector<std::int64_t> times;
    for (const auto& [code, s] : data)
        for (std::size_t i = 0; i < s.rows(); ++i) times.push_back(s.time_at(i));
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // Columns of kind Other are included here, since the cells travel as values and not as packed
    // numbers.
    std::vector<std::string> names;
    for (const auto& [code, s] : data)
        for (const auto& c : s.cols)
            if (c.name != "time" && std::find(names.begin(), names.end(), c.name) == names.end())
                names.push_back(c.name);
    Value result = Value::object(), stock = Value::array(), stime = Value::array();
    for (auto t : times) stime.push_back(market_text(t, period_ms(period) >= kDayMs));
    for (const auto& [code, s] : data) stock.push_back(code);
    for (const auto& n : names) {
        Value rows = Value::array();
        for (const auto& [code, s] : data) {
            const Col* c = s.find(n);
            Value row = Value::array();
            std::size_t k = 0;
            // One cell per time on the axis, null where the code has no bar. With A at 10 and 20
            // and B at 20 only, B's row is null, then its value.
            for (auto t : times) {
                while (k < s.rows() && s.time_at(k) < t) ++k;
                row.push_back(c && k < s.rows() && s.time_at(k) == t ? c->value(k) : Value());
            }
            rows.push_back(std::move(row));
        }
        result[n] = std::move(rows);
    }
    // In each field's table, rows follow "stock" and cells follow "stime".
    return Value{{"result", result}, {"stock", stock}, {"stime", stime}};
}

// Dividend rows of one code: {"time", "interest", "stockBonus", "stockGift", "allotNum", "allotPrice",
// "gugai", "dr"}.
Value divid_factors(const Value& fixture, const Value& args) {
    // A code without rows gives an empty answer, not an error. A "date" argument selects the flat
    // list; otherwise rows between start and end come back keyed by day.
    const Value* all = find_key(fixture, "divid_factors");
    const Value* rows = all ? find_key(*all, args.value("code", "")) : nullptr;
    // The flat list carries values without names, so this order is what gives each one its
    // meaning.
    static const char* kValues[] = {"interest",   "stockBonus", "stockGift", "allotNum",
                                    "allotPrice", "gugai",      "dr"};
    if (args.contains("date")) {
        // Flat list: date key, then its values, for every row up to the date.
        auto until = time_bound(args["date"], "date");
        Value flat = Value::array();
        if (rows)
            for (const auto& r : *rows) {
                const std::int64_t t = int_arg(r, "time", std::int64_t{0});
                // The bound is stretched to the end of its day, so that a row later on the same
                // day still counts. The saturating addition keeps a very large bound from
                // overflowing.
                if (until && t > saturating_add(*until, kDayMs - 1)) continue;
                Value values = Value::array();
                // A factor missing from the row is sent as 0.0, which keeps the later ones in
                // their positions.
                for (const char* k : kValues) values.push_back(r.value(k, Value(0.0)));
                flat.push_back(market_text(t, true));
                flat.push_back(std::move(values));
            }
        return flat;
    }
    auto lo = time_bound(args.value("start", Value("")), "start"),
         hi = time_bound(args.value("end", Value("")), "end");
    Value out = Value::object();
    if (rows)
        for (const auto& r : *rows) {
            const std::int64_t t = int_arg(r, "time", std::int64_t{0});
            // Only the upper bound is stretched; the lower one is compared as given.
            if ((lo && t < *lo) || (hi && t > saturating_add(*hi, kDayMs - 1))) continue;
            // Two rows of the same day share a key, and the later one in the list replaces the
            // earlier.
            out[market_text(t, true)] = r;
        }
    return out;
}

}  // namespace

// With data_dir "d", metaid 7, period_ms 60000 and code "ABC", the parts are d, localdata, 7_60000
// and ABC.dat.
std::string local_data_path(const std::string& data_dir, int metaid, long long period_ms,
                            const std::string& code) {
    return (fs::path(data_dir) / "localdata" / (std::to_string(metaid) + "_" + std::to_string(period_ms)) /
            (code + ".dat"))
        .string();
}

// Builds the numeric columns of the whole series once per code and period, from records or
// generator, and shares them afterwards. Null means there are no bars to offer.
std::shared_ptr<const BarSeries> bar_series(const Value& fixture, SeriesCache& cache, const std::string& code,
                                            const std::string& period) {
    auto slot = cache.impl().slot(code, period);
    std::call_once(slot->bars_made, [&] {
        std::optional<Series> s;
        try {
            s = series_of(fixture, cache, code, period, {"close", "volume", "low", "high"}, Value(), Value(),
                          -1);
        } catch (const Error&) {
            // A plain return counts as done for call_once, so a failure is remembered as null bars
            // and not tried again, unlike in records().
            return;  // records the service could not serve either
        }
        if (!s || s->rows() == 0) return;
        auto out = std::make_shared<BarSeries>();
        // A missing column or a cell that is not a number becomes NaN, so each vector has one
        // entry per time and one index fits them all.
        auto column = [&](const char* name, std::vector<double>& into) {
            const Col* c = s->find(name);
            into.reserve(s->rows());
            for (std::size_t i = 0; i < s->rows(); ++i) {
                const Value v = c ? c->value(i) : Value();
                into.push_back(v.is_number() ? v.get<double>() : std::nan(""));
            }
        };
        for (std::size_t i = 0; i < s->rows(); ++i) out->time.push_back(s->time_at(i));
        column("close", out->close);
        column("volume", out->volume);
        column("low", out->low);
        column("high", out->high);
        slot->bars = std::move(out);
    });
    return slot->bars;
}

// Three answers: nothing when the fixture has no usable records for the code and period, false
// when it has some but none at this time, true when one matches. Generated rows are not
// considered.
std::optional<bool> fixture_has_bar(const Value& fixture, SeriesCache& cache, const std::string& code,
                                    const std::string& period, double timetag) {
    const Value* list = fixture_records(fixture, code, period);
    if (!list || !list->is_array() || list->empty()) return std::nullopt;
    std::shared_ptr<const Series> s;
    try {
        s = cache.impl().records(fixture, code, period);
    } catch (const Error&) {
        return std::nullopt;
    }
    // A fraction, NaN or infinity cannot equal a whole time tag. The limit lies just below the
    // int64 maximum of about 9.22e18, since casting a larger double would be undefined.
    if (!s || std::isnan(timetag) || timetag != std::floor(timetag) || std::abs(timetag) > 9.2e18)
        return false;
    const auto t = static_cast<std::int64_t>(timetag);
    // With both bounds at t, the window is non-empty exactly when a row has that time.
    auto [a, b] = window(*s, t, t, -1);
    return a < b;
}

// Index of the last bar at or before the time tag. With times 10, 20, 30, both 20 and 25 give 1,
// and 5 gives nothing. Needs `time` in ascending order, as bar_series fills it.
std::optional<std::size_t> BarSeries::at(std::int64_t timetag) const {
    auto it = std::upper_bound(time.begin(), time.end(), timetag);
    if (it == time.begin()) return std::nullopt;
    return static_cast<std::size_t>(it - time.begin()) - 1;
}

// Routes a call by interface and name. An empty optional means the call is not a market-data one
// handled here, which the caller can tell apart from an empty answer.
std::optional<Value> answer_market_data(const Value& fixture, SeriesCache& cache,
                                        const std::string& interface, const std::string& name,
                                        const Value& args) {
    if (interface == "RPCClient") {
        if (name == "get_market_data3") return market_data3(fixture, cache, args);
        if (name == "read_local_data") return read_local(cache, args);
        if (name == "get_divid_factors") return divid_factors(fixture, args);
        if (name == "get_full_tick") {
            const Value ticks = fixture.value("ticks", Value::object());
            const auto codes = texts(args.value("codes", Value::array()));
            Value out = Value::object();
            // Walks the fixture's ticks and not the requested codes, so a code without a tick is
            // left out and an empty request returns them all.
            for (auto it = ticks.begin(); it != ticks.end(); ++it)
                if (codes.empty() || std::find(codes.begin(), codes.end(), it.key()) != codes.end())
                    out[it.key()] = it.value();
            // This answer is JSON text, not an object.
            return out.dump();
        }
        return std::nullopt;
    }
    if ((interface == "commonControl" || interface == "custom_data_control") &&
        (name == "getdatafilepath" || name == "getperiodlist" || name == "getfullkline")) {
        const Value* p = find_key(args, "param");
        // These calls carry their arguments as BSON. If the parameter is absent or not binary, an
        // empty object is used and command() falls back on its defaults.
        Value param = p && p->is_binary() ? from_bson(Bson(p->get_binary().begin(), p->get_binary().end()))
                                          : Value::object();
        return Value::binary(to_bson(command(fixture, cache, name, param)));
    }
    return std::nullopt;
}

}  // namespace datacenter::sim
