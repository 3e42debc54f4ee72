#pragma once
// The simulated engine's account: cash and positions that fill orders by the back-test settings, and
// the back-test index marked from them. No service, no locks: the engine side guards it.
//
// Fill rules:
// - price: the order's model price rounded to the cent when the price type is 11 and the price is
//   positive, refused unless the bar traded there (low <= price <= high; a bar without a low or a
//   high has its close there; with no bar or tick price of the code at all it is taken as given); else the
//   close of the code's bar at the order's bar time with slippage: `slippage_type` 1 adds `slippage` yuan per
//   share to a buy (takes it off a sell), 2 a fraction `slippage` of the price, any other type none; then
//   rounded to the cent;
// - T+1 (`t_plus_one`, back-tests): a sell of a stock may not reach shares bought the same market
//   day;
// - volume: stocks (SH, SZ, BJ) trade in lots of 100 (a sell may also clear an odd remainder);
//   `max_vol_rate` > 0 caps the fill at that share of the bar's volume (in lots for stocks), the
//   rest of the order is cancelled;
// - costs, each rounded to the cent: commission by `comsisson_type` 0 as a rate of the amount, 1 in
//   yuan per share: `open_commission` on buys, `close_commission` on sells of shares held from an
//   earlier day, `close_today_commission` on sells of shares bought the same market day; at least
//   `min_commission` per fill; `open_tax` / `close_tax` as rates of the amount;
// - a buy whose amount and costs exceed the cash, or a sell beyond the position, is rejected whole.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace datacenter::sim {

using norvane::Value;

// The back-test settings of a run's "initcomplete" (its `backtest` part); absent ones keep these.
struct BacktestSettings {
    double asset = 1000000.0;
    double margin_ratio = 0.05;  // not used: stocks are bought with cash
    int slippage_type = 2;
    double slippage = 0.0;
    double max_vol_rate = 0.0;
    int comsisson_type = 0;
    double open_tax = 0.0;
    double close_tax = 0.0;
    double min_commission = 0.0;
    double open_commission = 0.0;
    double close_commission = 0.0;
    double close_today_commission = 0.0;
    std::string benchmark = "000300.SH";
    bool t_plus_one = false;  // not a setting: the engine sets it for back-test accounts

    static BacktestSettings from(const Value& backtest);
};

// The bar an order fills at: NaN where the service has no figure.
struct BarQuote {
    double close;
    double volume;
    double low = NAN;
    double high = NAN;
};

struct OrderRequest {
    int optype = 0;  // 23 buy, 24 sell
    std::string code;
    long long volume = 0;
    int prtype = 0;
    double model_price = 0.0;
    std::int64_t bartime = 0;
};

// What became of an order: filled (`volume` may be below the order's when capped) or rejected.
struct Fill {
    bool filled = false;
    std::string reason;  // why it was rejected
    double price = 0.0;
    long long volume = 0;
    double amount = 0.0;
    double commission = 0.0;
    double tax = 0.0;
};

struct Holding {
    long long volume = 0;
    double cost = 0.0;               // price times volume paid for what is held
    std::int64_t day = -1;           // market day of the latest buy
    long long day_volume = 0;        // bought on that day and still held
    std::int64_t trade_day = -1;     // market day of the latest fill
    long long day_start_volume = 0;  // held when that day's first fill came
};

class Account {
  public:
    explicit Account(BacktestSettings settings = {});

    // Fills or rejects the order against `bar` (the price is not needed for a model-price order).
    Fill order(const OrderRequest& request, const BarQuote& bar);

    double cash() const { return _cash; }
    void set_cash(double cash) { _cash = cash; }
    const std::map<std::string, Holding>& holdings() const { return _holdings; }
    void clear_holdings() { _holdings.clear(); }
    const BacktestSettings& settings() const { return _settings; }

  private:
    BacktestSettings _settings;
    double _cash;
    std::map<std::string, Holding> _holdings;
};

// One row of the back-test index.
struct IndexRow {
    std::int64_t day = 0;  // market day
    double total_asset = 0, cash = 0, market_value = 0, net_value = 0, benchmark_net_value = 0;
    double max_drawdown = 0;
    double peak = 0;  // highest total asset up to this row
};

// The index of one run: a row per market day, from the account marked at each bar's close; a later
// bar of the same day replaces that day's row.
class BacktestIndex {
  public:
    // `closes` gives each held code's close at the bar; `benchmark` the benchmark's close.
    void mark(std::int64_t bartime, const Account& account, const std::map<std::string, double>& closes,
              double benchmark);
    const std::vector<IndexRow>& rows() const { return _rows; }
    // {"columns": [...], "data": [...]} as the result files write it.
    Value table() const;

  private:
    std::vector<IndexRow> _rows;
    double _benchmark_first = 0.0;
};

// Market day of a time tag, and its "YYYY-MM-DD" text in the index.
std::int64_t market_day(std::int64_t timetag);
std::string index_date(std::int64_t day);
// Money as the engine books it.
double cents(double yuan);
// A stock of the exchanges, traded in lots of 100.
bool is_stock(const std::string& code);

}  // namespace datacenter::sim
