// The trading client's reply and push handlers: order and cancel replies with their held errors, and
// the pushes handed to the callback. Run on the push worker.
#include "brovik/zotrader/internal/trader_shared.hpp"

namespace brovik::zotrader::internal {

using namespace records;

// Taking the entry removes it, so a second reply with the same seq finds nothing and is ignored.
// The handler then runs on the response worker, which is the push worker itself unless relaxed
// order is enabled.
void TraderCore::on_common_resp_callback(Seq seq, const Value& reply) {
    auto entry = take_reply_handler(seq);
    if (!entry) return;
    // A refused task drops the entry with it; a synchronous waiter learns of that from the drop.
    if (auto w = resp_worker()) w->post([entry = std::move(*entry), reply] { entry(reply); });
}

void TraderCore::Shared::on_push_OrderStockAsyncResponse(Seq seq, const Value& reply) {
    auto entry = take(seq);
    if (!entry) return;
    finish_order_reply(*entry, order_response(seq, reply));
}

void TraderCore::Shared::on_order_response(const ZoOrderResponse& response) {
    auto entry = take(response.seq);
    if (!entry) return;
    finish_order_reply(*entry, response);
}

// Settles an order reply against an error that may have overtaken it. Suppose seq 7 is queued and
// an error for order 501 arrives first: it is held under both numbers, and this reply finds it by
// seq and delivers it. If the reply comes first, 501 is noted as handled and the later error goes
// straight out.
void TraderCore::Shared::finish_order_reply(const ReplyHandler& entry, const ZoOrderResponse& response) {
    const Seq seq = response.seq;
    // Called first, so the callback learns of the order before its error, and without the table
    // lock, since a handler that sends another request needs that lock to store its entry.
    entry(response);
    std::optional<Value> held;
    {
        std::lock_guard lock(tables_mutex);
        queuing_order_seq.erase(seq);
        if (auto it = queuing_order_errors_byseq.find(seq); it != queuing_order_errors_byseq.end()) {
            held = std::move(it->second);
            queuing_order_errors_byseq.erase(it);
        } else if (auto jt = queuing_order_errors_byid.find(response.order_id);
                   jt != queuing_order_errors_byid.end()) {
            held = std::move(jt->second);
            queuing_order_errors_byid.erase(jt);
        } else {
            // Order ids grow: the hint stores a new one at the end without a search.
            handled_async_order_stock_order_id.insert(handled_async_order_stock_order_id.end(),
                                                      response.order_id);
        }
    }
    // Outside the lock for the same reason: this can run the user's callback.
    deliver_order_error(held);
}

void TraderCore::Shared::on_push_OrderError(const Value& record) {
    Seq seq = int_field(record, "seq");
    std::int64_t order_id = int_field(record, "order_id");
    bool deliver;
    {
        std::lock_guard lock(tables_mutex);
        bool handled = handled_async_order_stock_order_id.contains(order_id);
        // Held only while the seq still awaits its reply and the order id is not yet handled;
        // otherwise no later reply would release the error.
        deliver = !queuing_order_seq.contains(seq) || handled;
        if (deliver) {
            // The note serves one error and is then used up, which keeps the set from growing with
            // failed orders.
            handled_async_order_stock_order_id.erase(order_id);
        } else {
            // Stored under both keys because the reply is matched by seq first and by order id
            // second. A newer error with the same key replaces the older one.
            queuing_order_errors_byseq[seq] = record;
            queuing_order_errors_byid[order_id] = record;
        }
    }
    if (deliver) {
        if (auto cb = callback()) cb->on_order_error(record);
    }
}

void TraderCore::Shared::on_push_CancelOrderStockAsyncResponse(Seq seq, const Value& reply) {
    auto entry = take(seq);
    if (!entry) return;
    finish_cancel_reply(*entry, cancel_response(seq, reply));
}

void TraderCore::Shared::on_cancel_response(const ZoCancelOrderResponse& response) {
    auto entry = take(response.seq);
    if (!entry) return;
    finish_cancel_reply(*entry, response);
}

void TraderCore::Shared::finish_cancel_reply(const ReplyHandler& entry,
                                             const ZoCancelOrderResponse& response) {
    // As with orders, the reply goes out before any held error. The system id is the key when the
    // response has one, otherwise the order id.
    entry(response);
    deliver_cancel_error(response.order_sysid.empty() ? settle_cancel_by_id(response.order_id)
                                                      : settle_cancel_by_sysid(response.order_sysid));
}

void TraderCore::Shared::on_push_CancelError(const Value& record) {
    std::int64_t order_id = int_field(record, "order_id");
    std::string sysid = text_field(record, "order_sysid");
    bool deliver = true;
    {
        std::lock_guard lock(tables_mutex);
        // The erase is both test and action: a match uses up the note that the reply came first,
        // and the error is delivered at once. The system id is tried only when the order id has no
        // note.
        if (handled_async_cancel_order_stock_order_id.erase(order_id) > 0) {
        } else if (handled_async_cancel_order_stock_order_sys_id.erase(sysid) > 0) {
        } else {
            // No check that this client sent the cancel: it waits for a reply with that key.
            queuing_cancel_errors_by_order_id[order_id] = record;
            queuing_cancel_errors_by_order_sys_id[sysid] = record;
            deliver = false;
        }
    }
    if (deliver) {
        if (auto cb = callback()) cb->on_cancel_error(record);
    }
}

void TraderCore::Shared::on_push_AccountStatus(const Value& record) {
    ZoAccountStatus status(text_field(record, "m_strAccountID"),
                           static_cast<int>(int_field(record, "m_nAccountType")),
                           static_cast<int>(int_field(record, "m_nStatus")));
    // Status pushes answer no request, so no entry is taken; without a callback they are dropped.
    if (auto cb = callback()) cb->on_account_status(status);
}

void TraderCore::Shared::on_push_SmtAppointmentResponse(Seq seq, const Value& reply) {
    auto entry = take(seq);
    if (!entry) return;
    (*entry)(ZoSmtAppointmentResponse(seq, flag_field(reply, "m_bSuccess"), text_field(reply, "m_strMsg"),
                                      text_field(reply, "m_strApplyID")));
}

// Unlike the lending reply, this record names its fields success and error_msg, without the
// library's prefixes.
void TraderCore::Shared::on_push_BankTransferResponse(Seq seq, const Value& reply) {
    auto entry = take(seq);
    if (!entry) return;
    (*entry)(ZoBankTransferResponse(seq, flag_field(reply, "success"), text_field(reply, "error_msg")));
}

}  // namespace brovik::zotrader::internal
