// The read side of the market-data module: bars, ticks, level-2 data and table periods of codes,
// turned into tables; latest ticks, dividend factors, the period list, Hong Kong broker queues, the
// whole-market latest bars and feather files with parameters. Every call runs on the caller's thread
// and starts with get_client (which raises when no data service can be reached); the service's
// errors reach the caller unchanged.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brovik/marketdata/periods.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "columnar/frame.hpp"

namespace brovik::zodata {

using norvane::columnar::Frame;

// code -> table (or field -> table), in the service's order.
using FrameMap = std::vector<std::pair<std::string, Frame>>;
const Frame* find_frame(const FrameMap& map, const std::string& key);

// A start or end time: a text ("" no bound, "YYYYMMDD", "YYYYMMDDhhmmss") or a date-time, which
// reaches the library as its millisecond time tag.
class TimeArg {
  public:
    TimeArg() = default;
    TimeArg(const char* text) : _text(text) {}
    TimeArg(std::string text) : _text(std::move(text)) {}
    TimeArg(std::chrono::system_clock::time_point when) : _when(when) {}
    // What the library receives: the text, or the time tag as a number.
    Value to_library() const;
    const std::string& text() const { return _text; }

  private:
    std::string _text;
    std::optional<std::chrono::system_clock::time_point> _when;
};

// ---- readers by version ----

// "v2": bar periods give index [[codes], [time labels]] and field -> 2-D array (rows codes, columns
// time labels); other periods code -> 1-D record array. Arrays view the library's memory.
struct V2Result {
    Value index;  // null for other periods
    std::vector<std::pair<std::string, std::shared_ptr<const Array>>> arrays;
};

V2Result get_market_data_ori(const std::vector<std::string>& field_list = {},
                             const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                             const TimeArg& start_time = "", const TimeArg& end_time = "",
                             std::int64_t count = -1, const std::string& dividend_type = "none",
                             bool fill_data = true, bool enable_read_from_server = true,
                             const std::optional<std::string>& data_dir = std::nullopt);

// Bar periods: field -> table (rows codes, columns time labels) in `tables`; other periods: the
// "v2" result as it came in `raw`.
struct MarketData {
    FrameMap tables;
    V2Result raw;
};
// The field tables of a "v2" bar read (what get_market_data gives in `tables`).
FrameMap bar_tables(const V2Result& raw);
MarketData get_market_data(const std::vector<std::string>& field_list = {},
                           const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                           const TimeArg& start_time = "", const TimeArg& end_time = "",
                           std::int64_t count = -1, const std::string& dividend_type = "none",
                           bool fill_data = true);
inline MarketData gmd(const std::vector<std::string>& field_list = {},
                      const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                      const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1,
                      const std::string& dividend_type = "none", bool fill_data = true) {
    return get_market_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                           fill_data);
}

// "v3": code -> [records with `time`], as received.
Value get_market_data_ex_ori(const std::vector<std::string>& field_list = {},
                             const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                             const TimeArg& start_time = "", const TimeArg& end_time = "",
                             std::int64_t count = -1, const std::string& dividend_type = "none",
                             bool fill_data = true, bool enable_read_from_server = true,
                             const std::optional<std::string>& data_dir = std::nullopt);

// "v4": code -> table with the row labels the service gave and the packed columns adopted as they are.
FrameMap _get_market_data_ex_ori_221207(const std::vector<std::string>& field_list = {},
                                        const std::vector<std::string>& stock_list = {},
                                        const Value& period = "1d", const TimeArg& start_time = "",
                                        const TimeArg& end_time = "", std::int64_t count = -1,
                                        const std::string& dividend_type = "none", bool fill_data = true,
                                        bool enable_read_from_server = true,
                                        const std::optional<std::string>& data_dir = std::nullopt);

// "v5": one table of all codes from the service's IPC stream, indexed by `time` + 8 h (market time).
Frame _get_market_data_ex_250414(const std::vector<std::string>& field_list = {},
                                 const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                                 const TimeArg& start_time = "", const TimeArg& end_time = "",
                                 std::int64_t count = -1, const std::string& dividend_type = "none",
                                 bool fill_data = true, bool enable_read_from_server = true,
                                 const std::optional<std::string>& data_dir = std::nullopt);

// code -> table: broker queues, table periods, bars ("v4") or other periods ("v3").
FrameMap get_market_data_ex(const std::vector<std::string>& field_list = {},
                            const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                            const TimeArg& start_time = "", const TimeArg& end_time = "",
                            std::int64_t count = -1, const std::string& dividend_type = "none",
                            bool fill_data = true);
inline FrameMap gmd2(const std::vector<std::string>& field_list = {},
                     const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                     const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1,
                     const std::string& dividend_type = "none", bool fill_data = true) {
    return get_market_data_ex(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                              fill_data);
}

// code -> table indexed by market time (`time` + 8 h as a time of no zone, in ms), whatever the
// machine's zone.
FrameMap get_market_data3(const std::vector<std::string>& field_list = {},
                          const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                          const TimeArg& start_time = "", const TimeArg& end_time = "",
                          std::int64_t count = -1, const std::string& dividend_type = "none",
                          bool fill_data = true, bool enable_read_from_server = true);
inline FrameMap gmd3(const std::vector<std::string>& field_list = {},
                     const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                     const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1,
                     const std::string& dividend_type = "none", bool fill_data = true,
                     bool enable_read_from_server = true) {
    return get_market_data3(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                            fill_data, enable_read_from_server);
}

// Like get_market_data_ex for bars and other periods, from the local files only.
FrameMap get_local_data(const std::vector<std::string>& field_list = {},
                        const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                        const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1,
                        const std::string& dividend_type = "none", bool fill_data = true,
                        const std::optional<std::string>& data_dir = std::nullopt);
inline FrameMap gld(const std::vector<std::string>& field_list = {},
                    const std::vector<std::string>& stock_list = {}, const Value& period = "1d",
                    const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1,
                    const std::string& dividend_type = "none", bool fill_data = true,
                    const std::optional<std::string>& data_dir = std::nullopt) {
    return get_local_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                          fill_data, data_dir);
}

// Level-2 records of one code; null when the service has none. Throws when a non-empty result holds
// no entry for the code.
Value get_l2_quote(const std::vector<std::string>& field_list, const std::string& stock_code,
                   const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1);
Value get_l2_order(const std::vector<std::string>& field_list, const std::string& stock_code,
                   const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = -1);
Value get_l2_transaction(const std::vector<std::string>& field_list, const std::string& stock_code,
                         const TimeArg& start_time = "", const TimeArg& end_time = "",
                         std::int64_t count = -1);

// One row per dividend-factor entry.
Frame get_divid_factors(const std::string& stock_code, const std::string& start_time = "",
                        const std::string& end_time = "");
// date key -> list of factor values (the sixth made an integer); null on any failure.
Value getDividFactors(const std::string& stock_code, const std::string& date);

// code -> tick record.
Value get_full_tick(const std::vector<std::string>& code_list);

// [{"name", "desc"}]: the table periods with a description the service lacks, then the service's list.
Value get_period_list();

// broker id (text) -> broker name; read once per process.
Value get_hk_broker_dict();
// The same table as [id, name] pairs, the ids as the records carry them (numbers stay numbers).
Value get_hk_broker_pairs();
// code -> broker-queue records; with names, every broker id becomes [id, name].
Value get_broker_queue_data(const std::vector<std::string>& stock_list = {}, const TimeArg& start_time = "",
                            const TimeArg& end_time = "", std::int64_t count = -1,
                            bool show_broker_name = false);
Value _covert_hk_broke_data(Value ori_data);

// field -> table (rows codes, columns time labels) of the whole market's latest bars.
FrameMap get_full_kline(const std::vector<std::string>& field_list = {},
                        const std::vector<std::string>& stock_list = {}, const Value& period = "1m",
                        const TimeArg& start_time = "", const TimeArg& end_time = "", std::int64_t count = 1,
                        const std::string& dividend_type = "none", bool fill_data = true);

// Table periods: the files the service names, read record by record.
Value _get_data_file_path(const std::vector<std::string>& stocklist, const Value& period,
                          const std::string& date = "20380119");
Value _get_market_data_ex_tuple_period_ori(const std::vector<std::string>& stock_list, const Value& period,
                                           const TimeArg& start_time = "", const TimeArg& end_time = "",
                                           std::int64_t count = -1);
FrameMap _get_market_data_ex_tuple_period(const std::vector<std::string>& stock_list, const Value& period,
                                          const TimeArg& start_time = "", const TimeArg& end_time = "",
                                          std::int64_t count = -1);
Value _convert_component_info(const Value& data, const Value& convert_field_list);

// Feather files whose schema carries parameters ("param_bin" BSON, "param_str" JSON).
bool write_feather(const std::string& dest_path, const Value& param, const Frame& df);
std::pair<Value, Frame> read_feather(const std::string& file_path);

namespace testkit {
void reset_broker_cache();
}  // namespace testkit

}  // namespace brovik::zodata
