// The downloads that fill the terminal's local data: history of one or many codes, financial
// statements, sectors, holidays, contracts, index weights, convertible bonds, ETF lists, ST history
// and tabular tables. Every call runs on the caller's thread and starts with get_client.
//
// Waits: a history download waits for the library's progress reports (polling every
// `history_poll`), a tabular download for the service's work progress (every `tabular_poll`). Each
// wait also ends on a lost connection ("行情服务连接断开"), when no progress arrived for
// `inactivity_limit` (the download is stopped first), and when the caller's stop token is triggered
// (the download is stopped, DownloadInterrupted is raised).
#pragma once
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "brovik/marketdata/marketdata.hpp"
#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;

inline constexpr const char* kDownloadFailedPrefix = "下载数据失败：";
inline constexpr const char* kDownloadInterruptedError = "下载数据已中断";

struct DownloadSettings {
    std::chrono::milliseconds history_poll{100};
    std::chrono::milliseconds tabular_poll{1000};
    // Longest time without any progress before a wait gives up.
    std::chrono::milliseconds inactivity_limit{std::chrono::minutes(10)};
};
DownloadSettings download_settings();
void set_download_settings(const DownloadSettings& settings);

// The wait was interrupted by the caller; the download was asked to stop.
class DownloadInterrupted : public std::runtime_error {
  public:
    DownloadInterrupted() : std::runtime_error(kDownloadInterruptedError) {}
};

// A tabular download whose progress reported `errormsg`; status() is the whole progress mapping.
class TabularDownloadError : public std::runtime_error {
  public:
    explicit TabularDownloadError(Value status);
    const Value& status() const { return _status; }

  private:
    Value _status;
};

// The caller's view of a history download's progress: {finished, total, message, ...}.
using DownloadProgressCallback = std::function<void(const Value& progress)>;

// One code. With the service's download version unknown: a table period by "downloadmetadata", else
// the library's blocking supply_history_data; returns null. Otherwise the result of
// download_history_data2 for that one code.
Value download_history_data(const std::string& stock_code, const Value& period,
                            const TimeArg& start_time = "", const TimeArg& end_time = "",
                            std::optional<bool> incrementally = std::nullopt, std::stop_token stop = {});
inline Value supply_history_data(const std::string& stock_code, const Value& period,
                                 const TimeArg& start_time = "", const TimeArg& end_time = "",
                                 std::optional<bool> incrementally = std::nullopt) {
    return download_history_data(stock_code, period, start_time, end_time, incrementally);
}

// Many codes: mapping code -> download information, whose `start_time` / `end_time` are local
// date-time texts "YYYY-MM-DD hh:mm:ss". Throws "下载数据失败：<message>" when the progress reports
// failure, kConnectionLostError when the connection is lost during the wait.
Value download_history_data2(const std::vector<std::string>& stock_list, const Value& period,
                             const TimeArg& start_time = "", const TimeArg& end_time = "",
                             DownloadProgressCallback callback = {},
                             std::optional<bool> incrementally = std::nullopt, std::stop_token stop = {});
Value download_history_data2(const std::string& stock_code, const Value& period,
                             const TimeArg& start_time = "", const TimeArg& end_time = "",
                             DownloadProgressCallback callback = {},
                             std::optional<bool> incrementally = std::nullopt, std::stop_token stop = {});

// The financial tables downloaded when none are named, in order.
const std::vector<std::string>& default_financial_tables();
void download_financial_data(const std::vector<std::string>& stock_list,
                             const std::vector<std::string>& table_list = {}, const TimeArg& start_time = "",
                             const TimeArg& end_time = "", std::optional<bool> incrementally = std::nullopt);
// Code by code, table by table, with {finished, total} after each step.
void download_financial_data2(const std::vector<std::string>& stock_list,
                              const std::vector<std::string>& table_list = {}, const TimeArg& start_time = "",
                              const TimeArg& end_time = "", DownloadProgressCallback callback = {});

Value download_sector_data();
Value download_holiday_data(bool incrementally = true);  // the service's reply
Value download_his_st_data();                            // the service's reply
void download_index_weight();
void download_history_contracts(bool incrementally = true);
Value download_cb_data();  // the library's result
void download_etf_info();

// Tabular tables; `period` is a name or a pair [metaid, period ms]. Shows a console progress bar.
void download_tabular_data(const std::vector<std::string>& stock_list, const Value& period,
                           const TimeArg& start_time = "", const TimeArg& end_time = "",
                           std::optional<bool> incrementally = std::nullopt,
                           const std::string& download_type = "validationbypage",
                           const std::string& source = "", std::stop_token stop = {});

// The module-private steps.
void _download_history_data(const std::string& stock_code, const std::string& period,
                            const std::string& start_time, const std::string& end_time);
Value _download_history_data_by_metaid(const std::string& stock_code, int metaid, std::int64_t period,
                                       const std::string& start_time, const std::string& end_time,
                                       bool incrementally);

namespace testkit {
using NowFn = std::function<std::chrono::steady_clock::time_point()>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
// The waits' clock and sleep (both empty: the real ones). The clock is read from the library's thread
// too.
void set_download_clock(NowFn now, SleepFn sleep);
// Where progress bars and traces go (standard output when null).
void set_download_output(std::ostream* out);
}  // namespace testkit

}  // namespace brovik::zodata
