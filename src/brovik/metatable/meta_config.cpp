/*
 * Loads the table descriptions from the data service and answers lookups on them. _init_metainfos
 * builds a fresh MetaMaps, with register_item adding one description at a time, and then publishes
 * it as a shared read-only snapshot. The lookups get their snapshot through loaded_maps, which
 * loads when the map they depend on is empty, and keep it for the length of the call. Period names
 * and field types are translated by fixed tables that need no load.
 */
#include "brovik/metatable/meta_config.hpp"

#include <iostream>
#include <mutex>

#include "brovik/zodata_core/zodata.hpp"

namespace brovik::metatable {
namespace {

// Guards the g_maps pointer only. The maps behind it are not changed after publishing, so they are
// read without the lock.
std::mutex g_mutex;
// Starts as an empty object and is only ever replaced by another object, so a snapshot can be
// dereferenced without a null check.
MapsPtr g_maps = std::make_shared<const MetaMaps>();

// Treats a missing key and a value that is not text alike, as "".
std::string text_of(const Value& desc, std::string_view key) {
    const Value* v = norvane::find_key(desc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Registers one item; what was registered before a failure stays.
void register_item(MetaMaps& maps, const Value& item) {
    // The id is checked before anything is stored, so an item without one leaves no trace in the
    // maps.
    const Value* id_value = norvane::find_key(item, "I");
    if (!id_value || !id_value->is_number_integer())
        throw std::invalid_argument("table description without I");
    const std::int64_t id = id_value->get<std::int64_t>();
    // A repeated id keeps its first place in the order, while the later description replaces the
    // earlier one.
    if (!maps.info.count(id)) maps.order.push_back(id);
    maps.info[id] = item;
    const std::string code = MetaMaps::table_code(item, id);
    // Codes and Chinese names share one map, so either finds the table; a table without a code is
    // found by its id as text, such as "2004".
    maps.tables[code] = id;
    // An empty Chinese name would make "" resolve to some table; it is not registered.
    if (std::string cn = text_of(item, "tableNameCn"); !cn.empty()) maps.tables[cn] = id;
    const Value* fields = norvane::find_key(item, "fields");
    if (!fields || !fields->is_object()) return;
    for (auto it = fields->begin(); it != fields->end(); ++it) {
        const Value* fcode = norvane::find_key(it.value(), "modelName");
        // By now the table and the fields before this one are registered, and they stay; the
        // fields after it are lost.
        if (!fcode || !fcode->is_string())
            throw std::invalid_argument("field " + it.key() + " of table " + code + " has no code");
        // For example, "bond_call_info.call_price" leads to {2001, "0"}: the table id and the key
        // that its records use.
        maps.fields[code + "." + fcode->get<std::string>()] = {id, it.key()};
    }
}

}  // namespace

// Periods from a month up are fixed lengths, not calendar ones: "1mon" is 30 days (30 * 86400000 =
// 2592000000), "1q" 90, "1hy" 180 and "1y" 365.
const std::vector<std::pair<std::string_view, std::int64_t>>& TABULAR_PERIODS() {
    static const std::vector<std::pair<std::string_view, std::int64_t>> periods{
        {"", 0},
        {"1m", 60000},
        {"5m", 300000},
        {"15m", 900000},
        {"30m", 1800000},
        {"60m", 3600000},
        {"1h", 3600000},
        {"1d", 86400000},
        {"1w", 604800000},
        {"1mon", 2592000000LL},
        {"1q", 7776000000LL},
        {"1hy", 15552000000LL},
        {"1y", 31536000000LL},
    };
    return periods;
}

// The match is exact and case-sensitive: "1m" gives 60000, while "1M" and the number 86400000 both
// throw.
std::int64_t tabular_period_ms(const Value& period) {
    if (period.is_string())
        for (const auto& [name, ms] : TABULAR_PERIODS())
            if (name == period.get_ref<const std::string&>()) return ms;
    throw std::invalid_argument("Unsupported period");
}

Value META_TYPECONV(const std::string& type) {
    if (type == "int" || type == "long") return 0;
    if (type == "double") return 0.0;
    if (type == "string") return "";
    if (type == "binary") return Value::binary({});
    throw std::invalid_argument("Unsupported type:" + type);
}

// Takes the type name from the default value, so the two cannot disagree, and an unsupported type
// throws here as well.
std::string field_value_type(const std::string& type) { return norvane::type_name(META_TYPECONV(type)); }

// The pointer leads into this snapshot, so the caller must hold the MapsPtr for as long as it uses
// the result.
const Value* MetaMaps::description(std::int64_t id) const {
    auto it = info.find(id);
    return it == info.end() ? nullptr : &it->second;
}

std::string MetaMaps::table_code(const Value& desc, std::int64_t id) {
    const Value* v = norvane::find_key(desc, "modelName");
    return v && v->is_string() ? v->get<std::string>() : std::to_string(id);
}

// Copies the pointer under the lock; the copy keeps its snapshot alive after a newer one is
// published.
MapsPtr current_maps() {
    std::lock_guard lock(g_mutex);
    return g_maps;
}

void _init_metainfos() {
    const Value reply = zodata::_BSON_call_common(zodata::common_control(zodata::get_client()),
                                                  "getmetatabledatas", Value::object());
    const Value* result = norvane::find_key(reply, "result");
    if (!result || !result->is_array())
        throw std::runtime_error("getmetatabledatas: the reply has no result list");
    // The new maps are filled privately. If the call or the reply check above throws, the
    // published maps stay as they were.
    auto maps = std::make_shared<MetaMaps>();
    for (const auto& item : *result) {
        if (!item.is_object()) continue;
        // Catching per item lets one bad description cost no more than its own unregistered part.
        try {
            register_item(*maps, item);
        } catch (const std::exception& e) {
            std::cout << "Traceback (table description skipped): " << e.what() << std::endl;
        }
    }
    // The lock is taken just for the swap, so readers do not wait while the service answers.
    std::lock_guard lock(g_mutex);
    g_maps = std::move(maps);
}

MapsPtr loaded_maps(bool for_fields) {
    MapsPtr maps = current_maps();
    // Emptiness is the only sign of "not loaded", so a service that returns no tables is asked
    // again on the next call. The check and the load are not one locked step: threads that arrive
    // together may each load, and each publishes a complete set.
    if (for_fields ? maps->fields.empty() : maps->info.empty()) {
        _init_metainfos();
        maps = current_maps();
    }
    return maps;
}

Value download_metatable_data() {
    return zodata::_BSON_call_common(zodata::common_control(zodata::get_client()), "downloadmetatabledata",
                                     Value::object());
}

Value get_metatable_list() {
    MapsPtr maps = loaded_maps(false);
    Value out = Value::object();
    for (std::int64_t id : maps->order) {
        const Value& desc = maps->info.at(id);
        out[MetaMaps::table_code(desc, id)] = text_of(desc, "tableNameCn");
    }
    return out;
}

Value get_metatable_config(const std::string& table) {
    MapsPtr maps = loaded_maps(false);
    auto it = maps->tables.find(table);
    const Value* desc = it == maps->tables.end() ? nullptr : maps->description(it->second);
    if (!desc) {
        std::cout << "[ERROR] Unknown table " << table << std::endl;
        throw LookupError(table);
    }
    // Returns a copy, which stays valid after the snapshot is released.
    return *desc;
}

// A single field of an unsupported type makes the whole call throw. The code is "" for a table
// without modelName, whereas get_metatable_list shows the id there.
Value get_metatable_info(const std::string& table) {
    const Value desc = get_metatable_config(table);
    Value fields = Value::array();
    if (const Value* f = norvane::find_key(desc, "fields"); f && f->is_object())
        for (const auto& fd : *f)
            fields.push_back({{"code", text_of(fd, "modelName")},
                              {"name", text_of(fd, "fieldNameCn")},
                              {"type", field_value_type(text_of(fd, "type"))}});
    return {{"code", text_of(desc, "modelName")},
            {"name", text_of(desc, "tableNameCn")},
            {"desc", text_of(desc, "desc")},
            {"fields", std::move(fields)}};
}

// Fills three parallel lists in one pass, so row i of each column belongs to the same field.
Frame get_metatable_fields(const std::string& table) {
    const Value info = get_metatable_info(table);
    std::vector<std::string> code, name, type;
    for (const auto& f : info["fields"]) {
        code.push_back(f["code"].get<std::string>());
        name.push_back(f["name"].get<std::string>());
        type.push_back(f["type"].get<std::string>());
    }
    Frame out;
    out.set_column("code", norvane::columnar::Column::texts(code));
    out.set_column("name", norvane::columnar::Column::texts(name));
    out.set_column("type", norvane::columnar::Column::texts(type));
    return out;
}

namespace testkit {
// Publishes a new empty set instead of clearing the old one, so snapshots still held elsewhere
// keep their content. The next loaded_maps call loads again.
void reset() {
    std::lock_guard lock(g_mutex);
    g_maps = std::make_shared<const MetaMaps>();
}
}  // namespace testkit

}  // namespace brovik::metatable
