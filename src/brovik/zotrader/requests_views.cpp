// The counter's own fund and position views and the securities-lending family. Their reply
// records become mappings whose keys name the library fields: m_, the type prefix, the key with
// its first letter upper-cased and a final "Id" written "ID" (a few fields are named).
#include <array>
#include <cctype>
#include <string_view>

#include "brovik/zotrader/internal/requests_support.hpp"

namespace brovik::zotrader {

using namespace internal;

namespace {

// One column of a reply table: the key callers see and how to find its field in the library
// record. The views point at string literals in the constant tables below; a Key made from a
// temporary string would be left dangling.
struct Key {
    std::string_view key;
    // Takes part in building the field name and nothing else; the value is not converted or
    // checked against it.
    std::string_view prefix;      // b, n, d or str
    // Left empty, the field name is derived; otherwise it is used exactly as written.
    std::string_view field = {};  // when the field does not follow the rule
};

// Derives the library's field name from a Key. {"applyId", "str"} becomes m_strapplyId, then
// m_strApplyId, then m_strApplyID; {"enableSloAmountT0", "d"} becomes m_dEnableSloAmountT0.
std::string field_name(const Key& k) {
    if (!k.field.empty()) return std::string(k.field);
    std::string name = "m_" + std::string(k.prefix) + std::string(k.key);
    // Position 2 plus the prefix length is the key's first letter, for example 5 after "m_str".
    // The key must therefore not be empty. The cast to unsigned char is needed because toupper is
    // undefined for negative values other than EOF.
    name[2 + k.prefix.size()] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(name[2 + k.prefix.size()])));
    // Matches a final "Id" with exactly this case, so srcGroupId changes while srcGroupName does
    // not.
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, "Id") == 0)
        name.replace(name.size() - 2, 2, "ID");
    return name;
}

// Copies the listed fields of one record into a new mapping under their public keys. Fields not in
// the table are dropped, and values are copied unchanged. The table is a contract: one absent
// field fails the whole record instead of leaving a gap for the caller to stumble on.
template <std::size_t N>
Value mapping_of(const Value& record, const std::array<Key, N>& keys) {
    if (!record.is_object()) throw std::runtime_error("library reply record is not a record");
    Value out = Value::object();
    for (const Key& k : keys) {
        std::string f = field_name(k);
        auto it = record.find(f);
        // The message gives the derived name and not the key, so a wrong prefix or spelling in a
        // table shows up directly.
        if (it == record.end()) throw std::runtime_error("library record lacks " + f);
        out[std::string(k.key)] = *it;
    }
    return out;
}

// Applies mapping_of to each record of a list reply. A reply that is no array, such as null, gives
// an empty array, whereas a single bad record throws and the caller gets none of them.
template <std::size_t N>
Value mappings_of(const Value& reply, const std::array<Key, N>& keys) {
    Value out = Value::array();
    if (reply.is_array())
        for (const Value& r : reply) out.push_back(mapping_of(r, keys));
    return out;
}

// These two columns open each of the five tables, so every mapping reports its own success and
// message next to the data.
constexpr Key kSuccess{"success", "b"};
// Named explicitly because the rule would give m_strError, while the library field is m_strMsg.
constexpr Key kError{"error", "str", "m_strMsg"};

// Columns of the fund view. In each table the stated size must match the rows: too many do not
// compile, but too few leave empty Keys at the end, and mapping_of then throws because no field is
// called "m_".
constexpr std::array<Key, 10> kComFund{{kSuccess,
                                        kError,
                                        {"currentBalance", "d"},
                                        {"enableBalance", "d"},
                                        {"fetchBalance", "d"},
                                        {"interest", "d"},
                                        {"assetBalance", "d"},
                                        {"fetchCash", "d"},
                                        {"marketValue", "d"},
                                        {"debt", "d"}}};

// Columns of the position view. stockAccount names its field, since the rule would look for
// m_strStockAccount. Keys ending in a digit follow the rule unchanged: stockCode1 reads
// m_strStockCode1.
constexpr std::array<Key, 17> kComPosition{{kSuccess,
                                            kError,
                                            {"stockAccount", "str", "m_strAccountID"},
                                            {"exchangeType", "str"},
                                            {"stockCode", "str"},
                                            {"stockName", "str"},
                                            {"totalAmt", "d"},
                                            {"enableAmount", "d"},
                                            {"lastPrice", "d"},
                                            {"costPrice", "d"},
                                            {"income", "d"},
                                            {"incomeRate", "d"},
                                            {"marketValue", "d"},
                                            {"costBalance", "d"},
                                            {"bsOnTheWayVol", "n"},
                                            {"prEnableVol", "n"},
                                            {"stockCode1", "str"}}};

// Columns of the lending quotes. Spellings such as fsmpOccupedRate and unUusedRate must stay as
// they are: each serves both as the public key and as the source of the field name, so tidying one
// would make the lookup of m_dUnUusedRate fail and would rename the key for callers.
constexpr std::array<Key, 20> kSmtQuoter{{kSuccess,
                                          kError,
                                          {"finType", "str"},
                                          {"stockType", "str"},
                                          {"date", "n"},
                                          {"code", "str"},
                                          {"codeName", "str"},
                                          {"exchangeType", "str"},
                                          {"fsmpOccupedRate", "d"},
                                          {"fineRate", "d"},
                                          {"fsmpreendRate", "d"},
                                          {"usedRate", "d"},
                                          {"unUusedRate", "d"},
                                          {"initDate", "n"},
                                          {"endDate", "n"},
                                          {"enableSloAmountT0", "d"},
                                          {"enableSloAmountT3", "d"},
                                          {"srcGroupId", "str"},
                                          {"applyMode", "str"},
                                          {"lowDate", "n"}}};

// Columns of the lending orders. Dates and times use the "n" prefix, while identifiers and
// entrustNo are texts. The four keys ending in Id are looked up with ID, for example
// m_strCashcompactID for cashcompactId.
constexpr std::array<Key, 26> kSmtOrder{{kSuccess,
                                         kError,
                                         {"initDate", "n"},
                                         {"currDate", "n"},
                                         {"currTime", "n"},
                                         {"applyId", "str"},
                                         {"srcGroupId", "str"},
                                         {"cashcompactId", "str"},
                                         {"applyMode", "str"},
                                         {"finType", "str"},
                                         {"exchangeType", "str"},
                                         {"code", "str"},
                                         {"codeName", "str"},
                                         {"date", "n"},
                                         {"applyRate", "d"},
                                         {"entrustBalance", "d"},
                                         {"entrustAmount", "d"},
                                         {"businessBalance", "d"},
                                         {"businessAmount", "d"},
                                         {"validDate", "n"},
                                         {"dateClear", "n"},
                                         {"entrustNo", "str"},
                                         {"applyStatus", "str"},
                                         {"usedRate", "d"},
                                         {"unUusedRate", "d"},
                                         {"comGroupId", "str"}}};

// Columns of the lending contracts. Some names differ from the other tables by little, so rows
// should not be copied across unchecked: this one has preendRate where the quotes have
// fsmpreendRate. compactInterest and compactInterestx are two separate fields, read from
// m_dCompactInterest and m_dCompactInterestx.
constexpr std::array<Key, 45> kSmtCompact{{kSuccess,
                                           kError,
                                           {"createDate", "n"},
                                           {"cashcompactId", "str"},
                                           {"oriCashcompactId", "str"},
                                           {"applyId", "str"},
                                           {"srcGroupId", "str"},
                                           {"comGroupId", "str"},
                                           {"finType", "str"},
                                           {"exchangeType", "str"},
                                           {"code", "str"},
                                           {"codeName", "str"},
                                           {"date", "n"},
                                           {"beginCompacAmount", "d"},
                                           {"beginCompacBalance", "d"},
                                           {"compacAmount", "d"},
                                           {"compacBalance", "d"},
                                           {"returnAmount", "d"},
                                           {"returnBalance", "d"},
                                           {"realBuyAmount", "d"},
                                           {"fsmpOccupedRate", "d"},
                                           {"compactInterest", "d"},
                                           {"compactFineInterest", "d"},
                                           {"repaidInterest", "d"},
                                           {"repaidFineInterest", "d"},
                                           {"fineRate", "d"},
                                           {"preendRate", "d"},
                                           {"compactType", "str"},
                                           {"postponeTimes", "n"},
                                           {"compactStatus", "str"},
                                           {"lastInterestDate", "n"},
                                           {"interestEndDate", "n"},
                                           {"validDate", "n"},
                                           {"dateClear", "n"},
                                           {"usedAmount", "d"},
                                           {"usedBalance", "d"},
                                           {"usedRate", "d"},
                                           {"unUusedRate", "d"},
                                           {"srcGroupName", "str"},
                                           {"repaidDate", "n"},
                                           {"preOccupedInterest", "d"},
                                           {"compactInterestx", "d"},
                                           {"enPostponeAmount", "d"},
                                           {"postponeStatus", "str"},
                                           {"applyMode", "str"}}};

// Shared by the five asynchronous lending requests, which all answer with
// ZoSmtAppointmentResponse. The callback method does not show which kind of request it answers, so
// callers have to keep the Seq they were given.
void deliver_smt(BrovikTraderCallback& cb, const TraderCore::Reply& r) {
    cb.on_smt_appointment_async_response(std::get<ZoSmtAppointmentResponse>(r));
}

}  // namespace

// Returns a single mapping and not a list, unlike the other queries here. A further record in the
// reply is ignored.
Value BrovikTrader::query_com_fund(const StockAccount& account) {
    Value reply =
        sync_common(core(*this), Sender::queryComFund, for_account(account, zoclient::QueryComFundReq()));
    Value first = first_or_null(reply);
    // With no record the result is an empty object, so callers should test for a key before
    // reading it; mapping_of would throw on null.
    return first.is_null() ? Value::object() : mapping_of(first, kComFund);
}

// Gives one mapping per position and an empty array when the reply is no list. Mapping runs after
// the wait, in the caller's thread, so a missing field throws straight to the caller.
Value BrovikTrader::query_com_position(const StockAccount& account) {
    return mappings_of(sync_common(core(*this), Sender::queryComPosition,
                                   for_account(account, zoclient::QueryComPositionReq())),
                       kComPosition);
}

// Follows the same path as query_com_position, with the quote columns.
Value BrovikTrader::smt_query_quoter(const StockAccount& account) {
    return mappings_of(
        sync_common(core(*this), Sender::smtQueryQuoter, for_account(account, zoclient::SmtQueryQuoterReq())),
        kSmtQuoter);
}

// The keys come from kSmtOrder, so a new column has to be added there and its field must be
// present in each record.
Value BrovikTrader::smt_query_order(const StockAccount& account) {
    return mappings_of(
        sync_common(core(*this), Sender::smtQueryOrder, for_account(account, zoclient::SmtQueryOrderReq())),
        kSmtOrder);
}

// Uses the longest table, so a contract record must hold all 45 fields for the query to succeed.
Value BrovikTrader::smt_query_compact(const StockAccount& account) {
    return mappings_of(sync_common(core(*this), Sender::smtQueryCompact,
                                   for_account(account, zoclient::SmtQueryCompactReq())),
                       kSmtCompact);
}

// Sends a negotiated lending order and returns its Seq; the outcome comes later through
// deliver_smt. It needs a registered callback, like the other asynchronous requests.
Seq BrovikTrader::smt_negotiate_order_async(const StockAccount& account, const std::string& src_group_id,
                                            const std::string& order_code, int date, std::int64_t amount,
                                            double apply_rate, const Value& dict_param) {
    Request req = for_account(account, zoclient::SmtNegotiateOrderReq());
    // Request fields are written out literally and do not pass through field_name, so its change
    // of Id to ID does not apply to them. A misspelt name here is not caught by the mapping code.
    req.set("m_strSrcGroupID", src_group_id)
        .set("m_strOrderCode", order_code)
        .set("m_nDate", date)
        .set("m_nAmount", amount)
        .set("m_dApplyRate", apply_rate);
    // The extra parameters are optional. Anything but an object is ignored, as are keys other than
    // the two read here, and an absent key leaves its field unset by this method. The values go in
    // without conversion, so the caller decides their type.
    if (dict_param.is_object()) {
        if (auto it = dict_param.find("subFareRate"); it != dict_param.end()) req.set("m_dSubFareRate", *it);
        if (auto it = dict_param.find("fineRate"); it != dict_param.end()) req.set("m_dFineRate", *it);
    }
    return async_dedicated(core(*this), Sender::smtNegotiateOrder, req, deliver_smt);
}

// Resembles smt_negotiate_order_async but has no source group and no extra rates.
Seq BrovikTrader::smt_appointment_order_async(const StockAccount& account, const std::string& order_code,
                                              int date, std::int64_t amount, double apply_rate) {
    Request req = for_account(account, zoclient::SmtAppointmentOrderReq());
    req.set("m_strOrderCode", order_code)
        .set("m_nDate", date)
        .set("m_nAmount", amount)
        .set("m_dApplyRate", apply_rate);
    return async_dedicated(core(*this), Sender::smtAppointmentOrder, req, deliver_smt);
}

// Identifies the request to cancel by its apply id alone. The returned Seq belongs to the
// cancellation itself, not to the order being cancelled.
Seq BrovikTrader::smt_appointment_cancel_async(const StockAccount& account, const std::string& apply_id) {
    Request req = for_account(account, zoclient::SmtAppointmentCancelReq());
    req.set("m_strApplyId", apply_id);
    return async_dedicated(core(*this), Sender::smtAppointmentCancel, req, deliver_smt);
}

// Names the contract by its compact id together with the order code. The deferral days, deferral
// number and rate are passed on without range checks.
Seq BrovikTrader::smt_compact_renewal_async(const StockAccount& account, const std::string& cash_compact_id,
                                            const std::string& order_code, int defer_days, int defer_num,
                                            double apply_rate) {
    Request req = for_account(account, zoclient::SmtCompactRenewalReq());
    req.set("m_strCompactId", cash_compact_id)
        .set("m_strOrderCode", order_code)
        .set("m_nDeferDays", defer_days)
        .set("m_nDeferNum", defer_num)
        .set("m_dApplyRate", apply_rate);
    return async_dedicated(core(*this), Sender::smtCompactRenewal, req, deliver_smt);
}

// Returns part or all of a contract by amount, a 64-bit whole number, and carries no rate or date.
// The amount is not compared with what is still owed; a refusal would arrive through the callback.
Seq BrovikTrader::smt_compact_return_async(const StockAccount& account, const std::string& src_group_id,
                                           const std::string& cash_compact_id, const std::string& order_code,
                                           std::int64_t occur_amount) {
    Request req = for_account(account, zoclient::SmtCompactReturnReq());
    req.set("m_strSrcGroupId", src_group_id)
        .set("m_strCompactId", cash_compact_id)
        .set("m_strOrderCode", order_code)
        .set("m_nOccurAmount", occur_amount);
    return async_dedicated(core(*this), Sender::smtCompactReturn, req, deliver_smt);
}

}  // namespace brovik::zotrader
