// The behavioural terminal's transfers: between funds, with the bank (and the bank's queries), between
// internal accounts, and the securities accounts. Run with the terminal's mutex held.
#include <string>
#include <utility>

#include "platform/zoclient_sim/sim_fields.hpp"
#include "platform/zoclient_sim/sim_requests.hpp"

namespace zoclient::sim {

using H = RequestKinds::Handlers;

// Checks a transfer between funds and always sends exactly one TransferResp, through the answer
// lambda. A granted transfer changes neither cash nor positions here, so a second request is
// judged against the same amounts as the first.
void H::transfer(Ctx& c) {
    auto answer = [&](bool ok, const std::string& msg) {
        c.reply(Slot::TransferResp, Value{{"m_bSuccess", ok}, {"m_strMsg", msg}});
    };
    Account* a = account(c);
    if (!a) return answer(false, "资金账号不存在");
    try {
        int kind = int_of<int>(c.field("m_nOrderType"), "m_nOrderType");
        if (kind >= 510 && kind <= 513) {
            double amount = number_of(c.field("m_dPrice"), "m_dPrice");
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // amounts.
            if (!(amount > 0)) return answer(false, "划拨金额错误");
            // The 1e-9 absorbs binary rounding: 1.0 less 0.9 is held as 0.09999999999999998, and a
            // request for 0.1 must still pass.
            if (a->cash + 1e-9 < amount) return answer(false, "可用资金不足");
            return answer(true, "");
        }
        if (kind == 520 || kind == 521) {
            auto it = a->positions.find(text_of(c.field("m_strStockCode")));
            std::int64_t volume = int_of(c.field("m_nOrderVolume"), "m_nOrderVolume");
            // The end test has to come first, since the last test reads through the iterator. With
            // 300 shares usable, a request for 400 is refused and one for 300 passes.
            if (it == a->positions.end() || volume <= 0 || it->second.can_use < volume)
                return answer(false, "可用股份不足");
            return answer(true, "");
        }
    } catch (const norvane::NumberRefused& e) {
        // A field that can't be read as a number becomes a refused reply carrying the exception's
        // text, so the client still gets its answer.
        return answer(false, e.what());
    }
    // Reached only by kinds outside 510 to 513 and 520 to 521.
    answer(false, "划拨方向错误");
}

// Moves money between an account and its bank. Every check returns before the first change, so a
// refused request leaves both balances and the stream untouched.
void H::bank_transfer(Extra& x, Ctx& c) {
    SimTerminal& t = c.terminal();
    auto answer = [&](bool ok, const std::string& msg) {
        c.reply(Slot::BankTransferResp, Value{{"success", ok}, {"error_msg", msg}});
    };
    Account* acc = account(c, "account_id");
    if (!acc) return answer(false, "资金账号不存在");
    // Held by reference because the new balance must stay in x.banks, where bank_amount reads it
    // later.
    Bank& bank = x.banks[acc->id];
    if (text_of(c.field("bank_no")) != bank.bank_no || text_of(c.field("bank_account")) != bank.bank_account)
        return answer(false, "银行账号不存在");
    double amount = 0;
    int direction = 0;
    try {
        amount = number_of(c.field("balance"), "balance");
        direction = int_of<int>(c.field("direction"), "direction");
    } catch (const norvane::NumberRefused& e) {
        return answer(false, e.what());
    }
    if (!(amount > 0)) return answer(false, "转账金额错误");
    // 501 moves bank money into the account and 502 moves it back. With 1000 at the bank and 200
    // in cash, a 501 of 300 leaves 700 and 500. The rounding allowance can leave the paying side
    // below zero by at most about 1e-9.
    if (direction == 501) {
        if (bank.balance + 1e-9 < amount) return answer(false, "银行余额不足");
        bank.balance -= amount;
        acc->cash += amount;
    } else if (direction == 502) {
        if (acc->cash + 1e-9 < amount) return answer(false, "可用资金不足");
        acc->cash -= amount;
        bank.balance += amount;
    } else {
        return answer(false, "转账方向错误");
    }
    // Only completed transfers get here, so bank_transfer_stream never lists a refused one.
    x.bank_stream.push_back(Value{{"account_id", acc->id},
                                  {"date", today_text()},
                                  {"time", now_text()},
                                  {"bank_no", bank.bank_no},
                                  {"bank_account", bank.bank_account},
                                  {"direction", direction},
                                  {"balance", amount}});
    answer(true, "");
    // Built after the balances changed, so the pushed asset record carries the new cash; it is
    // sent after the reply. The _locked calls rely on the mutex the caller already holds.
    t.push_locked(Slot::StockAsset, acc->id, t.asset_record_locked(*acc));
}

void H::bank_info(Extra& x, Ctx& c) {
    Value out = Value::array();
    if (Account* a = account(c, "account_id")) {
        const Bank& b = x.banks[a->id];
        out.push_back(Value{{"account_id", a->id},
                            {"bank_no", b.bank_no},
                            {"bank_account", b.bank_account},
                            {"bank_name", b.bank_name}});
    }
    c.reply(Slot::QueryBankInfoResp, out);
}

// An unknown account or a bank number or account that doesn't match gives an empty array, not an
// error record.
void H::bank_amount(Extra& x, Ctx& c) {
    Value out = Value::array();
    if (Account* a = account(c, "account_id")) {
        const Bank& b = x.banks[a->id];
        if (text_of(c.field("bank_no")) == b.bank_no && text_of(c.field("bank_account")) == b.bank_account)
            out.push_back(Value{{"bank_no", b.bank_no},
                                {"bank_account", b.bank_account},
                                {"balance", b.balance},
                                {"success", true},
                                {"error_msg", ""}});
    }
    c.reply(Slot::QueryBankAmountResp, out);
}

// Filters the recorded transfers, keeping the order in which they were made. An unknown account
// simply matches nothing.
void H::bank_transfer_stream(Extra& x, Ctx& c) {
    Value out = Value::array();
    std::string id = text_of(c.field("account_id"));
    std::string from = text_of(c.field("start_date")), to = text_of(c.field("end_date"));
    std::string bank_no = text_of(c.field("bank_no")), bank_account = text_of(c.field("bank_account"));
    for (const Value& r : x.bank_stream) {
        std::string day = r["date"];
        // Days are compared as text with both ends included, so the bounds must be written in the
        // form today_text gives. An empty start date sets no lower bound, while an empty end date
        // excludes every dated record.
        if (r["account_id"] != id || day < from || day > to) continue;
        // An empty bank number, like an empty bank account below, means no filter on that field.
        if (!bank_no.empty() && r["bank_no"] != bank_no) continue;
        if (!bank_account.empty() && r["bank_account"] != bank_account) continue;
        out.push_back(r);
    }
    c.reply(Slot::QueryBankTransferStreamResp, out);
}

void H::secu_account(Ctx& c) {
    Value out = Value::array();
    // Every known account gets the same two fixed entries, one per market; an unknown one gets an
    // empty array.
    if (Account* a = account(c, "account_id"))
        for (auto [market, secu] : {std::pair{"SH", "A000000001"}, {"SZ", "0000000001"}})
            out.push_back(Value{{"account_id", a->id}, {"market", market}, {"secu_account", secu}});
    c.reply(Slot::QuerySecuAccountResp, out);
}

// Validates only: no money moves, and the two account ids need to be non-empty but aren't looked
// up. The first failed check sets err, and an empty err is what makes the reply a success.
void H::ctp_internal_transfer(Ctx& c) {
    std::string err;
    try {
        int direction = int_of<int>(c.field("direction"), "direction");
        // Both numbers are read before either is judged, so an unreadable balance is reported even
        // when the direction is wrong too.
        double amount = number_of(c.field("balance"), "balance");
        if (direction != 515 && direction != 516)
            err = "划转方向错误";
        else if (!(amount > 0))
            err = "划转金额错误";
        else if (text_of(c.field("opt_account_id")).empty() || text_of(c.field("ft_account_id")).empty())
            err = "账号不能为空";
    } catch (const norvane::NumberRefused& e) {
        err = e.what();
    }
    c.reply(Slot::CtpInternalTransferResp, Value{{"success", err.empty()}, {"error_msg", err}});
}

}  // namespace zoclient::sim
