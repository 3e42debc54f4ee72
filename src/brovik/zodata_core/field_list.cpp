/*
 * Answers field-name lookups from a table held in the shared state and filled from metaInfo.json
 * on first use. A lookup checks the table under the state's mutex, and only if it is empty reads
 * and converts the file with the mutex released, then locks again to store the result. Read and
 * parse errors pass to the caller and leave the table empty.
 */
#include "brovik/zodata_core/field_list.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "brovik/zodata_core/kit_folder.hpp"
#include "brovik/zodata_core/state.hpp"
#include "common/ordered_keys.hpp"

namespace brovik::zodata {
using norvane::Value;

namespace {

Value read_meta_info() {
    const auto file = zodatacenter::default_config_dir() / "metaInfo.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("No such file or directory: '" + file.string() + "'");
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return norvane::parse_json(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("invalid " + file.string() + ": " + e.what());
    }
}

// Filled through ObjectFill: a table of many thousand fields would cost the square of their number.
Value build_cache(const Value& table) {
    Value cache = Value::object();
    // A root that is not an object gives an empty table, which the lookup treats as not loaded
    // yet.
    if (!table.is_object()) return cache;
    norvane::detail::ObjectFill tables(cache);
    for (const auto& [metaid, info] : table.items()) {
        Value fields = Value::object();
        norvane::detail::ObjectFill names(fields);
        if (const Value* f = norvane::find_key(info, "fields"); f && f->is_object()) {
            for (const auto& [key, field] : f->items()) {
                const Value* desc = norvane::find_key(field, "desc");
                names.add(std::string(key), Value(desc ? norvane::to_text(*desc) : key));
            }
        }
        // Added after the table's own fields so that these two names win over any G or S in the
        // file; a metaid without fields still gets both.
        names.add("G", Value("time"));
        names.add("S", Value("stock"));
        names.finish();
        tables.add(std::string(metaid), std::move(fields));
    }
    tables.finish();
    return cache;
}

}  // namespace

Value get_field_list(const Value& metaid) {
    const std::string key = metaid.is_string() ? metaid.get<std::string>() : norvane::to_text(metaid);
    auto& st = detail::state();
    {
        std::lock_guard lock(st.mutex);
        // Once the table is filled, an unknown metaid yields an empty object and does not cause
        // another read.
        if (!st.meta_field_list.empty()) {
            const Value* hit = norvane::find_key(st.meta_field_list, key);
            return hit ? *hit : Value::object();
        }
    }
    // Read outside the lock; an empty table leaves the cache empty so the next call reads again.
    Value cache = build_cache(read_meta_info());
    std::lock_guard lock(st.mutex);
    // Two threads may both have read the file; the first to store wins and the other's copy is
    // dropped, so later calls see one table.
    if (st.meta_field_list.empty()) st.meta_field_list = std::move(cache);
    const Value* hit = norvane::find_key(st.meta_field_list, key);
    return hit ? *hit : Value::object();
}

namespace testkit {
void reset_field_list() {
    auto& st = detail::state();
    std::lock_guard lock(st.mutex);
    st.meta_field_list = Value::object();
}
}  // namespace testkit

}  // namespace brovik::zodata
