// The library's slots of the trading client, bound once at construction. They run on the library's
// threads and only hand work on: common replies to their reply-table entry on the response worker,
// order and cancel replies and every push to the push worker, whose tasks hold the shared tables.
#include "brovik/zotrader/internal/trader_core.hpp"
#include "brovik/zotrader/internal/trader_shared.hpp"

namespace brovik::zotrader::internal {

using namespace records;

void TraderCore::bind_slots() {
    auto& c = *_async_client;
    auto common = [this](Seq seq, const Value& reply) { on_common_resp_callback(seq, reply); };
    c.bindOnSubscribeRespCallback(common);
    c.bindOnUnsubscribeRespCallback(common);
    c.bindOnQueryStockAssetCallback(common);
    c.bindOnQueryStockOrdersCallback(common);
    c.bindOnQueryStockTradesCallback(common);
    c.bindOnQueryStockPositionsCallback(common);
    c.bindOnQueryCreditDetailRespCallback(common);
    c.bindOnQueryStkCompactsRespCallback(common);
    c.bindOnQueryCreditSubjectsRespCallback(common);
    c.bindOnQueryCreditSloCodeRespCallback(common);
    c.bindOnQueryCreditAssureRespCallback(common);
    c.bindOnQueryNewPurchaseLimitCallback(common);
    c.bindOnQueryIPODataCallback(common);
    c.bindOnTransferRespCallback(common);
    c.bindOnQueryComFundRespCallback(common);
    c.bindOnSmtQueryQuoterRespCallback(common);
    c.bindOnSmtQueryOrderRespCallback(common);
    c.bindOnSmtQueryCompactRespCallback(common);
    c.bindOnQueryPositionStatisticsRespCallback(common);
    c.bindOnExportDataRespCallback(common);
    c.bindOnSyncTransactionFromExternalRespCallback(common);
    c.bindOnBankTransferRespCallback(common);
    c.bindOnQueryBankInfoRespCallback(common);
    c.bindOnQueryBankAmountRespCallback(common);
    c.bindOnQueryBankTransferStreamRespCallback(common);
    c.bindOnQuerySecuAccountRespCallback(common);
    c.bindOnCtpInternalTransferRespCallback(common);
    c.bindOnQueryAccountInfosCallback(common);
    c.bindOnQueryAccountStatusCallback(common);

    // Push slots: the library's thread only hands the work to the push worker. Each task refers to the
    // shared tables, never this object: the push worker's thread holds them to its end (a callback that
    // destroys this client leaves the task it runs in on live tables); records come by value and move
    // into the task.
    // Order and cancel replies: the record is read here, once, and only it travels; a reply it
    // cannot be read from goes over whole and fails on the worker, as every handler failure does.
    c.bindOnOrderStockRespCallback([this](Seq seq, const Value& r) {
        if (auto response = read_record([&] { return order_response(seq, r); }))
            post_push([s = _s.get(), response = std::move(*response)] { s->on_order_response(response); });
        else
            post_push([s = _s.get(), seq, r] { s->on_push_OrderStockAsyncResponse(seq, r); });
    });
    c.bindOnCancelOrderStockRespCallback([this](Seq seq, const Value& r) {
        if (auto response = read_record([&] { return cancel_response(seq, r); }))
            post_push([s = _s.get(), response = std::move(*response)] { s->on_cancel_response(response); });
        else
            post_push([s = _s.get(), seq, r] { s->on_push_CancelOrderStockAsyncResponse(seq, r); });
    });
    c.bindOnDisconnectedCallback([this] {
        _s->link_lost.store(true, std::memory_order_release);
        _s->end_common_sync_waits();
        post_push([s = _s.get()] { s->on_push_disconnected(); });
    });
    c.bindOnUpdateAccountStatusCallback(
        [this](Value r) { post_push([s = _s.get(), r = std::move(r)] { s->on_push_AccountStatus(r); }); });
    // A record push, handed as it came to one of the callback's operations.
    auto record_push = [this](void (BrovikTraderCallback::*op)(const Value&)) {
        return [this, op](Value r) {
            post_push([s = _s.get(), op, r = std::move(r)] { s->on_push_record(op, r); });
        };
    };
    c.bindOnStockAssetCallback(record_push(&BrovikTraderCallback::on_stock_asset));
    c.bindOnStockOrderCallback(record_push(&BrovikTraderCallback::on_stock_order));
    c.bindOnStockTradeCallback(record_push(&BrovikTraderCallback::on_stock_trade));
    c.bindOnStockPositionCallback(record_push(&BrovikTraderCallback::on_stock_position));
    c.bindOnOrderErrorCallback(
        [this](Value r) { post_push([s = _s.get(), r = std::move(r)] { s->on_push_OrderError(r); }); });
    c.bindOnCancelErrorCallback(
        [this](Value r) { post_push([s = _s.get(), r = std::move(r)] { s->on_push_CancelError(r); }); });
    c.bindOnSmtAppointmentRespCallback([this](Seq seq, const Value& r) {
        post_push([s = _s.get(), seq, r] { s->on_push_SmtAppointmentResponse(seq, r); });
    });
    // Bound a second time: this binding is the one in force.
    c.bindOnBankTransferRespCallback([this](Seq seq, const Value& r) {
        post_push([s = _s.get(), seq, r] { s->on_push_BankTransferResponse(seq, r); });
    });
    c.bindOnCtpInternalTransferRespCallback([this](Seq seq, const Value& r) {
        post_push([s = _s.get(), seq, r] { s->on_push_BankTransferResponse(seq, r); });
    });
}

}  // namespace brovik::zotrader::internal
