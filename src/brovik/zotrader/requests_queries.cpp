// Account, stock, credit, new-issue and statistics queries of the trading client.
#include "brovik/zotrader/internal/requests_support.hpp"

namespace brovik::zotrader {

using namespace internal;

// No fields are set on the request, so it goes out as an empty record, and the reply list comes
// back as the terminal gave it.
Value BrovikTrader::query_account_infos() {
    return sync_common(core(*this), Sender::queryAccountInfos, zoclient::QueryAccountInfosReq());
}

// Returns the sequence number of the request while the callback is left to receive the reply; the
// handler is moved on, so it has one owner.
Seq BrovikTrader::query_account_infos_async(ValueHandler callback) {
    return async_common(core(*this), Sender::queryAccountInfos, zoclient::QueryAccountInfosReq(),
                        std::move(callback));
}

Value BrovikTrader::query_account_status() {
    return sync_common(core(*this), Sender::queryAccountStatus, zoclient::QueryAccountStatusReq());
}

Seq BrovikTrader::query_account_status_async(ValueHandler callback) {
    return async_common(core(*this), Sender::queryAccountStatus, zoclient::QueryAccountStatusReq(),
                        std::move(callback));
}

// The sequence number from async_common is dropped, so a caller cannot match this answer by
// number. The wrapper cuts the reply list down before the handler sees it: two asset records give
// the first, an empty list gives null.
void BrovikTrader::query_stock_asset_async(const StockAccount& account, ValueHandler callback) {
    async_common(core(*this), Sender::queryStockAsset, for_account(account, zoclient::QueryStockAssetReq()),
                 [callback = std::move(callback)](const Value& reply) { callback(first_or_null(reply)); });
}

// The id narrows the request on the terminal's side. The reply itself is not compared with
// order_id here: whatever record comes first is returned, or null when the list is empty.
Value BrovikTrader::query_stock_order(const StockAccount& account, std::int64_t order_id) {
    Request req = for_account(account, zoclient::QueryStockOrdersReq());
    req.set("m_nOrderID", order_id);
    return first_or_null(sync_common(core(*this), Sender::queryStockOrders, req));
}

// The flag is sent even when it is false, unlike query_stock_order, which leaves m_bCanCancel
// unset. The callback gets the whole list.
Seq BrovikTrader::query_stock_orders_async(const StockAccount& account, ValueHandler callback,
                                           bool cancelable_only) {
    Request req = for_account(account, zoclient::QueryStockOrdersReq());
    req.set("m_bCanCancel", cancelable_only);
    return async_common(core(*this), Sender::queryStockOrders, req, std::move(callback));
}

Value BrovikTrader::query_stock_trades(const StockAccount& account) {
    return sync_common(core(*this), Sender::queryStockTrades,
                       for_account(account, zoclient::QueryStockTradesReq()));
}

Seq BrovikTrader::query_stock_trades_async(const StockAccount& account, ValueHandler callback) {
    return async_common(core(*this), Sender::queryStockTrades,
                        for_account(account, zoclient::QueryStockTradesReq()), std::move(callback));
}

// The code goes into both m_strStockCode and m_strStockCode1, and the two must stay equal. No
// position, or no reply list, gives null.
Value BrovikTrader::query_stock_position(const StockAccount& account, const std::string& stock_code) {
    Request req = for_account(account, zoclient::QueryStockPositionsReq());
    req.set("m_strStockCode", stock_code).set("m_strStockCode1", stock_code);
    return first_or_null(sync_common(core(*this), Sender::queryStockPositions, req));
}

Seq BrovikTrader::query_stock_positions_async(const StockAccount& account, ValueHandler callback) {
    return async_common(core(*this), Sender::queryStockPositions,
                        for_account(account, zoclient::QueryStockPositionsReq()), std::move(callback));
}

// --- credit -----------------------------------------------------------------------------------

#define BROVIK_CREDIT_QUERY(op, sender, record)                                                    \
    Value BrovikTrader::op(const StockAccount& account) {                                          \
        return sync_common(core(*this), Sender::sender, for_account(account, zoclient::record())); \
    }                                                                                              \
    Seq BrovikTrader::op##_async(const StockAccount& account, ValueHandler callback) {             \
        return async_common(core(*this), Sender::sender, for_account(account, zoclient::record()), \
                            std::move(callback));                                                  \
    }

// Each line defines two methods, the blocking one and its _async twin, from one sender and one
// record class. Both return or deliver the reply unconverted, so a query that reshapes its reply
// cannot use the macro.
BROVIK_CREDIT_QUERY(query_credit_detail, queryCreditDetail, QueryCreditDetailReq)
BROVIK_CREDIT_QUERY(query_stk_compacts, queryStkCompacts, QueryStkCompactsReq)
BROVIK_CREDIT_QUERY(query_credit_subjects, queryCreditSubjects, QueryCreditSubjectsReq)
BROVIK_CREDIT_QUERY(query_credit_slo_code, queryCreditSloCode, QueryCreditSloCodeReq)
BROVIK_CREDIT_QUERY(query_credit_assure, queryCreditAssure, QueryCreditAssureReq)
#undef BROVIK_CREDIT_QUERY

// --- new issues -------------------------------------------------------------------------------

namespace {

// Returns a reference into the record, so the record must outlive its use. A missing field throws
// instead of reading as null; a field that is present and holds null passes.
const Value& field_of(const Value& record, const char* name) {
    if (!record.is_object()) throw std::runtime_error(std::string("library record is not a record: ") + name);
    auto it = record.find(name);
    if (it == record.end()) throw std::runtime_error(std::string("library record lacks ") + name);
    return *it;
}

// A string is taken as it stands, without JSON quotes; another type, such as a numeric code, is
// turned into text because an object key must be a string.
std::string key_text(const Value& v) { return v.is_string() ? v.get<std::string>() : norvane::to_text(v); }

// A null or otherwise non-list reply becomes an empty list, so the loops below run zero times and
// give an empty object instead of an error.
Value records_of(const Value& reply) { return reply.is_array() ? reply : Value::array(); }

}  // namespace

// Folds the list of key and value records into one object: SH 100, SZ 200, SH 300 gives SH 300, SZ
// 200, since assigning to an existing key overwrites its value in place.
Value BrovikTrader::query_new_purchase_limit(const StockAccount& account) {
    Value reply = sync_common(core(*this), Sender::queryNewPurchaseLimit,
                              for_account(account, zoclient::QueryNewPurchaseLimitReq()));
    Value out = Value::object();
    // The list returned by records_of is a temporary that the range-for keeps alive for the whole
    // loop, so the references from field_of stay valid.
    for (const Value& r : records_of(reply))
        out[key_text(field_of(r, "m_strNewPurchaseLimitKey"))] = field_of(r, "m_nNewPurchaseLimitValue");
    return out;
}

// The callback gets the raw record list, not the key-to-value object that the blocking form
// builds.
Seq BrovikTrader::query_new_purchase_limit_async(const StockAccount& account, ValueHandler callback) {
    return async_common(core(*this), Sender::queryNewPurchaseLimit,
                        for_account(account, zoclient::QueryNewPurchaseLimitReq()), std::move(callback));
}

namespace {
// Shared by the blocking and the callback form, so that both send the same record with
// m_strIPOType present.
Request ipo_request() {
    Request req = zoclient::QueryIPODataReq();
    req.set("m_strIPOType", "");
    return req;
}
}  // namespace

// Turns the record list into an object keyed by code. The keys are set in a fixed order that shows
// in the dumped text, and record fields not named here are dropped.
Value BrovikTrader::query_ipo_data() {
    Value reply = sync_common(core(*this), Sender::queryIPOData, ipo_request());
    Value out = Value::object();
    for (const Value& r : records_of(reply)) {
        Value entry = Value::object();
        entry["name"] = field_of(r, "m_strIPOName");
        entry["type"] = field_of(r, "m_strIPOType");
        entry["maxPurchaseNum"] = field_of(r, "m_nMaxPurchaseNum");
        entry["minPurchaseNum"] = field_of(r, "m_nMinPurchaseNum");
        entry["purchaseDate"] = field_of(r, "m_strPurchaseDate");
        entry["issuePrice"] = field_of(r, "m_dIssuePrice");
        // The code becomes the key and is not repeated inside the entry. If any field is missing,
        // field_of throws and the whole table is lost, not just this record.
        std::string code = key_text(field_of(r, "m_strIPOCode"));
        // A later record of the same code replaces the earlier one (the key keeps its first place).
        out[code] = std::move(entry);
    }
    return out;
}

// As with the purchase limits, the callback receives the records with their library field names,
// not the renamed table.
Seq BrovikTrader::query_ipo_data_async(ValueHandler callback) {
    return async_common(core(*this), Sender::queryIPOData, ipo_request(), std::move(callback));
}

// The whole list for the account is returned, with no cut to a first record.
Value BrovikTrader::query_position_statistics(const StockAccount& account) {
    return sync_common(core(*this), Sender::queryPositionStatistics,
                       for_account(account, zoclient::QueryPositionStatisticsReq()));
}

}  // namespace brovik::zotrader
