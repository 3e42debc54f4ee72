#pragma once
// The behavioural terminal's further request kinds: one handler per request kind, in files by family
// (sim_requests_*.cpp), registered by RequestKinds::install (sim_requests.cpp). Every handler runs on
// a delivery thread with the terminal's mutex held, which also guards the state below.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/zoclient_sim/sim_terminal.hpp"

namespace zoclient::sim {

// State of the further request kinds, one for each terminal.
struct Bank {
    std::string bank_no = "1001", bank_account = "6225880000000001", bank_name = "模拟银行";
    double balance = 1000000.0;
};
struct LendingApply {
    std::string apply_id, account_id, code, src_group_id, status = "2";
    int date = 0;
    std::int64_t amount = 0;
    double rate = 0;
};
struct Compact {
    std::string id, apply_id, account_id, code, src_group_id;
    std::int64_t amount = 0, returned = 0;
    int postpone = 0;
    double rate = 0;
};
struct Extra {
    std::map<std::string, Bank> banks;  // by account id, made on first use
    Value bank_stream = Value::array();
    std::map<std::string, LendingApply> applies;
    std::map<std::string, Compact> compacts;
    int next_apply = 1;
    std::map<std::string, Value> external_deals;  // by account id
};

struct RequestKinds::Handlers {
    using Ctx = RequestContext;
    using Account = SimTerminal::Account;

    // The account named by the request's `field`, or null.
    static Account* account(Ctx& c, const char* field = "m_strAccountID");
    // One record per order with fills: the terminal's day list of deals, summed per order.
    static Value trade_records(const SimTerminal& t, const std::string& account_id);

    // Account lists and the day's deals (sim_requests_accounts.cpp).
    static void account_infos(Ctx& c);
    static void account_status(Ctx& c);
    static void stock_trades(Ctx& c);
    // Credit queries: answers for credit accounts, empty lists for the others.
    static void credit_detail(Ctx& c);
    static void credit_compacts(Ctx& c);
    static void credit_subjects(Ctx& c);
    static void credit_slo_codes(Ctx& c);
    static void credit_assure(Ctx& c);
    // New issues.
    static void new_purchase_limit(Ctx& c);
    static void ipo_data(Ctx& c);
    // The counter's views and the position statistics.
    static void com_fund(Ctx& c);
    static void com_position(Ctx& c);
    static void position_statistics(Ctx& c);

    // Securities lending (sim_requests_lending.cpp).
    static void smt_quoter(Ctx& c);
    static void smt_orders(Extra& x, Ctx& c);
    static void smt_compacts(Extra& x, Ctx& c);
    // Applications, their cancel, and a compact's renewal or return.
    static void lending(Extra& x, Ctx& c);

    // Transfers: between funds, with the bank, between internal accounts (sim_requests_transfers.cpp).
    static void transfer(Ctx& c);
    static void bank_transfer(Extra& x, Ctx& c);
    static void bank_info(Extra& x, Ctx& c);
    static void bank_amount(Extra& x, Ctx& c);
    static void bank_transfer_stream(Extra& x, Ctx& c);
    static void secu_account(Ctx& c);
    static void ctp_internal_transfer(Ctx& c);

    // Export to a file and deals from outside (sim_requests_export.cpp).
    static void export_data(Ctx& c);
    static void external_deals(Extra& x, Ctx& c);
    // The rows of one export type of the account and their header; null for a type there is none of.
    static Value export_table(const SimTerminal& t, const std::string& account_id, const std::string& type,
                              std::vector<std::string>& header);
};

// The local date and time as the terminal writes them: "20240102", 20240102, "093000".
std::string today_text();
int today_number();
std::string now_text();
// "SH" and "600000" of "600000.SH".
std::string market_of(const std::string& code);
std::string digits_of(const std::string& code);

}  // namespace zoclient::sim
