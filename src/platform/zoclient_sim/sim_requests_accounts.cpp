// The behavioural terminal's queries of accounts: account lists, the day's deals, credit, new issues,
// the counter's views and position statistics. Run with the terminal's mutex held.
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/zoclient_sim/sim_fields.hpp"
#include "platform/zoclient_sim/sim_requests.hpp"

namespace zoclient::sim {

using H = RequestKinds::Handlers;

namespace {

// A credit query's answer: made for a credit account, an empty list for the others.
void credit_answer(H::Ctx& c, Slot slot, const std::function<Value(SimTerminal::Account&)>& make) {
    SimTerminal::Account* a = H::account(c);
    // The null test comes first, so make runs only with an existing account and can take it by
    // reference. An unknown account and one of another type get the same empty list, and a reply
    // goes out in either case.
    c.reply(slot, a && a->type == 3 ? make(*a) : Value::array());
}

// Three credit queries share this builder and differ only in the field that carries the ratio and
// in its value. Each key in the account's positions gives one row, whatever volume is held, and
// all rows carry the same ratio. A position in 600000.SH becomes exchange "SH" and instrument
// "600000"; an account without positions gives an empty list.
Value code_list(const SimTerminal::Account& a, const char* ratio_field, double ratio) {
    Value out = Value::array();
    for (const auto& [code, p] : a.positions)
        out.push_back(Value{{"m_strAccountID", a.id},
                            {"m_strExchangeID", market_of(code)},
                            {"m_strInstrumentID", digits_of(code)},
                            {ratio_field, ratio}});
    return out;
}

}  // namespace

void H::account_infos(Ctx& c) {
    Value out = Value::array();
    // The request's fields are not read: the answer lists all of the terminal's accounts.
    for (const auto& [id, a] : c.terminal()._accounts)
        out.push_back(Value{{"m_nAccountType", a.type},
                            {"m_strAccountID", id},
                            {"m_nStatus", 0},
                            {"m_strAccountName", ""},
                            {"m_nPlatformID", 0}});
    c.reply(Slot::QueryAccountInfos, out);
}

void H::account_status(Ctx& c) {
    Value out = Value::array();
    for (const auto& [id, a] : c.terminal()._accounts)
        out.push_back(Value{{"m_strAccountID", id}, {"m_nAccountType", a.type}, {"m_nStatus", 0}});
    c.reply(Slot::QueryAccountStatus, out);
}

void H::stock_trades(Ctx& c) {
    // The account id is only compared with the orders' ids and not looked up, so an unknown
    // account gives an empty list just like one without fills.
    c.reply(Slot::QueryStockTrades, trade_records(c.terminal(), text_of(c.field("m_strAccountID"))));
}

void H::credit_detail(Ctx& c) {
    SimTerminal& t = c.terminal();
    // Capturing the terminal by reference is sound because credit_answer calls the lambda before
    // it returns and doesn't keep it.
    credit_answer(c, Slot::QueryCreditDetailResp, [&t](Account& a) {
        // The asset record is made once, so the balance, the assured assets and the market value
        // in the answer come from the same valuation.
        Value asset = t.asset_record_locked(a);
        return Value::array({Value{{"m_strAccountID", a.id},
                                   {"m_dBalance", asset["m_dTotalAsset"]},
                                   {"m_dAvailable", a.cash},
                                   {"m_dMarketValue", asset["m_dMarketValue"]},
                                   {"m_dTotalDebt", 0.0},
                                   {"m_dAssureAsset", asset["m_dTotalAsset"]},
                                   {"m_dPerAssurescaleValue", 0.0},
                                   {"m_dEnableBailBalance", a.cash}}});
    });
}

void H::credit_compacts(Ctx& c) {
    // A credit account gets an empty list too, which agrees with the zero total debt that
    // credit_detail reports.
    credit_answer(c, Slot::QueryStkCompactsResp, [](Account&) { return Value::array(); });
}

void H::credit_subjects(Ctx& c) {
    // The subjects are the codes the account holds, not a market-wide list, so they change with
    // its positions. The same goes for the two queries below.
    credit_answer(c, Slot::QueryCreditSubjectsResp,
                  [](Account& a) { return code_list(a, "m_dFinRatio", 1.0); });
}

void H::credit_slo_codes(Ctx& c) {
    credit_answer(c, Slot::QueryCreditSloCodeResp,
                  [](Account& a) { return code_list(a, "m_dSloRatio", 1.0); });
}

void H::credit_assure(Ctx& c) {
    // Each held code counts at 0.7 here, where the two queries above answer 1.0.
    credit_answer(c, Slot::QueryCreditAssureResp,
                  [](Account& a) { return code_list(a, "m_dAssureRatio", 0.7); });
}

void H::new_purchase_limit(Ctx& c) {
    Value out = Value::array();
    // The limits are fixed and the same for every known account; an unknown account gets an empty
    // list. The first pair is spelled out to give the braced list its element type, and the
    // shorter entries after it convert to that type.
    if (account(c))
        for (auto [key, value] : {std::pair{"SH", 10000}, {"SZ", 8000}, {"KCB", 5000}})
            out.push_back(Value{{"m_strNewPurchaseLimitKey", key}, {"m_nNewPurchaseLimitValue", value}});
    c.reply(Slot::QueryNewPurchaseLimit, out);
}

void H::ipo_data(Ctx& c) {
    std::string wanted = text_of(c.field("m_strIPOType"));
    Value out = Value::array();
    // The day is read once, before the loop, so all issues in one answer carry the same purchase
    // date, and that date is the day of the query.
    std::string day = today_text();
    // The first tuple fixes the column types for the others. Its price must stay a floating-point
    // literal, since the later prices have fractions as well.
    for (auto [code, name, type, max, min, price] :
         {std::tuple{"732001", "模拟新股", "STOCK", 15000, 500, 12.5},
          {"301001", "创业新股", "STOCK", 12000, 500, 28.8},
          {"754001", "模拟转债", "BOND", 10000, 10, 100.0}}) {
        // An empty type lets all three issues through, "BOND" leaves only 754001, and a type that
        // matches none gives an empty list. The comparison is exact, including upper and lower
        // case.
        if (!wanted.empty() && wanted != type) continue;
        out.push_back(Value{{"m_strIPOCode", code},
                            {"m_strIPOName", name},
                            {"m_strIPOType", type},
                            {"m_nMaxPurchaseNum", max},
                            {"m_nMinPurchaseNum", min},
                            {"m_strPurchaseDate", day},
                            {"m_dIssuePrice", price}});
    }
    c.reply(Slot::QueryIPOData, out);
}

void H::com_fund(Ctx& c) {
    Value out = Value::array();
    // An unknown account still gets a reply, with an empty list in place of a record that says
    // m_bSuccess is false.
    if (Account* a = account(c)) {
        Value asset = c.terminal().asset_record_locked(*a);
        // The current balance includes frozen cash, while the enabled and fetchable amounts leave
        // it out. With 10000 in cash and 500 frozen, the current balance is 10500 and the other
        // three cash fields are 10000.
        out.push_back(Value{{"m_bSuccess", true},
                            {"m_strMsg", ""},
                            {"m_dCurrentBalance", a->cash + a->frozen_cash},
                            {"m_dEnableBalance", a->cash},
                            {"m_dFetchBalance", a->cash},
                            {"m_dInterest", 0.0},
                            {"m_dAssetBalance", asset["m_dTotalAsset"]},
                            {"m_dFetchCash", a->cash},
                            {"m_dMarketValue", asset["m_dMarketValue"]},
                            {"m_dDebt", 0.0}});
    }
    c.reply(Slot::QueryComFundResp, out);
}

void H::com_position(Ctx& c) {
    Value out = Value::array();
    if (Account* a = account(c)) {
        for (const auto& [code, p] : a->positions) {
            double last = c.terminal().last_price_locked(code, p.cost_price);
            // A volume of 1000 with cost price 10.0 and last price 10.5 gives a cost of 10000, a
            // market value of 10500, an income of 500 and an income rate of 0.05. The rate is a
            // fraction, not a percentage, and is set to 0 when the cost isn't positive, which
            // avoids dividing by zero.
            double cost = p.cost_price * static_cast<double>(p.volume);
            double mv = last * static_cast<double>(p.volume);
            out.push_back(Value{{"m_bSuccess", true},
                                {"m_strMsg", ""},
                                {"m_strAccountID", a->id},
                                {"m_strExchangeType", market_of(code)},
                                {"m_strStockCode", digits_of(code)},
                                {"m_strStockName", ""},
                                {"m_dTotalAmt", static_cast<double>(p.volume)},
                                {"m_dEnableAmount", static_cast<double>(p.can_use)},
                                {"m_dLastPrice", last},
                                {"m_dCostPrice", p.cost_price},
                                {"m_dIncome", mv - cost},
                                {"m_dIncomeRate", cost > 0 ? (mv - cost) / cost : 0.0},
                                {"m_dMarketValue", mv},
                                {"m_dCostBalance", cost},
                                {"m_nBsOnTheWayVol", 0},
                                {"m_nPrEnableVol", p.can_use},
                                {"m_strStockCode1", code}});
        }
    }
    c.reply(Slot::QueryComFundResp, out);
}

void H::position_statistics(Ctx& c) {
    Value out = Value::array();
    if (Account* a = account(c)) {
        for (const auto& [code, p] : a->positions) {
            double last = c.terminal().last_price_locked(code, p.cost_price);
            double cost = p.cost_price * static_cast<double>(p.volume);
            // The float profit is worked out as com_position works out its income, market value
            // less cost, so the two answers agree while price and position stay the same. Here the
            // volumes go out as they are stored, without the conversion to double that
            // com_position makes for its amounts.
            out.push_back(Value{{"m_strAccountID", a->id},
                                {"m_strExchangeID", market_of(code)},
                                {"m_strInstrumentID", digits_of(code)},
                                {"m_nPosition", p.volume},
                                {"m_nCanUseVolume", p.can_use},
                                {"m_dOpenCost", cost},
                                {"m_dLastPrice", last},
                                {"m_dFloatProfit", last * static_cast<double>(p.volume) - cost}});
        }
    }
    // The reply stands outside the account test, so an unknown account is answered with an empty
    // list.
    c.reply(Slot::QueryPositionStatisticsResp, out);
}

}  // namespace zoclient::sim
