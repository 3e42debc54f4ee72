#pragma once
// The broker kit's trading client. BrovikTrader wraps one library client (zoclient), numbers
// every request with the library's seq, keeps the reply table and delivers replies and pushes on
// two single-thread workers of its own: the push worker (every push; order, cancel,
// securities-lending and transfer replies; by default every other reply too) and the response
// worker (the other replies while relaxed response order is on). Order and cancel errors that
// arrive before their reply are held and delivered right after it.
//
// Threads: requests may come from any thread but the two workers. A handler running on a worker
// must not make a synchronous request whose reply that same worker delivers; such a request
// fails at once with TraderError instead of deadlocking. stop() from a worker is refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>

#include "brovik/zotype/zotype.hpp"
#include "common/value.hpp"

namespace zoclient {
class BrovikAsyncClient;
}

namespace brovik::zotrader {

using norvane::Value;
using Seq = std::int64_t;
using zotype::StockAccount;
using zotype::ZoAccountStatus;
using zotype::ZoBankTransferResponse;
using zotype::ZoCancelOrderResponse;
using zotype::ZoOrderResponse;
using zotype::ZoSmtAppointmentResponse;

// A misuse the client refuses (a request that would deadlock, stop from a worker, an
// asynchronous request without a callback object).
class TraderError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// A synchronous request whose reply did not come within the bound set by set_sync_timeout.
class TraderTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The callback interface: every operation does nothing unless overridden. The library's records
// (asset, order, trade, position, order-error, cancel-error) arrive unchanged as Values with the
// library's field names. All calls come on the push worker.
class BrovikTraderCallback {
  public:
    virtual ~BrovikTraderCallback() = default;
    virtual void on_connected() {}
    virtual void on_disconnected() {}
    virtual void on_account_status(const ZoAccountStatus& /*status*/) {}
    virtual void on_stock_asset(const Value& /*asset*/) {}
    virtual void on_stock_order(const Value& /*order*/) {}
    virtual void on_stock_trade(const Value& /*trade*/) {}
    virtual void on_stock_position(const Value& /*position*/) {}
    virtual void on_order_error(const Value& /*order_error*/) {}
    virtual void on_cancel_error(const Value& /*cancel_error*/) {}
    virtual void on_order_stock_async_response(const ZoOrderResponse& /*response*/) {}
    virtual void on_cancel_order_stock_async_response(const ZoCancelOrderResponse& /*response*/) {}
    virtual void on_smt_appointment_async_response(const ZoSmtAppointmentResponse& /*response*/) {}
    virtual void on_bank_transfer_async_response(const ZoBankTransferResponse& /*response*/) {}
    virtual void on_ctp_internal_transfer_async_response(const ZoBankTransferResponse& /*response*/) {}
};

class BrovikTrader {
  public:
    using Call = std::function<void()>;                      // one sender call with its arguments
    using ValueHandler = std::function<void(const Value&)>;  // handler of a common reply

    virtual ~BrovikTrader() = default;  // stops the client and joins its workers when still running

    // Later pushes and later requests use the new object; null unregisters.
    virtual void register_callback(std::shared_ptr<BrovikTraderCallback> callback) = 0;
    virtual std::shared_ptr<BrovikTraderCallback> callback() const = 0;

    // Creates the push and response workers, then the library's init and start.
    virtual void start() = 0;
    // Library stop, loop stop, then drains and joins the push worker and the response worker.
    // Throws TraderError when called on one of the workers.
    virtual void stop() = 0;
    // The library's connect code; connected() becomes (code == 0), and a link lost earlier counts
    // as up again after a 0. No retry.
    virtual int connect() = 0;
    virtual bool connected() const = 0;
    virtual void set_timeout(double timeout = 0) = 0;
    // Bounds every later synchronous request: no reply within `seconds` raises TraderTimeout and a
    // late reply is dropped. 0 (the default) waits for ever.
    virtual void set_sync_timeout(double /*seconds*/) {}
    // Blocks the caller for `seconds` (ends early once the client is stopped).
    virtual void sleep(double seconds) = 0;
    // Sleeps in steps of 2 s until the client is stopped.
    virtual void run_forever() = 0;
    virtual void set_relaxed_response_order_enabled(bool enabled) = 0;
    virtual bool relaxed_response_order_enabled() const = 0;

    // Synchronous subscribe / unsubscribe of an account; the reply value (0 = done).
    virtual Value subscribe(const StockAccount& account) = 0;
    virtual Value unsubscribe(const StockAccount& account) = 0;

    // Stores `handler` under `seq`, then performs `call`; returns `seq`.
    virtual Seq common_op_async_with_seq(Seq seq, Call call, ValueHandler handler) = 0;
    // Stores a handler under `seq`, performs `call`, blocks until the reply; returns it.
    virtual Value common_op_sync_with_seq(Seq seq, Call call) = 0;

    // Stock orders and cancels. The asynchronous forms return the seq (> 0) and need a registered
    // callback object (TraderError otherwise, before anything is sent); the asynchronous cancels
    // return -1 without sending once the library reported the link lost. Their replies reach
    // on_order_stock_async_response / on_cancel_order_stock_async_response on the push worker.
    virtual Seq order_stock_async(const StockAccount& account, const std::string& stock_code, int order_type,
                                  double order_volume, int price_type, double price,
                                  const std::string& strategy_name = "",
                                  const std::string& order_remark = "") = 0;
    // The reply's order id.
    virtual std::int64_t order_stock(const StockAccount& account, const std::string& stock_code,
                                     int order_type, double order_volume, int price_type, double price,
                                     const std::string& strategy_name = "",
                                     const std::string& order_remark = "") = 0;
    // The reply's cancel_result (0 success, -1 failure).
    virtual int cancel_order_stock(const StockAccount& account, std::int64_t order_id) = 0;
    virtual Seq cancel_order_stock_async(const StockAccount& account, std::int64_t order_id) = 0;
    // `market`: a market number, or a market text looked up in MARKET_STR_TO_ENUM_MAPPING (-1 when
    // absent); `sysid`: the counter's contract number.
    virtual int cancel_order_stock_sysid(const StockAccount& account, const Value& market,
                                         const std::string& sysid) = 0;
    virtual Seq cancel_order_stock_sysid_async(const StockAccount& account, const Value& market,
                                               const std::string& sysid) = 0;

    // Stock queries: the first record (null when the reply is empty), or the reply list.
    virtual Value query_stock_asset(const StockAccount& account) = 0;
    virtual Value query_stock_orders(const StockAccount& account, bool cancelable_only = false) = 0;
    virtual Value query_stock_positions(const StockAccount& account) = 0;

    // ---- Further requests (requests_*.cpp): built on the patterns above --------------------------
    // Query replies are the library's record lists as delivered; asynchronous query forms return
    // the seq and hand the unconverted reply to `callback` on the worker of common replies.
    using TransferResult = std::pair<bool, std::string>;  // (success, message) of a transfer reply

    Value query_account_infos();
    Value query_account_info() { return query_account_infos(); }
    Seq query_account_infos_async(ValueHandler callback);
    Value query_account_status();
    Seq query_account_status_async(ValueHandler callback);
    // Hands `callback` the first record, or null when the reply is empty; returns nothing.
    void query_stock_asset_async(const StockAccount& account, ValueHandler callback);
    Value query_stock_order(const StockAccount& account, std::int64_t order_id);  // first record or null
    Seq query_stock_orders_async(const StockAccount& account, ValueHandler callback,
                                 bool cancelable_only = false);
    Value query_stock_trades(const StockAccount& account);
    Seq query_stock_trades_async(const StockAccount& account, ValueHandler callback);
    Value query_stock_position(const StockAccount& account, const std::string& stock_code);  // first or null
    Seq query_stock_positions_async(const StockAccount& account, ValueHandler callback);

    // Credit accounts.
    Value query_credit_detail(const StockAccount& account);
    Seq query_credit_detail_async(const StockAccount& account, ValueHandler callback);
    Value query_stk_compacts(const StockAccount& account);
    Seq query_stk_compacts_async(const StockAccount& account, ValueHandler callback);
    Value query_credit_subjects(const StockAccount& account);
    Seq query_credit_subjects_async(const StockAccount& account, ValueHandler callback);
    Value query_credit_slo_code(const StockAccount& account);
    Seq query_credit_slo_code_async(const StockAccount& account, ValueHandler callback);
    Value query_credit_assure(const StockAccount& account);
    Seq query_credit_assure_async(const StockAccount& account, ValueHandler callback);

    // New issues: the synchronous forms convert the reply into mappings keyed by quota key / code
    // (a later record with the same key replaces an earlier one).
    Value query_new_purchase_limit(const StockAccount& account);
    Seq query_new_purchase_limit_async(const StockAccount& account, ValueHandler callback);
    Value query_ipo_data();
    Seq query_ipo_data_async(ValueHandler callback);

    // Fund and securities transfers between the counter's nodes and accounts.
    TransferResult fund_transfer(const StockAccount& account, int transfer_direction, double price);
    TransferResult secu_transfer(const StockAccount& account, int transfer_direction,
                                 const std::string& stock_code, std::int64_t volume, int transfer_type);

    // The counter's own views: one mapping from the first record ({} when none), one per record.
    Value query_com_fund(const StockAccount& account);
    Value query_com_position(const StockAccount& account);

    // Securities lending: queries give lists of mappings; the requests are asynchronous only and
    // answer on_smt_appointment_async_response (TraderError without a callback object).
    Value smt_query_quoter(const StockAccount& account);
    Value smt_query_order(const StockAccount& account);
    Value smt_query_compact(const StockAccount& account);
    // `dict_param` may hold "subFareRate" and "fineRate".
    Seq smt_negotiate_order_async(const StockAccount& account, const std::string& src_group_id,
                                  const std::string& order_code, int date, std::int64_t amount,
                                  double apply_rate, const Value& dict_param = Value::object());
    Seq smt_appointment_order_async(const StockAccount& account, const std::string& order_code, int date,
                                    std::int64_t amount, double apply_rate);
    Seq smt_appointment_cancel_async(const StockAccount& account, const std::string& apply_id);
    Seq smt_compact_renewal_async(const StockAccount& account, const std::string& cash_compact_id,
                                  const std::string& order_code, int defer_days, int defer_num,
                                  double apply_rate);
    Seq smt_compact_return_async(const StockAccount& account, const std::string& src_group_id,
                                 const std::string& cash_compact_id, const std::string& order_code,
                                 std::int64_t occur_amount);

    Value query_position_statistics(const StockAccount& account);

    // Data export to a comma-separated file and deals from outside systems; the terminal answers in
    // JSON (parse errors reach the caller). query_data reads the exported file into a table
    // {"columns": [...], "data": [[...], ...]} and deletes it, or returns the export's mapping when
    // it holds "error". The file is only read and deleted when it is a regular file this export
    // wrote (std::runtime_error otherwise).
    Value export_data(const StockAccount& account, const std::string& result_path,
                      const std::string& data_type, const Value& start_time = nullptr,
                      const Value& end_time = nullptr, const Value& user_param = Value::object());
    Value query_data(const StockAccount& account, const std::string& result_path,
                     const std::string& data_type, const Value& start_time = nullptr,
                     const Value& end_time = nullptr, const Value& user_param = Value::object());
    Value sync_transaction_from_external(const std::string& operation, const std::string& data_type,
                                         const StockAccount& account, const Value& deal_list);

    // Bank transfers: numbers and texts are stored as text (balance as a real); the passwords go
    // into the record for the terminal and nowhere else. Asynchronous forms answer
    // on_bank_transfer_async_response.
    TransferResult bank_transfer_in(const StockAccount& account, const Value& bank_no,
                                    const Value& bank_account, const Value& balance,
                                    const Value& bank_pwd = "", const Value& fund_pwd = "");
    Seq bank_transfer_in_async(const StockAccount& account, const Value& bank_no, const Value& bank_account,
                               const Value& balance, const Value& bank_pwd = "", const Value& fund_pwd = "");
    TransferResult bank_transfer_out(const StockAccount& account, const Value& bank_no,
                                     const Value& bank_account, const Value& balance,
                                     const Value& bank_pwd = "", const Value& fund_pwd = "");
    Seq bank_transfer_out_async(const StockAccount& account, const Value& bank_no, const Value& bank_account,
                                const Value& balance, const Value& bank_pwd = "", const Value& fund_pwd = "");
    Value query_bank_info(const StockAccount& account);
    Value query_bank_amount(const StockAccount& account, const Value& bank_no, const Value& bank_account,
                            const Value& bank_pwd);
    Value query_bank_transfer_stream(const StockAccount& account, const Value& start_date,
                                     const Value& end_date, const Value& bank_no = "",
                                     const Value& bank_account = "");
    Value query_secu_account(const StockAccount& account);

    // Futures/options internal transfers; asynchronous forms answer
    // on_ctp_internal_transfer_async_response.
    TransferResult ctp_transfer_option_to_future(const Value& opt_account_id, const Value& ft_account_id,
                                                 const Value& balance);
    Seq ctp_transfer_option_to_future_async(const Value& opt_account_id, const Value& ft_account_id,
                                            const Value& balance);
    TransferResult ctp_transfer_future_to_option(const Value& opt_account_id, const Value& ft_account_id,
                                                 const Value& balance);
    Seq ctp_transfer_future_to_option_async(const Value& opt_account_id, const Value& ft_account_id,
                                            const Value& balance);
    // ---- end of further requests ------------------------------------------------------------------

    // The library client this object owns.
    virtual zoclient::BrovikAsyncClient& async_client() = 0;
};

// Builds a trading client bound to the terminal's user-data folder (UTF-8; handed to the library
// as GB18030 bytes) under the caller's session id.
std::unique_ptr<BrovikTrader> make_trader(const std::string& path, std::int64_t session,
                                          std::shared_ptr<BrovikTraderCallback> callback = nullptr);

// Debug printers: a frame of 33 "-" around the text (or the calling function's name).
void title(const std::string& s = "", std::source_location where = std::source_location::current());
void cp(const std::string& s = "", std::source_location where = std::source_location::current());

}  // namespace brovik::zotrader
