#include "brovik/marketdata/marketdata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "brovik/zodata_core/zoutil.hpp"
#include "columnar/ipc.hpp"
#include "common/market_time.hpp"

namespace brovik::zodata {
namespace fs = std::filesystem;
using norvane::columnar::Column;
using norvane::columnar::DataType;
using norvane::columnar::Index;

namespace {

constexpr std::int64_t kMarketOffsetMs = norvane::market_time::kOffsetMs;

[[noreturn]] void bad_reply(const std::string& what) {
    throw std::runtime_error("malformed market data from the data service: " + what);
}

std::vector<std::string> strings_of(const Value& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : norvane::to_text(v));
    return out;
}

Value list_of(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// The period as the library takes it: a name, or the bar name of a bar pair.
std::string period_text(const Value& period) {
    if (period.is_string()) return period.get<std::string>();
    ValidatedPeriod p = _validate_period(period);
    if (p.name.empty()) throw std::invalid_argument("this read takes a period name, not a table pair");
    return p.name;
}

datacenter::MarketData call_library(const std::vector<std::string>& fields,
                                    const std::vector<std::string>& codes, const std::string& period,
                                    const TimeArg& start, const TimeArg& end, std::int64_t count,
                                    const std::string& dividend_type, bool fill_data,
                                    const std::string& version, bool read_server,
                                    const std::optional<std::string>& data_dir) {
    ClientPtr client = get_client();
    const std::string dir = data_dir ? *data_dir : get_data_dir();
    return client->get_market_data3(fields, codes, period, start.to_library(), end.to_library(), count,
                                    dividend_type, fill_data, version, is_local_period(period), read_server,
                                    debug_mode(), dir);
}

// ---- "v4" packed columns ----

struct PackedType {
    DataType type;
    std::size_t width;
};

std::optional<PackedType> packed_type(const std::string& dtype) {
    // Little-endian or byte-order-free forms, as the array descriptions name them.
    static const std::pair<const char*, PackedType> table[] = {
        {"<f8", {DataType::Float64, 8}}, {"float64", {DataType::Float64, 8}},
        {"<f4", {DataType::Float32, 4}}, {"float32", {DataType::Float32, 4}},
        {"<i8", {DataType::Int64, 8}},   {"int64", {DataType::Int64, 8}},
        {"<i4", {DataType::Int32, 4}},   {"int32", {DataType::Int32, 4}},
        {"<i2", {DataType::Int16, 2}},   {"int16", {DataType::Int16, 2}},
        {"|i1", {DataType::Int8, 1}},    {"int8", {DataType::Int8, 1}},
        {"<u8", {DataType::UInt64, 8}},  {"uint64", {DataType::UInt64, 8}},
        {"<u4", {DataType::UInt32, 4}},  {"uint32", {DataType::UInt32, 4}},
        {"<u2", {DataType::UInt16, 2}},  {"uint16", {DataType::UInt16, 2}},
        {"|u1", {DataType::UInt8, 1}},   {"uint8", {DataType::UInt8, 1}},
        {"|b1", {DataType::Bool, 1}},    {"bool", {DataType::Bool, 1}},
    };
    for (const auto& [name, t] : table)
        if (dtype == name) return t;
    return std::nullopt;
}

// A packed column taken over as it is: the column keeps the bytes alive, nothing is converted.
Column adopt_column(const std::string& field, const std::string& dtype, Value::binary_t&& bytes,
                    std::size_t rows) {
    auto t = packed_type(dtype);
    if (!t) bad_reply("column \"" + field + "\" has an unknown element type \"" + dtype + "\"");
    if (bytes.size() / t->width != rows || bytes.size() % t->width != 0)
        bad_reply("column \"" + field + "\" holds " + std::to_string(bytes.size()) + " bytes for " +
                  std::to_string(rows) + " rows of " + dtype);
    if (t->type == DataType::Bool) {
        std::vector<bool> values(rows);
        for (std::size_t i = 0; i < rows; ++i) values[i] = bytes[i] != 0;
        return Column::booleans(values);
    }
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    auto layout = std::make_shared<Column::Layout>();
    layout->type = t->type;
    layout->length = rows;
    layout->values = owner->data();
    layout->owner = std::move(owner);
    return Column(std::move(layout));
}

// Row labels: time tags packed as "<i8" bytes, or a list of time tags or texts.
Index index_of_labels(Value& labels) {
    if (labels.is_binary()) {
        const auto& b = labels.get_binary();
        if (b.size() % 8 != 0) bad_reply("packed row labels hold " + std::to_string(b.size()) + " bytes");
        std::vector<std::int64_t> ms(b.size() / 8);
        if (!b.empty()) std::memcpy(ms.data(), b.data(), b.size());
        return Index::times(std::move(ms));
    }
    if (!labels.is_array()) bad_reply("row labels are not a list");
    bool all_numbers = !labels.empty();
    for (const auto& l : labels) all_numbers = all_numbers && l.is_number_integer();
    if (all_numbers) {
        std::vector<std::int64_t> ms;
        ms.reserve(labels.size());
        for (const auto& l : labels) ms.push_back(l.get<std::int64_t>());
        return Index::times(std::move(ms));
    }
    std::vector<std::string> out;
    out.reserve(labels.size());
    for (auto& l : labels) {
        if (!l.is_string()) bad_reply("row labels must be texts or time tags");
        out.push_back(std::move(l.get_ref<std::string&>()));
    }
    return Index::labels(std::move(out));
}

FrameMap read_v4(Value&& data) {
    FrameMap out;
    if (data.is_null()) return out;
    if (!data.is_array()) bad_reply("\"v4\" result is not a list");
    for (auto& item : data) {
        if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[2].is_array())
            bad_reply("\"v4\" item is not (code, row labels, columns)");
        Index index = index_of_labels(item[1]);
        const std::size_t rows = index.size();
        Frame f;
        for (auto& col : item[2]) {
            if (!col.is_array() || col.size() != 3 || !col[0].is_string() || !col[1].is_string() ||
                !col[2].is_binary())
                bad_reply("\"v4\" column is not (field, element type, bytes)");
            f.set_column(col[0].get<std::string>(),
                         adopt_column(col[0].get<std::string>(), col[1].get<std::string>(),
                                      std::move(col[2].get_binary()), rows));
        }
        if (f.num_columns() == 0 && rows != 0) f.set_column("time", Column::nulls(rows));
        if (f.num_columns() != 0) f.set_index(std::move(index));
        out.emplace_back(item[0].get<std::string>(), std::move(f));
    }
    return out;
}

// ---- records ("v3") ----

std::vector<std::string> query_fields(const std::vector<std::string>& fields) {
    if (fields.empty() || std::find(fields.begin(), fields.end(), "time") != fields.end()) return fields;
    std::vector<std::string> out{"time"};
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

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

// ---- "v2" arrays ----

std::shared_ptr<const Array> as_array(const datacenter::NdArray& a) {
    if (!a) bad_reply("missing array");
    return std::static_pointer_cast<const Array>(a);
}

// One table per field: rows codes, one column per time label (a copy out of the row-major block).
Frame field_table(const Array& a, const std::vector<std::string>& codes,
                  const std::vector<std::string>& labels) {
    if (a.shape.size() != 2 || a.shape[0] != static_cast<std::int64_t>(codes.size()) ||
        a.shape[1] != static_cast<std::int64_t>(labels.size()))
        bad_reply("\"v2\" array shape does not match its index");
    if (!a.dtype.is_string()) bad_reply("\"v2\" bar array has no element type");
    auto t = packed_type(a.dtype.get<std::string>());
    if (!t || t->type == DataType::Bool || t->width != a.item_size)
        bad_reply("\"v2\" array element type \"" + norvane::to_text(a.dtype) + "\" with item size " +
                  std::to_string(a.item_size));
    const std::size_t nrows = codes.size(), ncols = labels.size();
    if (ncols == 0) return Frame();
    if (a.capsule.size < nrows * ncols * t->width) bad_reply("\"v2\" array larger than its block");
    Frame f;
    for (std::size_t j = 0; j < ncols; ++j) {
        std::vector<double> values(nrows);
        for (std::size_t i = 0; i < nrows; ++i) {
            const std::uint8_t* p = a.data() + (i * ncols + j) * t->width;
            switch (t->type) {
                case DataType::Float64: {
                    double d;
                    std::memcpy(&d, p, 8);
                    values[i] = d;
                    break;
                }
                case DataType::Float32: {
                    float x;
                    std::memcpy(&x, p, 4);
                    values[i] = x;
                    break;
                }
                default: {
                    std::int64_t x = 0;
                    std::memcpy(&x, p, t->width);  // little-endian, narrower types sign-extended below
                    const int shift = 64 - static_cast<int>(t->width * 8);
                    bool is_signed = t->type == DataType::Int8 || t->type == DataType::Int16 ||
                                     t->type == DataType::Int32 || t->type == DataType::Int64;
                    if (shift > 0)
                        x = is_signed
                                ? (static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << shift) >> shift)
                                : x;
                    values[i] = static_cast<double>(x);
                }
            }
        }
        f.set_column(labels[j], Column::of(DataType::Float64, std::move(values)));
    }
    f.set_index(Index::labels(codes));
    return f;
}

// ---- broker names ----

std::mutex g_broker_mutex;
Value g_hk_broke_info = Value::object();
Value g_hk_broke_pairs = Value::array();  // [id, name] with the ids as the records carry them

}  // namespace

const Frame* find_frame(const FrameMap& map, const std::string& key) {
    for (const auto& [k, f] : map)
        if (k == key) return &f;
    return nullptr;
}

Value TimeArg::to_library() const {
    if (!_when) return _text;
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(_when->time_since_epoch()).count());
}

// ---- readers ----

V2Result get_market_data_ori(const std::vector<std::string>& field_list,
                             const std::vector<std::string>& stock_list, const Value& period,
                             const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                             const std::string& dividend_type, bool fill_data, bool enable_read_from_server,
                             const std::optional<std::string>& data_dir) {
    auto md = call_library(field_list, stock_list, period_text(period), start_time, end_time, count,
                           dividend_type, fill_data, "v2", enable_read_from_server, data_dir);
    V2Result out;
    out.index = std::move(md.v2_index);
    for (auto& [key, a] : md.v2_arrays) out.arrays.emplace_back(key, as_array(a));
    return out;
}

MarketData get_market_data(const std::vector<std::string>& field_list,
                           const std::vector<std::string>& stock_list, const Value& period,
                           const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                           const std::string& dividend_type, bool fill_data) {
    MarketData out;
    out.raw = get_market_data_ori(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                  fill_data);
    if (!is_bar_period(period_text(period))) return out;
    const Value& index = out.raw.index;
    if (!index.is_array() || index.size() != 2 || !index[0].is_array() || !index[1].is_array())
        bad_reply("\"v2\" bar index is not (codes, time labels)");
    const auto codes = strings_of(index[0]);
    const auto labels = strings_of(index[1]);
    for (const auto& [field, a] : out.raw.arrays)
        out.tables.emplace_back(field, field_table(*a, codes, labels));
    return out;
}

Value get_market_data_ex_ori(const std::vector<std::string>& field_list,
                             const std::vector<std::string>& stock_list, const Value& period,
                             const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                             const std::string& dividend_type, bool fill_data, bool enable_read_from_server,
                             const std::optional<std::string>& data_dir) {
    auto md = call_library(field_list, stock_list, period_text(period), start_time, end_time, count,
                           dividend_type, fill_data, "v3", enable_read_from_server, data_dir);
    return std::move(md.data);
}

FrameMap _get_market_data_ex_ori_221207(const std::vector<std::string>& field_list,
                                        const std::vector<std::string>& stock_list, const Value& period,
                                        const TimeArg& start_time, const TimeArg& end_time,
                                        std::int64_t count, const std::string& dividend_type, bool fill_data,
                                        bool enable_read_from_server,
                                        const std::optional<std::string>& data_dir) {
    auto md = call_library(field_list, stock_list, period_text(period), start_time, end_time, count,
                           dividend_type, fill_data, "v4", enable_read_from_server, data_dir);
    return read_v4(std::move(md.data));
}

Frame _get_market_data_ex_250414(const std::vector<std::string>& field_list,
                                 const std::vector<std::string>& stock_list, const Value& period,
                                 const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                                 const std::string& dividend_type, bool fill_data,
                                 bool enable_read_from_server, const std::optional<std::string>& data_dir) {
    auto md = call_library(field_list, stock_list, period_text(period), start_time, end_time, count,
                           dividend_type, fill_data, "v5", enable_read_from_server, data_dir);
    if (md.data.is_null()) return Frame();
    if (!md.data.is_binary()) bad_reply("\"v5\" result is not a stream");
    const auto& b = md.data.get_binary();
    Frame f = norvane::columnar::read_stream(std::span<const std::uint8_t>(b.data(), b.size()));
    if (auto idx = market_time_index(f)) f.set_index(std::move(*idx));
    return f;
}

FrameMap get_market_data_ex(const std::vector<std::string>& field_list,
                            const std::vector<std::string>& stock_list, const Value& period,
                            const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                            const std::string& dividend_type, bool fill_data) {
    const bool queue_pair =
        is_period_pair(period) && period[0].get<std::int64_t>() == 1820 && period[1].get<std::int64_t>() == 0;
    if (queue_pair || period == "hkbrokerqueue" || period == "hkbrokerqueue2")
        return frames_from_records(
            get_broker_queue_data(stock_list, start_time, end_time, count, period == "hkbrokerqueue2"));
    ValidatedPeriod p = _validate_period(period);
    if (p.metaid > 0)
        return _get_market_data_ex_tuple_period(stock_list, Value::array({p.metaid, p.period_ms}), start_time,
                                                end_time, count);
    if (is_bar_period(p.name)) {
        FrameMap out = _get_market_data_ex_ori_221207(field_list, stock_list, period, start_time, end_time,
                                                      count, dividend_type, fill_data);
        if (!field_list.empty())
            for (auto& [code, f] : out) f = f.select(field_list);
        return out;
    }
    Value data = get_market_data_ex_ori(query_fields(field_list), stock_list, period, start_time, end_time,
                                        count, dividend_type, fill_data);
    return tables_from_v3(std::move(data), field_list, period, true);
}

FrameMap get_market_data3(const std::vector<std::string>& field_list,
                          const std::vector<std::string>& stock_list, const Value& period,
                          const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                          const std::string& dividend_type, bool fill_data, bool enable_read_from_server) {
    const std::string name = period_text(period);
    const auto query = query_fields(field_list);
    FrameMap out;
    if (is_bar_period(name)) {
        out = _get_market_data_ex_ori_221207(query, stock_list, period, start_time, end_time, count,
                                             dividend_type, fill_data, enable_read_from_server);
    } else {
        Value data = get_market_data_ex_ori(query, stock_list, period, start_time, end_time, count,
                                            dividend_type, fill_data, enable_read_from_server);
        out = frames_from_records(std::move(data));
    }
    for (auto& [code, f] : out) {
        auto idx = market_time_index(f);
        if (!field_list.empty()) f = f.select(field_list);
        if (idx && idx->size() == f.num_rows() && f.num_columns() > 0) f.set_index(std::move(*idx));
    }
    return out;
}

FrameMap get_local_data(const std::vector<std::string>& field_list,
                        const std::vector<std::string>& stock_list, const Value& period,
                        const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                        const std::string& dividend_type, bool fill_data,
                        const std::optional<std::string>& data_dir) {
    const std::string dir = data_dir ? *data_dir : get_data_dir();
    if (is_bar_period(period_text(period))) {
        FrameMap out = _get_market_data_ex_ori_221207(field_list, stock_list, period, start_time, end_time,
                                                      count, dividend_type, fill_data, false, dir);
        if (!field_list.empty())
            for (auto& [code, f] : out) f = f.select(field_list);
        return out;
    }
    Value data = get_market_data_ex_ori(query_fields(field_list), stock_list, period, start_time, end_time,
                                        count, dividend_type, fill_data, false, dir);
    return tables_from_v3(std::move(data), field_list, period, false);
}

// ---- level 2 ----

namespace {
Value level2(const char* period, const std::vector<std::string>& fields, const std::string& code,
             const TimeArg& start, const TimeArg& end, std::int64_t count) {
    ClientPtr client = get_client();
    auto md = client->get_market_data3(fields, {code}, period, start.to_library(), end.to_library(), count,
                                       "none", false, "", false, true, debug_mode(), "");
    if (!norvane::is_truthy(md.data)) return nullptr;
    const Value* entry = md.data.is_object() ? norvane::find_key(md.data, code) : nullptr;
    if (!entry) throw std::runtime_error("level-2 result holds no entry for " + code);
    return *entry;
}
}  // namespace

Value get_l2_quote(const std::vector<std::string>& field_list, const std::string& stock_code,
                   const TimeArg& start_time, const TimeArg& end_time, std::int64_t count) {
    return level2("l2quote", field_list, stock_code, start_time, end_time, count);
}
Value get_l2_order(const std::vector<std::string>& field_list, const std::string& stock_code,
                   const TimeArg& start_time, const TimeArg& end_time, std::int64_t count) {
    return level2("l2order", field_list, stock_code, start_time, end_time, count);
}
Value get_l2_transaction(const std::vector<std::string>& field_list, const std::string& stock_code,
                         const TimeArg& start_time, const TimeArg& end_time, std::int64_t count) {
    return level2("l2transaction", field_list, stock_code, start_time, end_time, count);
}

// ---- dividend factors, ticks ----

Frame get_divid_factors(const std::string& stock_code, const std::string& start_time,
                        const std::string& end_time) {
    ClientPtr client = get_client();
    Value rows = client->get_divid_factors(stock_code, start_time, end_time);
    if (rows.is_array()) return Frame::from_records(rows);
    if (!rows.is_object()) return Frame();
    Value records = Value::array();
    std::vector<std::string> keys;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        keys.push_back(it.key());
        records.push_back(it.value());
    }
    Frame f = Frame::from_records(records);
    if (f.num_columns() > 0) f.set_index(Index::labels(std::move(keys)));
    return f;
}

Value getDividFactors(const std::string& stock_code, const std::string& date) {
    try {
        ClientPtr client = get_client();
        Value flat = client->get_divid_factors(stock_code, date);
        if (!flat.is_array() || flat.size() % 2 != 0) return nullptr;
        Value out = Value::object();
        for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
            Value values = flat[i + 1];
            if (!values.is_array()) return nullptr;
            if (values.size() > 5) {
                const Value& v = values[5];
                if (v.is_number_float()) {
                    double d = v.get<double>();
                    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return nullptr;
                    values[5] = static_cast<std::int64_t>(d);
                } else if (!v.is_number_integer()) {
                    return nullptr;
                }
            }
            const Value& key = flat[i];
            out[key.is_string() ? key.get<std::string>() : norvane::to_text(key)] = std::move(values);
        }
        return out;
    } catch (const std::exception&) {
        return nullptr;
    }
}

Value get_full_tick(const std::vector<std::string>& code_list) {
    ClientPtr client = get_client();
    const std::string text = client->get_full_tick(code_list);
    if (text.empty()) return Value::object();
    Value v = norvane::parse_json(text);
    if (!v.is_object()) throw std::runtime_error("latest ticks from the data service are not a mapping");
    return v;
}

// ---- period list ----

Value get_period_list() {
    ClientPtr client = get_client();
    Value reply = _BSON_call_common(common_control(client), "getperiodlist", Value::object());
    Value service = reply.value("result", Value::array());
    if (!service.is_array()) service = Value::array();
    std::vector<std::string> names;
    for (const auto& item : service)
        if (const Value* n = norvane::find_key(item, "name"); n && n->is_string())
            names.push_back(n->get<std::string>());
    Value out = Value::array();
    for (const auto& row : TUPLE_PERIODS()) {
        if (row.desc.empty()) continue;
        if (std::find(names.begin(), names.end(), row.name) != names.end()) continue;
        out.push_back(Value{{"name", std::string(row.name)}, {"desc", std::string(row.desc)}});
    }
    for (auto& item : service) out.push_back(std::move(item));
    return out;
}

// ---- table periods ----

Value _get_data_file_path(const std::vector<std::string>& stocklist, const Value& period,
                          const std::string& date) {
    ValidatedPeriod p = _validate_period(period);
    ClientPtr client = get_client();
    Value param{{"stocklist", list_of(stocklist)},
                {"period", period.is_string() ? p.name : std::string()},
                {"metaid", p.metaid},
                {"periodNum", p.period_ms},
                {"date", date}};
    Value reply = _BSON_call_common(common_control(client), "getdatafilepath", param);
    Value result = reply.value("result", Value::object());
    return result.is_object() ? result : Value::object();
}

namespace {
// The service names the files; only files inside the data folder are read.
fs::path checked_local_path(const std::string& path, const std::string& data_dir) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(data_dir), ec);
    if (ec) throw std::runtime_error("the data folder cannot be resolved: " + data_dir);
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(data_dir) / path;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) throw std::runtime_error("local data path cannot be resolved: " + path);
    auto [r, q] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end()) throw std::runtime_error("local data path outside the data folder: " + path);
    return real;
}
}  // namespace

Value _get_market_data_ex_tuple_period_ori(const std::vector<std::string>& stock_list, const Value& period,
                                           const TimeArg& start_time, const TimeArg& end_time,
                                           std::int64_t count) {
    Value paths = _get_data_file_path(stock_list, period);
    const Value start = start_time.to_library(), end = end_time.to_library();
    ClientPtr client = get_client();
    const std::string dir = server_data_dir();  // where the service keeps the files it names
    Value out = Value::object();
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (!it.value().is_string()) bad_reply("data file path of " + it.key() + " is not a text");
        const fs::path file = checked_local_path(it.value().get<std::string>(), dir);
        Value records = Value::array();
        for (const auto& doc : client->read_local_data(file.string(), start, end, count))
            records.push_back(zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size())));
        out[it.key()] = std::move(records);
    }
    return out;
}

FrameMap _get_market_data_ex_tuple_period(const std::vector<std::string>& stock_list, const Value& period,
                                          const TimeArg& start_time, const TimeArg& end_time,
                                          std::int64_t count) {
    if (!is_period_pair(period)) return {};
    Value data = _get_market_data_ex_tuple_period_ori(stock_list, period, start_time, end_time, count);
    Value table = get_field_list(period[0]);
    FrameMap out;
    for (auto it = data.begin(); it != data.end(); ++it) {
        Value rows = Value::array();
        for (const auto& rec : it.value())
            rows.push_back(table.empty() ? rec : _convert_component_info(rec, table));
        out.emplace_back(it.key(), records_table(std::move(rows)));
    }
    return out;
}

Value _convert_component_info(const Value& data, const Value& convert_field_list) {
    if (!data.is_object()) return data;
    auto convert = [&](const Value& v) -> Value {
        if (v.is_object()) return _convert_component_info(v, convert_field_list);
        if (v.is_array()) {
            Value list = Value::array();
            for (const auto& e : v) list.push_back(_convert_component_info(e, convert_field_list));
            return list;
        }
        return v;
    };
    Value out = Value::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
        const Value* name = norvane::find_key(convert_field_list, it.key());
        const std::string key = name && name->is_string() ? name->get<std::string>() : it.key();
        out[key] = convert(it.value());
    }
    return out;
}

// ---- Hong Kong broker queues ----

namespace {
void load_hk_broker_table() {
    {
        std::lock_guard lock(g_broker_mutex);
        if (!g_hk_broke_info.empty()) return;
    }
    // Read outside the lock (a service call may take long); the first complete table stays.
    Value data = _get_market_data_ex_tuple_period_ori({"XXXXXX.HK"}, Value::array({2038, 86401000}));
    Value table = Value::object();
    Value pairs = Value::array();
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!it.value().is_array()) continue;
        for (const auto& rec : it.value()) {
            const Value* ids = norvane::find_key(rec, "1");
            const Value* name = norvane::find_key(rec, "0");
            if (!ids || !ids->is_array() || !name) continue;
            for (const auto& id : *ids) {
                table[id.is_string() ? id.get<std::string>() : norvane::to_text(id)] = *name;
                pairs.push_back(Value::array({id, *name}));
            }
        }
    }
    std::lock_guard lock(g_broker_mutex);
    if (g_hk_broke_info.empty()) {
        g_hk_broke_info = std::move(table);
        g_hk_broke_pairs = std::move(pairs);
    }
}
}  // namespace

Value get_hk_broker_dict() {
    load_hk_broker_table();
    std::lock_guard lock(g_broker_mutex);
    return g_hk_broke_info;
}

Value get_hk_broker_pairs() {
    load_hk_broker_table();
    std::lock_guard lock(g_broker_mutex);
    return g_hk_broke_pairs;
}

Value _covert_hk_broke_data(Value ori_data) {
    if (!ori_data.is_object()) return ori_data;
    Value names = get_hk_broker_dict();
    for (auto& [code, records] : ori_data.items()) {
        if (!records.is_array()) continue;
        for (auto& rec : records) {
            if (!rec.is_object()) continue;
            for (const char* side : {"bidbrokerqueues", "askbrokerqueues"}) {
                auto q = rec.find(side);
                if (q == rec.end() || !q->is_array()) continue;
                for (auto& entry : *q) {
                    if (!entry.is_object()) continue;
                    auto b = entry.find("brokers");
                    if (b == entry.end() || !b->is_array()) continue;
                    Value pairs = Value::array();
                    for (const auto& id : *b) {
                        const std::string key = id.is_string() ? id.get<std::string>() : norvane::to_text(id);
                        const Value* n = norvane::find_key(names, key);
                        pairs.push_back(Value::array({id, n ? *n : Value("")}));
                    }
                    *b = std::move(pairs);
                }
            }
        }
    }
    return ori_data;
}

Value get_broker_queue_data(const std::vector<std::string>& stock_list, const TimeArg& start_time,
                            const TimeArg& end_time, std::int64_t count, bool show_broker_name) {
    Value data = get_market_data_ex_ori({}, stock_list, "hkbrokerqueue", start_time, end_time, count);
    if (!data.is_object()) data = Value::object();
    return show_broker_name ? _covert_hk_broke_data(std::move(data)) : data;
}

// ---- whole-market latest bars ----

FrameMap get_full_kline(const std::vector<std::string>& field_list,
                        const std::vector<std::string>& stock_list, const Value& period,
                        const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                        const std::string& dividend_type, bool fill_data) {
    ClientPtr client = get_client();
    Value param{{"stocklist", list_of(stock_list)},
                {"period", period_text(period)},
                {"starttime", start_time.to_library()},
                {"endtime", end_time.to_library()},
                {"count", count},
                {"dividendtype", dividend_type},
                {"fillData", fill_data},
                {"fields", list_of(field_list)}};
    Value reply = _BSON_call_common(common_control(client), "getfullkline", param);
    const Value result = reply.value("result", Value::object());
    const auto codes = strings_of(reply.value("stock", Value::array()));
    const auto labels = strings_of(reply.value("stime", Value::array()));
    FrameMap out;
    if (!result.is_object()) return out;
    for (auto it = result.begin(); it != result.end(); ++it) {
        const Value& rows = it.value();
        if (!rows.is_array() || rows.size() != codes.size())
            bad_reply("whole-market rows do not match the codes");
        Frame f;
        for (std::size_t j = 0; j < labels.size(); ++j) {
            std::vector<Value> cells;
            for (const auto& row : rows) {
                if (!row.is_array() || row.size() != labels.size())
                    bad_reply("whole-market row does not match the time labels");
                cells.push_back(row[j]);
            }
            f.set_column(labels[j], Column::from_values(cells));
        }
        if (f.num_columns() > 0) f.set_index(Index::labels(codes));
        out.emplace_back(it.key(), std::move(f));
    }
    return out;
}

// ---- feather files with parameters ----

bool write_feather(const std::string& dest_path, const Value& param, const Frame& df) {
    auto bin = zoutil::encode_document(param);
    Frame out = df;
    norvane::columnar::Metadata md = df.metadata();
    md.erase(
        std::remove_if(md.begin(), md.end(),
                       [](const auto& kv) { return kv.first == "param_bin" || kv.first == "param_str"; }),
        md.end());
    md.emplace_back("param_bin", std::string(bin.begin(), bin.end()));
    md.emplace_back("param_str", param.dump());
    out.set_metadata(std::move(md));
    norvane::columnar::write_file(dest_path, out);
    return true;
}

std::pair<Value, Frame> read_feather(const std::string& file_path) {
    Frame f = norvane::columnar::read_file(file_path);
    const std::string* bin = norvane::columnar::find_metadata(f.metadata(), "param_bin");
    std::span<const std::uint8_t> doc;
    if (bin)
        doc = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bin->data()), bin->size());
    Value param = zoutil::decode_document(doc);  // a file without parameters fails here
    return {std::move(param), std::move(f)};
}

namespace testing {
void reset_broker_cache() {
    std::lock_guard lock(g_broker_mutex);
    g_hk_broke_info = Value::object();
    g_hk_broke_pairs = Value::array();
}
}  // namespace testing

}  // namespace brovik::zodata
