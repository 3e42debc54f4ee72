// The behavioural terminal's securities lending: the quoter, applications and their cancel, compacts
// with their renewal and return. Run with the terminal's mutex held.
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/zoclient_sim/sim_fields.hpp"
#include "platform/zoclient_sim/sim_requests.hpp"

namespace zoclient::sim {

using H = RequestKinds::Handlers;

namespace {

// A library record of the named fields, each at its type's default, then `values` over it.
Value library_record(std::initializer_list<std::string_view> fields, const Value& values) {
    // The defaults come first so that a record carries every listed field even when the caller
    // sets only a few.
    Value r = Value::object();
    for (std::string_view f : fields) {
        std::string name(f);
        // The test looks for the prefix at position 0 only. It also decides the JSON type, so a
        // count starts as an integer and an amount as a floating-point number; a name with none of
        // the three prefixes becomes an empty string.
        if (name.rfind("m_b", 0) == 0)
            r[name] = false;
        else if (name.rfind("m_n", 0) == 0)
            r[name] = 0;
        else if (name.rfind("m_d", 0) == 0)
            r[name] = 0.0;
        else
            r[name] = "";
    }
    // A given value replaces its default, as m_nDate goes from 0 to 14 in the quoter. A key that
    // isn't in the field list is added instead of refused, so a misspelt key leaves the real field
    // at its default.
    for (auto it = values.begin(); it != values.end(); ++it) r[it.key()] = it.value();
    return r;
}

// The macro expands to a braced list that becomes library_record's first argument. A name added to
// one of these lists must carry the type prefix that library_record reads, or its default will be
// an empty string.
#define SIM_SMT_QUOTER_FIELDS                                                                                \
    {                                                                                                        \
        "m_bSuccess", "m_strMsg", "m_strFinType", "m_strStockType", "m_nDate", "m_strCode", "m_strCodeName", \
            "m_strExchangeType", "m_dFsmpOccupedRate", "m_dFineRate", "m_dFsmpreendRate", "m_dUsedRate",     \
            "m_dUnUusedRate", "m_nInitDate", "m_nEndDate", "m_dEnableSloAmountT0", "m_dEnableSloAmountT3",   \
            "m_strSrcGroupID", "m_strApplyMode", "m_nLowDate"                                                \
    }
#define SIM_SMT_ORDER_FIELDS                                                                                \
    {                                                                                                       \
        "m_bSuccess", "m_strMsg", "m_nInitDate", "m_nCurrDate", "m_nCurrTime", "m_strApplyID",              \
            "m_strSrcGroupID", "m_strCashcompactID", "m_strApplyMode", "m_strFinType", "m_strExchangeType", \
            "m_strCode", "m_strCodeName", "m_nDate", "m_dApplyRate", "m_dEntrustBalance",                   \
            "m_dEntrustAmount", "m_dBusinessBalance", "m_dBusinessAmount", "m_nValidDate", "m_nDateClear",  \
            "m_strEntrustNo", "m_strApplyStatus", "m_dUsedRate", "m_dUnUusedRate", "m_strComGroupID"        \
    }
// Fields in this list that smt_compacts doesn't set, such as the interest amounts, go out at their
// type's default.
#define SIM_SMT_COMPACT_FIELDS                                                                              \
    {                                                                                                       \
        "m_bSuccess", "m_strMsg", "m_nCreateDate", "m_strCashcompactID", "m_strOriCashcompactID",           \
            "m_strApplyID", "m_strSrcGroupID", "m_strComGroupID", "m_strFinType", "m_strExchangeType",      \
            "m_strCode", "m_strCodeName", "m_nDate", "m_dBeginCompacAmount", "m_dBeginCompacBalance",       \
            "m_dCompacAmount", "m_dCompacBalance", "m_dReturnAmount", "m_dReturnBalance",                   \
            "m_dRealBuyAmount", "m_dFsmpOccupedRate", "m_dCompactInterest", "m_dCompactFineInterest",       \
            "m_dRepaidInterest", "m_dRepaidFineInterest", "m_dFineRate", "m_dPreendRate",                   \
            "m_strCompactType", "m_nPostponeTimes", "m_strCompactStatus", "m_nLastInterestDate",            \
            "m_nInterestEndDate", "m_nValidDate", "m_nDateClear", "m_dUsedAmount", "m_dUsedBalance",        \
            "m_dUsedRate", "m_dUnUusedRate", "m_strSrcGroupName", "m_nRepaidDate", "m_dPreOccupedInterest", \
            "m_dCompactInterestx", "m_dEnPostponeAmount", "m_strPostponeStatus", "m_strApplyMode"           \
    }

}  // namespace

void H::smt_quoter(Ctx& c) {
    Value out = Value::array();
    if (account(c)) {
        // One reading of the date serves both rows and both date fields.
        int day = today_number();
        // The offer is fixed: applications don't lower the amounts, and the account only decides
        // whether the list is filled or empty. The first tuple sets the element type, so its
        // amount must stay a floating-point literal.
        for (auto [code, name, amount] :
             {std::tuple{"600000.SH", "浦发银行", 100000.0}, {"000001.SZ", "平安银行", 50000.0}})
            out.push_back(library_record(SIM_SMT_QUOTER_FIELDS, Value{{"m_bSuccess", true},
                                                                      {"m_strFinType", "0"},
                                                                      {"m_strStockType", "0"},
                                                                      {"m_nDate", 14},
                                                                      {"m_strCode", code},
                                                                      {"m_strCodeName", name},
                                                                      {"m_strExchangeType", market_of(code)},
                                                                      {"m_dFineRate", 0.0005},
                                                                      {"m_nInitDate", day},
                                                                      {"m_nEndDate", day},
                                                                      {"m_dEnableSloAmountT0", amount},
                                                                      {"m_dEnableSloAmountT3", amount},
                                                                      {"m_strSrcGroupID", "G1"},
                                                                      {"m_strApplyMode", "1"},
                                                                      {"m_nLowDate", 1}}));
    }
    c.reply(Slot::SmtQueryQuoterResp, out);
}

void H::smt_orders(Extra& x, Ctx& c) {
    Value out = Value::array();
    std::string id = text_of(c.field("m_strAccountID"));
    int day = today_number();
    // The map is ordered by the text of the id, so A10 is listed before A2. A client that wants
    // the order of application must sort by the number.
    for (const auto& [aid, a] : x.applies) {
        if (a.account_id != id) continue;
        // The compact's id is worked out from the application's by changing the leading letter, so
        // A12 belongs to C12. The same rule is used in lending when a compact is made and when it
        // is erased, so all these places must change together.
        out.push_back(
            library_record(SIM_SMT_ORDER_FIELDS, Value{{"m_bSuccess", true},
                                                       {"m_nInitDate", day},
                                                       {"m_nCurrDate", day},
                                                       {"m_strApplyID", a.apply_id},
                                                       {"m_strSrcGroupID", a.src_group_id},
                                                       {"m_strCashcompactID", "C" + a.apply_id.substr(1)},
                                                       {"m_strExchangeType", market_of(a.code)},
                                                       {"m_strCode", a.code},
                                                       {"m_nDate", a.date},
                                                       {"m_dApplyRate", a.rate},
                                                       {"m_dEntrustAmount", static_cast<double>(a.amount)},
                                                       {"m_strApplyStatus", a.status}}));
    }
    c.reply(Slot::SmtQueryOrderResp, out);
}

void H::smt_compacts(Extra& x, Ctx& c) {
    Value out = Value::array();
    std::string id = text_of(c.field("m_strAccountID"));
    int day = today_number();
    for (const auto& [kid, k] : x.compacts) {
        // The map holds the compacts of all accounts, so this filter keeps other accounts'
        // compacts out of the answer.
        if (k.account_id != id) continue;
        // With 1000 borrowed and 300 returned, the begin amount is 1000, the open amount 700, the
        // returned amount 300 and the status "0". Once all 1000 are back the status is "1", and
        // the compact stays in the list.
        out.push_back(library_record(SIM_SMT_COMPACT_FIELDS,
                                     Value{{"m_bSuccess", true},
                                           {"m_nCreateDate", day},
                                           {"m_strCashcompactID", k.id},
                                           {"m_strApplyID", k.apply_id},
                                           {"m_strSrcGroupID", k.src_group_id},
                                           {"m_strExchangeType", market_of(k.code)},
                                           {"m_strCode", k.code},
                                           {"m_dBeginCompacAmount", static_cast<double>(k.amount)},
                                           {"m_dCompacAmount", static_cast<double>(k.amount - k.returned)},
                                           {"m_dReturnAmount", static_cast<double>(k.returned)},
                                           {"m_nPostponeTimes", k.postpone},
                                           {"m_strCompactStatus", k.returned == k.amount ? "1" : "0"}}));
    }
    c.reply(Slot::SmtQueryCompactResp, out);
}

void H::lending(Extra& x, Ctx& c) {
    // Every path through this handler ends in exactly one call of this lambda, so all five request
    // kinds are answered on the same slot with the same three fields.
    auto answer = [&](bool ok, const std::string& msg, const std::string& apply_id) {
        c.reply(Slot::SmtAppointmentResp,
                Value{{"m_bSuccess", ok}, {"m_strMsg", msg}, {"m_strApplyID", apply_id}});
    };
    // The account is resolved before the kind of request is looked at, because each branch below
    // compares or stores its id.
    Account* acc = account(c);
    if (!acc) return answer(false, "资金账号不存在", "");
    Sender s = c.request().sender;
    if (s == Sender::smtNegotiateOrder || s == Sender::smtAppointmentOrder) {
        // The numbers first: a refused one leaves nothing changed.
        LendingApply a;
        // int_of and number_of report an unusable number by throwing NumberRefused, which is
        // turned into a failed answer here so that it doesn't leave the handler.
        try {
            a.amount = int_of(c.field("m_nAmount"), "m_nAmount");
            a.date = int_of<int>(c.field("m_nDate"), "m_nDate");
            a.rate = number_of(c.field("m_dApplyRate"), "m_dApplyRate");
        } catch (const norvane::NumberRefused& e) {
            return answer(false, e.what(), "");
        }
        // A zero or negative amount is refused before the counter below moves, so refused
        // applications use up no id.
        if (a.amount <= 0) return answer(false, "申请数量错误", "");
        // The counter starts at 1 and is shared by all accounts of the terminal, so ids are unique
        // across accounts: the first application is A1, the next A2.
        a.apply_id = "A" + std::to_string(x.next_apply++);
        a.account_id = acc->id;
        a.code = text_of(c.field("m_strOrderCode"));
        a.src_group_id = text_of(c.field("m_strSrcGroupID"));
        // The values are matched to Compact's members by position; the two zeros are the returned
        // amount and the number of renewals. A member added to the struct or moved within it must
        // be followed here.
        Compact k{"C" + a.apply_id.substr(1),
                  a.apply_id,
                  a.account_id,
                  a.code,
                  a.src_group_id,
                  a.amount,
                  0,
                  0,
                  a.rate};
        // The compact comes into being together with its application, with no approval step
        // between, so it can be renewed or returned at once.
        x.compacts[k.id] = k;
        x.applies[a.apply_id] = a;
        return answer(true, "", a.apply_id);
    }
    if (s == Sender::smtAppointmentCancel) {
        auto it = x.applies.find(text_of(c.field("m_strApplyId")));
        // An application of another account gets the same answer as one that doesn't exist, so ids
        // can't be used across accounts.
        if (it == x.applies.end() || it->second.account_id != acc->id)
            return answer(false, "申请编号不存在", "");
        // The application is kept and marked "4", so smt_orders still lists it. Its compact is
        // erased, after which smt_compacts no longer shows it and a renewal or return no longer
        // finds it. Cancelling again succeeds too, since erasing a missing key does nothing.
        it->second.status = "4";
        x.compacts.erase("C" + it->first.substr(1));
        return answer(true, "", it->first);
    }
    // Renewal and return are both addressed by the compact's id, such as C1, yet they answer with
    // the id of the application it came from.
    auto it = x.compacts.find(text_of(c.field("m_strCompactId")));
    if (it == x.compacts.end() || it->second.account_id != acc->id)
        return answer(false, "合约编号不存在", "");
    Compact& k = it->second;
    if (s == Sender::smtCompactRenewal) {
        // A renewal only raises the count that smt_compacts reports as m_nPostponeTimes; amount
        // and rate stay as they were.
        ++k.postpone;
        return answer(true, "", k.apply_id);
    }
    // Only a return gets this far, the other four kinds having answered above.
    std::int64_t amount = 0;
    try {
        amount = int_of(c.field("m_nOccurAmount"), "m_nOccurAmount");
    } catch (const norvane::NumberRefused& e) {
        return answer(false, e.what(), k.apply_id);
    }
    // With 1000 borrowed and 700 returned, 300 is accepted and 301 refused. The check keeps the
    // returned amount between 0 and the borrowed amount, which the equality test for the status in
    // smt_compacts relies on. Comparing with the remainder also avoids the overflow that adding a
    // huge amount to the returned one could cause.
    if (amount <= 0 || amount > k.amount - k.returned)
        return answer(false, "归还数量超过合约未还数量", k.apply_id);
    // Partial returns add up over several requests, and the compact isn't removed when the last
    // part arrives.
    k.returned += amount;
    answer(true, "", k.apply_id);
}

}  // namespace zoclient::sim
