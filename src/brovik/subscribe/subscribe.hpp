// Subscriptions to the quotes of one code (bars, ticks, table periods, thousand-level books) and to
// whole-market quotes, the connection-status watch, and the snapshot queries of thousand-level queues,
// indicator mirrors, order rank and subscription lists. Every call runs on the caller's thread and
// starts with get_client; callbacks run on the library's thread through the wrappers of
// callback_wrapper.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/subscribe/callback_wrapper.hpp"

namespace brovik::zodata {

inline constexpr const char* kGearAndPriceError = "不能同时指定档位和价格";

// A price filter of the thousand-level queue: one price, a range (low, high) in 0.01 steps, or a
// list of prices.
struct ThousandPrice {
    enum class Kind { Single, Range, List } kind = Kind::Single;
    std::vector<double> prices;  // Single: one, Range: low and high, List: the prices
    static ThousandPrice single(double p) { return {Kind::Single, {p}}; }
    static ThousandPrice range(double low, double high) { return {Kind::Range, {low, high}}; }
    static ThousandPrice list(std::vector<double> p) { return {Kind::List, std::move(p)}; }
};
// Prices in units of 1/10000, rounded to the nearest unit, ascending. Throws std::invalid_argument for a
// price that is NaN, infinite, negative or too large, and for a range of more than 1,000,000 steps.
std::vector<std::int64_t> thousand_price_list(const ThousandPrice& price);

std::int64_t subscribe_quote(const std::string& stock_code, const Value& period = "1d",
                             const TimeArg& start_time = "", const TimeArg& end_time = "",
                             std::int64_t count = 0, QuoteCallback callback = {});
std::int64_t subscribe_quote2(const std::string& stock_code, const Value& period = "1d",
                              const TimeArg& start_time = "", const TimeArg& end_time = "",
                              std::int64_t count = 0,
                              const std::optional<std::string>& dividend_type = std::nullopt,
                              QuoteCallback callback = {});
std::int64_t subscribe_l2thousand(const std::string& stock_code, std::optional<int> gear_num = std::nullopt,
                                  QuoteCallback callback = {});
// Throws std::invalid_argument(kGearAndPriceError) when both a gear count and a price are given.
std::int64_t subscribe_l2thousand_queue(const std::string& stock_code, QuoteCallback callback = {},
                                        std::optional<int> gear_num = std::nullopt,
                                        const std::optional<ThousandPrice>& price = std::nullopt);
// The reply's `result` (null when absent).
Value get_l2thousand_queue(const std::string& stock_code, std::optional<int> gear_num = std::nullopt,
                           const std::optional<ThousandPrice>& price = std::nullopt);
// "getindexmirrordata" of market or stock codes for one indicator period.
Value _get_index_mirror_data(const std::vector<std::string>& code_list, const std::string& period);
Value get_transactioncount(const std::vector<std::string>& code_list);
Value get_fullspeed_orderbook(const std::vector<std::string>& code_list);
// Market codes ("SH", "SZ") or stock codes.
std::int64_t subscribe_whole_quote(const std::vector<std::string>& code_list, QuoteCallback callback = {});
Value unsubscribe_quote(std::int64_t seq);
// order_time: a date-time, "YYYYMMDD" (market midnight) or "YYYYMMDDhhmmss" (market time); any other form
// throws std::invalid_argument before anything is sent. order_type "buy" or "sell".
Value get_order_rank(const std::string& code, const TimeArg& order_time, const std::string& order_type,
                     double order_price, std::int64_t order_volume, std::int64_t order_left_volume);
Value get_current_connect_sub_info();
Value get_all_sub_info();

// Sets (or with an empty callback clears) the connection-status callback of every new connection:
// pushes {"address": "ip:port", "status": "connected" | "disconnected"}.
void watch_brovik_status(QuoteCallback callback);

}  // namespace brovik::zodata
