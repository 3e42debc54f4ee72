// Period names and the terminal's table periods: a period is a name ("1d", "tick", "brokerqueue") or a
// pair [metaid, period ms].
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;

struct TuplePeriod {
    std::string_view name;
    int metaid;
    std::int64_t period_ms;
    std::string_view desc;
};
// The table periods, in table order.
const std::vector<TuplePeriod>& TUPLE_PERIODS();
// (3001, period ms) -> bar name.
const std::vector<std::pair<std::int64_t, std::string_view>>& STR_PERIODS();

// Bar periods and the periods the library may read from local files first.
bool is_bar_period(std::string_view name);
bool is_local_period(std::string_view name);

struct ValidatedPeriod {
    std::string name;  // bar name of a bar pair, else "" for a pair; the text itself for a text
    int metaid = -1;
    std::int64_t period_ms = -1;
    bool operator==(const ValidatedPeriod&) const = default;
};
// A pair, a table-period name or any other text. Throws std::invalid_argument for anything else.
ValidatedPeriod _validate_period(const Value& period);

// The metaid of a period whose records carry numeric field keys ("snapshotindex", "etfiopv"), or none.
std::optional<int> _needconvert_period(const Value& period);

// True for a pair [integer, integer].
bool is_period_pair(const Value& period);

}  // namespace brovik::zodata
