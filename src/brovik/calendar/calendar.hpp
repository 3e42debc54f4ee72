// Calendars, contracts and options of the market-data module: trading days and holidays, the trading
// calendar extended into the future from the holiday list, trading periods, main and secondary main
// contracts, the contracts of a product tradable on a day, convertible-bond information, option
// details and lists (now and historically), new issues and the ST history of a stock. Every call runs
// on the caller's thread over the shared client (get_client raises when no data service can be
// reached); errors of the service reach the caller unchanged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brovik/marketdata/marketdata.hpp"
#include "columnar/frame.hpp"
#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;
using norvane::columnar::Frame;

inline constexpr const char* kCalendarMarketError = "暂不支持除SH,SZ以外市场的交易日历";
inline constexpr const char* kNoTradingDaysError = "交易日列表为空";
inline constexpr const char* kNoHolidaysError = "节假日数据为空";

// ---- trading days and calendars ----

// Time tags of the market's trading days, as the service gives them.
Value get_trading_dates(const std::string& market, const TimeArg& start_time = "",
                        const TimeArg& end_time = "", std::int64_t count = -1);
// Holidays as "YYYYMMDD".
std::vector<std::string> get_holidays();
// Time tag of the market's last trading day, as the service gives it.
Value get_market_last_trade_date(const std::string& market);

// Known trading days, then every later weekday that is not a holiday, up to the end ("YYYYMMDD"). Only
// "SH" and "SZ"; throws std::runtime_error with the calendar texts, std::invalid_argument for a date
// text that is not "YYYYMMDD".
std::vector<std::string> get_trading_calendar(const std::string& market, const std::string& start_time = "",
                                              const std::string& end_time = "");
// The service's future trading days inside [start_time, end_time] (defaults 19800101 and 20381231).
std::vector<std::string> compute_coming_trading_calendar(const std::string& market,
                                                         const std::string& start_time = "",
                                                         const std::string& end_time = "");

// ---- trading periods (the service's replies, unchanged) ----

Value get_trading_period(const std::string& stock_code);
Value get_kline_trading_period(const std::string& stock_code);
// The reply's `result`, else an empty list.
Value get_all_trading_periods();
Value get_all_kline_trading_periods();

// ---- main contracts ----

// Each entry marks a change of contract: (time tag of the table row, "code.market").
struct ContractSeries {
    std::vector<std::int64_t> index;
    std::vector<std::string> values;
    bool operator==(const ContractSeries&) const = default;
};
// none (only an end time; a secondary main contract of a code not ending in "00"), a code ("" when
// none), or a series over a range.
using ContractAnswer = std::variant<std::monostate, std::string, ContractSeries>;

// Throws std::invalid_argument for a code without a market suffix.
ContractAnswer get_main_contract(const std::string& code_market, const std::string& start_time = "",
                                 const std::string& end_time = "");
ContractAnswer get_sec_main_contract(const std::string& code_market, const std::string& start_time = "",
                                     const std::string& end_time = "");

// ---- convertible bonds ----

// The service's information on one convertible bond, decoded ({} when it has none).
Value get_cb_info(const std::string& stockcode);

// The four bond tables through the tabular feather reader: the code, the table as the only field,
// the table's own period and the two times unchanged.
Frame bnd_get_conversion_price(const std::string& stock_code, const std::string& start_time = "",
                               const std::string& end_time = "");
Frame bnd_get_call_info(const std::string& stock_code, const std::string& start_time = "",
                        const std::string& end_time = "");
Frame bnd_get_put_info(const std::string& stock_code, const std::string& start_time = "",
                       const std::string& end_time = "");
Frame bnd_get_amount_change(const std::string& stock_code, const std::string& start_time = "",
                            const std::string& end_time = "");

// ---- option and futures contracts ----

// The terminal's sector names of one market's option and futures contracts ("" where the market has
// none); none for a market without contracts of either kind.
struct ContractSectors {
    std::string current_options, expired_options, current_futures, expired_futures;
};
std::optional<ContractSectors> contract_sectors(const std::string& market);

// Contracts of the product of a main continuous code ("IF00.IF") listed on or before and expiring on or
// after `date` ("YYYYMMDD"; none: the market's last trading day), without duplicates.
std::vector<std::string> get_trading_contract_list(const std::string& stockcode,
                                                   const std::optional<std::string>& date = std::nullopt);

// The option record (34 keys in order); {} for an instrument that is not an option; null for an
// unknown code.
Value get_option_detail_data(const std::string& optioncode);
// With an underlying: its options (list). Empty: underlying -> its options, over every current option
// sector (mapping in order of first appearance).
Value get_option_undl_data(const std::string& undl_code_ref = "");
// Options of an underlying by expiry month ("YYYYMM") or by a day ("YYYYMMDD", listed by then and, with
// `isavailavle`, not expired before it); `opttype` "C", "P" (any case) or "" for both. Throws
// std::invalid_argument for another type.
std::vector<std::string> get_option_list(const std::string& undl_code, const std::string& dedate,
                                         const std::string& opttype = "", bool isavailavle = false);

// ---- new issues and ST history ----

// One record per item of the service, with exactly the 18 new-issue keys (null when absent).
Value get_ipo_info(const std::string& start_time = "", const std::string& end_time = "");
// Status name ("ST", "*ST", "PT") -> [[start date, end date], ...] from the terminal's ST history file;
// {} when the file cannot be read.
Value get_his_st_data(const std::string& stock_code);

// ---- historical option lists ----

// date text -> the option contracts listed and not expired that day, in trading-day order.
using DatedTables = std::vector<std::pair<std::string, Frame>>;
// Throws std::invalid_argument for an underlying without a market suffix.
DatedTables get_his_option_list_batch(const std::string& undl_code, const std::string& start_time = "",
                                      const std::string& end_time = "");
// The table of that day; none for an empty date or a day without one.
std::optional<Frame> get_his_option_list(const std::string& undl_code, const std::string& dedate);

// The per-day selection over an option-contract table (columns `time`, "上市日", "到期日", "方向", ...),
// for the given trading days (market midnight time tags). Rows of one time tag are found by binary
// search over the time column.
DatedTables _select_option_days(const Frame& table, const std::vector<std::int64_t>& day_tags);

}  // namespace brovik::zodata
