// Table periods: the data files the service names (inside the data folder only) and their records.
#include <filesystem>

#include "brovik/marketdata/results.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "columnar/ipc.hpp"

namespace brovik::zodata {
namespace fs = std::filesystem;
using results::bad_reply;
using results::list_of;
using results::records_table;

// ---- table periods ----

Value _get_data_file_path(const std::vector<std::string>& stocklist, const Value& period,
                          const std::string& date) {
    ValidatedPeriod p = _validate_period(period);
    ClientPtr client = get_client();
    // A period given as a pair has no name to send, so its period text goes out empty and metaid
    // with periodNum identify it.
    Value param{{"stocklist", list_of(stocklist)},
                {"period", period.is_string() ? p.name : std::string()},
                {"metaid", p.metaid},
                {"periodNum", p.period_ms},
                {"date", date}};
    Value reply = _BSON_call_common(common_control(client), "getdatafilepath", param);
    // A reply whose result is absent or not an object gives an empty object, so callers can loop
    // over the paths without testing first.
    Value result = reply.value("result", Value::object());
    return result.is_object() ? result : Value::object();
}

namespace {
// The service names the files; only files inside the data folder are read.
fs::path checked_local_path(const std::string& path, const std::string& data_dir) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." even when the tail of the path does not exist, so
    // both sides of the comparison below are in the same form.
    fs::path root = fs::weakly_canonical(fs::absolute(data_dir), ec);
    if (ec) throw std::runtime_error("the data folder cannot be resolved: " + data_dir);
    // A relative name is taken under the data folder. An absolute one stays as it is and must pass
    // the same check.
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(data_dir) / path;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) throw std::runtime_error("local data path cannot be resolved: " + path);
    // The comparison goes by path component, not by character: for the root /data, the file
    // /data2/x differs at "data2" and is refused, though its text begins the same way. Reaching
    // root.end() means that each component of the root matched.
    auto [r, q] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end()) throw std::runtime_error("local data path outside the data folder: " + path);
    return real;
}
}  // namespace

// Maps each key of the path reply to an array of decoded records, still under their raw field
// keys. An error on one path ends the whole call, so there is no partial result.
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
        // A file that yields no records still gets its key, with an empty array.
        out[it.key()] = std::move(records);
    }
    return out;
}

FrameMap _get_market_data_ex_tuple_period(const std::vector<std::string>& stock_list, const Value& period,
                                          const TimeArg& start_time, const TimeArg& end_time,
                                          std::int64_t count) {
    // Any other form of period returns before the service is called. The test also makes period[0]
    // below valid.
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

// Renames keys at each object level and leaves values alone. With the list {"0": "rating"}, the
// record {"0": "AA", "9": [{"0": 1}]} becomes {"rating": "AA", "9": [{"rating": 1}]}.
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
        // A key with no entry, or with an entry that is not a text, keeps its own name. If two
        // keys end up with the same name, the later one overwrites the earlier.
        const std::string key = name && name->is_string() ? name->get<std::string>() : it.key();
        out[key] = convert(it.value());
    }
    return out;
}

}  // namespace brovik::zodata
