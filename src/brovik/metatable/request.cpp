/*
 * Resolves requested names against the lookup maps, either into field lists grouped by table or
 * into one flat head document, and normalises count and time arguments. An item is tried first as
 * a table, then as a field. resolve_feather keeps one group per table name and fills in the shown
 * names once all groups are complete. Its results hold raw pointers to the descriptions handed out
 * by the maps, so those descriptions must outlive them.
 */
#include "brovik/metatable/request.hpp"

#include <algorithm>

#include "brovik/zodata_core/timetag.hpp"

namespace brovik::metatable::detail {
namespace {

// A missing key and a non-string value both give "", so a field described without a modelName gets
// an empty code, not an exception.
std::string text_of(const Value& desc, std::string_view key) {
    const Value* v = norvane::find_key(desc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Value* fields_of(const Value& desc) {
    const Value* f = norvane::find_key(desc, "fields");
    return f && f->is_object() ? f : nullptr;
}

FieldRef field_ref(const std::string& key, const Value& fdesc) {
    return {key, text_of(fdesc, "modelName"), text_of(fdesc, "type"), {}, &fdesc};
}

// The first entry of a key wins, so asking for a table and then for one of its fields adds nothing
// and keeps the order.
void add_field(TableRequest& t, FieldRef f) {
    for (const auto& have : t.fields)
        if (have.key == f.key) return;
    t.fields.push_back(std::move(f));
}

// The reference points into `out`, and a later push_back can move the elements: finish with it
// before calling group again.
TableRequest& group(std::vector<TableRequest>& out, const std::string& table, std::int64_t id,
                    const Value* desc) {
    for (auto& t : out)
        if (t.table == table) return t;
    out.push_back({table, id, desc, {}});
    return out.back();
}

Value head_field(const FieldRef& f) {
    return {{"key", f.key},
            {"fieldNameCn", text_of(*f.desc, "fieldNameCn")},
            {"modelName", f.code},
            {"type", f.type},
            {"unit", text_of(*f.desc, "unit")}};
}

}  // namespace

std::vector<TableRequest> resolve_feather(const MetaMaps& maps, const std::vector<std::string>& request,
                                          bool by_key) {
    std::vector<TableRequest> out;
    for (const auto& item : request) {
        if (auto t = maps.tables.find(item); t != maps.tables.end()) {
            const Value* desc = maps.description(t->second);
            if (!desc) continue;
            TableRequest& g = group(out, item, t->second, desc);
            if (const Value* fields = fields_of(*desc))
                for (auto it = fields->begin(); it != fields->end(); ++it)
                    add_field(g, field_ref(it.key(), it.value()));
            continue;
        }
        auto f = maps.fields.find(item);
        if (f == maps.fields.end()) continue;
        const Value* desc = maps.description(f->second.first);
        const Value* fields = desc ? fields_of(*desc) : nullptr;
        const Value* fdesc = fields ? norvane::find_key(*fields, f->second.second) : nullptr;
        if (!fdesc) continue;
        // A lone field is grouped under its table's code, so it joins a whole-table request only
        // if that table was asked for by the same text.
        add_field(group(out, MetaMaps::table_code(*desc, f->second.first), f->second.first, desc),
                  field_ref(f->second.second, *fdesc));
    }
    for (auto& t : out)
        for (auto& f : t.fields) f.name = by_key ? f.key : t.table + "." + f.code;
    return out;
}

// Repeated fields are listed again here, unlike in resolve_feather. The table entries come from
// the last item that resolved, and metaId is absent if none did.
Value head_document(const MetaMaps& maps, const std::vector<std::string>& request, bool strict) {
    Value head{{"modelName", ""}, {"tableNameCn", ""}, {"fields", Value::array()}};
    auto set_table = [&](std::int64_t id, const Value& desc) {
        head["modelName"] = text_of(desc, "modelName");
        head["tableNameCn"] = text_of(desc, "tableNameCn");
        head["metaId"] = id;
    };
    for (const auto& item : request) {
        if (auto t = maps.tables.find(item); t != maps.tables.end()) {
            const Value* desc = maps.description(t->second);
            if (!desc) continue;
            set_table(t->second, *desc);
            if (const Value* fields = fields_of(*desc))
                for (auto it = fields->begin(); it != fields->end(); ++it)
                    head["fields"].push_back(head_field(field_ref(it.key(), it.value())));
            continue;
        }
        auto f = maps.fields.find(item);
        if (f == maps.fields.end()) {
            // A bare name (no dot) reads as a table; a dotted one as a field, which is skipped.
            if (strict && item.find('.') == std::string::npos) throw LookupError(item);
            continue;
        }
        const Value* desc = maps.description(f->second.first);
        const Value* fields = desc ? fields_of(*desc) : nullptr;
        const Value* fdesc = fields ? norvane::find_key(*fields, f->second.second) : nullptr;
        if (!fdesc) continue;
        set_table(f->second.first, *desc);
        head["fields"].push_back(head_field(field_ref(f->second.second, *fdesc)));
    }
    return head;
}

// Other negative counts pass unchanged: 7 stays 7 and -5 stays -5, while 0, 2.5 and "7" give -1.
std::int64_t checked_count(const Value& count) {
    if (!count.is_number_integer()) return -1;
    const auto n = count.get<std::int64_t>();
    return n == 0 ? -1 : n;
}

std::int64_t start_limit(const std::string& text) {
    try {
        return static_cast<std::int64_t>(zodata::datetime_to_timetag(text));
    } catch (const std::exception&) {
        return 0;
    }
}

// The limit is inclusive, so it moves to the last millisecond of the day or second named. At
// UTC+8, "20240102" is 1704124800000 and becomes 1704211199999. Text of another length means no
// limit and is not parsed.
std::int64_t end_limit(const std::string& text) {
    if (text.size() != 8 && text.size() != 14) return 0;
    try {
        const auto ms = static_cast<std::int64_t>(zodata::datetime_to_timetag(text));
        return text.size() == 8 ? ms + 86400000 - 1 : ms + 999;
    } catch (const std::exception&) {
        return 0;
    }
}

// A NUL is refused because file calls taking C strings would end the name there.
bool one_path_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace brovik::metatable::detail
