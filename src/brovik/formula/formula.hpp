// The formula service of the market-data module: request ids, subscriptions and binds of formulas with
// pushed results, waits for and fetches of results, one-off runs, stored formulas, index-data and
// factor-index tasks with progress, the service's custom market lists and data, and batch formula
// results as tabular records. Every call runs on the caller's thread and starts with get_client (which
// raises when no data service can be reached); the service's errors reach the caller unchanged.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;
using Bson = std::vector<std::uint8_t>;
// The caller's side of a formula push: the decoded data.
using FormulaCallback = std::function<void(const Value& data)>;

// A reply or status the service gave that ends a call as a failure; `detail` is that mapping.
class FormulaError : public std::runtime_error {
  public:
    FormulaError(const std::string& what, Value detail)
        : std::runtime_error(what), _detail(std::move(detail)) {}
    const Value& detail() const { return _detail; }

  private:
    Value _detail;
};

// The waits of the formula service. Polls every `*_poll`; a wait the caller gave no limit is also
// given up after its bound when one is set (none: only a result, a failure or a lost connection ends
// it). The clock, the sleep and the notice stream can be replaced so tests run in milliseconds.
struct FormulaWaits {
    std::chrono::milliseconds result_poll{500};
    std::chrono::milliseconds task_poll{500};
    std::chrono::milliseconds factor_poll{1000};
    int factor_stall_polls = 20;  // unchanged polls tolerated before the stall notice
    std::optional<std::chrono::milliseconds> result_bound;
    std::optional<std::chrono::milliseconds> task_bound;
    std::optional<std::chrono::milliseconds> factor_bound;
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
    std::function<void(std::chrono::milliseconds)> sleep;        // empty: this_thread::sleep_for
    std::ostream* out = nullptr;  // stall notice and progress bar; null: standard output
};
FormulaWaits formula_waits();
void set_formula_waits(FormulaWaits waits);

inline constexpr const char* kNotFindFormula = "not find formula ";
inline constexpr const char* kFactorStallNotice = "因子指数扩展数据生成进度长时间未更新，当前进度";
inline constexpr const char* kIndexTaskTimeout = "指数数据生成任务等待超时";
inline constexpr const char* kFactorIndexTimeout = "因子指数扩展数据生成等待超时";

// A new request id ("createrequestid"). A reply without an integer `result` raises FormulaError.
std::int64_t create_request_id();

// The request parameters sent for a formula. `dividend_type` none or empty sends "none". With
// `subscription`, adds `historycallback`/`realtimecallback` and `barmode` (the integer of
// extend_param's `barmode`, 0 when absent). Throws std::invalid_argument when extend_param is not a
// mapping or its `barmode` is not an integer (nor the text of one).
Value formula_request_params(const std::string& formula_name, const std::string& stock_code,
                             const std::string& period, const Value& start_time, const Value& end_time,
                             std::int64_t count, const std::optional<std::string>& dividend_type,
                             const Value& extend_param, bool subscription, bool has_callback);

// Subscribes a formula; pushes of its history and real-time results reach `callback` (decoded, on the
// library's thread, its errors printed and swallowed). Returns the request id.
std::int64_t subscribe_formula(const std::string& formula_name, const std::string& stock_code,
                               const std::string& period, const Value& start_time = "",
                               const Value& end_time = "", std::int64_t count = -1,
                               const std::optional<std::string>& dividend_type = std::nullopt,
                               const Value& extend_param = Value::object(),
                               FormulaCallback callback = nullptr);

// Waits for the request to finish and fetches its result. timeout_second: -1 no limit (but see
// FormulaWaits::result_bound), 0 fetch at once, else the limit in seconds. Raises
// "not find formula <id>", "wait formula <id> result timeout", or kConnectionLostError.
Value get_formula_result(std::int64_t request_id, const Value& start_time = "", const Value& end_time = "",
                         std::int64_t count = -1, double timeout_second = -1);

// Attaches a callback to an existing request (none: an empty mapping and no callback).
void bind_formula(std::int64_t request_id, FormulaCallback callback = nullptr);
void unsubscribe_formula(std::int64_t request_id);

// Runs a formula once; blocks until the service answers. The decoded reply.
Value call_formula(const std::string& formula_name, const std::string& stock_code, const std::string& period,
                   const Value& start_time = "", const Value& end_time = "", std::int64_t count = -1,
                   const std::optional<std::string>& dividend_type = std::nullopt,
                   const Value& extend_param = Value::object());

// Stored formulas; each returns the decoded reply.
Value create_formula(const std::string& formula_name, const std::string& formula_content,
                     const Value& formula_params = Value::object());
Value import_formula(const std::string& formula_name, const std::string& file_path);
Value del_formula(const std::string& formula_name);
Value get_formulas();

// Generates index data as a task of the service, showing its progress. Empty start and end mean
// "19700101" and "20380119". A status with a truthy `errorcode` raises FormulaError carrying it.
void generate_index_data(const std::string& formula_name, const Value& formula_param = Value::object(),
                         const std::vector<std::string>& stock_list = {}, const std::string& period = "1d",
                         const std::string& dividend_type = "none", const std::string& start_time = "",
                         const std::string& end_time = "", const std::string& fill_mode = "fixed",
                         double fill_value = std::numeric_limits<double>::quiet_NaN(),
                         const std::optional<std::string>& result_path = std::nullopt);

// Generates factor-index data; returns the final push's mapping. Calls are serialised.
Value gen_factor_index(const std::string& data_name, const std::string& formula_name, const Value& vars,
                       const Value& sector_list, const std::string& start_time = "",
                       const std::string& end_time = "", const std::string& period = "1d",
                       const std::string& dividend_type = "none");

// Replaces a market's trading days or stock list in the service's custom data (create, add, finish).
void reset_market_trading_day_list(const std::string& market, const Value& datas);
void reset_market_stock_list(const std::string& market, const Value& datas);
// Sends records of custom data ("pushcustomdata"), keys as given.
void push_custom_data(const Value& meta, const Value& datas, bool coverall = false);

// Batch formula results as tabular documents: a head {modelName, tableNameCn, fields} then one record
// per code and time. Fields are "formula.output" (others are ignored).
std::vector<Bson> get_tabular_formula(const std::vector<std::string>& codes,
                                      const std::vector<std::string>& fields, const std::string& period,
                                      const Value& start_time = "", const Value& end_time = "",
                                      std::int64_t count = -1, const std::string& dividend_type = "none");

namespace testkit {
// Default waits.
void reset_formula();
}  // namespace testkit

}  // namespace brovik::zodata
