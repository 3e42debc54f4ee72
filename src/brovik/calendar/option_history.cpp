// Historical option lists: the option-contract table read once, then each trading day's rows found by
// binary search over its time column.
#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "brovik/calendar/calendar.hpp"
#include "brovik/calendar/internal/calendar_support.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"

namespace brovik::zodata {

using norvane::columnar::Column;
using norvane::columnar::DataType;

namespace {

// A day without a snapshot of its own takes the next later one, so the read has to run past the
// last day asked for. The value is 31 * 86400000 ms.
constexpr std::int64_t kExpiryReachMs = 2678400000;  // 31 days past the end: options still listed then

// Whole numbers of a column: a view of an int64 column without nulls, else a converted copy with a
// flag per row (false where the cell is null or not a number).
class IntCells {
  public:
    // In the view case the span points into the column's own storage, so the column must outlive
    // this object. An empty _valid then stands for "every row is valid".
    explicit IntCells(const Column& c) {
        const std::size_t n = c.size();
        // A single null is enough to leave the view path, because a bare span has no way to mark
        // the row as missing.
        if ((c.type() == DataType::Int64 || c.type() == DataType::Timestamp) && c.null_count() == 0) {
            _values = c.values<std::int64_t>();
            return;
        }
        _copy.assign(n, 0);
        _valid.assign(n, true);
        // Casts every cell, nulls included, and then clears the flags of null rows. The number
        // left in _copy for such a row means nothing until valid() has been asked.
        auto fill = [&](auto span) {
            for (std::size_t i = 0; i < n; ++i) _copy[i] = static_cast<std::int64_t>(span[i]);
            if (c.null_count() > 0)
                for (std::size_t i = 0; i < n; ++i) _valid[i] = !c.is_null(i);
        };
        switch (c.type()) {
            case DataType::Int64:
            case DataType::Timestamp:
                fill(c.values<std::int64_t>());
                break;
            case DataType::Int32:
                fill(c.values<std::int32_t>());
                break;
            case DataType::Float64: {
                // NaN, infinities and huge values from the file are no whole number: the row is skipped
                const auto span = c.values<double>();
                for (std::size_t i = 0; i < n; ++i) {
                    const auto v = c.is_null(i) ? std::nullopt : detail::integral(span[i]);
                    _copy[i] = v.value_or(0);
                    _valid[i] = v.has_value();
                }
                break;
            }
            // Other column types go cell by cell through their generic value. A cell that gives no
            // whole number is stored as 0 with its flag false, so the 0 must not be read as a
            // date.
            default:
                for (std::size_t i = 0; i < n; ++i) {
                    const auto v = c.is_null(i) ? std::nullopt : detail::integral(c.value(i));
                    _copy[i] = v.value_or(0);
                    _valid[i] = v.has_value();
                }
        }
        _values = _copy;
    }
    std::span<const std::int64_t> values() const { return _values; }
    bool valid(std::size_t row) const { return _valid.empty() || _valid[row]; }

  private:
    std::span<const std::int64_t> _values;
    std::vector<std::int64_t> _copy;
    std::vector<bool> _valid;
};

// A null or an empty text counts as absent. Text columns are tested on their bytes, which avoids
// building a Value per row; other types go by truthiness.
bool text_present(const Column& c, std::size_t row) {
    if (c.is_null(row)) return false;
    if (c.type() == DataType::Utf8 || c.type() == DataType::Binary) return !c.bytes_at(row).empty();
    const Value v = c.value(row);
    return v.is_string() ? !v.get<std::string>().empty() : norvane::is_truthy(v);
}

std::optional<std::string> text_cell(const Column& c, std::size_t row) {
    if (c.is_null(row)) return std::nullopt;
    if (c.type() == DataType::Utf8 || c.type() == DataType::Binary) return std::string(c.bytes_at(row));
    const Value v = c.value(row);
    return v.is_string() ? v.get<std::string>() : norvane::to_text(v);
}

// a + "." + b per row; null where either is missing.
Column joined(const Frame& f, const std::string& a, const std::string& b) {
    const Column& ca = f.column(a);
    const Column& cb = f.column(b);
    std::vector<std::string> out(f.num_rows());
    std::vector<bool> valid(f.num_rows(), true);
    bool any_null = false;
    for (std::size_t r = 0; r < f.num_rows(); ++r) {
        auto x = text_cell(ca, r), y = text_cell(cb, r);
        if (!x || !y) {
            valid[r] = false;
            any_null = true;
            continue;
        }
        out[r] = *x + "." + *y;
    }
    // The flags are passed along when some row is null, otherwise an empty vector goes in their
    // place. "10006001" and "SHO" give "10006001.SHO".
    return Column::texts(out, any_null ? std::move(valid) : std::vector<bool>{});
}

// The given rows of a table. Plain text columns come out as indices over the table's own texts, so
// a day's rows copy one index per cell instead of every text, and all days share one set of texts.
Frame take_rows(const Frame& f, const std::vector<std::size_t>& rows) {
    Frame out;
    std::vector<std::int32_t> idx;
    for (const auto& e : f.entries()) {
        const Column& c = e.column;
        // The row number itself serves as the dictionary index, so it has to fit in 32 bits.
        // Columns that are longer, already dictionaries or not text are copied with take().
        const bool plain_text =
            (c.type() == DataType::Utf8 || c.type() == DataType::Binary) && !c.is_dictionary() &&
            c.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        if (!plain_text) {
            out.set_column(e.name, c.take(rows), e.metadata);
            continue;
        }
        // For rows {4, 7} the indices are 4 and 7, pointing into the whole source column; -1 marks
        // a null. The buffer is reused from one column to the next.
        idx.resize(rows.size());
        const bool nulls = c.null_count() > 0;
        for (std::size_t i = 0; i < rows.size(); ++i)
            idx[i] = nulls && c.is_null(rows[i]) ? -1 : static_cast<std::int32_t>(rows[i]);
        out.set_column(e.name, Column::dictionary(idx, c), e.metadata);
    }
    if (out.num_columns() > 0) out.set_index(f.index().take(rows));
    return out;
}

}  // namespace

// For each day, finds the first time tag at or after it, takes all rows with that tag and keeps
// those live on the day. Days come out in the order of day_tags, and a day with no live row is
// left out. The tags should ascend, because an empty day can rule out the ones that follow it.
DatedTables _select_option_days(const Frame& table, const std::vector<std::int64_t>& day_tags) {
    DatedTables out;
    const std::size_t n = table.num_rows();
    if (n == 0) return out;
    const IntCells time_cells(table.column("time")), listing_cells(table.column("上市日")),
        expiry_cells(table.column("到期日"));
    const auto times = time_cells.values(), listing = listing_cells.values(), expiry = expiry_cells.values();
    const Column& direction = table.column("方向");
    // Decided once for the table: a text column without nulls needs just a test for empty bytes in
    // the row loop, not the slower text_present().
    const bool plain_direction =
        (direction.type() == DataType::Utf8 || direction.type() == DataType::Binary) &&
        direction.null_count() == 0;

    // Rows in time order: the service's table already is, and then the time column is searched as it
    // is. Otherwise rows of one time tag keep their table order.
    std::vector<std::size_t> order;
    // Sorted time tags, with order[i] giving the table row of position i. Both stay empty when the
    // table is already sorted, and a position is then the row itself.
    std::vector<std::int64_t> reordered;
    std::span<const std::int64_t> sorted = times;
    if (!std::is_sorted(times.begin(), times.end())) {
        order.resize(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
        reordered.resize(n);
        for (std::size_t i = 0; i < n; ++i) reordered[i] = times[order[i]];
        sorted = reordered;
    }

    std::vector<std::string> kept_columns;
    for (const auto& name : table.column_names())
        if (name != "time") kept_columns.push_back(name);
    const Frame body = table.select(kept_columns);

    // Smallest listing date seen on the last day that came out empty. Later days before it are
    // passed over without a search.
    std::int64_t min_listing = 0;
    std::vector<std::size_t> rows;
    for (const std::int64_t tag : day_tags) {
        // The day as a number such as 20240102, the same form as the listing and expiry cells, so
        // plain integer comparison orders them as dates.
        const std::int64_t day = std::stoll(internal::day_text(internal::day_of_tag(tag)));
        if (day < min_listing) continue;
        const auto first = std::lower_bound(sorted.begin(), sorted.end(), tag);
        if (first == sorted.end()) continue;
        // The block is bounded by the tag that was found, not by the day's own. With snapshots on
        // the 2nd and 4th, the 3rd gets all rows of the 4th.
        const auto last = std::upper_bound(first, sorted.end(), *first);
        rows.clear();
        std::optional<std::int64_t> smallest_listing;
        for (auto it = first; it != last; ++it) {
            const auto pos = static_cast<std::size_t>(it - sorted.begin());
            const std::size_t r = order.empty() ? pos : order[pos];
            // Rows without a listing or expiry date name no contract that can be placed on a day.
            if (!listing_cells.valid(r) || !expiry_cells.valid(r)) continue;
            // Taken before the live test, so contracts not listed yet count too; they are what
            // tells how far ahead the next useful day is.
            smallest_listing = smallest_listing ? std::min(*smallest_listing, listing[r]) : listing[r];
            // Both ends are inclusive: a contract shows on its listing day and still on its expiry
            // day.
            if (listing[r] <= day && expiry[r] >= day &&
                (plain_direction ? !direction.bytes_at(r).empty() : text_present(direction, r)))
                rows.push_back(r);
        }
        if (rows.empty()) {
            if (smallest_listing) min_listing = *smallest_listing;
            continue;
        }
        out.emplace_back(std::to_string(day), take_rows(body, rows));
    }
    return out;
}

// Reads the table once for the whole range, adds the joined code columns and then splits it by
// trading day. Throws std::invalid_argument when the code has no dot or the end date cannot be
// moved forward.
DatedTables get_his_option_list_batch(const std::string& undl_code, const std::string& start_time,
                                      const std::string& end_time) {
    const auto dot = undl_code.rfind('.');
    if (dot == std::string::npos)
        throw std::invalid_argument("underlying code without a market suffix: " + undl_code);
    const std::string code = undl_code.substr(0, dot), market = undl_code.substr(dot + 1);
    std::string option_market, read_code, product = code;
    // For SH and SZ one table holds the options of all underlyings, so its rows are filtered by
    // underlying further down. 510050.SH reads XXXXXX.SHO, while 000300.SH reads XXXXXX.IF.
    const bool whole_market = market == "SH" || market == "SZ";
    if (market == "SH") {
        option_market = internal::is_index_underlying(code) ? "IF" : "SHO";
        read_code = "XXXXXX";
    } else if (market == "SZ") {
        option_market = "SZO";
        read_code = "XXXXXX";
    } else {
        option_market = market;
        // Elsewhere the table is named by product: cu2403.SF with ProductID "cu" reads cu.SF. The
        // code itself stands in when the detail has no text ProductID.
        read_code = code;
        const Value rec = _get_instrument_detail(undl_code);
        if (const Value* p = norvane::find_key(rec, "ProductID"); p && p->is_string())
            read_code = p->get<std::string>();
        product = read_code;
    }

    // Stays empty for an empty end_time, which leaves the read without an end. Otherwise 20240103
    // becomes 20240203.
    std::string read_end;
    if (!end_time.empty()) {
        auto text = timetag_to_datetime(
            static_cast<double>(internal::local_midnight(end_time) + kExpiryReachMs), "%Y%m%d");
        if (!text) throw std::invalid_argument("end_time out of range: " + end_time);
        read_end = *text;
    }
    const std::string table_code = read_code + "." + option_market;
    FrameMap tables = get_market_data_ex({}, {table_code}, "optionhistorycontract", start_time, read_end, -1);
    const Frame* found = find_frame(tables, table_code);
    if (!found || found->num_rows() == 0) return {};
    Frame table = *found;

    if (whole_market) {
        const Column& m = table.column("标的市场");
        const Column& c = table.column("标的编码");
        std::vector<std::size_t> keep;
        for (std::size_t r = 0; r < table.num_rows(); ++r) {
            auto tm = text_cell(m, r), tc = text_cell(c, r);
            // A row with a null market or code matches no underlying and is dropped.
            if (tm && tc && *tm == market && *tc == code) keep.push_back(r);
        }
        table = table.take(keep);
        if (table.num_rows() == 0) return {};
    }
    // Added before the split so that every day's table carries these columns.
    table.set_column("期权完整代码", joined(table, "期权编码", "期权市场"));
    table.set_column("标的完整代码", joined(table, "标的编码", "标的市场"));
    table.set_column("期货品种", Column::texts(std::vector<std::string>(table.num_rows(), product)));

    std::vector<std::int64_t> days;
    // The calendar is that of the option market, not of the underlying's. It is bounded by
    // end_time itself, so the extra 31 days of rows add no days to the result.
    for (const auto& t : get_trading_dates(option_market, start_time, end_time))
        if (const auto tag = internal::tag_of(t)) days.push_back(*tag);
    return _select_option_days(table, days);
}

// Runs the batch with the date as both start and end, so each call reads the table again; use the
// batch for several days. An empty date returns early, since the batch would take it as an open
// range. The date must be written as YYYYMMDD to match the day text.
std::optional<Frame> get_his_option_list(const std::string& undl_code, const std::string& dedate) {
    if (dedate.empty()) return std::nullopt;
    for (auto& [day, table] : get_his_option_list_batch(undl_code, dedate, dedate))
        if (day == dedate) return std::move(table);
    return std::nullopt;
}

}  // namespace brovik::zodata
