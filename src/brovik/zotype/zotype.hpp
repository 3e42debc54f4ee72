/*
 * Turns an account id and a type name into a checked account handle, and holds broker data as
 * typed records that can be flattened into dynamic Value objects. Data moves one way: a
 * constructor stores its arguments in public fields, and to_value() builds a new Value from
 * whatever those fields hold at the time of the call. Only the account handle validates its input;
 * the records store what they are given. Unset optional fields are handled in two ways: the order
 * records leave the key out, while the two error records keep the key with an empty Value. Objects
 * share no mutable state, so a record can be converted repeatedly and in any order.
 */
#pragma once
// The account handle StockAccount and the trading records Zo... of the broker kit. Records are
// plain holders, built once; to_value() gives their fields (those set) in constructor order.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "brovik/zoconstant/zoconstant.hpp"
#include "common/value.hpp"

namespace brovik::zotype {

using norvane::Value;

// Raised for an account-type name that ACCOUNT_TYPE_DICT lacks.
class AccountTypeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// This text is a return value, not an exception message: make() hands it back in the string
// alternative of its variant, so a caller must check which alternative it holds before using the
// handle.
inline constexpr std::string_view kAccountIdNotText = "资金账号必须为字符串类型";

// Construction either stores the code found for the type name or throws, so no handle starts out
// with an unknown type. The fields are public and are not checked again if they are assigned
// later.
class StockAccount {
  public:
    // This default does not outlive construction: the constructor overwrites it with the looked-up
    // code or throws.
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;

    // The id is text by type here; the name is looked up upper-cased in ACCOUNT_TYPE_DICT.
    explicit StockAccount(std::string id, std::string_view type_name = "STOCK") : account_id(std::move(id)) {
        // A string_view cannot be modified, so the name is copied before its letters are changed.
        std::string upper(type_name);
        // Only the bytes a to z are shifted: 'c' is 99, and 99 - 97 + 65 gives 67, which is 'C',
        // so "credit" becomes "CREDIT". Other bytes, including those of multi-byte characters,
        // pass through unchanged, and the result does not depend on the C locale.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        });
        // The lookup may find nothing, so the result must be tested before it is dereferenced. The
        // error text carries the upper-cased name, so a caller who passed an unknown "foo" sees
        // "FOO".
        auto code = zoconstant::account_type_of(upper);
        if (!code) throw AccountTypeError("不支持的账号类型：" + upper + "！");
        account_type = *code;
    }

    // For ids of any dynamic type: a non-text id gives the text kAccountIdNotText instead of a
    // handle, so it can never be used as an account.
    static std::variant<StockAccount, std::string> make(const Value& id,
                                                        std::string_view type_name = "STOCK") {
        // The id is tested before the type name is looked up, so a non-text id gives the text even
        // when the type name is unknown too. The std::string is spelled out because a string_view
        // does not convert to it implicitly.
        if (!id.is_string()) return std::string(kAccountIdNotText);
        // An unknown type name still throws AccountTypeError from here; only the id problem is
        // reported through the variant. An empty text id passes, since only its type is tested.
        return StockAccount(id.get<std::string>(), type_name);
    }

    // The numeric code goes out, not the name it was looked up from, so "credit" and "CREDIT" give
    // the same account_type.
    Value to_value() const { return Value{{"account_type", account_type}, {"account_id", account_id}}; }
};

namespace detail {
// Writes the key only when the optional holds something, so a reader can tell "not set" from an
// empty or zero value.
template <class T>
void put(Value& v, const char* key, const std::optional<T>& field) {
    // This tests whether a value is present, not what it is: an optional<int> holding 0 still
    // writes the key with 0, and one holding "" writes an empty text.
    if (field) v[key] = *field;
}
}  // namespace detail

// The amounts are independent inputs: total_asset is stored as passed, not summed from the cash
// and market value, and nothing checks that they agree.
struct ZoAsset {
    // The constructor has no parameter for this, so it stays at SECURITY_ACCOUNT unless the field
    // is assigned afterwards.
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;
    double cash = 0, frozen_cash = 0, market_value = 0, total_asset = 0, fetch_balance = 0;

    // Five doubles follow each other, so two swapped arguments compile without complaint; the
    // order here has to be matched by position.
    ZoAsset(std::string account_id_, double cash_, double frozen_cash_, double market_value_,
            double total_asset_, double fetch_balance_)
        : account_id(std::move(account_id_)),
          cash(cash_),
          frozen_cash(frozen_cash_),
          market_value(market_value_),
          total_asset(total_asset_),
          fetch_balance(fetch_balance_) {}
    Value to_value() const {
        return Value{
            {"account_type", account_type},  {"account_id", account_id},     {"cash", cash},
            {"frozen_cash", frozen_cash},    {"market_value", market_value}, {"total_asset", total_asset},
            {"fetch_balance", fetch_balance}};
    }
};

// Serves as a full record and as the base of ZoCreditOrder. The optional fields are those the
// credit variant does not supply.
struct ZoOrder {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;
    std::string stock_code;
    std::int64_t order_id = 0;
    // Optional so that a credit order can leave it unset; the public constructor below fills it
    // even when given an empty text.
    std::optional<std::string> order_sysid;
    std::string order_time;
    int order_type = 0;
    std::int64_t order_volume = 0;
    int price_type = 0;
    double price = 0;
    std::int64_t traded_volume = 0;
    double traded_price = 0;
    int order_status = 0;
    std::string status_msg;
    std::optional<std::string> strategy_name;
    std::string order_remark;
    std::optional<int> direction;
    std::optional<int> offset_flag;
    std::optional<std::string> secu_account;
    std::optional<std::string> instrument_name;

    // The parameters for the optional fields are plain values, so an order built here has all of
    // them set: direction 0 or an empty strategy_name still appears in to_value().
    ZoOrder(std::string account_id_, std::string stock_code_, std::int64_t order_id_,
            std::string order_sysid_, std::string order_time_, int order_type_, std::int64_t order_volume_,
            int price_type_, double price_, std::int64_t traded_volume_, double traded_price_,
            int order_status_, std::string status_msg_, std::string strategy_name_, std::string order_remark_,
            int direction_, int offset_flag_, std::string secu_account_, std::string instrument_name_)
        : account_id(std::move(account_id_)),
          stock_code(std::move(stock_code_)),
          order_id(order_id_),
          order_sysid(std::move(order_sysid_)),
          order_time(std::move(order_time_)),
          order_type(order_type_),
          order_volume(order_volume_),
          price_type(price_type_),
          price(price_),
          traded_volume(traded_volume_),
          traded_price(traded_price_),
          order_status(order_status_),
          status_msg(std::move(status_msg_)),
          strategy_name(std::move(strategy_name_)),
          order_remark(std::move(order_remark_)),
          direction(direction_),
          offset_flag(offset_flag_),
          secu_account(std::move(secu_account_)),
          instrument_name(std::move(instrument_name_)) {}

    Value to_value() const {
        // The object is filled key by key because a brace list could not skip the unset fields.
        // Each optional is put at its place in the sequence, so leaving one out does not move the
        // others.
        Value v = Value::object();
        v["account_type"] = account_type;
        v["account_id"] = account_id;
        v["stock_code"] = stock_code;
        v["order_id"] = order_id;
        detail::put(v, "order_sysid", order_sysid);
        v["order_time"] = order_time;
        v["order_type"] = order_type;
        v["order_volume"] = order_volume;
        v["price_type"] = price_type;
        v["price"] = price;
        v["traded_volume"] = traded_volume;
        v["traded_price"] = traded_price;
        v["order_status"] = order_status;
        v["status_msg"] = status_msg;
        detail::put(v, "strategy_name", strategy_name);
        v["order_remark"] = order_remark;
        detail::put(v, "direction", direction);
        detail::put(v, "offset_flag", offset_flag);
        detail::put(v, "secu_account", secu_account);
        detail::put(v, "instrument_name", instrument_name);
        return v;
    }

  protected:
    // Lets a derived record start from the defaults with the optional fields unset; it is
    // protected so that outside code cannot create an order without its data.
    ZoOrder() = default;
};

// An order of a credit account: sets only its own fields; the other ZoOrder fields stay unset.
struct ZoCreditOrder : ZoOrder {
    std::string contract_no;
    std::string stock_code1;

    // There are no parameters for order_sysid, strategy_name, direction, offset_flag, secu_account
    // or instrument_name, so those keys are missing from the resulting Value.
    ZoCreditOrder(std::string account_id_, std::string stock_code_, std::int64_t order_id_,
                  std::string order_time_, int order_type_, std::int64_t order_volume_, int price_type_,
                  double price_, std::int64_t traded_volume_, double traded_price_, int order_status_,
                  std::string status_msg_, std::string order_remark_, std::string contract_no_,
                  std::string stock_code1_)
        : contract_no(std::move(contract_no_)), stock_code1(std::move(stock_code1_)) {
        // Base members cannot be named in a derived class's initializer list, so they are assigned
        // here after ZoOrder's default constructor has run. This line also replaces the
        // SECURITY_ACCOUNT preset by the base.
        account_type = zoconstant::CREDIT_ACCOUNT;
        account_id = std::move(account_id_);
        stock_code = std::move(stock_code_);
        order_id = order_id_;
        order_time = std::move(order_time_);
        order_type = order_type_;
        order_volume = order_volume_;
        price_type = price_type_;
        price = price_;
        traded_volume = traded_volume_;
        traded_price = traded_price_;
        order_status = order_status_;
        status_msg = std::move(status_msg_);
        order_remark = std::move(order_remark_);
    }
    // This hides the base method and does not override it, as neither is virtual: a call through a
    // ZoOrder reference, or on a copy made as a ZoOrder, gives the record without the two contract
    // fields.
    Value to_value() const {
        // The base part comes first, so the two extra keys land at the end, after order_remark.
        Value v = ZoOrder::to_value();
        v["contract_no"] = contract_no;
        v["stock_code1"] = stock_code1;
        return v;
    }
};

// Unlike ZoOrder, this record has no optional fields, so its Value has the same keys each time.
struct ZoTrade {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id, stock_code;
    int order_type = 0;
    std::string traded_id, traded_time;
    double traded_price = 0;
    std::int64_t traded_volume = 0;
    double traded_amount = 0;
    std::int64_t order_id = 0;
    // Plain strings here, where ZoOrder has optionals for the first two: a missing value can only
    // be shown as an empty text, and the key is still written.
    std::string order_sysid, strategy_name, order_remark;
    int direction = 0, offset_flag = 0;
    double commission = 0;
    std::string secu_account, instrument_name;

    // Neighbouring numbers convert into each other silently, for instance traded_price and
    // traded_volume, so check positions when adding or moving a parameter. traded_amount is taken
    // as given, not computed from price and volume.
    ZoTrade(std::string account_id_, std::string stock_code_, int order_type_, std::string traded_id_,
            std::string traded_time_, double traded_price_, std::int64_t traded_volume_,
            double traded_amount_, std::int64_t order_id_, std::string order_sysid_,
            std::string strategy_name_, std::string order_remark_, int direction_, int offset_flag_,
            double commission_, std::string secu_account_, std::string instrument_name_)
        : account_id(std::move(account_id_)),
          stock_code(std::move(stock_code_)),
          order_type(order_type_),
          traded_id(std::move(traded_id_)),
          traded_time(std::move(traded_time_)),
          traded_price(traded_price_),
          traded_volume(traded_volume_),
          traded_amount(traded_amount_),
          order_id(order_id_),
          order_sysid(std::move(order_sysid_)),
          strategy_name(std::move(strategy_name_)),
          order_remark(std::move(order_remark_)),
          direction(direction_),
          offset_flag(offset_flag_),
          commission(commission_),
          secu_account(std::move(secu_account_)),
          instrument_name(std::move(instrument_name_)) {}
    Value to_value() const {
        return Value{{"account_type", account_type},   {"account_id", account_id},
                     {"stock_code", stock_code},       {"order_type", order_type},
                     {"traded_id", traded_id},         {"traded_time", traded_time},
                     {"traded_price", traded_price},   {"traded_volume", traded_volume},
                     {"traded_amount", traded_amount}, {"order_id", order_id},
                     {"order_sysid", order_sysid},     {"strategy_name", strategy_name},
                     {"order_remark", order_remark},   {"direction", direction},
                     {"offset_flag", offset_flag},     {"commission", commission},
                     {"secu_account", secu_account},   {"instrument_name", instrument_name}};
    }
};

// Volumes are 64-bit integers, and prices, values and the rate are doubles. Relations such as
// can_use_volume not exceeding volume are not checked.
struct ZoPosition {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id, stock_code;
    std::int64_t volume = 0, can_use_volume = 0;
    double open_price = 0, market_value = 0;
    std::int64_t frozen_volume = 0, on_road_volume = 0, yesterday_volume = 0;
    double avg_price = 0;
    int direction = 0;
    double last_price = 0, profit_rate = 0;
    std::string secu_account, instrument_name;

    // The three volumes frozen, on_road and yesterday share one type and sit side by side, so only
    // their position tells them apart.
    ZoPosition(std::string account_id_, std::string stock_code_, std::int64_t volume_,
               std::int64_t can_use_volume_, double open_price_, double market_value_,
               std::int64_t frozen_volume_, std::int64_t on_road_volume_, std::int64_t yesterday_volume_,
               double avg_price_, int direction_, double last_price_, double profit_rate_,
               std::string secu_account_, std::string instrument_name_)
        : account_id(std::move(account_id_)),
          stock_code(std::move(stock_code_)),
          volume(volume_),
          can_use_volume(can_use_volume_),
          open_price(open_price_),
          market_value(market_value_),
          frozen_volume(frozen_volume_),
          on_road_volume(on_road_volume_),
          yesterday_volume(yesterday_volume_),
          avg_price(avg_price_),
          direction(direction_),
          last_price(last_price_),
          profit_rate(profit_rate_),
          secu_account(std::move(secu_account_)),
          instrument_name(std::move(instrument_name_)) {}
    Value to_value() const {
        return Value{{"account_type", account_type},     {"account_id", account_id},
                     {"stock_code", stock_code},         {"volume", volume},
                     {"can_use_volume", can_use_volume}, {"open_price", open_price},
                     {"market_value", market_value},     {"frozen_volume", frozen_volume},
                     {"on_road_volume", on_road_volume}, {"yesterday_volume", yesterday_volume},
                     {"avg_price", avg_price},           {"direction", direction},
                     {"last_price", last_price},         {"profit_rate", profit_rate},
                     {"secu_account", secu_account},     {"instrument_name", instrument_name}};
    }
};

// Only the account and the order id are required; the rest can be left off from the right, and
// what is left off stays unset.
struct ZoOrderError {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;
    std::int64_t order_id = 0;
    std::optional<int> error_id;
    std::optional<std::string> error_msg, strategy_name, order_remark;

    // To give a later optional such as order_remark, the earlier ones must be passed too, with
    // std::nullopt for those that are unknown.
    ZoOrderError(std::string account_id_, std::int64_t order_id_, std::optional<int> error_id_ = std::nullopt,
                 std::optional<std::string> error_msg_ = std::nullopt,
                 std::optional<std::string> strategy_name_ = std::nullopt,
                 std::optional<std::string> order_remark_ = std::nullopt)
        : account_id(std::move(account_id_)),
          order_id(order_id_),
          error_id(error_id_),
          error_msg(std::move(error_msg_)),
          strategy_name(std::move(strategy_name_)),
          order_remark(std::move(order_remark_)) {}
    Value to_value() const {
        Value v{{"account_type", account_type}, {"account_id", account_id}, {"order_id", order_id}};
        // Unlike in ZoOrder, the key is written even when unset, so a reader can rely on it being
        // there: ZoOrderError("A1", 7) gives seven keys, the last four holding an empty Value.
        // Both branches are wrapped in Value to give the conditional one type.
        v["error_id"] = error_id ? Value(*error_id) : Value();
        v["error_msg"] = error_msg ? Value(*error_msg) : Value();
        v["strategy_name"] = strategy_name ? Value(*strategy_name) : Value();
        v["order_remark"] = order_remark ? Value(*order_remark) : Value();
        return v;
    }
};

// The order can be named by order_id and by order_sysid; both are required arguments and neither
// is checked against the other.
struct ZoCancelError {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;
    std::int64_t order_id = 0;
    int market = 0;
    std::string order_sysid;
    std::optional<int> error_id;
    std::optional<std::string> error_msg;

    ZoCancelError(std::string account_id_, std::int64_t order_id_, int market_, std::string order_sysid_,
                  std::optional<int> error_id_ = std::nullopt,
                  std::optional<std::string> error_msg_ = std::nullopt)
        : account_id(std::move(account_id_)),
          order_id(order_id_),
          market(market_),
          order_sysid(std::move(order_sysid_)),
          error_id(error_id_),
          error_msg(std::move(error_msg_)) {}
    Value to_value() const {
        Value v{{"account_type", account_type},
                {"account_id", account_id},
                {"order_id", order_id},
                {"market", market},
                {"order_sysid", order_sysid}};
        // An unset code stays distinct from a code of 0: the first gives an empty Value, the
        // second the number 0.
        v["error_id"] = error_id ? Value(*error_id) : Value();
        v["error_msg"] = error_msg ? Value(*error_msg) : Value();
        return v;
    }
};

// Holds error_msg as a plain string, so a response without an error has an empty text, not a
// missing key.
struct ZoOrderResponse {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;
    std::int64_t order_id = 0;
    std::string strategy_name, order_remark, error_msg;
    std::int64_t seq = 0;

    // seq comes last here, after error_msg; ZoCancelOrderResponse takes these two the other way
    // round.
    ZoOrderResponse(std::string account_id_, std::int64_t order_id_, std::string strategy_name_,
                    std::string order_remark_, std::string error_msg_, std::int64_t seq_)
        : account_id(std::move(account_id_)),
          order_id(order_id_),
          strategy_name(std::move(strategy_name_)),
          order_remark(std::move(order_remark_)),
          error_msg(std::move(error_msg_)),
          seq(seq_) {}
    Value to_value() const {
        return Value{{"account_type", account_type},
                     {"account_id", account_id},
                     {"order_id", order_id},
                     {"strategy_name", strategy_name},
                     {"order_remark", order_remark},
                     {"error_msg", error_msg},
                     {"seq", seq}};
    }
};

// The result code and the error text are stored independently. The test support pairs result 0
// with an empty text and other results with "failed", but this record does not enforce that.
struct ZoCancelOrderResponse {
    int account_type = zoconstant::SECURITY_ACCOUNT;
    std::string account_id;
    int cancel_result = 0;
    std::int64_t order_id = 0;
    std::string order_sysid;
    std::int64_t seq = 0;
    std::string error_msg;

    // cancel_result comes before order_id, and an int widens silently to 64 bits, so take care not
    // to swap them.
    ZoCancelOrderResponse(std::string account_id_, int cancel_result_, std::int64_t order_id_,
                          std::string order_sysid_, std::int64_t seq_, std::string error_msg_)
        : account_id(std::move(account_id_)),
          cancel_result(cancel_result_),
          order_id(order_id_),
          order_sysid(std::move(order_sysid_)),
          seq(seq_),
          error_msg(std::move(error_msg_)) {}
    Value to_value() const {
        return Value{{"account_type", account_type},   {"account_id", account_id},
                     {"cancel_result", cancel_result}, {"order_id", order_id},
                     {"order_sysid", order_sysid},     {"seq", seq},
                     {"error_msg", error_msg}};
    }
};

// A separate record and not a ZoTrade: it has no order type, amount, commission or strategy
// fields, and its account type is preset to CREDIT_ACCOUNT.
struct ZoCreditDeal {
    int account_type = zoconstant::CREDIT_ACCOUNT;
    std::string account_id, stock_code, traded_id, traded_time;
    double traded_price = 0;
    std::int64_t traded_volume = 0;
    std::int64_t order_id = 0;
    std::string contract_no, stock_code1;

    // Seven of the nine parameters are text or 64-bit numbers of the same types, so stock_code and
    // stock_code1 are told apart by position only.
    ZoCreditDeal(std::string account_id_, std::string stock_code_, std::string traded_id_,
                 std::string traded_time_, double traded_price_, std::int64_t traded_volume_,
                 std::int64_t order_id_, std::string contract_no_, std::string stock_code1_)
        : account_id(std::move(account_id_)),
          stock_code(std::move(stock_code_)),
          traded_id(std::move(traded_id_)),
          traded_time(std::move(traded_time_)),
          traded_price(traded_price_),
          traded_volume(traded_volume_),
          order_id(order_id_),
          contract_no(std::move(contract_no_)),
          stock_code1(std::move(stock_code1_)) {}
    Value to_value() const {
        return Value{{"account_type", account_type},   {"account_id", account_id},
                     {"stock_code", stock_code},       {"traded_id", traded_id},
                     {"traded_time", traded_time},     {"traded_price", traded_price},
                     {"traded_volume", traded_volume}, {"order_id", order_id},
                     {"contract_no", contract_no},     {"stock_code1", stock_code1}};
    }
};

struct ZoAccountStatus {
    int account_type = 0;  // as given, not fixed
    std::string account_id;
    int status = 0;

    // The account type follows the id here, while the field is declared first and is written first
    // by to_value(). It is an int next to the int status, so swapping them would compile.
    ZoAccountStatus(std::string account_id_, int account_type_, int status_)
        : account_type(account_type_), account_id(std::move(account_id_)), status(status_) {}
    Value to_value() const {
        return Value{{"account_type", account_type}, {"account_id", account_id}, {"status", status}};
    }
};

// Carries no account fields: seq is the only number a receiver has to tell one response from
// another.
struct ZoSmtAppointmentResponse {
    std::int64_t seq = 0;
    bool success = false;
    std::string msg, apply_id;

    // success and msg are separate inputs; neither is derived from the other, and apply_id is
    // stored even when success is false.
    ZoSmtAppointmentResponse(std::int64_t seq_, bool success_, std::string msg_, std::string apply_id_)
        : seq(seq_), success(success_), msg(std::move(msg_)), apply_id(std::move(apply_id_)) {}
    Value to_value() const {
        return Value{{"seq", seq}, {"success", success}, {"msg", msg}, {"apply_id", apply_id}};
    }
};

// Has the same first three fields as ZoSmtAppointmentResponse but no apply_id, so its Value has
// three keys.
struct ZoBankTransferResponse {
    std::int64_t seq = 0;
    bool success = false;
    std::string msg;

    ZoBankTransferResponse(std::int64_t seq_, bool success_, std::string msg_)
        : seq(seq_), success(success_), msg(std::move(msg_)) {}
    Value to_value() const { return Value{{"seq", seq}, {"success", success}, {"msg", msg}}; }
};

}  // namespace brovik::zotype
