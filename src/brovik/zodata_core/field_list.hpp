// Field names of the terminal's table data sets, read from the kit's metaInfo.json.
#pragma once
#include "common/value.hpp"

namespace brovik::zodata {

// Mapping field key -> field name for `metaid` (an integer or its decimal text), with "G" -> "time" and
// "S" -> "stock"; empty when the table lacks the metaid. The table is read once and cached; a missing
// or invalid file throws std::runtime_error.
norvane::Value get_field_list(const norvane::Value& metaid);

namespace testkit {
void reset_field_list();
}  // namespace testkit

}  // namespace brovik::zodata
