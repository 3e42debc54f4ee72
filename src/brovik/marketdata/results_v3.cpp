// "v3" results: records into tables, with market-time or local-time indexes.
#include <cmath>

#include "brovik/marketdata/results.hpp"
#include "common/market_time.hpp"

namespace brovik::zodata::results {

namespace {
constexpr std::int64_t kMarketOffsetMs = norvane::market_time::kOffsetMs;
}  // namespace

// ---- records ("v3") ----

std::vector<std::string> query_fields(const std::vector<std::string>& fields) {
    if (fields.empty() || std::find(fields.begin(), fields.end(), "time") != fields.end()) return fields;
    std::vector<std::string> out{"time"};
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

namespace {

std::optional<double> number_of(const Value& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Market date-time texts of the `time` column; a label that cannot be made is null.
Index local_time_index(const Frame& f) {
    const Column& time = f.column("time");
    std::vector<std::string> labels(f.num_rows());
    std::vector<bool> valid(f.num_rows(), false);
    for (std::size_t r = 0; r < f.num_rows(); ++r) {
        auto ms = number_of(time.value(r));
        if (!ms) continue;
        auto text = timetag_to_datetime(*ms, kDefaultTimeFormat);
        if (!text) continue;
        labels[r] = std::move(*text);
        valid[r] = true;
    }
    return Index::labels(std::move(labels), std::move(valid));
}

}  // namespace

// Market time (time + 8 h, kept as a time of no zone); rows whose time is not a finite number in
// range keep a null-free index only when every row has one.
std::optional<Index> market_time_index(const Frame& f) {
    if (f.find("time") < 0) return std::nullopt;
    const Column& time = f.column("time");
    std::vector<std::int64_t> ms(f.num_rows());
    for (std::size_t r = 0; r < f.num_rows(); ++r) {
        auto v = number_of(time.value(r));
        if (!v || !std::isfinite(*v) || std::fabs(*v) > 9.0e15) return std::nullopt;
        ms[r] = static_cast<std::int64_t>(*v) + kMarketOffsetMs;
    }
    return Index::times(std::move(ms));
}

// Records into a table, values moved out of them: columns in order of first appearance, a key a
// record lacks is null there. Records usually share one key order, so a key is first looked for at
// its column's position.
Frame records_table(Value&& records) {
    if (!records.is_array()) bad_reply("records of a code are not a list");
    std::vector<std::string> names;
    for (const auto& r : records) {
        if (!r.is_object()) bad_reply("a record is not a mapping");
        std::size_t j = 0;
        for (auto it = r.begin(); it != r.end(); ++it, ++j) {
            if (j < names.size() && names[j] == it.key()) continue;
            if (std::find(names.begin(), names.end(), it.key()) == names.end()) names.push_back(it.key());
        }
    }
    const std::size_t n = records.size();
    Frame out;
    std::vector<Value> cells(n);
    for (std::size_t j = 0; j < names.size(); ++j) {
        bool nested = false;
        for (std::size_t i = 0; i < n; ++i) {
            auto& obj = records[i].get_ref<Value::object_t&>();
            auto it = obj.size() > j && obj.begin()[static_cast<std::ptrdiff_t>(j)].first == names[j]
                          ? obj.begin() + static_cast<std::ptrdiff_t>(j)
                          : obj.find(names[j]);
            cells[i] = it == obj.end() ? Value() : std::move(it->second);
            nested = nested || cells[i].is_structured();
        }
        out.set_column(names[j], nested ? Column::objects(std::move(cells)) : Column::from_values(cells));
        cells.assign(n, Value());
    }
    return out;
}

FrameMap tables_from_v3(Value&& data, const std::vector<std::string>& fields, const Value& period,
                        bool translate) {
    FrameMap out;
    if (!norvane::is_truthy(data)) return out;
    if (!data.is_object()) bad_reply("\"v3\" result is not a mapping of codes");
    std::optional<int> convert = translate ? _needconvert_period(period) : std::nullopt;
    Value table = convert ? get_field_list(*convert) : Value::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
        Frame f;
        if (!fields.empty()) {
            f = records_table(std::move(it.value()));
            if (f.num_rows() > 0 && f.find("time") >= 0) f.set_index(local_time_index(f));
            f = f.select(fields);
        } else if (convert) {
            Value rows = Value::array();
            for (const auto& rec : it.value())
                rows.push_back(table.empty() ? rec : _convert_component_info(rec, table));
            f = records_table(std::move(rows));
            if (f.num_rows() > 0 && f.find("time") >= 0) f.set_index(local_time_index(f));
        } else {
            f = records_table(std::move(it.value()));
            if (f.num_rows() > 0 && f.find("time") >= 0) f.set_index(local_time_index(f));
        }
        out.emplace_back(it.key(), std::move(f));
    }
    return out;
}

FrameMap frames_from_records(Value&& by_code) {
    FrameMap out;
    if (!by_code.is_object()) return out;
    for (auto it = by_code.begin(); it != by_code.end(); ++it)
        out.emplace_back(it.key(), records_table(std::move(it.value())));
    return out;
}

}  // namespace brovik::zodata::results
