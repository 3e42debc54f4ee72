// The desk's orders: buy, sell and the volume a sell of everything takes. Runs on the caller's thread;
// the pending entry goes to the callback handler, which the push worker reads.
#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "brovik/zoconstant/zoconstant.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_values.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {

using desk_values::require_list;

namespace {

// Holds what differs in wording between a buy and a sell, so both can share place_order. The
// format texts are parsed only at run time, so a placeholder that does not fit its value throws
// instead of failing the build.
struct OrderSide {
    const char* trade_type;
    // A prefix; the code without its exchange suffix is appended, as in "手动买入: 600000".
    const char* remark;
    // Takes code, sequence number, price, volume and amount, in that order.
    const char* log_line;
    // Takes code, price, volume and amount. 100 shares at 10.5 show as 10.50 and ¥1050.00.
    const char* confirmation;
    const char* error_line;
    const char* failure;
};

const OrderSide kBuy{"buy",
                     "手动买入: ",
                     "[手动买入] {} - 序列号: {}, 价格: {:.2f}, 数量: {}, 金额: {:.2f}",
                     "买入委托已提交\n股票: {}\n价格: {:.2f}\n数量: {}股\n金额: ¥{:.2f}",
                     "[手动买入异常] {}: {}",
                     "买入失败: "};
const OrderSide kSell{"sell",
                      "手动卖出: ",
                      "[手动卖出] {} - 序列号: {}, 价格: {:.2f}, 数量: {}, 金额: {:.2f}",
                      "卖出委托已提交\n股票: {}\n价格: {:.2f}\n数量: {}股\n金额: ¥{:.2f}",
                      "[手动卖出异常] {}: {}",
                      "卖出失败: "};

// The strategy name every manual order carries.
const std::string kStrategyName = "ManualTrade";

}  // namespace

// Sends the order, stores its pending entry, then logs it, each step in its own try block. The
// result is true as soon as the request returns without throwing; the sequence number is not
// examined, so -1 counts as submitted too. Price and volume must already have been checked by the
// caller.
static OrderResult place_order(const BrokerDesk::Route& route, const OrderSide& side, int order_type,
                               const std::string& ts_code, double price, std::int64_t volume) {
    // Starts as the code given, so that fail can name the stock even when normalising it throws.
    std::string code = ts_code;
    Value seq;
    double amount = price * static_cast<double>(volume);
    // From before the request leaves until its entry is stored and logged: a reply that overtakes
    // the entry waits for it, so the order reads as though its reply had come afterwards.
    struct Placement {
        // A plain pointer is enough: route holds the callback for the whole call. The destructor
        // ends the placement on every way out, including the early return after a failed request;
        // without it, replies would go on waiting.
        TradeCallback* cb;
        explicit Placement(TradeCallback* c) : cb(c) {
            if (cb) cb->begin_placement();
        }
        ~Placement() {
            if (cb) cb->end_placement();
        }
    } placement(route.callback.get());
    // Captures code by reference, so an error after normalising is logged with the full code, such
    // as 600000.SH.
    auto fail = [&](const std::exception& e) {
        std::string text = _safe_str(e);
        app()->error(fmt::format(fmt::runtime(side.error_line), code, text));
        print_trace(e);
    };
    try {
        code = BrokerDesk::_normalize_stock_code(ts_code);
        // Cuts at the first dot; without one, find gives npos and substr keeps the whole code.
        std::string bare = code.substr(0, code.find('.'));
        // Thrown rather than returned, so that it is logged and worded like any other failed
        // request.
        if (!route.trader || !route.account) throw std::runtime_error("交易客户端未连接");
        seq = route.trader->order_stock_async(*route.account, code, order_type, static_cast<double>(volume),
                                              brovik::zoconstant::FIX_PRICE, price, kStrategyName,
                                              side.remark + bare);
    } catch (const std::exception& e) {
        fail(e);
        return {false, side.failure + _safe_str(e)};
    }
    // The order has left: whatever fails from here on, the user must not be told to place it again.
    try {
        if (route.callback) route.callback->add_pending_order(seq, code, side.trade_type, price, volume);
    } catch (const std::exception& e) {
        fail(e);
    }
    // Apart from the block above, so an entry that could not be stored still leaves a log line
    // with the sequence number.
    try {
        app()->info(fmt::format(fmt::runtime(side.log_line), code, to_text(seq), price, volume, amount));
    } catch (const std::exception& e) {
        fail(e);
    }
    return {true, fmt::format(fmt::runtime(side.confirmation), code, price, volume, amount)};
}

// The checks run from module to connection, volume and price, and the first that fails gives the
// message: price 0 with volume 150 reports the volume. The route is read once, so the trader
// checked here is the one that gets the order.
OrderResult BrokerDesk::buy(const std::string& ts_code, double price, std::int64_t volume) {
    if (!_get_brovik_module("zoconstant")) return {false, "brovik 模块未安装"};
    const Route r = route();
    if (!is_connected.load() || !r.trader) return {false, "交易客户端未连接"};
    // The sign needs its own test, because 0 and -100 both leave a remainder of 0.
    if (volume <= 0 || volume % 100 != 0) return {false, "买入数量必须是100的整数倍"};
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too; isfinite then stops infinity.
    if (!(price > 0) || !std::isfinite(price)) return {false, "买入价格无效"};
    return place_order(r, kBuy, brovik::zoconstant::STOCK_BUY, ts_code, price, volume);
}

// A volume of 0 sells all that is available. The price is checked first, so a bad one is refused
// without a position query.
OrderResult BrokerDesk::sell(const std::string& ts_code, double price, std::int64_t volume) {
    if (!_get_brovik_module("zoconstant")) return {false, "brovik 模块未安装"};
    if (!is_connected.load() || !trader()) return {false, "交易客户端未连接"};
    if (!(price > 0) || !std::isfinite(price)) return {false, "卖出价格无效"};
    if (volume < 0) return {false, "卖出数量无效"};
    if (volume == 0) {
        // The stock is looked up exactly as written, before any normalising, so "600000" does not
        // find a position held as "600000.SH".
        volume = get_available_volume(ts_code);
        if (volume <= 0) return {false, fmt::format("无 {} 持仓可卖", ts_code)};
    }
    // Also applies to a volume taken from the position: 150 available shares are refused, not
    // rounded down to 100.
    if (volume % 100 != 0) return {false, "卖出数量必须是100的整数倍"};
    return place_order(route(), kSell, brovik::zoconstant::STOCK_SELL, ts_code, price, volume);
}

// Takes the first position with exactly this code and ignores later ones. A failed query returns 0
// as well, so a caller cannot tell it from an empty holding except by the log.
std::int64_t BrokerDesk::get_available_volume(const std::string& ts_code) {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) return 0;
    try {
        Value positions = t->query_stock_positions(*acc);
        for (const auto& rec : require_list(positions)) {
            // A record without a code reads as empty text, so it matches only an empty ts_code.
            Value code = field_or(rec, "stock_code", "");
            if (!(code.is_string() && code.get<std::string>() == ts_code)) continue;
            Value v = field_or(rec, "m_nCanUseVolume", 0);
            if (v.is_null()) return 0;
            // Fractions are dropped, so 400.9 gives 400. A value that is no number throws and ends
            // in the handler below as 0.
            auto n = as_int(v);
            if (!n) throw std::invalid_argument("invalid literal for int(): " + repr_text(v));
            return *n;
        }
        return 0;
    } catch (const std::exception& e) {
        app()->error("查询持仓失败 " + ts_code + ": " + e.what());
        return 0;
    }
}

}  // namespace norvane::trade
