// Request operations of the trading client: each builds the library's record, draws a seq, stores
// the reply handler and sends. Nothing is validated on the way out.
#include "brovik/zotrader/internal/requests_support.hpp"
#include "brovik/zotrader/internal/trader_core.hpp"

namespace brovik::zotrader {

using namespace internal;

namespace {

// Builds the order record shared by order_stock and order_stock_async, so both forms send
// identical fields for the same arguments. Account id, stock code, remark and volume each go out
// under two keys, so a change to one of a pair belongs in the other too.
Request order_request(const StockAccount& account, const std::string& stock_code, int order_type,
                      double order_volume, int price_type, double price, const std::string& strategy_name,
                      const std::string& order_remark) {
    Request req = zoclient::OrderStockReq();
    req.set({{"m_nAccountType", account.account_type},
             {"m_strAccountID", account.account_id},
             {"m_strStockCode", stock_code},
             {"m_nOrderType", order_type},
             {"m_nOrderVolume", static_cast<std::int64_t>(order_volume)},
             {"m_nPriceType", price_type},
             {"m_dPrice", price},
             {"m_strStrategyName", strategy_name},
             {"m_strOrderRemark", order_remark},
             {"m_strOrderRemarkNew", order_remark},
             {"m_dOrderAmount", order_volume},
             {"m_strStockCode1", stock_code},
             {"m_strAccountID1", account.account_id}});
    return req;
}

Request cancel_request(const StockAccount& account, std::int64_t order_id) {
    Request req = account_record(zoclient::CancelOrderStockReq(), account);
    req.set("m_nOrderID", order_id);
    return req;
}

// Builds a cancel by the order's sysid instead of its numeric id. The market may be given as text
// or as a number, and the two forms fill different fields.
Request cancel_sysid_request(const StockAccount& account, const Value& market, const std::string& sysid) {
    Request req = account_record(zoclient::CancelOrderStockReq(), account);
    if (market.is_string()) {
        auto text = market.get<std::string>();
        // Text goes out as given and also as the number looked up for it. Text without a known
        // number is sent with m_nMarket -1, so an unknown market does not fail here.
        req.set("m_strMarket", text).set("m_nMarket", zoconstant::market_enum_of(text).value_or(-1));
    } else {
        // A value that is not text is passed on unchanged, and m_strMarket is then left unset.
        req.set("m_nMarket", market);
    }
    req.set("m_strOrderSysID", sysid);
    return req;
}

// Reply handler shared by both asynchronous cancels. It expects the reply to hold a
// ZoCancelOrderResponse.
void deliver_cancel(BrovikTraderCallback& cb, const TraderCore::Reply& r) {
    cb.on_cancel_order_stock_async_response(std::get<ZoCancelOrderResponse>(r));
}

}  // namespace

// Sends the order without waiting and returns the seq, which the caller can match with the later
// callback.
Seq TraderCore::order_stock_async(const StockAccount& account, const std::string& stock_code, int order_type,
                                  double order_volume, int price_type, double price,
                                  const std::string& strategy_name, const std::string& order_remark) {
    Request req = order_request(account, stock_code, order_type, order_volume, price_type, price,
                                strategy_name, order_remark);
    // Fetched before a seq is drawn or a handler stored, so if this throws there is nothing to
    // undo.
    auto cb = require_callback();
    Seq seq = _async_client->nextSeq();
    // The handler is stored before the send because the reply may arrive on another thread at
    // once. It keeps the callback obtained above instead of looking it up again when the reply
    // comes.
    put_order_reply_handler(seq, [cb = std::move(cb)](const Reply& r) {
        cb->on_order_stock_async_response(std::get<ZoOrderResponse>(r));
    });
    try {
        _async_client->orderStockWithSeq(seq, req);
    } catch (...) {
        // A failed send gets no reply, so the handler and the queuing mark would otherwise stay
        // behind for this seq. The caller sees the original exception and receives no seq.
        take_reply_handler(seq);
        remove_queuing_order_seq(seq);
        throw;
    }
    return seq;
}

// Blocking form of order_stock_async: it waits in sync_request and returns the order id from the
// reply, without using the callback object.
std::int64_t TraderCore::order_stock(const StockAccount& account, const std::string& stock_code,
                                     int order_type, double order_volume, int price_type, double price,
                                     const std::string& strategy_name, const std::string& order_remark) {
    Request req = order_request(account, stock_code, order_type, order_volume, price_type, price,
                                strategy_name, order_remark);
    Seq seq = _async_client->nextSeq();
    // The seq is marked as queuing before the send, so the mark is already there when pushes about
    // the new order start to arrive.
    add_queuing_order_seq(seq);
    // The send is handed over as a callable, so sync_request decides when it runs relative to its
    // own bookkeeping. The last argument lifts the queuing mark for this seq.
    Reply r = sync_request(
        seq, [&] { _async_client->orderStockWithSeq(seq, req); }, Route::Push,
        [this, seq] { release_order_seq(seq); });
    return std::get<ZoOrderResponse>(r).order_id;
}

int TraderCore::cancel_order_stock(const StockAccount& account, std::int64_t order_id) {
    Request req = cancel_request(account, order_id);
    Seq seq = _async_client->nextSeq();
    // The release is keyed by the order id, not by the seq as in order_stock, so it must be given
    // the same id that went into the request.
    Reply r = sync_request(
        seq, [&] { _async_client->cancelOrderStockWithSeq(seq, req); }, Route::Push,
        [this, order_id] { release_cancel_key(order_id); });
    return std::get<ZoCancelOrderResponse>(r).cancel_result;
}

// Uses the same record as the blocking cancel but returns the seq at once; the result arrives
// through deliver_cancel.
Seq TraderCore::cancel_order_stock_async(const StockAccount& account, std::int64_t order_id) {
    return async_dedicated(*this, Sender::cancelOrderStock, cancel_request(account, order_id),
                           deliver_cancel);
}

int TraderCore::cancel_order_stock_sysid(const StockAccount& account, const Value& market,
                                         const std::string& sysid) {
    Request req = cancel_sysid_request(account, market, sysid);
    Seq seq = _async_client->nextSeq();
    // Here the release key is the sysid, copied into the lambda so that it does not depend on the
    // caller's string.
    Reply r = sync_request(
        seq, [&] { _async_client->cancelOrderStockWithSeq(seq, req); }, Route::Push,
        [this, sysid] { release_cancel_sysid(sysid); });
    return std::get<ZoCancelOrderResponse>(r).cancel_result;
}

Seq TraderCore::cancel_order_stock_sysid_async(const StockAccount& account, const Value& market,
                                               const std::string& sysid) {
    return async_dedicated(*this, Sender::cancelOrderStock, cancel_sysid_request(account, market, sysid),
                           deliver_cancel);
}

// The terminal answers with a list; first_or_null reduces it to the one asset record, so callers
// can index the result by field name.
Value TraderCore::query_stock_asset(const StockAccount& account) {
    return first_or_null(
        sync_common(*this, Sender::queryStockAsset, account_record(zoclient::QueryStockAssetReq(), account)));
}

Value TraderCore::query_stock_orders(const StockAccount& account, bool cancelable_only) {
    Request req = account_record(zoclient::QueryStockOrdersReq(), account);
    // The flag is sent for false as well as true. The filtering is left to the terminal; the
    // answer is not filtered again here.
    req.set("m_bCanCancel", cancelable_only);
    return sync_common(*this, Sender::queryStockOrders, req);
}

Value TraderCore::query_stock_positions(const StockAccount& account) {
    return sync_common(*this, Sender::queryStockPositions,
                       account_record(zoclient::QueryStockPositionsReq(), account));
}

Value TraderCore::subscribe(const StockAccount& account) {
    return sync_common(*this, Sender::subscribe, account_record(zoclient::SubscribeReq(), account));
}

Value TraderCore::unsubscribe(const StockAccount& account) {
    return sync_common(*this, Sender::unsubscribe, account_record(zoclient::UnsubscribeReq(), account));
}

}  // namespace brovik::zotrader
