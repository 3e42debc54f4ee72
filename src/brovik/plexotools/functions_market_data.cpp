// The function library's market data shaped for strategies: get_market_data's series and frames by
// the arguments' form, bars by code, dividend factors, raw financial data and trading dates.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "brovik/calendar/calendar.hpp"
#include "brovik/plexotools/internal/functions_parts.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"
#include "common/market_time.hpp"

namespace brovik::plexotools::internal {
namespace {

using namespace pybind11::literals;

// A "v2" record array as a numpy structured array (a copy of the library's block).
py::object records_array(const zodata::Array& a) {
    py::module_ np = loaded_module("numpy");
    py::list fields;
    if (a.dtype.is_array())
        for (const auto& f : a.dtype)
            fields.append(py::make_tuple(f[0].get<std::string>(), f[1].get<std::string>()));
    py::object dtype =
        a.dtype.is_array() ? np.attr("dtype")(fields) : np.attr("dtype")(a.dtype.get<std::string>());
    py::bytes raw(reinterpret_cast<const char*>(a.data()), a.size() * a.item_size);
    return np.attr("frombuffer")(raw, "dtype"_a = dtype).attr("copy")();
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" of a time tag in market time.
std::string quoter_label(double time_ms) {
    double secs = std::floor(time_ms / 1000.0);
    long long micros = std::llround((time_ms - secs * 1000.0) * 1000.0);
    if (micros >= 1000000) {
        ++secs;
        micros -= 1000000;
    }
    std::string out = norvane::market_time::format(secs * 1000.0, "%Y-%m-%d %H:%M:%S").value_or("");
    if (micros) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", micros);
        out += frac;
    }
    return out;
}

// The frame of one code's bars, rows by time label and columns by field, made straight from the
// tables when each field has one and they share their labels (a read made on every bar); none when
// the arguments ask for another form or the tables do not line up, and the general road is taken.
py::object one_code_rows(const zodata::MarketData& md, const std::vector<std::string>& fields,
                         const std::vector<std::string>& codes, const std::string& start,
                         const std::string& end, long long count) {
    const bool no_times = start.empty() && end.empty();
    const bool all_count = count == -1 || count == -2;
    const bool single = fields.size() == 1 && (no_times || start == end) && all_count;
    if (codes.size() != 1 || fields.empty() || single || (no_times && all_count) || (no_times && count < 0))
        return py::none();
    std::vector<const norvane::columnar::Frame*> tables;
    for (const auto& f : fields) {
        const norvane::columnar::Frame* found = nullptr;
        for (const auto& [field, table] : md.tables)
            if (field == f) {
                if (found) return py::none();  // a field twice: the general road merges them
                found = &table;
            }
        if (!found || found->num_rows() != 1) return py::none();
        tables.push_back(found);
    }
    const auto& first = tables.front()->entries();
    for (const auto* t : tables) {
        const auto& e = t->entries();
        if (e.size() != first.size()) return py::none();
        for (std::size_t i = 0; i < e.size(); ++i)
            if (e[i].name != first[i].name) return py::none();
    }
    for (std::size_t i = 0; i < first.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (first[j].name == first[i].name) return py::none();  // a label twice: merged as well
    py::list rows, labels, names;
    for (const auto& f : fields) names.append(py::str(f));
    for (std::size_t i = 0; i < first.size(); ++i) {
        py::list row;
        for (const auto* t : tables) row.append(to_py(t->entries()[i].column.value(0)));
        rows.append(row);
        labels.append(py::str(first[i].name));
    }
    return rows_frame(rows, labels, names);
}

// The answer's form by the arguments' (bars or ticks): `nested` is code -> label -> field -> value,
// in arrival order.
py::object shaped(py::dict nested, const std::vector<std::string>& fields,
                  const std::vector<std::string>& codes, const std::string& start, const std::string& end,
                  long long count) {
    py::module_ pd = loaded_module("pandas");
    py::list field_names;
    for (const auto& f : fields) field_names.append(py::str(f));
    // first entry of each code, in the result's order
    auto values_of = [&](py::dict by_field) {
        py::list vals;
        for (const auto& f : fields)
            vals.append(by_field.contains(f.c_str()) ? by_field[f.c_str()] : py::object(py::none()));
        return vals;
    };
    py::object first_entry = py::none();
    for (auto c : nested) {
        for (auto l : py::reinterpret_borrow<py::dict>(c.second)) {
            first_entry = values_of(py::reinterpret_borrow<py::dict>(l.second));
            break;
        }
        if (!first_entry.is_none()) break;
    }
    const bool no_times = start.empty() && end.empty();
    const bool all_count = count == -1 || count == -2;
    const bool one_code = codes.size() <= 1;
    if (fields.size() == 1 && one_code && (no_times || start == end) && all_count)
        return first_entry.is_none() ? py::object(py::int_(-1)) : py::list(first_entry)[0];
    if (one_code && no_times && all_count && !first_entry.is_none())
        return pd.attr("Series")(first_entry, "index"_a = field_names);
    if (!one_code && no_times && all_count) {
        py::list rows;
        py::list labels;
        for (const auto& code : codes) {
            py::object row = py::none();
            if (nested.contains(code.c_str()))
                for (auto l : py::dict(nested[code.c_str()])) {
                    row = values_of(py::reinterpret_borrow<py::dict>(l.second));
                    break;
                }
            if (row.is_none()) {
                // Not a number in every column: one per field keeps the frame's shape.
                py::list nan_row;
                for (std::size_t i = 0; i < fields.size(); ++i) nan_row.append(py::float_(NAN));
                row = nan_row;
            }
            rows.append(row);
            labels.append(py::str(code));
        }
        return rows_frame(rows, labels, field_names);
    }
    if (one_code && (!no_times || count >= 0)) {
        py::list rows, labels;
        for (auto c : nested)
            for (auto l : py::reinterpret_borrow<py::dict>(c.second)) {
                rows.append(values_of(py::reinterpret_borrow<py::dict>(l.second)));
                labels.append(l.first);
            }
        return rows_frame(rows, labels, field_names);
    }
    if (!one_code && (!no_times || count >= 0)) return nested;
    return py::none();
}

// A bar read's answer from its tables; `count` -2 is the one-bar form (sent as a count of 1).
py::object bars_shaped(const zodata::MarketData& md, const std::vector<std::string>& fields,
                       const std::vector<std::string>& codes, const std::string& start, std::string end,
                       long long count) {
    if (count == -2) {
        end.clear();
        count = -1;
    }
    if (py::object frame = one_code_rows(md, fields, codes, start, end, count); !frame.is_none())
        return frame;
    // tables: field -> (rows codes, columns time labels)
    py::dict nested;
    for (const auto& [field, table] : md.tables) {
        const auto& ix = table.index();
        for (std::size_t r = 0; r < table.num_rows(); ++r) {
            py::str code(ix.kind() == norvane::columnar::Index::Kind::Labels ? ix.label_list()[r]
                                                                             : std::to_string(r));
            if (!nested.contains(code)) nested[code] = py::dict();
            py::dict by_label = nested[code];
            for (const auto& e : table.entries()) {
                py::str label(e.name);
                if (!by_label.contains(label)) by_label[label] = py::dict();
                py::dict cell = by_label[label];
                cell[py::str(field)] = to_py(e.column.value(r));
            }
        }
    }
    return shaped(nested, fields, codes, start, end, count);
}

// ---- bars a back-test holds ----
// A read of the walk's own bars ending at the bar being handled is answered from the whole
// history, read once per walk under the same fields, code, period, dividend type and fill: the
// columns up to the bar, the last `count` of them, shaped by the same code as the service's answer.

struct HeldBars {
    std::vector<std::string> fields;
    std::string code, period, dividend;
    bool fill = true;
    bool usable = false;
    zodata::V2Result raw;             // the whole history as the service gave it
    std::vector<std::string> labels;  // its columns' time labels
    std::vector<std::int64_t> times;  // and their bar times, ascending
};

// Touched only with the interpreter's lock held, on the thread of the walk.
std::vector<std::shared_ptr<const HeldBars>>& held_bars() {
    static std::vector<std::shared_ptr<const HeldBars>> held;
    return held;
}

// The bar times of a read's time labels, when each label is its bar's market time text (a day
// bar's the date alone) and they ascend.
std::optional<std::vector<std::int64_t>> label_times(const std::vector<std::string>& labels,
                                                     const zodata::FrameMap& frames,
                                                     const std::string& code) {
    const auto* frame = zodata::find_frame(frames, code);
    if (!frame || frame->num_rows() != labels.size()) return std::nullopt;
    const auto col = frame->find("time");
    if (col < 0) return std::nullopt;
    const auto& column = frame->entries()[static_cast<std::size_t>(col)].column;
    using norvane::columnar::DataType;
    if ((column.type() != DataType::Int64 && column.type() != DataType::Timestamp) ||
        column.null_count() != 0)
        return std::nullopt;
    const auto tags = column.values<std::int64_t>();
    std::vector<std::int64_t> out(tags.begin(), tags.end());
    for (std::size_t j = 0; j < out.size(); ++j) {
        if (j > 0 && out[j] <= out[j - 1]) return std::nullopt;
        const auto d = static_cast<double>(out[j]);
        if (labels[j] != norvane::market_time::format(d, "%Y%m%d%H%M%S").value_or("") &&
            labels[j] != norvane::market_time::format(d, "%Y%m%d").value_or(""))
            return std::nullopt;
    }
    return out;
}

// The whole history of one read form; not usable when its answer is not one code's columns in
// ascending time, labelled by the times a read of "time" gives.
std::shared_ptr<const HeldBars> load_held(std::vector<std::string> fields, std::string code,
                                          std::string period, std::string dividend, bool fill) {
    auto h = std::make_shared<HeldBars>();
    h->fields = std::move(fields);
    h->code = std::move(code);
    h->period = std::move(period);
    h->dividend = std::move(dividend);
    h->fill = fill;
    try {
        zodata::FrameMap times;
        without_gil([&] {
            const Value p = h->period;
            h->raw = zodata::get_market_data_ori(h->fields, {h->code}, p, "", "", -1, h->dividend, fill);
            times = zodata::get_market_data_ex({"time"}, {h->code}, p, "", "", -1, h->dividend, fill);
        });
        const Value& ix = h->raw.index;
        if (!ix.is_array() || ix.size() != 2 || !ix[0].is_array() || ix[0].size() != 1 ||
            ix[0][0] != Value(h->code) || !ix[1].is_array())
            return h;
        for (const auto& l : ix[1]) {
            if (!l.is_string()) return h;
            h->labels.push_back(l.get<std::string>());
        }
        const std::size_t n = h->labels.size();
        for (const auto& [field, a] : h->raw.arrays)
            if (a->shape != std::vector<std::int64_t>{1, static_cast<std::int64_t>(n)} ||
                a->capsule.size < n * a->item_size)
                return h;
        auto t = label_times(h->labels, times, h->code);
        if (!t) return h;
        h->times = std::move(*t);
        h->usable = true;
    } catch (const std::exception&) {
        // the read as asked says what is wrong
    }
    return h;
}

// The answer from the held history, or None when the read must go to the service.
py::object held_market_data(py::object fields_arg, std::string code, py::object period_arg,
                            std::string dividend, bool fill, std::int64_t bar_time, long long count) {
    // Tests compare the held answers with the service's own.
    if (const char* off = std::getenv("NORVANE_TEST_NO_HELD_READS"); off && *off) return py::none();
    if (!PyUnicode_Check(period_arg.ptr()) || bar_time % 1000 != 0 || (count < 0 && count != -2))
        return py::none();
    std::string period = period_arg.cast<std::string>();
    if (period == "tick") return py::none();
    std::vector<std::string> fields = text_list_of(fields_arg);
    std::shared_ptr<const HeldBars> h;
    for (const auto& e : held_bars())
        if (e->fields == fields && e->code == code && e->period == period && e->dividend == dividend &&
            e->fill == fill) {
            h = e;
            break;
        }
    if (!h) {
        h = load_held(fields, code, period, dividend, fill);
        held_bars().push_back(h);
    }
    if (!h->usable) return py::none();
    const auto end = static_cast<std::size_t>(std::upper_bound(h->times.begin(), h->times.end(), bar_time) -
                                              h->times.begin());
    if (end == 0 || h->times[end - 1] != bar_time) return py::none();
    const long long wanted = count == -2 ? 1 : count;  // count 0: every bar up to the end
    const std::size_t begin =
        wanted > 0 && end > static_cast<std::size_t>(wanted) ? end - static_cast<std::size_t>(wanted) : 0;
    zodata::MarketData md;
    Value labels = Value::array();
    for (std::size_t j = begin; j < end; ++j) labels.push_back(h->labels[j]);
    md.raw.index = Value::array();
    md.raw.index.push_back(Value::array());
    md.raw.index[0].push_back(code);
    md.raw.index.push_back(std::move(labels));
    for (const auto& [field, a] : h->raw.arrays) {
        auto part = std::make_shared<zodata::Array>(*a);
        part->shape = {1, static_cast<std::int64_t>(end - begin)};
        part->capsule.data = a->data() + begin * a->item_size;
        part->capsule.size = (end - begin) * a->item_size;
        md.raw.arrays.emplace_back(field, std::move(part));
    }
    md.tables = zodata::bar_tables(md.raw);
    // The read ends at the bar: only that it has an end shapes the answer.
    return bars_shaped(md, fields, {code}, "", "bar", count);
}

py::object get_market_data(py::object fields_arg, py::object stock_code, py::object start_arg,
                           py::object end_arg, bool skip_paused, py::object period_arg,
                           std::string dividend_type, long long count) {
    std::vector<std::string> fields = text_list_of(fields_arg);
    const std::vector<std::string> codes = text_list_of(stock_code);
    std::string start = text_of(start_arg), end = text_of(end_arg);
    Value period = from_py(period_arg);
    const bool tick = period.is_string() && period.get<std::string>() == "tick";
    const bool was_last = count == -2;
    const long long send_count = was_last ? 1 : count;

    // code -> label -> field -> value, in arrival order
    py::dict nested;
    if (tick) {
        bool quoter = std::find(fields.begin(), fields.end(), "quoter") != fields.end();
        auto md = without_gil([&] {
            return zodata::get_market_data(quoter ? std::vector<std::string>{} : fields, codes, period, start,
                                           end, send_count, dividend_type, skip_paused);
        });
        py::dict raw;
        for (const auto& [code, arr] : md.raw.arrays) raw[py::str(code)] = records_array(*arr);
        if (!quoter) return raw;
        for (auto item : raw) {
            py::dict by_label;
            py::object arr = py::reinterpret_borrow<py::object>(item.second);
            py::list names = arr.attr("dtype").attr("names");
            for (auto rec : arr) {
                py::dict q;
                py::list vals = rec.attr("tolist")();
                for (std::size_t i = 0; i < names.size(); ++i) q[names[i]] = vals[i];
                double t = q.contains("time") ? q["time"].cast<double>() : 0.0;
                q["stime"] = timetag_to_datetime(t, py::str("%Y%m%d%H%M%S"));
                py::dict entry;
                entry["quoter"] = q;
                by_label[py::str(quoter_label(t))] = entry;
            }
            nested[item.first] = by_label;
        }
        fields = {"quoter"};
        if (was_last) count = -2;
    } else {
        auto md = without_gil([&] {
            return zodata::get_market_data(fields, codes, period, start, end, send_count, dividend_type,
                                           skip_paused);
        });
        return bars_shaped(md, fields, codes, start, end, count);
    }
    return shaped(nested, fields, codes, start, end, count);
}

py::object get_market_data_ex(py::object fields, py::object stock_code, py::object period,
                              py::object start_time, py::object end_time, long long count,
                              std::string dividend_type, bool fill_data, bool /*subscribe: not passed on*/) {
    auto f = text_list_of(fields);
    auto codes = text_list_of(stock_code);
    Value p = from_py(period);
    std::string start = text_of(start_time), end = text_of(end_time);
    auto frames = without_gil(
        [&] { return zodata::get_market_data_ex(f, codes, p, start, end, count, dividend_type, fill_data); });
    py::dict out = frames_to_py(frames);
    for (auto item : out) item.second.attr("index").attr("name") = "stime";
    return out;
}

py::object get_divid_factors(const std::string& stock_code, py::object date) {
    std::string start = "19700101", end = "20380119";
    if (!date.is_none() && !text_of(date).empty()) start = end = text_of(date);
    auto c = client();
    Value reply = without_gil([&] { return c->get_divid_factors(stock_code, start, end); });
    py::dict out;
    auto add = [&](const Value& rec) {
        if (!rec.is_object() || rec.empty()) return;
        py::list rest;
        bool first = true;
        for (auto it = rec.begin(); it != rec.end(); ++it) {
            if (first) {
                first = false;
                continue;
            }
            rest.append(to_py(it.value()));
        }
        out[to_py(rec.value("time", Value()))] = rest;
    };
    if (reply.is_object())
        for (auto& [k, rec] : reply.items()) add(rec);
    else if (reply.is_array())
        for (const auto& rec : reply) add(rec);
    return out;
}

py::object get_raw_financial_data(py::object field_list, py::object stock_list, std::string start_date,
                                  std::string end_date, std::string report_type) {
    auto fields = text_list_of(field_list);
    auto codes = text_list_of(stock_list);
    auto c = client();
    Value reply =
        without_gil([&] { return c->get_financial_data(codes, fields, start_date, end_date, report_type); });
    // The row's time is the column the report type names.
    const std::string time_column = report_type == "announce_time" ? "m_anntime"
                                    : report_type == "report_time" ? "m_timetag"
                                                                   : report_type;
    py::dict out;
    for (const auto& code : codes) {
        py::dict per_code;
        const Value* by_table = norvane::find_key(reply, code);
        for (const auto& f : fields) {
            auto dot = f.find('.');
            if (dot == std::string::npos || !by_table) continue;  // a field names table.column
            const Value* rows = norvane::find_key(*by_table, f.substr(0, dot));
            if (!rows || !rows->is_array() || rows->empty()) continue;
            const std::string column = f.substr(dot + 1);
            py::dict series;
            for (const auto& row : *rows) {
                const Value* rt = norvane::find_key(row, time_column);
                if (!rt || rt->is_null()) continue;
                const Value* col = norvane::find_key(row, column);
                if (!col) continue;  // a kept row without the column adds nothing
                const long long tag = brovik::zodata::detail::integral(*rt).value_or(0);
                std::string day =
                    timetag_to_datetime(static_cast<double>(tag), py::str("%Y%m%d")).cast<std::string>();
                if ((!start_date.empty() && start_date > day) || (!end_date.empty() && end_date < day))
                    continue;
                series[py::int_(tag)] = to_py(*col);
            }
            per_code[py::str(f)] = series;
        }
        out[py::str(code)] = per_code;
    }
    return out;
}

py::object get_trading_dates(std::string stock_code, py::object start_date, py::object end_date,
                             long long count, std::string period) {
    py::list out;
    if (period != "1d") return out;
    // The market follows the last "." of a code; a bare market code passes unchanged.
    auto dot = stock_code.rfind('.');
    std::string market = dot == std::string::npos ? stock_code : stock_code.substr(dot + 1);
    zodata::TimeArg start = text_of(start_date), end = text_of(end_date);
    Value dates = without_gil([&] { return zodata::get_trading_dates(market, start, end, -1); });
    if (!dates.is_array()) return out;
    if (count == -1) return to_py(dates);
    if (count > 0) {
        std::size_t from = dates.size() > static_cast<std::size_t>(count) ? dates.size() - count : 0;
        for (std::size_t i = from; i < dates.size(); ++i) out.append(to_py(dates[i]));
    }
    return out;
}

}  // namespace

void add_market_data(py::module_& m) {
    m.def("_held_market_data", &held_market_data, "fields"_a, "stock_code"_a, "period"_a, "dividend_type"_a,
          "fill_data"_a, "bar_time"_a, "count"_a);
    m.def("get_market_data", &get_market_data, "fields"_a = py::list(), "stock_code"_a = py::list(),
          "start_time"_a = "", "end_time"_a = "", "skip_paused"_a = true, "period"_a = "1d",
          "dividend_type"_a = "none", "count"_a = -1);
    m.def("get_market_data_ex", &get_market_data_ex, "fields"_a = py::list(), "stock_code"_a = py::list(),
          "period"_a = "1d", "start_time"_a = "", "end_time"_a = "", "count"_a = -1,
          "dividend_type"_a = "none", "fill_data"_a = true, "subscribe"_a = true);
    m.def(
        "get_full_tick",
        [](py::object codes) {
            auto list = text_list_of(codes);
            return to_py(without_gil([&] { return zodata::get_full_tick(list); }));
        },
        "stock_code"_a);
    m.def("get_divid_factors", &get_divid_factors, "stock_code"_a, "date"_a = py::none());
    m.def("get_raw_financial_data", &get_raw_financial_data, "field_list"_a, "stock_list"_a,
          "start_date"_a = "", "end_date"_a = "", "report_type"_a = "announce_time");
    m.def("get_trading_dates", &get_trading_dates, "stock_code"_a, "start_date"_a = "", "end_date"_a = "",
          "count"_a = -1, "period"_a = "1d");
}

}  // namespace brovik::plexotools::internal

namespace brovik::plexotools {

void forget_held_bars() { internal::held_bars().clear(); }

}  // namespace brovik::plexotools
