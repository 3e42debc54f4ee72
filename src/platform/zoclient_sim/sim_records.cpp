// The behavioural terminal's library records of assets, orders, deals and positions, built from its
// state with the terminal's mutex held (the public readers take it themselves).
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/zoclient_sim/sim_terminal.hpp"

namespace zoclient::sim {

namespace {

// What an order record holds; most of it stands twice, under the record's own names and then under
// the library's m_ names.
enum OrderValue : std::uint8_t {
    // These values index the array that order_record_locked fills, so a new one needs an
    // assignment there, or its fields go out as null.
    kType,
    kAccount,
    kCode,
    kId,
    kSysid,
    kTime,
    kOrderType,
    kVolume,
    kPriceType,
    kPrice,
    kTraded,
    kAvgPrice,
    kStatus,
    kStatusMsg,
    kStrategy,
    kRemark,
    kDirection,
    kOffset,
    // Shared by secu_account and instrument_name, which are filled with the same empty text.
    kBlank,
    // Sizes the value array in order_record_locked, so it has to stay last.
    kOrderValueCount
};

// An order record's fields in their order.
constexpr std::pair<const char*, OrderValue> kOrderRecord[] = {
    {"account_type", kType},
    {"account_id", kAccount},
    {"stock_code", kCode},
    {"order_id", kId},
    {"order_sysid", kSysid},
    {"order_time", kTime},
    {"order_type", kOrderType},
    {"order_volume", kVolume},
    {"price_type", kPriceType},
    {"price", kPrice},
    {"traded_volume", kTraded},
    {"traded_price", kAvgPrice},
    {"order_status", kStatus},
    {"status_msg", kStatusMsg},
    {"strategy_name", kStrategy},
    {"order_remark", kRemark},
    {"direction", kDirection},
    {"offset_flag", kOffset},
    {"secu_account", kBlank},
    {"instrument_name", kBlank},
    {"total_volume", kVolume},
    {"m_nAccountType", kType},
    {"m_strAccountID", kAccount},
    {"m_strStockCode", kCode},
    {"m_nOrderID", kId},
    {"m_strOrderSysID", kSysid},
    {"m_strOrderTime", kTime},
    {"m_nOrderType", kOrderType},
    {"m_nPriceType", kPriceType},
    {"m_dPrice", kPrice},
    {"m_nVolumeTotal", kVolume},
    {"m_nVolumeTraded", kTraded},
    {"m_dTradedPrice", kAvgPrice},
    {"m_nOrderStatus", kStatus},
    {"m_strStatusMsg", kStatusMsg},
    {"m_strStrategyName", kStrategy},
    {"m_strOrderRemark", kRemark},
    {"m_nOffsetFlag", kOffset},
};

// Whether a field is the last to use its value, which it may then take instead of copying.
constexpr auto kOrderRecordLastUse = [] {
    // Worked out at compile time from kOrderRecord, so reordering or adding fields there keeps the
    // flags right without further edits. For example, kVolume stands at indexes 7, 20 and 30, and
    // only index 30 is marked; kDirection stands once, so its single field is marked.
    std::array<bool, std::size(kOrderRecord)> last{};
    for (std::size_t i = 0; i < last.size(); ++i) {
        last[i] = true;
        for (std::size_t j = i + 1; j < last.size(); ++j)
            if (kOrderRecord[j].second == kOrderRecord[i].second) last[i] = false;
    }
    return last;
}();

}  // namespace

// The fallback serves only a code with no entry at all; a stored price is returned as it is, even
// zero. The record builders pass the position's cost price, so an unpriced holding is valued at
// cost.
double SimTerminal::last_price_locked(const std::string& code, double fallback) const {
    auto it = _last_prices.find(code);
    return it == _last_prices.end() ? fallback : it->second;
}

// Market value is summed afresh from the positions on each call, so the record follows the latest
// prices. With cash 1000, frozen cash 200 and one position of 100 at cost 10 and last price 12,
// market_value is 1200 and total_asset 2400; with no last price they are 1000 and 2200.
Value SimTerminal::asset_record_locked(const Account& a) const {
    double market_value = 0;
    for (const auto& [code, p] : a.positions)
        market_value += p.volume * last_price_locked(code, p.cost_price);
    // Frozen cash is added because it is held apart from cash; without it the total would drop
    // whenever cash moved into the frozen part.
    double total = a.cash + a.frozen_cash + market_value;
    return Value{{"account_type", a.type},
                 {"account_id", a.id},
                 {"cash", a.cash},
                 {"frozen_cash", a.frozen_cash},
                 {"market_value", market_value},
                 {"total_asset", total},
                 {"fetch_balance", a.cash},
                 {"m_nAccountType", a.type},
                 {"m_strAccountID", a.id},
                 {"m_dCash", a.cash},
                 {"m_dFrozenCash", a.frozen_cash},
                 {"m_dMarketValue", market_value},
                 {"m_dTotalAsset", total},
                 {"m_dFetchBalance", a.cash}};
}

// Each distinct value is built once in an array, then handed out to the fields that kOrderRecord
// maps to it, so the two sets of names cannot disagree within one record.
Value SimTerminal::order_record_locked(const Order& o) const {
    // Type 2 stands when the order's account is not among the terminal's accounts; the record is
    // still built.
    int type = 2;
    if (auto it = _accounts.find(o.account_id); it != _accounts.end()) type = it->second.type;
    bool buy = o.order_type == 23;
    // Average over what has traded so far: 300 traded for 3030 gives 10.1. An order with nothing
    // traded gets 0 instead of a division by zero.
    double avg = o.traded > 0 ? o.traded_amount / static_cast<double>(o.traded) : 0.0;
    std::array<Value, kOrderValueCount> v;
    v[kType] = type;
    v[kAccount] = o.account_id;
    v[kCode] = o.stock_code;
    v[kId] = o.id;
    v[kSysid] = o.sysid;
    v[kTime] = o.time;
    v[kOrderType] = o.order_type;
    v[kVolume] = o.volume;
    v[kPriceType] = o.price_type;
    v[kPrice] = o.price;
    v[kTraded] = o.traded;
    v[kAvgPrice] = avg;
    v[kStatus] = o.status;
    v[kStatusMsg] = o.status_msg;
    v[kStrategy] = o.strategy_name;
    v[kRemark] = o.remark;
    // The same for both sides; a buy and a sell differ in order_type and in the offset flag below.
    v[kDirection] = 48;
    v[kOffset] = buy ? 48 : 49;
    v[kBlank] = "";
    // Field by field into a list made to size: an initializer list would build a temporary pair
    // for every field and search the keys made so far for each new one. This runs for every order push.
    Value record = Value::object();
    // Appending straight to the underlying list skips the check for an existing key, so the names
    // in kOrderRecord must be unique.
    auto& fields = record.get_ref<Value::object_t&>();
    fields.reserve(std::size(kOrderRecord));
    for (std::size_t i = 0; i < std::size(kOrderRecord); ++i) {
        // A reference, so that the last field to use a value can move it out of the array. Moving
        // any earlier would leave the later fields of the same value empty.
        Value& value = v[kOrderRecord[i].second];
        if (kOrderRecordLastUse[i])
            fields.emplace_back(kOrderRecord[i].first, std::move(value));
        else
            fields.emplace_back(kOrderRecord[i].first, value);
    }
    return record;
}

// Price, volume and amount are those of the one trade and go in as the caller gives them: the
// amount is not recomputed, and price is not the order's own limit or average. The identifiers,
// strategy name and remark come from the order, which ties the trade back to it.
Value SimTerminal::trade_record_locked(const Order& o, const std::string& trade_id, const std::string& time,
                                       double price, std::int64_t volume, double amount) const {
    // The same fallback as in the order record, so both give an unknown account the same type.
    int type = 2;
    if (auto it = _accounts.find(o.account_id); it != _accounts.end()) type = it->second.type;
    const int offset = o.order_type == 23 ? 48 : 49;
    return Value{{"account_type", type},
                 {"account_id", o.account_id},
                 {"stock_code", o.stock_code},
                 {"order_type", o.order_type},
                 {"traded_id", trade_id},
                 {"traded_time", time},
                 {"traded_price", price},
                 {"traded_volume", volume},
                 {"traded_amount", amount},
                 {"order_id", o.id},
                 {"order_sysid", o.sysid},
                 {"strategy_name", o.strategy_name},
                 {"order_remark", o.remark},
                 {"direction", 48},
                 {"offset_flag", offset},
                 {"commission", 0.0},
                 {"secu_account", ""},
                 {"instrument_name", ""},
                 {"m_strAccountID", o.account_id},
                 {"m_strStockCode", o.stock_code},
                 {"m_nOrderID", o.id},
                 {"m_strTradeID", trade_id},
                 {"m_dPrice", price},
                 {"m_nVolume", volume},
                 {"m_dTradeAmount", amount}};
}

// The position does not carry its own code, so the caller passes the key it is stored under.
Value SimTerminal::position_record_locked(const Account& a, const std::string& code,
                                          const Position& p) const {
    double last = last_price_locked(code, p.cost_price);
    double mv = p.volume * last;
    // A fraction, not a percentage: cost 10 and last 12 give 0.2. A cost of zero or below gives 0,
    // which avoids dividing by zero, and so does a code without a last price, since last then
    // equals the cost.
    double profit = p.cost_price > 0 ? (last - p.cost_price) / p.cost_price : 0.0;
    return Value{
        {"account_type", a.type},       {"account_id", a.id},           {"stock_code", code},
        {"volume", p.volume},           {"can_use_volume", p.can_use},  {"open_price", p.cost_price},
        {"market_value", mv},           {"frozen_volume", p.frozen},    {"on_road_volume", 0},
        {"yesterday_volume", p.volume}, {"avg_price", p.cost_price},    {"direction", 48},
        {"last_price", last},           {"profit_rate", profit},        {"secu_account", ""},
        {"instrument_name", ""},        {"m_nAccountType", a.type},     {"m_strAccountID", a.id},
        {"m_strStockCode", code},       {"m_nVolume", p.volume},        {"m_nCanUseVolume", p.can_use},
        {"m_dOpenPrice", p.cost_price}, {"m_dCostPrice", p.cost_price}, {"m_dMarketValue", mv},
        {"m_nFrozenVolume", p.frozen},  {"m_dLastPrice", last}};
}

// An unknown account gives a null value, unlike the list readers below, which give an empty array.
Value SimTerminal::asset_record(const std::string& account_id) const {
    // ClientLink::handle_queued holds this same mutex around each request, so a read from another
    // thread waits for the request in progress and does not see it half applied.
    std::lock_guard lock(_mutex);
    auto it = _accounts.find(account_id);
    return it == _accounts.end() ? Value() : asset_record_locked(it->second);
}

Value SimTerminal::order_records(const std::string& account_id) const {
    std::lock_guard lock(_mutex);
    Value out = Value::array();
    // Orders of all accounts share one list, so this scans the whole of it and keeps its order in
    // the result.
    for (const auto& o : _orders)
        if (o.account_id == account_id) out.push_back(order_record_locked(o));
    return out;
}

Value SimTerminal::position_records(const std::string& account_id) const {
    std::lock_guard lock(_mutex);
    Value out = Value::array();
    auto it = _accounts.find(account_id);
    // An unknown account therefore looks the same to the caller as one that holds nothing.
    if (it == _accounts.end()) return out;
    for (const auto& [code, p] : it->second.positions)
        out.push_back(position_record_locked(it->second, code, p));
    return out;
}

}  // namespace zoclient::sim
