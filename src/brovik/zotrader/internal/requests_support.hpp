#pragma once
// Shared steps of the request operations (the core's own and the further families): reach the client
// core behind a BrovikTrader, build account records, and run the synchronous, asynchronous and
// dedicated patterns.

#include <string>
#include <utility>

#include "brovik/zotrader/internal/trader_core.hpp"

namespace brovik::zotrader::internal {

using zoclient::Request;
using zoclient::Sender;

// Every BrovikTrader the kit makes is a TraderCore; anything else cannot carry these requests.
TraderCore& core(BrovikTrader& trader);

// The record with the account in m_nAccountType / m_strAccountID.
Request account_record(Request req, const StockAccount& account);
inline Request for_account(const StockAccount& account, Request req) {
    return account_record(std::move(req), account);
}
// The record with the account in the bank records' plain account_type / account_id.
Request bank_account_record(Request req, const StockAccount& account);

// Synchronous common reply (the reply list as delivered).
Value sync_common(TraderCore& core, Sender sender, const Request& req);
// Asynchronous common reply handed to `handler`; returns the seq.
Seq async_common(TraderCore& core, Sender sender, const Request& req, BrovikTrader::ValueHandler handler);
// Synchronous request answered on the push worker with a typed response.
TraderCore::Reply sync_push(TraderCore& core, Sender sender, const Request& req);
// Dedicated asynchronous request: the registered callback's operation under the seq; -1, and
// nothing sent, once the link is lost.
Seq async_dedicated(TraderCore& core, Sender sender, const Request& req,
                    std::function<void(BrovikTraderCallback&, const TraderCore::Reply&)> deliver);

// The first record of a reply list, or null.
Value first_or_null(const Value& reply);

// Conversions the bank and internal-transfer requests apply before storing.
std::string text_of(const Value& v);
double real_of(const Value& v);

}  // namespace brovik::zotrader::internal
