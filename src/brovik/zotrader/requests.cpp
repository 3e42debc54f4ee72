// Request operations of the trading client: each builds the library's record, draws a seq, stores
// the reply handler and sends. Nothing is validated on the way out.
#include "brovik/zotrader/trader_core.hpp"

namespace brovik::zotrader {

using zoclient::Request;

namespace {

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
    Request req = zoclient::CancelOrderStockReq();
    req.set("m_nAccountType", account.account_type)
        .set("m_strAccountID", account.account_id)
        .set("m_nOrderID", order_id);
    return req;
}

Request cancel_sysid_request(const StockAccount& account, const Value& market, const std::string& sysid) {
    Request req = zoclient::CancelOrderStockReq();
    req.set("m_nAccountType", account.account_type).set("m_strAccountID", account.account_id);
    if (market.is_string()) {
        auto text = market.get<std::string>();
        req.set("m_strMarket", text).set("m_nMarket", zoconstant::market_enum_of(text).value_or(-1));
    } else {
        req.set("m_nMarket", market);
    }
    req.set("m_strOrderSysID", sysid);
    return req;
}

Request account_request(Request req, const StockAccount& account) {
    req.set("m_nAccountType", account.account_type).set("m_strAccountID", account.account_id);
    return req;
}

Value first_or_none(const Value& reply) {
    if (reply.is_array() && !reply.empty()) return reply.front();
    return nullptr;
}

}  // namespace

Seq TraderCore::order_stock_async(const StockAccount& account, const std::string& stock_code, int order_type,
                                  double order_volume, int price_type, double price,
                                  const std::string& strategy_name, const std::string& order_remark) {
    Request req = order_request(account, stock_code, order_type, order_volume, price_type, price,
                                strategy_name, order_remark);
    auto cb = require_callback();
    Seq seq = _async_client->nextSeq();
    put_order_reply_handler(seq, [cb = std::move(cb)](const Reply& r) {
        cb->on_order_stock_async_response(std::get<ZoOrderResponse>(r));
    });
    try {
        _async_client->orderStockWithSeq(seq, req);
    } catch (...) {
        take_reply_handler(seq);
        remove_queuing_order_seq(seq);
        throw;
    }
    return seq;
}

std::int64_t TraderCore::order_stock(const StockAccount& account, const std::string& stock_code,
                                     int order_type, double order_volume, int price_type, double price,
                                     const std::string& strategy_name, const std::string& order_remark) {
    Request req = order_request(account, stock_code, order_type, order_volume, price_type, price,
                                strategy_name, order_remark);
    Seq seq = _async_client->nextSeq();
    add_queuing_order_seq(seq);
    Reply r = sync_request(
        seq, [&] { _async_client->orderStockWithSeq(seq, req); }, Route::Push,
        [this, seq] { release_order_seq(seq); });
    return std::get<ZoOrderResponse>(r).order_id;
}

int TraderCore::cancel_order_stock(const StockAccount& account, std::int64_t order_id) {
    Request req = cancel_request(account, order_id);
    Seq seq = _async_client->nextSeq();
    Reply r = sync_request(
        seq, [&] { _async_client->cancelOrderStockWithSeq(seq, req); }, Route::Push,
        [this, order_id] { release_cancel_key(order_id); });
    return std::get<ZoCancelOrderResponse>(r).cancel_result;
}

Seq TraderCore::cancel_order_stock_async(const StockAccount& account, std::int64_t order_id) {
    Request req = cancel_request(account, order_id);
    auto cb = require_callback();
    Seq seq = _async_client->nextSeq();
    put_reply_handler(seq, [cb](const Reply& r) {
        cb->on_cancel_order_stock_async_response(std::get<ZoCancelOrderResponse>(r));
    });
    try {
        _async_client->cancelOrderStockWithSeq(seq, req);
    } catch (...) {
        take_reply_handler(seq);
        throw;
    }
    return seq;
}

int TraderCore::cancel_order_stock_sysid(const StockAccount& account, const Value& market,
                                         const std::string& sysid) {
    Request req = cancel_sysid_request(account, market, sysid);
    Seq seq = _async_client->nextSeq();
    Reply r = sync_request(
        seq, [&] { _async_client->cancelOrderStockWithSeq(seq, req); }, Route::Push,
        [this, sysid] { release_cancel_sysid(sysid); });
    return std::get<ZoCancelOrderResponse>(r).cancel_result;
}

Seq TraderCore::cancel_order_stock_sysid_async(const StockAccount& account, const Value& market,
                                               const std::string& sysid) {
    Request req = cancel_sysid_request(account, market, sysid);
    auto cb = require_callback();
    Seq seq = _async_client->nextSeq();
    put_reply_handler(seq, [cb](const Reply& r) {
        cb->on_cancel_order_stock_async_response(std::get<ZoCancelOrderResponse>(r));
    });
    try {
        _async_client->cancelOrderStockWithSeq(seq, req);
    } catch (...) {
        take_reply_handler(seq);
        throw;
    }
    return seq;
}

Value TraderCore::query_stock_asset(const StockAccount& account) {
    Request req = account_request(zoclient::QueryStockAssetReq(), account);
    Seq seq = _async_client->nextSeq();
    return first_or_none(
        common_op_sync_with_seq(seq, [&] { _async_client->queryStockAssetWithSeq(seq, req); }));
}

Value TraderCore::query_stock_orders(const StockAccount& account, bool cancelable_only) {
    Request req = account_request(zoclient::QueryStockOrdersReq(), account);
    req.set("m_bCanCancel", cancelable_only);
    Seq seq = _async_client->nextSeq();
    return common_op_sync_with_seq(seq, [&] { _async_client->queryStockOrdersWithSeq(seq, req); });
}

Value TraderCore::query_stock_positions(const StockAccount& account) {
    Request req = account_request(zoclient::QueryStockPositionsReq(), account);
    Seq seq = _async_client->nextSeq();
    return common_op_sync_with_seq(seq, [&] { _async_client->queryStockPositionsWithSeq(seq, req); });
}

Value TraderCore::subscribe(const StockAccount& account) {
    Request req = zoclient::SubscribeReq();
    req.set("m_nAccountType", account.account_type).set("m_strAccountID", account.account_id);
    Seq seq = _async_client->nextSeq();
    return common_op_sync_with_seq(seq, [&] { _async_client->subscribeWithSeq(seq, req); });
}

Value TraderCore::unsubscribe(const StockAccount& account) {
    Request req = zoclient::UnsubscribeReq();
    req.set("m_nAccountType", account.account_type).set("m_strAccountID", account.account_id);
    Seq seq = _async_client->nextSeq();
    return common_op_sync_with_seq(seq, [&] { _async_client->unsubscribeWithSeq(seq, req); });
}

}  // namespace brovik::zotrader
