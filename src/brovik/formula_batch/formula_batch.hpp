// Many formulas over many codes in one request to the data service ("callformulabatch").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace brovik::plexotools {

using norvane::Value;

// One formula request's fields, in the order the data service is sent them: a "callformula" request
// and each item of a batch start with these.
Value formula_request_fields(const std::string& formula_name, const std::string& stock_code,
                             const std::string& period, const Value& start_time, const Value& end_time,
                             std::int64_t count, const Value& dividend_type, const Value& extend_param);

// The request items: formula by formula, code by code, one copy per extend parameter (one item with an
// empty `extendparam` when none are given). Times and count go to the service as given. Throws
// std::invalid_argument when an extend parameter is not a mapping.
Value formula_batch_items(const std::vector<std::string>& formula_names,
                          const std::vector<std::string>& stock_codes, const std::string& period,
                          const Value& start_time = "", const Value& end_time = "", std::int64_t count = -1,
                          const std::string& dividend_type = "none",
                          const std::vector<Value>& extend_params = {});

// Sends the items under {"params": [...]} and returns the reply's `result` (a list of {stock, formula,
// result {timelist, outputs}}), or an empty mapping when the reply has none. The shared client's
// errors (no service, lost connection, the service's own failures) reach the caller unchanged.
Value call_formula_batch(const std::vector<std::string>& formula_names,
                         const std::vector<std::string>& stock_codes, const std::string& period,
                         const Value& start_time = "", const Value& end_time = "", std::int64_t count = -1,
                         const std::string& dividend_type = "none",
                         const std::vector<Value>& extend_params = {});

}  // namespace brovik::plexotools
