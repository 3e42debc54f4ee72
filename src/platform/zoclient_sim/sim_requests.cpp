// RequestKinds::install: which handler answers each further request kind, and what the handlers
// share. Each answers on the slot the kit binds for it; the counter-position query, for which the kit
// binds no slot of its own, answers on the com-fund reply slot (matched by seq like every common reply).
#include "platform/zoclient_sim/sim_requests.hpp"

#include <ctime>
#include <memory>
#include <utility>

#include "platform/zoclient_sim/sim_fields.hpp"

namespace zoclient::sim {

namespace {

// Fills the terminal's handler table for the further request kinds and supplies the date and code
// helpers that handlers use. RequestKinds::install stores one callable under each sender. A
// stateless handler goes in as a plain function pointer, while a stateful one is wrapped together
// with the terminal's shared Extra. The account lookup and the per-order deal summary also sit
// here, since several handler families build their answers from them.
std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string today_text() {
    std::tm tm = local_now();
    // Eight digits and the terminating null need 9 bytes. A longer format needs a larger buffer,
    // because strftime leaves the contents unspecified when the text doesn't fit.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}
int today_number() { return std::stoi(today_text()); }
std::string now_text() {
    std::tm tm = local_now();
    char buf[16];
    std::strftime(buf, sizeof buf, "%H%M%S", &tm);
    return buf;
}

std::string market_of(const std::string& code) {
    auto dot = code.rfind('.');
    return dot == std::string::npos ? "" : code.substr(dot + 1);
}
// Without a dot, rfind gives npos and substr keeps the whole code, whereas market_of gives an
// empty market.
std::string digits_of(const std::string& code) { return code.substr(0, code.rfind('.')); }

SimTerminal::Account* RequestKinds::Handlers::account(Ctx& c, const char* field) {
    SimTerminal& t = c.terminal();
    auto it = t._accounts.find(text_of(c.field(field)));
    // The pointer leads to the terminal's own entry, so writes through it change the account.
    // Callers must test for null.
    return it == t._accounts.end() ? nullptr : &it->second;
}

Value RequestKinds::Handlers::trade_records(const SimTerminal& t, const std::string& account_id) {
    Value out = Value::array();
    for (const auto& o : t._orders) {
        // Skipping orders without fills also keeps the division below from having a zero divisor.
        if (o.account_id != account_id || o.traded <= 0) continue;
        // An order filled for 300 at a total of 3030.0 gets the average price 10.1.
        double avg = o.traded_amount / static_cast<double>(o.traded);
        Value r =
            t.trade_record_locked(o, "T" + std::to_string(o.id), o.time, avg, o.traded, o.traded_amount);
        r["m_nOrderType"] = o.order_type;
        out.push_back(std::move(r));
    }
    return out;
}

void RequestKinds::install(SimTerminal& t) {
    using H = Handlers;
    auto on = [&t](Sender s, void (*handler)(RequestContext&)) { t._handlers[s] = handler; };
    // The handlers of one terminal share its state of the further kinds.
    auto x = std::make_shared<Extra>();
    auto on_state = [&t, &x](Sender s, void (*handler)(Extra&, RequestContext&)) {
        // The stored lambda copies the shared pointer, so Extra lives as long as a handler that
        // holds it.
        t._handlers[s] = [x, handler](RequestContext& c) { handler(*x, c); };
    };

    on(Sender::queryAccountInfos, H::account_infos);
    on(Sender::queryAccountStatus, H::account_status);
    on(Sender::queryStockTrades, H::stock_trades);

    on(Sender::queryCreditDetail, H::credit_detail);
    on(Sender::queryStkCompacts, H::credit_compacts);
    on(Sender::queryCreditSubjects, H::credit_subjects);
    on(Sender::queryCreditSloCode, H::credit_slo_codes);
    on(Sender::queryCreditAssure, H::credit_assure);

    on(Sender::queryNewPurchaseLimit, H::new_purchase_limit);
    on(Sender::queryIPOData, H::ipo_data);

    on(Sender::transfer, H::transfer);
    on(Sender::queryComFund, H::com_fund);
    on(Sender::queryComPosition, H::com_position);

    on(Sender::smtQueryQuoter, H::smt_quoter);
    on_state(Sender::smtQueryOrder, H::smt_orders);
    on_state(Sender::smtQueryCompact, H::smt_compacts);
    // These five kinds share one handler, which tells them apart by the request's sender. It
    // treats whatever it doesn't recognise as a return, so a kind added here needs its own branch
    // there.
    for (Sender s : {Sender::smtNegotiateOrder, Sender::smtAppointmentOrder, Sender::smtAppointmentCancel,
                     Sender::smtCompactRenewal, Sender::smtCompactReturn})
        on_state(s, H::lending);

    on(Sender::queryPositionStatistics, H::position_statistics);

    on(Sender::exportData, H::export_data);
    on_state(Sender::syncTransactionFromExternal, H::external_deals);

    on_state(Sender::bankTransfer, H::bank_transfer);
    on_state(Sender::queryBankInfo, H::bank_info);
    on_state(Sender::queryBankAmount, H::bank_amount);
    on_state(Sender::queryBankTransferStream, H::bank_transfer_stream);
    on(Sender::querySecuAccount, H::secu_account);
    on(Sender::ctpInternalTransfer, H::ctp_internal_transfer);
}

}  // namespace zoclient::sim
