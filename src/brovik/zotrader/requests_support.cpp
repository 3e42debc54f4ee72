/*
 * Shared helpers that carry a filled request record to the terminal and shape the values around
 * it. Each sending helper draws a sequence number from the client and uses it both for the core's
 * reply matching and for the send, which ties a reply to its request. The waiting forms return the
 * reply, while the callback forms return the number. Account values are put into the record before
 * it gets here.
 */
#include "brovik/zotrader/internal/requests_support.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "common/numtext.hpp"

namespace brovik::zotrader::internal {

// The reference is to the same object and lives no longer than the trader.
TraderCore& core(BrovikTrader& trader) {
    auto* c = dynamic_cast<TraderCore*>(&trader);
    if (!c) throw TraderError("this trading client cannot carry requests (not made by make_trader)");
    return *c;
}

// Works on its own copy of the record. Fields keep the order in which they are set, so type and id
// come first.
Request account_record(Request req, const StockAccount& account) {
    req.set("m_nAccountType", account.account_type).set("m_strAccountID", account.account_id);
    return req;
}

// The same two values under the names that the bank records use.
Request bank_account_record(Request req, const StockAccount& account) {
    req.set("account_type", account.account_type).set("account_id", account.account_id);
    return req;
}

Value sync_common(TraderCore& core, Sender sender, const Request& req) {
    auto& client = core.async_client();
    Seq seq = client.nextSeq();
    return core.common_op_sync_with_seq(seq, [&] { client.send(sender, seq, req); });
}

// The closure copies the record, so it does not depend on the caller's; the client is held by
// reference and must outlive it.
Seq async_common(TraderCore& core, Sender sender, const Request& req, BrovikTrader::ValueHandler handler) {
    auto& client = core.async_client();
    Seq seq = client.nextSeq();
    return core.common_op_async_with_seq(
        seq, [&client, sender, seq, req] { client.send(sender, seq, req); }, std::move(handler));
}

// Uses the Push route and returns the core's Reply, not a Value.
TraderCore::Reply sync_push(TraderCore& core, Sender sender, const Request& req) {
    auto& client = core.async_client();
    Seq seq = client.nextSeq();
    return core.sync_request(
        seq, [&] { client.send(sender, seq, req); }, TraderCore::Route::Push);
}

// A missing callback is found first, before a number is drawn; a lost link gives -1.
Seq async_dedicated(TraderCore& core, Sender sender, const Request& req,
                    std::function<void(BrovikTraderCallback&, const TraderCore::Reply&)> deliver) {
    auto cb = core.require_callback();
    // A request on a lost link would be reported as sent although it never reaches the terminal.
    if (core.link_lost()) return -1;
    auto& client = core.async_client();
    Seq seq = client.nextSeq();
    // Stored before the send, so that even an immediate reply finds its handler. The handler keeps
    // its own copy of cb.
    core.put_reply_handler(
        seq, [cb, deliver = std::move(deliver)](const TraderCore::Reply& r) { deliver(*cb, r); });
    try {
        client.send(sender, seq, req);
    } catch (...) {
        // A failed send gets no reply, so its handler would stay behind.
        core.take_reply_handler(seq);
        throw;
    }
    return seq;
}

// Null, a single object and an empty list all give null.
Value first_or_null(const Value& reply) {
    if (reply.is_array() && !reply.empty()) return reply.front();
    return nullptr;
}

std::string text_of(const Value& v) { return norvane::to_text(v); }

// True counts as 1.0, and " 1.5 " as 1.5; "1,5" and null throw.
double real_of(const Value& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // float() takes white space around the number.
        std::string_view t = s;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        if (auto d = norvane::parse_double(t)) return *d;
        throw std::invalid_argument("could not convert string to float: '" + s + "'");
    }
    throw std::invalid_argument("amount must be a number: " + norvane::repr_text(v));
}

}  // namespace brovik::zotrader::internal
