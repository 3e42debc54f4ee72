/*
 * Serves market-data reads by turning the data service's replies into tables or plain values. The
 * bar readers and their kin reduce the period to a name with period_text, then go through
 * call_library with a version tag, "v2" to "v5", that goes with the shape of the reply they
 * unpack. get_market_data_ex, get_market_data3 and get_local_data pick among those readers by
 * period. Level-2, dividend, latest-tick, period-list and whole-market reads fetch the client
 * themselves and send their own request. The feather pair at the end works on files alone. Nothing
 * here is kept between calls.
 */
#include "brovik/marketdata/marketdata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "brovik/marketdata/results.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "columnar/ipc.hpp"
#include "common/market_time.hpp"

namespace brovik::zodata {
namespace fs = std::filesystem;
using norvane::columnar::Column;
using norvane::columnar::DataType;
using norvane::columnar::Index;
using namespace results;

namespace {

// The period as the library takes it: a name, or the bar name of a bar pair.
std::string period_text(const Value& period) {
    // A name passes through without a check here. Anything else goes to _validate_period, and a
    // pair that comes back without a name is a table pair, which the callers of this function
    // cannot read.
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
    // A missing directory means the configured one, while an empty string given by the caller is
    // passed on as it is.
    const std::string dir = data_dir ? *data_dir : get_data_dir();
    return client->get_market_data3(fields, codes, period, start.to_library(), end.to_library(), count,
                                    dividend_type, fill_data, version, is_local_period(period), read_server,
                                    debug_mode(), dir);
}

}  // namespace

const Frame* find_frame(const FrameMap& map, const std::string& key) {
    for (const auto& [k, f] : map)
        if (k == key) return &f;
    // The pointer leads into the map itself, so it holds only until the map is changed or
    // destroyed. The search is linear, and the first match wins.
    return nullptr;
}

Value TimeArg::to_library() const {
    // A date-time, when set, takes precedence over the text. A default TimeArg therefore sends an
    // empty text, which stands for no bound.
    if (!_when) return _text;
    // The cast to milliseconds cuts off the finer part: 1.2349 s after the epoch becomes 1234.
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
    // Other periods have no codes-by-labels layout, so `tables` stays empty and the caller reads
    // `raw`.
    if (!is_bar_period(period_text(period))) return out;
    out.tables = bar_tables(out.raw);
    return out;
}

FrameMap bar_tables(const V2Result& raw) {
    const Value& index = raw.index;
    // The shape is checked before the two lists are used as axes: index[0] names the rows and
    // index[1] the columns of each field table. With 2 codes and 3 labels, every field array is
    // read as 2 by 3.
    if (!index.is_array() || index.size() != 2 || !index[0].is_array() || !index[1].is_array())
        bad_reply("\"v2\" bar index is not (codes, time labels)");
    const auto codes = strings_of(index[0]);
    const auto labels = strings_of(index[1]);
    FrameMap tables;
    for (const auto& [field, a] : raw.arrays) tables.emplace_back(field, field_table(*a, codes, labels));
    return tables;
}

Value get_market_data_ex_ori(const std::vector<std::string>& field_list,
                             const std::vector<std::string>& stock_list, const Value& period,
                             const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                             const std::string& dividend_type, bool fill_data, bool enable_read_from_server,
                             const std::optional<std::string>& data_dir) {
    auto md = call_library(field_list, stock_list, period_text(period), start_time, end_time, count,
                           dividend_type, fill_data, "v3", enable_read_from_server, data_dir);
    // The explicit move matters: `data` is a member of a local, which a plain return would copy.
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
    // Null counts as an empty result, while any other value that is not binary is a malformed
    // reply.
    if (md.data.is_null()) return Frame();
    if (!md.data.is_binary()) bad_reply("\"v5\" result is not a stream");
    const auto& b = md.data.get_binary();
    // The span only views the bytes held by md.data, so md has to stay alive and unchanged during
    // the read.
    Frame f = norvane::columnar::read_stream(std::span<const std::uint8_t>(b.data(), b.size()));
    if (auto idx = market_time_index(f)) f.set_index(std::move(*idx));
    return f;
}

FrameMap get_market_data_ex(const std::vector<std::string>& field_list,
                            const std::vector<std::string>& stock_list, const Value& period,
                            const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                            const std::string& dividend_type, bool fill_data) {
    // is_period_pair must come first, because a period given as text cannot be indexed by number.
    // The pair (1820, 0) is handled like "hkbrokerqueue", without names.
    const bool queue_pair =
        is_period_pair(period) && period[0].get<std::int64_t>() == 1820 && period[1].get<std::int64_t>() == 0;
    // Broker queues are sorted out before _validate_period sees the period. Both names read the
    // same records; only "hkbrokerqueue2" has the ids turned into [id, name].
    if (queue_pair || period == "hkbrokerqueue" || period == "hkbrokerqueue2")
        return frames_from_records(
            get_broker_queue_data(stock_list, start_time, end_time, count, period == "hkbrokerqueue2"));
    ValidatedPeriod p = _validate_period(period);
    // A positive metaid marks a table period. On this path field_list, dividend_type and fill_data
    // have no effect.
    if (p.metaid > 0)
        return _get_market_data_ex_tuple_period(stock_list, Value::array({p.metaid, p.period_ms}), start_time,
                                                end_time, count);
    if (is_bar_period(p.name)) {
        FrameMap out = _get_market_data_ex_ori_221207(field_list, stock_list, period, start_time, end_time,
                                                      count, dividend_type, fill_data);
        // An empty field list means no narrowing, so the columns stay as read.
        if (!field_list.empty())
            for (auto& [code, f] : out) f = f.select(field_list);
        return out;
    }
    // The request uses query_fields(field_list), but the caller's own list goes to tables_from_v3,
    // so the two must not be swapped.
    Value data = get_market_data_ex_ori(query_fields(field_list), stock_list, period, start_time, end_time,
                                        count, dividend_type, fill_data);
    return tables_from_v3(std::move(data), field_list, period, true);
}

FrameMap get_market_data3(const std::vector<std::string>& field_list,
                          const std::vector<std::string>& stock_list, const Value& period,
                          const TimeArg& start_time, const TimeArg& end_time, std::int64_t count,
                          const std::string& dividend_type, bool fill_data, bool enable_read_from_server) {
    const std::string name = period_text(period);
    // Both branches ask for this list and not for field_list; the loop below cuts the tables down
    // to what the caller wanted.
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
        // The index is built before the selection, since select may drop the `time` column it is
        // derived from when the caller did not ask for it.
        auto idx = market_time_index(f);
        if (!field_list.empty()) f = f.select(field_list);
        // The index is set only if it has one entry per row and the table still has columns;
        // otherwise the table keeps the index it came with.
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
    // period_text throws for table pairs, so this reader takes bars and other named periods only.
    // Both branches pass false for enable_read_from_server, which keeps the read to local files.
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
    // This goes past call_library because level-2 reads use fixed settings: no dividend
    // adjustment, no filling, an empty version tag, server reading on and no data directory.
    auto md = client->get_market_data3(fields, {code}, period, start.to_library(), end.to_library(), count,
                                       "none", false, "", false, true, debug_mode(), "");
    // The order of the tests separates two cases: an empty or null result means no data and gives
    // null, while a non-empty one without this code is an error.
    if (!norvane::is_truthy(md.data)) return nullptr;
    const Value* entry = md.data.is_object() ? norvane::find_key(md.data, code) : nullptr;
    if (!entry) throw std::runtime_error("level-2 result holds no entry for " + code);
    // The entry points into md.data, so it is copied out before md goes away.
    return *entry;
}
}  // namespace

Value get_l2_quote(const std::vector<std::string>& field_list, const std::string& stock_code,
                   const TimeArg& start_time, const TimeArg& end_time, std::int64_t count) {
    // The three public readers differ only in the period name they pass on.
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
    // An array is taken as a list of records and keeps the default row index. An object is taken
    // as key -> record, and its keys become the row labels.
    if (rows.is_array()) return Frame::from_records(rows);
    if (!rows.is_object()) return Frame();
    Value records = Value::array();
    std::vector<std::string> keys;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        // Key and record are added in the same step, so label i belongs to row i.
        keys.push_back(it.key());
        records.push_back(it.value());
    }
    Frame f = Frame::from_records(records);
    // A table without columns gets no labels.
    if (f.num_columns() > 0) f.set_index(Index::labels(std::move(keys)));
    return f;
}

Value getDividFactors(const std::string& stock_code, const std::string& date) {
    // The client lookup sits inside the try as well, so an unreachable service also gives null
    // instead of an exception.
    try {
        ClientPtr client = get_client();
        Value flat = client->get_divid_factors(stock_code, date);
        // The reply is a flat list of alternating keys and value lists: [k1, [..], k2, [..]] gives
        // two entries. An odd length leaves a key without values, so the whole reply is refused.
        if (!flat.is_array() || flat.size() % 2 != 0) return nullptr;
        Value out = Value::object();
        for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
            Value values = flat[i + 1];
            if (!values.is_array()) return nullptr;
            // Shorter lists have no sixth value and pass unchanged.
            if (values.size() > 5) {
                const Value& v = values[5];
                if (v.is_number_float()) {
                    double d = v.get<double>();
                    // Converting a double outside the 64-bit range is undefined, and that range
                    // ends near 9.22e18, so larger values, infinities and NaN are refused before
                    // the cast.
                    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return nullptr;
                    // The cast cuts toward zero: 3.9 becomes 3 and -3.9 becomes -3.
                    values[5] = static_cast<std::int64_t>(d);
                } else if (!v.is_number_integer()) {
                    return nullptr;
                }
            }
            const Value& key = flat[i];
            // If a key occurs twice, the later values replace the earlier ones.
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
    // Empty text is not valid JSON and would fail in the parser, so it is answered here as no
    // ticks.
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
    // value() falls back to the default only when the key is absent. A "result" that is null or of
    // another type still gets through and is replaced here.
    if (!service.is_array()) service = Value::array();
    // Names the service already lists. They are copied out before the items are moved into the
    // result below.
    std::vector<std::string> names;
    for (const auto& item : service)
        if (const Value* n = norvane::find_key(item, "name"); n && n->is_string())
            names.push_back(n->get<std::string>());
    Value out = Value::array();
    for (const auto& row : TUPLE_PERIODS()) {
        if (row.desc.empty()) continue;
        // The service's own entry wins over the built-in row of the same name. With described rows
        // A and B and a service list of [B, C], the result is A, B, C, where B is the service's.
        if (std::find(names.begin(), names.end(), row.name) != names.end()) continue;
        out.push_back(Value{{"name", std::string(row.name)}, {"desc", std::string(row.desc)}});
    }
    for (auto& item : service) out.push_back(std::move(item));
    return out;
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
    // A result that is not a mapping gives an empty map, not an error, unlike the shape checks
    // below.
    if (!result.is_object()) return out;
    for (auto it = result.begin(); it != result.end(); ++it) {
        const Value& rows = it.value();
        // Each field holds one row per code, in the order of "stock". A different count would put
        // values under the wrong codes.
        if (!rows.is_array() || rows.size() != codes.size())
            bad_reply("whole-market rows do not match the codes");
        Frame f;
        // The reply is laid out by row and the table by column, so each label gathers one cell
        // from every row. For labels t1, t2 and rows [[1, 2], [3, 4]], column t1 is [1, 3] and
        // column t2 is [2, 4].
        for (std::size_t j = 0; j < labels.size(); ++j) {
            std::vector<Value> cells;
            for (const auto& row : rows) {
                // Must precede row[j]: a short row would otherwise be read past its end. As the
                // check sits inside the label loop, rows are not examined when there are no
                // labels.
                if (!row.is_array() || row.size() != labels.size())
                    bad_reply("whole-market row does not match the time labels");
                cells.push_back(row[j]);
            }
            f.set_column(labels[j], Column::from_values(cells));
        }
        // Without labels no column exists, so the field is still listed, with a table that has no
        // code index.
        if (f.num_columns() > 0) f.set_index(Index::labels(codes));
        out.emplace_back(it.key(), std::move(f));
    }
    return out;
}

// ---- feather files with parameters ----

bool write_feather(const std::string& dest_path, const Value& param, const Frame& df) {
    auto bin = zoutil::encode_document(param);
    // The parameters are attached to this copy, so the caller's table keeps its own metadata.
    Frame out = df;
    norvane::columnar::Metadata md = df.metadata();
    // A table that came from read_feather still carries its old parameters. They are removed
    // first, since metadata is a list of pairs and appending would leave two entries under one
    // key.
    md.erase(
        std::remove_if(md.begin(), md.end(),
                       [](const auto& kv) { return kv.first == "param_bin" || kv.first == "param_str"; }),
        md.end());
    // Built from a begin and end pair, so zero bytes inside the encoded document are kept and do
    // not end the string.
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
    // The span views the metadata text inside f, without a copy. If the key is missing it stays
    // empty.
    if (bin)
        doc = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bin->data()), bin->size());
    // Decoding has to finish before f is moved into the result, because doc points into its
    // metadata.
    Value param = zoutil::decode_document(doc);  // a file without parameters fails here
    return {std::move(param), std::move(f)};
}

}  // namespace brovik::zodata
