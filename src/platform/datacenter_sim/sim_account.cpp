/*
 * Decides what one order does to a simulated account against one bar, and turns the account into a
 * performance row per market day. An order passes its checks, pricing, volume cap and costs in
 * turn, and cash and holdings are written only after the last possible refusal, so a rejected
 * order leaves the account as it was. Money goes through one cent rounding, and fills and index
 * rows share one rule for the market day. Fills and marks should arrive in time order: a holding
 * remembers only its latest buy day, and the index compares a bar only with its last row.
 */
#include "platform/datacenter_sim/sim_account.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/market_time.hpp"
#include "platform/datacenter_sim/sim_time.hpp"

namespace datacenter::sim {
namespace {

constexpr int kBuy = 23;
constexpr int kSell = 24;
constexpr int kModelPrice = 11;
constexpr long long kLot = 100;
// One slack serves three units: yuan in the bar's range, shares in the volume cap and yuan in the
// cash check.
constexpr double kEpsilon = 1e-6;  // below a cent: float noise

// A price as the reasons show it: up to six decimals, no trailing zeros.
std::string money_text(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", x);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // "10.000000" has by now shrunk to "10.", and the loop stopped at the point, so the zero of 10
    // itself survives.
    if (s.back() == '.') s.pop_back();
    return s;
}

// A missing key and a value that is not a number are treated alike: both give the fallback.
double number(const Value& doc, const char* key, double fallback) {
    const Value* v = norvane::find_key(doc, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

// Each fallback is the default already in `s`, so a partial object overrides only what it names
// and a non-object gives all defaults. `t_plus_one` is not read here.
BacktestSettings BacktestSettings::from(const Value& b) {
    BacktestSettings s;
    if (!b.is_object()) return s;
    s.asset = number(b, "asset", s.asset);
    s.margin_ratio = number(b, "margin_ratio", s.margin_ratio);
    s.slippage_type = static_cast<int>(number(b, "slippage_type", s.slippage_type));
    s.slippage = number(b, "slippage", s.slippage);
    s.max_vol_rate = number(b, "max_vol_rate", s.max_vol_rate);
    s.comsisson_type = static_cast<int>(number(b, "comsisson_type", s.comsisson_type));
    s.open_tax = number(b, "open_tax", s.open_tax);
    s.close_tax = number(b, "close_tax", s.close_tax);
    s.min_commission = number(b, "min_commission", s.min_commission);
    s.open_commission = number(b, "open_commission", s.open_commission);
    s.close_commission = number(b, "close_commission", s.close_commission);
    s.close_today_commission = number(b, "close_today_commission", s.close_today_commission);
    if (const Value* v = norvane::find_key(b, "benchmark"); v && v->is_string())
        s.benchmark = v->get<std::string>();
    return s;
}

// Half a cent rounds away from zero as on paper: the figure is taken to the micro-yuan first, so
// binary noise (0.0003 x 78450 = 23.534999...) does not decide the cent.
double cents(double yuan) { return std::round(std::nearbyint(yuan * 1e6) / 1e4) / 100.0; }

// The text after the last dot decides, in capitals: "600000.SH" is a stock, "IF2401.IF" and a code
// without a dot are not. The answer switches on both the lot rule and T+1.
bool is_stock(const std::string& code) {
    const auto dot = code.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string market = code.substr(dot + 1);
    return market == "SH" || market == "SZ" || market == "BJ";
}

// Rounds down on both sides of zero: a shifted time of -1 ms gives day -1, where plain division
// would give 0 and merge two days.
std::int64_t market_day(std::int64_t timetag) {
    const std::int64_t t = timetag + norvane::market_time::kOffsetMs;
    return t >= 0 ? t / kDayMs : -((-t + kDayMs - 1) / kDayMs);
}

std::string index_date(std::int64_t day) {
    // The day's market midnight, written as its market date.
    return norvane::market_time::format(static_cast<double>(day * kDayMs - norvane::market_time::kOffsetMs),
                                        "%Y-%m-%d")
        .value_or("");
}

// The cash reads `_settings`, not the parameter, which has been moved from by then; this relies on
// `_settings` being declared before `_cash`.
Account::Account(BacktestSettings settings) : _settings(std::move(settings)), _cash(_settings.asset) {}

// The order of the checks decides which reason is reported when several apply.
Fill Account::order(const OrderRequest& r, const BarQuote& bar) {
    Fill f;
    auto reject = [&](std::string why) {
        f.reason = std::move(why);
        return f;
    };
    if (r.optype != kBuy && r.optype != kSell)
        return reject("unsupported order type " + std::to_string(r.optype));
    if (r.code.empty()) return reject("no stock code");
    if (r.volume <= 0) return reject("volume must be positive");
    const bool buy = r.optype == kBuy;
    auto held = _holdings.find(r.code);
    const long long position = held == _holdings.end() ? 0 : held->second.volume;
    if (!buy && position < r.volume) return reject("position is not enough");
    const bool stock = is_stock(r.code);
    // With 150 shares held, a sell of 100 or 150 passes and one of 50 does not.
    if (stock && r.volume % kLot != 0 && (buy || r.volume != position))
        return reject("stock orders are in lots of 100");

    // Price type 11 with a zero or negative price falls back to the close, slippage included.
    const bool model = r.prtype == kModelPrice && r.model_price > 0;
    double price = model ? cents(r.model_price) : bar.close;
    // Tested after rounding, so a model price of 0.004 becomes 0 and is refused here as well.
    if (std::isnan(price) || price <= 0) return reject("no price for " + r.code);
    if (model) {
        const double low = std::isnan(bar.low) ? bar.close : bar.low;
        const double high = std::isnan(bar.high) ? bar.close : bar.high;
        // Without any figure of the code there is nothing to hold the price against.
        if (!std::isnan(low) && !std::isnan(high) && (price < low - kEpsilon || price > high + kEpsilon))
            return reject("price " + money_text(price) + " is outside the bar's range " + money_text(low) +
                          " to " + money_text(high));
    } else {
        const double slip = _settings.slippage_type == 1   ? _settings.slippage
                            : _settings.slippage_type == 2 ? price * _settings.slippage
                                                           : 0.0;
        // The floor of one cent keeps a large slippage from pushing a sell to zero or below.
        price = cents(buy ? price + slip : std::max(price - slip, 0.01));
    }

    long long volume = r.volume;
    // A bar whose volume is unknown or zero sets no cap.
    if (_settings.max_vol_rate > 0 && !std::isnan(bar.volume) && bar.volume > 0) {
        // The slack is added before rounding down because 100 x 0.29 comes out as
        // 28.999999999999996 and would lose a share.
        auto cap = static_cast<long long>(std::floor(bar.volume * _settings.max_vol_rate + kEpsilon));
        if (stock) cap -= cap % kLot;
        volume = std::min(volume, cap);
        if (volume <= 0) return reject("volume beyond max_vol_rate of the bar's volume");
    }

    const std::int64_t day = market_day(r.bartime);
    // `day_volume` belongs to the latest buy day; on another day it says nothing about today and
    // counts as 0.
    const long long bought_today =
        held != _holdings.end() && held->second.day == day ? held->second.day_volume : 0;
    // The requested volume is compared, not the capped one. With 100 shares from earlier and 200
    // bought today, at most 100 can be asked for.
    if (!buy && stock && _settings.t_plus_one && r.volume > position - bought_today)
        return reject(
            "available volume is not enough: shares bought today can be sold from the next market day");
    const double amount = cents(price * static_cast<double>(volume));
    // A sell closes earlier days' shares first, then the day's own.
    const long long today_part = buy ? 0 : std::max(0LL, volume - (position - bought_today));
    const long long earlier_part = volume - today_part;
    // In rate mode a part of the fill bears its share of the rounded amount: 200 of 300 shares in
    // an amount of 3000 at 0.01 cost 20. `volume` is positive by now, so the division is defined.
    auto commission_on = [&](double rate, long long shares) {
        return _settings.comsisson_type == 1
                   ? rate * static_cast<double>(shares)
                   : rate * amount * static_cast<double>(shares) / static_cast<double>(volume);
    };
    double commission = buy ? commission_on(_settings.open_commission, volume)
                            : commission_on(_settings.close_commission, earlier_part) +
                                  commission_on(_settings.close_today_commission, today_part);
    // The minimum applies once to the sum of both parts, not to each part.
    commission = cents(std::max(commission, _settings.min_commission));
    const double tax = cents(amount * (buy ? _settings.open_tax : _settings.close_tax));
    const double change = buy ? -(amount + commission + tax) : amount - commission - tax;
    // Sells are tested too: their costs can exceed the proceeds and the cash together.
    if (_cash + change < -kEpsilon) return reject("available cash is not enough");

    _cash = cents(_cash + change);
    Holding& h = _holdings[r.code];
    // Must run before `volume` changes, as it keeps the position from before the day's first fill.
    if (h.trade_day != day) h.trade_day = day, h.day_start_volume = h.volume;
    if (buy) {
        if (h.day != day) h.day = day, h.day_volume = 0;
        h.day_volume += volume;
        h.volume += volume;
        // Commission and tax are left out of the cost; they only reduce the cash.
        h.cost += amount;
    } else {
        if (h.day == day) h.day_volume -= today_part;
        // Keeps the average cost per share: selling 100 of 300 shares that cost 3000 leaves 2000.
        // It needs the old volume, so it precedes the subtraction.
        h.cost = h.volume == volume
                     ? 0.0
                     : h.cost * static_cast<double>(h.volume - volume) / static_cast<double>(h.volume);
        h.volume -= volume;
        // Holdings never keep an empty position after a fill; `h` dangles once erased and must not
        // be used below.
        if (h.volume == 0) _holdings.erase(r.code);
    }
    f.filled = true;
    f.price = price;
    f.volume = volume;
    f.amount = amount;
    f.commission = commission;
    f.tax = tax;
    return f;
}

void BacktestIndex::mark(std::int64_t bartime, const Account& account,
                         const std::map<std::string, double>& closes, double benchmark) {
    const std::int64_t day = market_day(bartime);
    // Dropping the day's earlier row first makes peak and drawdown continue from the previous day,
    // so an earlier high within the day leaves no trace.
    if (!_rows.empty() && _rows.back().day == day) _rows.pop_back();
    // The first positive benchmark close becomes the base and stays it for the whole run.
    if (_benchmark_first <= 0 && !std::isnan(benchmark) && benchmark > 0) _benchmark_first = benchmark;
    IndexRow row;
    row.day = day;
    for (const auto& [code, h] : account.holdings()) {
        auto it = closes.find(code);
        const double close = it == closes.end() ? NAN : it->second;
        // A holding without a close is valued at what was paid for it.
        row.market_value += std::isnan(close) ? h.cost : close * static_cast<double>(h.volume);
    }
    row.market_value = cents(row.market_value);
    row.cash = account.cash();
    row.total_asset = cents(row.cash + row.market_value);
    const double asset = account.settings().asset;
    row.net_value = asset > 0 ? row.total_asset / asset : 0.0;
    row.benchmark_net_value =
        _benchmark_first > 0 && !std::isnan(benchmark) ? benchmark / _benchmark_first : 1.0;
    const IndexRow* before = _rows.empty() ? nullptr : &_rows.back();
    // The first row's peak is its own total, not the starting asset. Later, a peak of 110 and a
    // total of 99 give a drawdown of 0.1.
    row.peak = std::max(before ? before->peak : row.total_asset, row.total_asset);
    const double drawdown = row.peak > 0 ? (row.peak - row.total_asset) / row.peak : 0.0;
    row.max_drawdown = std::max(before ? before->max_drawdown : 0.0, drawdown);
    _rows.push_back(row);
}

Value BacktestIndex::table() const {
    Value t{{"columns", Value::array({"date", "total_asset", "cash", "market_value", "net_value",
                                      "benchmark_net_value", "max_drawdown"})},
            {"data", Value::array()}};
    // Values must follow the order of the column names above; `peak` is carried between rows but
    // not written out.
    for (const auto& r : _rows)
        t["data"].push_back(Value::array({index_date(r.day), r.total_asset, r.cash, r.market_value,
                                          r.net_value, r.benchmark_net_value, r.max_drawdown}));
    return t;
}

}  // namespace datacenter::sim
