// What the readers share: the field request resolved against the lookup maps, the period and count
// check, and the time limits of the feather readers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "brovik/metatable/meta_config.hpp"

namespace brovik::metatable::detail {

struct FieldRef {
    std::string key;   // field key in the description ("G", "S", ...)
    std::string code;  // field code (modelName)
    std::string type;
    std::string name;  // the shown name the reader gives it
    const Value* desc = nullptr;
};

struct TableRequest {
    std::string table;  // as requested (a field's table: its code)
    std::int64_t id = 0;
    const Value* desc = nullptr;
    std::vector<FieldRef> fields;  // no key twice
};

// Feather readers: unknown tables and fields are skipped; a table alone gives all its fields. `by_key`
// names each field by its key, else by the table as requested, a dot and the field code.
std::vector<TableRequest> resolve_feather(const MetaMaps& maps, const std::vector<std::string>& request,
                                          bool by_key);

// The head document of the request; with `strict`, an unknown table given alone throws LookupError,
// otherwise it is skipped.
Value head_document(const MetaMaps& maps, const std::vector<std::string>& request, bool strict);

// -1 for a count that is not an integer or is 0.
std::int64_t checked_count(const Value& count);

// Local-time limits in ms; 0 = no limit.
std::int64_t start_limit(const std::string& text);
std::int64_t end_limit(const std::string& text);

// A name that is one path component (no separator, not "." or ".."), so it cannot leave its folder.
bool one_path_component(const std::string& name);

}  // namespace brovik::metatable::detail
