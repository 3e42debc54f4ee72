/*
 * Answers the two table commands from the fixture and writes the files that hold such tables on
 * disk. Records given by field name pass through write_table_records, which builds a name-to-key
 * map for one metaid, renames each record with keyed and hands the result to write_local_records.
 * Records already under their stored keys can go to write_local_records directly, and feather
 * frames take their own path without any renaming.
 */
#include "platform/datacenter_sim/sim_tabular.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/datacenter_sim/sim_marketdata.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::sim {
namespace fs = std::filesystem;

extern const char* const kMetaInfoJson;

namespace {

// Rebuilds a value recursively: lists item by item, mappings with each key replaced, other values
// copied. With the two built-in names, {"time": 5, "stock": "X"} becomes {"G": 5, "S": "X"}.
// Nested mappings use the same flat map as the outer one.
Value keyed(const Value& v, const std::map<std::string, std::string>& keys, int metaid) {
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) out.push_back(keyed(item, keys, metaid));
        return out;
    }
    if (!v.is_object()) return v;
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto key = keys.find(it.key());
        if (key == keys.end())
            throw Error("metaid " + std::to_string(metaid) + " has no field named " + it.key());
        out[key->second] = keyed(it.value(), keys, metaid);
    }
    return out;
}

}  // namespace

const Value& table_fields() {
    static const Value table = Value::parse(kMetaInfoJson);
    return table;
}

std::string write_table_records(const std::string& data_dir, int metaid, long long period_ms,
                                const std::string& code, const std::vector<Value>& records) {
    std::map<std::string, std::string> keys{{"time", "G"}, {"stock", "S"}};
    // An unlisted metaid yields an empty mapping, so only "time" and "stock" are then accepted.
    const Value& info = table_fields().value(std::to_string(metaid), Value::object());
    const Value fields = info.value("fields", Value::object());
    // Inverts the table from key -> name to name -> key; a field without "desc" is addressed by
    // its own key.
    for (const auto& [key, field] : fields.items()) keys[field.value("desc", key)] = key;
    std::vector<Value> stored;
    // All records are renamed before the file is opened, so an unknown name throws without
    // touching an existing file.
    for (const auto& r : records) stored.push_back(keyed(r, keys, metaid));
    return write_local_records(data_dir, metaid, period_ms, code, stored);
}

std::optional<Value> answer_tabular(const Value& fixture, const std::string& interface,
                                    const std::string& name, const Value&) {
    if (interface != "commonControl" && interface != "custom_data_control") return std::nullopt;
    if (name == "getmetatabledatas")
        return Value::binary(to_bson(Value{{"result", fixture.value("tables", Value::array())}}));
    if (name == "downloadmetatabledata") return Value::binary(to_bson(Value{{"done", true}}));
    return std::nullopt;
}

std::string write_tabular_feather(const std::string& data_dir, const std::string& table,
                                  const norvane::columnar::Frame& frame,
                                  const norvane::columnar::WriteOptions& options) {
    const fs::path path = fs::path(data_dir) / "EP" / (table + "_Xdat2") / "data.fe";
    fs::create_directories(path.parent_path());
    norvane::columnar::write_file(path, frame, options);
    return path.string();
}

std::string write_local_records(const std::string& data_dir, int metaid, long long period_ms,
                                const std::string& code, const std::vector<Value>& records) {
    const std::string path = local_data_path(data_dir, metaid, period_ms, code);
    fs::create_directories(fs::path(path).parent_path());
    // Truncation replaces earlier content, so an empty record list leaves an empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& r : records) {
        const Bson doc = to_bson(r);
        out.write(reinterpret_cast<const char*>(doc.data()), static_cast<std::streamsize>(doc.size()));
    }
    // A stream's failure state persists, so this one check also sees a failed open.
    if (!out) throw Error("cannot write local records " + path);
    return path;
}

}  // namespace datacenter::sim
