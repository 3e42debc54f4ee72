// The behavioural mode's answers to the further request kinds: trades, account lists, credit,
// new issues, transfers, the counter's views, securities lending, statistics, export and deals
// from outside, bank and internal transfers. Each answers on the slot the kit binds for it; the
// counter-position query, for which the kit binds no slot of its own, answers on the com-fund
// reply slot (matched by seq like every common reply).
#include <cmath>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string_view>

#include "common/bson.hpp"
#include "platform/zoclient/bson_senders.hpp"
#include "platform/zoclient/sim_fields.hpp"
#include "platform/zoclient/sim_terminal.hpp"

namespace zoclient::sim {

namespace {

// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}
// The local date as eight digits, 20250309 for 9 March 2025. The fixed width, largest unit first,
// makes text order equal to date order, and queryBankTransferStream compares dates that way.
std::string today_text() {
    std::tm tm = local_now();
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}
// The same digits as a number, for the record fields whose names start with m_n; 20250309 fits an
// int.
int today_number() { return std::stoi(today_text()); }
// The local time as six digits, 090507 for five past nine and seven seconds. It stays text so that
// the leading zero is kept.
std::string now_text() {
    std::tm tm = local_now();
    char buf[16];
    std::strftime(buf, sizeof buf, "%H%M%S", &tm);
    return buf;
}

// A library record of the named fields, each at its type's default, then `values` over it.
Value library_record(std::initializer_list<std::string_view> fields, const Value& values) {
    // The prefix of a name picks the default and with it the JSON type: "m_nDate" starts as 0,
    // "m_dFineRate" as 0.0, "m_bSuccess" as false and "m_strMsg" as empty text. A client thus
    // finds each listed field with a fitting type even where the caller gave no value.
    Value r = Value::object();
    for (std::string_view f : fields) {
        std::string name(f);
        if (name.rfind("m_b", 0) == 0)
            r[name] = false;
        else if (name.rfind("m_n", 0) == 0)
            r[name] = 0;
        else if (name.rfind("m_d", 0) == 0)
            r[name] = 0.0;
        else
            r[name] = "";
    }
    // Values are written last so that they win over the defaults; a key missing from the field
    // list is added rather than refused.
    for (auto it = values.begin(); it != values.end(); ++it) r[it.key()] = it.value();
    return r;
}

// Expands to a braced list that becomes the first argument of library_record in smtQueryQuoter.
// The spellings are the keys a client reads, so they must stay exactly as they are, odd ones
// included.
#define SIM_SMT_QUOTER_FIELDS                                                                                \
    {                                                                                                        \
        "m_bSuccess", "m_strMsg", "m_strFinType", "m_strStockType", "m_nDate", "m_strCode", "m_strCodeName", \
            "m_strExchangeType", "m_dFsmpOccupedRate", "m_dFineRate", "m_dFsmpreendRate", "m_dUsedRate",     \
            "m_dUnUusedRate", "m_nInitDate", "m_nEndDate", "m_dEnableSloAmountT0", "m_dEnableSloAmountT3",   \
            "m_strSrcGroupID", "m_strApplyMode", "m_nLowDate"                                                \
    }
// The fields of one smtQueryOrder record. Those the handler does not set, such as
// m_dBusinessAmount, go out with the default their prefix gives them.
#define SIM_SMT_ORDER_FIELDS                                                                                \
    {                                                                                                       \
        "m_bSuccess", "m_strMsg", "m_nInitDate", "m_nCurrDate", "m_nCurrTime", "m_strApplyID",              \
            "m_strSrcGroupID", "m_strCashcompactID", "m_strApplyMode", "m_strFinType", "m_strExchangeType", \
            "m_strCode", "m_strCodeName", "m_nDate", "m_dApplyRate", "m_dEntrustBalance",                   \
            "m_dEntrustAmount", "m_dBusinessBalance", "m_dBusinessAmount", "m_nValidDate", "m_nDateClear",  \
            "m_strEntrustNo", "m_strApplyStatus", "m_dUsedRate", "m_dUnUusedRate", "m_strComGroupID"        \
    }
// The fields of one smtQueryCompact record. No interest is worked out for a compact, so
// m_dCompactInterest and its like go out as 0.0.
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

// Takes what follows the last dot: "600000.SH" gives "SH". A code without a dot gives empty text.
std::string market_of(const std::string& code) {
    auto dot = code.rfind('.');
    return dot == std::string::npos ? "" : code.substr(dot + 1);
}
// Takes what precedes the last dot: "600000.SH" gives "600000". Without a dot rfind returns npos
// and substr hands back the whole code.
std::string digits_of(const std::string& code) { return code.substr(0, code.rfind('.')); }

// State of the further request kinds; guarded by the terminal's mutex like the rest.
struct Bank {
    // Every account starts with these same bank details but has a Bank, and so a balance, of its
    // own. A transfer or a balance query must name both the number and the account exactly.
    std::string bank_no = "1001", bank_account = "6225880000000001", bank_name = "模拟银行";
    double balance = 1000000.0;
};
// One accepted lending request. It stays in the map after a cancel, which changes its status from
// "2" to "4" and leaves the rest alone.
struct LendingApply {
    std::string apply_id, account_id, code, src_group_id, status = "2";
    int date = 0;
    std::int64_t amount = 0;
    double rate = 0;
};
// The contract opened together with a LendingApply. Lending fills it by position, so the order of
// these members must match the initializer there. returned grows from 0 up to amount and no
// further.
struct Compact {
    std::string id, apply_id, account_id, code, src_group_id;
    std::int64_t amount = 0, returned = 0;
    int postpone = 0;
    double rate = 0;
};
// One object of this type is made per install and shared by the handlers, so a transfer or lending
// order made through one of them is seen by the queries of the others.
struct Extra {
    std::map<std::string, Bank> banks;  // by account id, made on first use
    // Completed transfers of all accounts in the order they were made; the stream query picks out
    // those of one account.
    Value bank_stream = Value::array();
    std::map<std::string, LendingApply> applies;
    std::map<std::string, Compact> compacts;
    // Counts up and is not turned back by a cancel, so a number is not given out twice.
    int next_apply = 1;
    std::map<std::string, Value> external_deals;  // by account id
};

// Strings are taken as they are, since dump would put quotes round them; other values use their
// JSON text. A cell holding a comma, quote or line break is wrapped in quotes with inner quotes
// doubled, so a"b becomes "a""b" and the row keeps its number of columns.
std::string csv_cell(const Value& v) {
    std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

}  // namespace

// Fills the terminal's handler table, one entry per Sender. The shared helpers come first and the
// entries using them follow. The handlers take no lock of their own and call functions ending in
// _locked, so they must run with the terminal's mutex held.
void RequestKinds::install(SimTerminal& t) {
    // Lambdas of this member share its access to the terminal's state.
    using Ctx = RequestContext;
    // Looks up the account a request names and gives a pointer into the terminal's map, or null
    // when there is none. A missing or mistyped field reads as empty text and so normally finds
    // nothing. The bank requests pass "account_id", as their records name the field differently.
    auto account = [](SimTerminal& t, const Ctx& c,
                      const char* field = "m_strAccountID") -> SimTerminal::Account* {
        auto it = t._accounts.find(text_of(c.field(field)));
        return it == t._accounts.end() ? nullptr : &it->second;
    };
    auto trade_records = [](SimTerminal& t, const std::string& account_id) {
        // One record per order with fills: the terminal's day list of deals, summed per order.
        Value out = Value::array();
        for (const auto& o : t._orders) {
            // Skipping orders without fills also keeps the average below from dividing by zero.
            if (o.account_id != account_id || o.traded <= 0) continue;
            int type = t._accounts.contains(o.account_id) ? t._accounts.at(o.account_id).type : 2;
            // The average price over all fills: 300 shares for 3030.0 in total give 10.1.
            double avg = o.traded_amount / static_cast<double>(o.traded);
            // Built from the order's id, so the same order shows the same trade id in each query
            // and in the export.
            std::string trade_id = "T" + std::to_string(o.id);
            // Several facts stand here under two names, such as traded_volume and m_nVolume.
            // Change both together, or readers of the two spellings will see different deals.
            out.push_back(Value{{"account_type", type},
                                {"account_id", o.account_id},
                                {"stock_code", o.stock_code},
                                {"order_type", o.order_type},
                                {"traded_id", trade_id},
                                {"traded_time", o.time},
                                {"traded_price", avg},
                                {"traded_volume", o.traded},
                                {"traded_amount", o.traded_amount},
                                {"order_id", o.id},
                                {"order_sysid", o.sysid},
                                {"strategy_name", o.strategy_name},
                                {"order_remark", o.remark},
                                {"direction", 48},
                                {"offset_flag", o.order_type == 23 ? 48 : 49},
                                {"commission", 0.0},
                                {"secu_account", ""},
                                {"instrument_name", ""},
                                {"m_strAccountID", o.account_id},
                                {"m_strStockCode", o.stock_code},
                                {"m_nOrderID", o.id},
                                {"m_strTradeID", trade_id},
                                {"m_dPrice", avg},
                                {"m_nVolume", o.traded},
                                {"m_dTradeAmount", o.traded_amount},
                                {"m_nOrderType", o.order_type}});
        }
        return out;
    };

    // Gives the rows of one export and sets the matching header through the reference.
    // trade_records is captured by copy because the handlers run after install has returned and
    // its locals are gone.
    auto export_table = [trade_records](SimTerminal& t, const std::string& account_id,
                                        const std::string& type, std::vector<std::string>& header) -> Value {
        Value rows = Value::array();
        if (type == "deal") {
            // The header and the row arrays are matched by position alone, so a column added to
            // one must go at the same place in the other. This holds for the order and position
            // tables too.
            header = {"account_id",   "stock_code",    "order_id",     "traded_id",
                      "traded_price", "traded_volume", "traded_amount"};
            for (const Value& r : trade_records(t, account_id))
                rows.push_back(Value::array({r["account_id"], r["stock_code"], r["order_id"], r["traded_id"],
                                             r["traded_price"], r["traded_volume"], r["traded_amount"]}));
        } else if (type == "order") {
            header = {"account_id", "stock_code",   "order_id",      "order_sysid", "order_type",
                      "price",      "order_volume", "traded_volume", "order_status"};
            // Orders without fills are exported as well, with a traded volume of 0, whereas the
            // deal table leaves them out.
            for (const auto& o : t._orders)
                if (o.account_id == account_id)
                    rows.push_back(Value::array({o.account_id, o.stock_code, o.id, o.sysid, o.order_type,
                                                 o.price, o.volume, o.traded, o.status}));
        } else if (type == "position") {
            header = {"account_id", "stock_code", "volume", "can_use_volume", "cost_price"};
            // The at call throws for an unknown account, so the caller has to check the id first,
            // as export_data does.
            for (const auto& [code, p] : t._accounts.at(account_id).positions)
                rows.push_back(Value::array({account_id, code, p.volume, p.can_use, p.cost_price}));
        } else {
            // Null marks an unknown type; a known type with nothing to export gives an empty
            // array, which still leads to a file with a header.
            return nullptr;
        }
        return rows;
    };

    // Writes one table of an account to a CSV file. Each path ends in one answer, which is JSON
    // text made by dump and not a record; failures carry an "error" key and success a "success"
    // key.
    auto export_data = [export_table](SimTerminal& t, Ctx& c) {
        // A record without a binary document reads as an empty object, so the three values below
        // become empty text and the account check normally turns the request down.
        Value doc = bson_document(c.request().request, "document");
        auto answer = [&](const Value& v) { c.reply(Slot::ExportDataResp, v.dump()); };
        std::string account_id = doc.value("accountID", "");
        std::string path = doc.value("resultPath", "");
        std::string type = doc.value("dataType", "");
        if (!t._accounts.contains(account_id)) return answer(Value{{"error", "资金账号不存在"}});
        std::vector<std::string> header;
        Value rows = export_table(t, account_id, type, header);
        if (rows.is_null()) return answer(Value{{"error", "不支持的数据类型：" + type}});
        // Opening with trunc empties an existing file, which is why the account and the type are
        // checked before this line: a request refused for either leaves the old file as it was.
        // Binary mode writes the line ends unchanged.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return answer(Value{{"error", "无法写入文件：" + path}});
        // The comma goes in front of each cell but the first, so a line has no trailing comma.
        for (std::size_t i = 0; i < header.size(); ++i) out << (i ? "," : "") << header[i];
        out << "\n";
        for (const Value& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) out << (i ? "," : "") << csv_cell(row[i]);
            out << "\n";
        }
        // Closing flushes the buffer, and a full disk may show up no earlier than here. The stream
        // is therefore tested again before success is reported.
        out.close();
        if (!out) return answer(Value{{"error", "无法写入文件：" + path}});
        // The count is of data rows without the header line, so an account with no orders gets a
        // header and a count of 0.
        answer(Value{{"success", true}, {"resultPath", path}, {"count", rows.size()}});
    };

    // Keeps deals reported from outside in a list per account. They are stored as decoded
    // documents and do not touch the account's cash, positions or orders.
    auto external_deals = [](SimTerminal& t, Extra& x, Ctx& c) {
        Value doc = bson_document(c.request().request, "document");
        auto answer = [&](const Value& v) { c.reply(Slot::SyncTransactionFromExternalResp, v.dump()); };
        std::string account_id = doc.value("accountID", "");
        if (!t._accounts.contains(account_id)) return answer(Value{{"error", "资金账号不存在"}});
        // The first access creates a null value, which is turned into an array here; later calls
        // append to the same list.
        Value& book = x.external_deals[account_id];
        if (!book.is_array()) book = Value::array();
        std::size_t count = 0;
        Value deals = c.request().request.get("deals");
        // A request without a deal list is not an error: it succeeds with a count of 0.
        if (deals.is_array()) {
            for (const Value& d : deals) {
                // Entries that are not binary are passed over and not counted, so two documents
                // and one text give a count of 2.
                if (!d.is_binary()) continue;
                book.push_back(norvane::parse_bson(d.get_binary()));
                ++count;
            }
        }
        answer(Value{{"success", true}, {"operation", doc.value("operation", "")}, {"count", count}});
    };

    // Serves five senders that share one reply slot. The two that open a contract return first,
    // then the cancel; what remains, renewal and return, needs an existing contract, which is
    // looked up once for both.
    auto lending = [account](SimTerminal& t, Extra& x, Ctx& c) {
        auto answer = [&](bool ok, const std::string& msg, const std::string& apply_id) {
            c.reply(Slot::SmtAppointmentResp,
                    Value{{"m_bSuccess", ok}, {"m_strMsg", msg}, {"m_strApplyID", apply_id}});
        };
        SimTerminal::Account* acc = account(t, c);
        if (!acc) return answer(false, "资金账号不存在", "");
        Sender s = c.request().sender;
        if (s == Sender::smtNegotiateOrder || s == Sender::smtAppointmentOrder) {
            // A missing or mistyped amount reads as 0 and is refused here, before a number is
            // drawn from next_apply.
            if (int_of(c.field("m_nAmount")) <= 0) return answer(false, "申请数量错误", "");
            LendingApply a;
            // The first accepted request becomes A1 and the next A2, counted across all accounts.
            a.apply_id = "A" + std::to_string(x.next_apply++);
            a.account_id = acc->id;
            a.code = text_of(c.field("m_strOrderCode"));
            a.src_group_id = text_of(c.field("m_strSrcGroupID"));
            a.date = static_cast<int>(int_of(c.field("m_nDate")));
            a.amount = int_of(c.field("m_nAmount"));
            a.rate = number_of(c.field("m_dApplyRate"));
            // The contract exists as soon as the request is accepted, with no separate approval.
            // Its id swaps the leading letter, A1 giving C1; the cancel and smtQueryOrder derive
            // it the same way, so all three must change together.
            Compact k{"C" + a.apply_id.substr(1),
                      a.apply_id,
                      a.account_id,
                      a.code,
                      a.src_group_id,
                      a.amount,
                      0,
                      0,
                      a.rate};
            x.compacts[k.id] = k;
            x.applies[a.apply_id] = a;
            return answer(true, "", a.apply_id);
        }
        if (s == Sender::smtAppointmentCancel) {
            // The request spells this field m_strApplyId while the answers use m_strApplyID; the
            // two must not be unified on one side alone.
            auto it = x.applies.find(text_of(c.field("m_strApplyId")));
            // An id that belongs to another account is answered just like an unknown one.
            if (it == x.applies.end() || it->second.account_id != acc->id)
                return answer(false, "申请编号不存在", "");
            // The request stays listed with its new status but its contract is removed, so a later
            // renewal or return finds none. Cancelling again succeeds too, as erasing a missing
            // key does nothing.
            it->second.status = "4";
            x.compacts.erase("C" + it->first.substr(1));
            return answer(true, "", it->first);
        }
        auto it = x.compacts.find(text_of(c.field("m_strCompactId")));
        if (it == x.compacts.end() || it->second.account_id != acc->id)
            return answer(false, "合约编号不存在", "");
        Compact& k = it->second;
        if (s == Sender::smtCompactRenewal) {
            // A renewal just raises the counter shown as m_nPostponeTimes; amount, rate and what
            // was returned stay the same.
            ++k.postpone;
            return answer(true, "", k.apply_id);
        }
        std::int64_t amount = int_of(c.field("m_nOccurAmount"));
        // At most the open rest can be returned: with 1000 lent and 400 given back, 600 is
        // accepted and 601 refused. A zero or missing amount fails here as well.
        if (amount <= 0 || amount > k.amount - k.returned)
            return answer(false, "归还数量超过合约未还数量", k.apply_id);
        k.returned += amount;
        answer(true, "", k.apply_id);
    };

    // Moves money between an account's cash and its bank. The checks of each direction come before
    // its first change, so a refused transfer leaves both balances untouched and adds nothing to
    // the stream.
    auto bank_transfer = [account](SimTerminal& t, Extra& x, Ctx& c) {
        auto answer = [&](bool ok, const std::string& msg) {
            c.reply(Slot::BankTransferResp, Value{{"success", ok}, {"error_msg", msg}});
        };
        SimTerminal::Account* acc = account(t, c, "account_id");
        if (!acc) return answer(false, "资金账号不存在");
        // The bank entry is made on first use with the default details, which the request must
        // then match.
        Bank& bank = x.banks[acc->id];
        if (text_of(c.field("bank_no")) != bank.bank_no ||
            text_of(c.field("bank_account")) != bank.bank_account)
            return answer(false, "银行账号不存在");
        double amount = number_of(c.field("balance"));
        int direction = static_cast<int>(int_of(c.field("direction")));
        // Written as a negated comparison so that NaN is refused too; amount <= 0 would be false
        // for it and let it through.
        if (!(amount > 0)) return answer(false, "转账金额错误");
        if (direction == 501) {
            // The small allowance absorbs rounding of doubles: 0.1 + 0.2 is slightly more than
            // 0.3, and would be refused against a balance of 0.3 without it. The balance may
            // therefore end a hair below zero.
            if (bank.balance + 1e-9 < amount) return answer(false, "银行余额不足");
            // Direction 501 takes from the bank and adds to cash: 1000 out of a fresh bank leaves
            // 999000 there. Direction 502 does the reverse.
            bank.balance -= amount;
            acc->cash += amount;
        } else if (direction == 502) {
            if (acc->cash + 1e-9 < amount) return answer(false, "可用资金不足");
            acc->cash -= amount;
            bank.balance += amount;
        } else {
            return answer(false, "转账方向错误");
        }
        // Recorded once both balances have changed. Date and time are kept as text in the forms of
        // today_text and now_text, and the stream query depends on that date form.
        x.bank_stream.push_back(Value{{"account_id", acc->id},
                                      {"date", today_text()},
                                      {"time", now_text()},
                                      {"bank_no", bank.bank_no},
                                      {"bank_account", bank.bank_account},
                                      {"direction", direction},
                                      {"balance", amount}});
        answer(true, "");
        // Follows the reply and sends the asset record with the new cash on the StockAsset slot,
        // so that a client learns of the change without asking.
        t.push_locked(Slot::StockAsset, acc->id, t.asset_record_locked(*acc));
    };

    // Handlers that need this state copy the pointer, so they all work on one Extra, and it lives
    // as long as the last of them.
    auto x = std::make_shared<Extra>();
    auto on = [&t](Sender s, std::function<void(Ctx&)> f) { t._handlers[s] = std::move(f); };
    // The handlers capture by copy, and naming t in one of them would mean copying the terminal
    // itself. This pointer is copied instead; it stays valid because the handlers are held by the
    // terminal it points to.
    SimTerminal* tp = &t;

    // Reads no field of the request and lists all the terminal's accounts; the status is a fixed
    // 0.
    on(Sender::queryAccountInfos, [=](Ctx& c) {
        Value out = Value::array();
        for (const auto& [id, a] : tp->_accounts)
            out.push_back(Value{{"m_nAccountType", a.type},
                                {"m_strAccountID", id},
                                {"m_nStatus", 0},
                                {"m_strAccountName", ""},
                                {"m_nPlatformID", 0}});
        c.reply(Slot::QueryAccountInfos, out);
    });
    on(Sender::queryAccountStatus, [=](Ctx& c) {
        Value out = Value::array();
        for (const auto& [id, a] : tp->_accounts)
            out.push_back(Value{{"m_strAccountID", id}, {"m_nAccountType", a.type}, {"m_nStatus", 0}});
        c.reply(Slot::QueryAccountStatus, out);
    });
    // An unknown account is not an error here: no order matches it and the list comes back empty.
    on(Sender::queryStockTrades, [=](Ctx& c) {
        c.reply(Slot::QueryStockTrades, trade_records(*tp, text_of(c.field("m_strAccountID"))));
    });

    // Credit queries: answers for credit accounts, empty lists for the others.
    auto credit = [=](Slot slot, std::function<Value(SimTerminal::Account&)> make) {
        // The returned handler holds its own copies of slot and make, as it runs long after this
        // call. make is reached just for an existing account of type 3, so it can take a reference
        // and need not test for null.
        return [=](Ctx& c) {
            SimTerminal::Account* a = account(*tp, c);
            c.reply(slot, a && a->type == 3 ? make(*a) : Value::array());
        };
    };
    on(Sender::queryCreditDetail, credit(Slot::QueryCreditDetailResp, [=](SimTerminal::Account& a) {
           // Worked out at the time of the request, so the balance and market value agree with the
           // cash read beside them. Debt is a fixed 0.0, which is why the assured asset equals the
           // total asset.
           Value asset = tp->asset_record_locked(a);
           return Value::array({Value{{"m_strAccountID", a.id},
                                      {"m_dBalance", asset["m_dTotalAsset"]},
                                      {"m_dAvailable", a.cash},
                                      {"m_dMarketValue", asset["m_dMarketValue"]},
                                      {"m_dTotalDebt", 0.0},
                                      {"m_dAssureAsset", asset["m_dTotalAsset"]},
                                      {"m_dPerAssurescaleValue", 0.0},
                                      {"m_dEnableBailBalance", a.cash}}});
       }));
    // The terminal keeps no such contracts, so credit accounts get an empty list like the others.
    on(Sender::queryStkCompacts,
       credit(Slot::QueryStkCompactsResp, [](SimTerminal::Account&) { return Value::array(); }));
    // Builds the list for three credit queries, which differ in the name of the ratio field and
    // its value. Each position gives one record: "600000.SH" is split into exchange "SH" and
    // instrument "600000".
    auto code_list = [=](SimTerminal::Account& a, const char* ratio_field, double ratio) {
        Value out = Value::array();
        for (const auto& [code, p] : a.positions)
            out.push_back(Value{{"m_strAccountID", a.id},
                                {"m_strExchangeID", market_of(code)},
                                {"m_strInstrumentID", digits_of(code)},
                                {ratio_field, ratio}});
        return out;
    };
    // The codes offered are those the account holds, so an account without positions gets an empty
    // list from this query and the two below it.
    on(Sender::queryCreditSubjects, credit(Slot::QueryCreditSubjectsResp, [=](SimTerminal::Account& a) {
           return code_list(a, "m_dFinRatio", 1.0);
       }));
    on(Sender::queryCreditSloCode, credit(Slot::QueryCreditSloCodeResp, [=](SimTerminal::Account& a) {
           return code_list(a, "m_dSloRatio", 1.0);
       }));
    on(Sender::queryCreditAssure, credit(Slot::QueryCreditAssureResp, [=](SimTerminal::Account& a) {
           return code_list(a, "m_dAssureRatio", 0.7);
       }));

    on(Sender::queryNewPurchaseLimit, [=](Ctx& c) {
        Value out = Value::array();
        // The limits are the same for each known account; an unknown one gets an empty list. One
        // element has to name std::pair, because the loop deduces the element type from it and the
        // bare braces convert to that type.
        if (account(*tp, c))
            for (auto [key, value] : {std::pair{"SH", 10000}, {"SZ", 8000}, {"KCB", 5000}})
                out.push_back(Value{{"m_strNewPurchaseLimitKey", key}, {"m_nNewPurchaseLimitValue", value}});
        c.reply(Slot::QueryNewPurchaseLimit, out);
    });
    on(Sender::queryIPOData, [](Ctx& c) {
        std::string wanted = text_of(c.field("m_strIPOType"));
        Value out = Value::array();
        // The purchase date is set to the current day, so the three issues are open for purchase
        // whenever they are asked for.
        std::string day = today_text();
        for (auto [code, name, type, max, min, price] :
             {std::tuple{"732001", "模拟新股", "STOCK", 15000, 500, 12.5},
              {"301001", "创业新股", "STOCK", 12000, 500, 28.8},
              {"754001", "模拟转债", "BOND", 10000, 10, 100.0}}) {
            // Empty text means no filter: "BOND" leaves 754001 alone, while a type none of the
            // issues has gives an empty list.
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
    });

    // Checks a transfer and reports whether it could be made; a success changes neither cash nor
    // positions. The order type decides which fields count: an amount for 510 to 513, a stock and
    // a volume for 520 and 521.
    on(Sender::transfer, [=](Ctx& c) {
        auto answer = [&](bool ok, const std::string& msg) {
            c.reply(Slot::TransferResp, Value{{"m_bSuccess", ok}, {"m_strMsg", msg}});
        };
        SimTerminal::Account* a = account(*tp, c);
        if (!a) return answer(false, "资金账号不存在");
        int kind = static_cast<int>(int_of(c.field("m_nOrderType")));
        if (kind >= 510 && kind <= 513) {
            // The amount of money travels in the price field. As in bank_transfer, NaN is refused
            // and a rounding difference up to 1e-9 is tolerated.
            double amount = number_of(c.field("m_dPrice"));
            if (!(amount > 0)) return answer(false, "划拨金额错误");
            if (a->cash + 1e-9 < amount) return answer(false, "可用资金不足");
            return answer(true, "");
        }
        if (kind == 520 || kind == 521) {
            auto it = a->positions.find(text_of(c.field("m_strStockCode")));
            std::int64_t volume = int_of(c.field("m_nOrderVolume"));
            // Compared with the usable shares and not the whole holding: with 1000 held and 400
            // usable, a request for 500 is refused. The test for end() comes first, since the
            // iterator must not be read otherwise.
            if (it == a->positions.end() || volume <= 0 || it->second.can_use < volume)
                return answer(false, "可用股份不足");
            return answer(true, "");
        }
        answer(false, "划拨方向错误");
    });

    on(Sender::queryComFund, [=](Ctx& c) {
        Value out = Value::array();
        if (SimTerminal::Account* a = account(*tp, c)) {
            Value asset = tp->asset_record_locked(*a);
            // The current balance includes frozen cash while the enabled one does not: 70000 free
            // and 30000 frozen show as 100000 and 70000.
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
    });
    on(Sender::queryComPosition, [=](Ctx& c) {
        Value out = Value::array();
        if (SimTerminal::Account* a = account(*tp, c)) {
            for (const auto& [code, p] : a->positions) {
                double last = tp->last_price_locked(code, p.cost_price);
                double cost = p.cost_price * static_cast<double>(p.volume);
                // For 1000 shares bought at 10.0 and last priced at 10.5, the cost is 10000, the
                // value 10500, the income 500 and the rate 0.05. With a cost of zero the rate is
                // given as 0.0 to avoid the division.
                double mv = last * static_cast<double>(p.volume);
                // The code goes out twice: m_strStockCode has the part before the dot and
                // m_strStockCode1 the full code with its market.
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
    });

    on(Sender::smtQueryQuoter, [=](Ctx& c) {
        Value out = Value::array();
        if (account(*tp, c)) {
            int day = today_number();
            // Two fixed offers, the same for each known account. Lending orders neither reduce
            // these amounts nor are checked against them, so a code that is not listed here can
            // still be applied for.
            for (auto [code, name, amount] :
                 {std::tuple{"600000.SH", "浦发银行", 100000.0}, {"000001.SZ", "平安银行", 50000.0}})
                out.push_back(
                    library_record(SIM_SMT_QUOTER_FIELDS, Value{{"m_bSuccess", true},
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
    });
    on(Sender::smtQueryOrder, [=](Ctx& c) {
        Value out = Value::array();
        std::string id = text_of(c.field("m_strAccountID"));
        // Read once before the loop, so the records of one answer share a date even when midnight
        // passes meanwhile.
        int day = today_number();
        // The map sorts ids as text, so A10 comes before A2. Cancelled requests are listed too,
        // with status "4". An unknown account matches nothing, since lending stores requests of
        // existing accounts alone.
        for (const auto& [aid, a] : x->applies) {
            if (a.account_id != id) continue;
            out.push_back(library_record(SIM_SMT_ORDER_FIELDS,
                                         Value{{"m_bSuccess", true},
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
    });
    on(Sender::smtQueryCompact, [=](Ctx& c) {
        Value out = Value::array();
        std::string id = text_of(c.field("m_strAccountID"));
        int day = today_number();
        // Contracts that were fully returned stay in the list; those whose request was cancelled
        // are gone from the map.
        for (const auto& [kid, k] : x->compacts) {
            if (k.account_id != id) continue;
            // With 1000 lent and 400 returned the record shows 1000 at the start, 600 open, 400
            // returned and status "0". Once the other 600 are back it shows 0 open and status "1".
            out.push_back(library_record(
                SIM_SMT_COMPACT_FIELDS, Value{{"m_bSuccess", true},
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
    });
    // The five entries are alike; lending reads the sender from the request to tell them apart, so
    // another sender added here also needs a branch there or it is taken for a return.
    for (Sender s : {Sender::smtNegotiateOrder, Sender::smtAppointmentOrder, Sender::smtAppointmentCancel,
                     Sender::smtCompactRenewal, Sender::smtCompactReturn})
        on(s, [=](Ctx& c) { lending(*tp, *x, c); });

    on(Sender::queryPositionStatistics, [=](Ctx& c) {
        Value out = Value::array();
        if (SimTerminal::Account* a = account(*tp, c)) {
            for (const auto& [code, p] : a->positions) {
                double last = tp->last_price_locked(code, p.cost_price);
                double cost = p.cost_price * static_cast<double>(p.volume);
                // The profit is the value at the last price less the cost: 1000 shares bought at
                // 10.0 and now at 10.5 give 500. It uses the whole volume, including shares that
                // cannot be used yet.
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
        c.reply(Slot::QueryPositionStatisticsResp, out);
    });

    on(Sender::exportData, [=](Ctx& c) { export_data(*tp, c); });
    on(Sender::syncTransactionFromExternal, [=](Ctx& c) { external_deals(*tp, *x, c); });

    on(Sender::bankTransfer, [=](Ctx& c) { bank_transfer(*tp, *x, c); });
    on(Sender::queryBankInfo, [=](Ctx& c) {
        Value out = Value::array();
        if (SimTerminal::Account* a = account(*tp, c, "account_id")) {
            // Creates the entry when the account has none yet, so the details can be asked for
            // before the first transfer, which must quote them.
            const Bank& b = x->banks[a->id];
            out.push_back(Value{{"account_id", a->id},
                                {"bank_no", b.bank_no},
                                {"bank_account", b.bank_account},
                                {"bank_name", b.bank_name}});
        }
        c.reply(Slot::QueryBankInfoResp, out);
    });
    on(Sender::queryBankAmount, [=](Ctx& c) {
        Value out = Value::array();
        if (SimTerminal::Account* a = account(*tp, c, "account_id")) {
            const Bank& b = x->banks[a->id];
            // Wrong bank details give an empty list and not a record with success set to false, so
            // a client has to treat an empty answer as no match.
            if (text_of(c.field("bank_no")) == b.bank_no &&
                text_of(c.field("bank_account")) == b.bank_account)
                out.push_back(Value{{"bank_no", b.bank_no},
                                    {"bank_account", b.bank_account},
                                    {"balance", b.balance},
                                    {"success", true},
                                    {"error_msg", ""}});
        }
        c.reply(Slot::QueryBankAmountResp, out);
    });
    on(Sender::queryBankTransferStream, [=](Ctx& c) {
        Value out = Value::array();
        std::string id = text_of(c.field("account_id"));
        std::string from = text_of(c.field("start_date")), to = text_of(c.field("end_date"));
        std::string bank_no = text_of(c.field("bank_no")), bank_account = text_of(c.field("bank_account"));
        for (const Value& r : x->bank_stream) {
            std::string day = r["date"];
            // Both ends of the range are included, and the text comparison works because dates
            // have eight digits. A missing start date sets no lower limit, but a missing end date
            // is empty text, which sorts before each date and leaves the list empty.
            if (r["account_id"] != id || day < from || day > to) continue;
            // The bank number and bank account narrow the list just when they are given; left
            // empty, they match all entries.
            if (!bank_no.empty() && r["bank_no"] != bank_no) continue;
            if (!bank_account.empty() && r["bank_account"] != bank_account) continue;
            out.push_back(r);
        }
        c.reply(Slot::QueryBankTransferStreamResp, out);
    });
    on(Sender::querySecuAccount, [=](Ctx& c) {
        Value out = Value::array();
        // The two securities accounts are fixed and the same for each known account; an unknown
        // one gets an empty list.
        if (SimTerminal::Account* a = account(*tp, c, "account_id"))
            for (auto [market, secu] : {std::pair{"SH", "A000000001"}, {"SZ", "0000000001"}})
                out.push_back(Value{{"account_id", a->id}, {"market", market}, {"secu_account", secu}});
        c.reply(Slot::QuerySecuAccountResp, out);
    });
    // Checks the request's fields without looking up either account or moving money, and so needs
    // nothing from the terminal.
    on(Sender::ctpInternalTransfer, [](Ctx& c) {
        int direction = static_cast<int>(int_of(c.field("direction")));
        double amount = number_of(c.field("balance"));
        // Empty text stands for success and drives both fields of the reply. The first failed
        // check decides the message: direction 515 with an amount of 0 and no account ids is
        // reported as a wrong amount.
        std::string err;
        if (direction != 515 && direction != 516)
            err = "划转方向错误";
        else if (!(amount > 0))
            err = "划转金额错误";
        else if (text_of(c.field("opt_account_id")).empty() || text_of(c.field("ft_account_id")).empty())
            err = "账号不能为空";
        c.reply(Slot::CtpInternalTransferResp, Value{{"success", err.empty()}, {"error_msg", err}});
    });
}

}  // namespace zoclient::sim
