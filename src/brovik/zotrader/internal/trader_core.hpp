#pragma once
// The trading client behind BrovikTrader: reply table, held-error tables, the two workers and
// the reply and push handlers bound to the library's slots. Its life cycle and workers are in
// trader_core.cpp, the slots in trader_slots.cpp, the reply table and request patterns in
// trader_replies.cpp, the handlers in trader_pushes.cpp, the requests in requests*.cpp.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include "brovik/zotrader/zotrader.hpp"
#include "common/serial_worker.hpp"
#include "platform/zoclient/zoclient.hpp"

namespace brovik::zotrader::internal {

class TraderCore final : public BrovikTrader {
  public:
    // Anything a reply-table entry may be called with.
    using Reply = std::variant<Value, ZoOrderResponse, ZoCancelOrderResponse, ZoSmtAppointmentResponse,
                               ZoBankTransferResponse>;
    using ReplyHandler = std::function<void(const Reply&)>;
    // Which worker delivers a request's reply.
    enum class Route { Push, Common };

    TraderCore(std::unique_ptr<zoclient::BrovikAsyncClient> client,
               std::shared_ptr<BrovikTraderCallback> callback);
    ~TraderCore() override;

    void register_callback(std::shared_ptr<BrovikTraderCallback> callback) override;
    std::shared_ptr<BrovikTraderCallback> callback() const override;
    void start() override;
    void stop() override;
    int connect() override;
    bool connected() const override { return _connected; }
    void set_timeout(double timeout = 0) override;
    void set_sync_timeout(double seconds) override { _sync_timeout.store(seconds); }
    void sleep(double seconds) override;
    void run_forever() override;
    void set_relaxed_response_order_enabled(bool enabled) override;
    bool relaxed_response_order_enabled() const override;
    Value subscribe(const StockAccount& account) override;
    Value unsubscribe(const StockAccount& account) override;
    Seq common_op_async_with_seq(Seq seq, Call call, ValueHandler handler) override;
    Value common_op_sync_with_seq(Seq seq, Call call) override;

    Seq order_stock_async(const StockAccount& account, const std::string& stock_code, int order_type,
                          double order_volume, int price_type, double price,
                          const std::string& strategy_name = "",
                          const std::string& order_remark = "") override;
    std::int64_t order_stock(const StockAccount& account, const std::string& stock_code, int order_type,
                             double order_volume, int price_type, double price,
                             const std::string& strategy_name = "",
                             const std::string& order_remark = "") override;
    int cancel_order_stock(const StockAccount& account, std::int64_t order_id) override;
    Seq cancel_order_stock_async(const StockAccount& account, std::int64_t order_id) override;
    int cancel_order_stock_sysid(const StockAccount& account, const Value& market,
                                 const std::string& sysid) override;
    Seq cancel_order_stock_sysid_async(const StockAccount& account, const Value& market,
                                       const std::string& sysid) override;
    Value query_stock_asset(const StockAccount& account) override;
    Value query_stock_orders(const StockAccount& account, bool cancelable_only = false) override;
    Value query_stock_positions(const StockAccount& account) override;

    zoclient::BrovikAsyncClient& async_client() override { return *_async_client; }

    // --- building blocks for request operations ----------------------------------------------
    // The registered callback object, or TraderError (for the dedicated asynchronous requests).
    std::shared_ptr<BrovikTraderCallback> require_callback() const;
    // Reply table: insertion and removal are each atomic.
    void put_reply_handler(Seq seq, ReplyHandler handler);
    std::optional<ReplyHandler> take_reply_handler(Seq seq);
    // Synchronous pattern for any reply kind; fails fast on the worker that would deliver it. With
    // a bound it returns or throws TraderTimeout within it, whatever the workers are doing; then
    // `on_give_up` runs on the push worker in place of what the reply would have done there.
    Reply sync_request(Seq seq, const Call& call, Route route, const std::function<void()>& on_give_up = {});
    // What an order's or a cancel's reply settles in the held-error tables, for a request whose
    // reply will never be handled (the wait ended, or the send failed).
    void release_order_seq(Seq seq);
    void release_cancel_key(std::int64_t order_id);
    void release_cancel_sysid(const std::string& sysid);
    void shut_down();
    void add_queuing_order_seq(Seq seq);
    // An asynchronous order's queuing seq and reply entry, stored together.
    void put_order_reply_handler(Seq seq, ReplyHandler handler);
    void remove_queuing_order_seq(Seq seq);
    // The library reported the link lost and no connect has succeeded since: nothing sent now
    // reaches the terminal.
    bool link_lost() const;

    // --- inspection (tests) --------------------------------------------------------------------
    struct HeldState {
        std::size_t reply_entries, queuing_order_seq, handled_order_ids, order_errors_byseq,
            order_errors_byid, handled_cancel_ids, handled_cancel_sysids, cancel_errors_by_id,
            cancel_errors_by_sysid;
    };
    HeldState held_state() const;
    bool on_push_worker() const;
    bool on_response_worker() const;

  private:
    using WorkerPtr = std::shared_ptr<norvane::SerialWorker>;
    // Everything the workers' tasks touch. Each task holds it, so a client destroyed by a callback
    // running inside a task leaves the rest of that task working on live tables.
    struct Shared;
    void bind_slots();
    WorkerPtr push_worker() const;
    WorkerPtr resp_worker() const;
    void post_push(std::function<void()> task);
    void on_common_resp_callback(Seq seq, const Value& reply);
    bool on_any_worker() const;
    // Settles on the push worker (or here, once it has stopped) what a reply would have settled.
    void release_on_push_worker(std::function<void(Shared&, bool deliver)> release);

    std::unique_ptr<zoclient::BrovikAsyncClient> _async_client;
    std::shared_ptr<Shared> _s;
    std::atomic<bool> _connected{false};

    // The client's own loop: only sleep and stop use it.
    mutable std::mutex _loop_mutex;
    std::condition_variable _loop_cv;
    bool _loop_stopped = false;

    mutable std::mutex _workers_mutex;
    WorkerPtr _executor;                                 // push worker
    std::atomic<norvane::SerialWorker*> _push{nullptr};  // the same, set once at start
    WorkerPtr _relaxed_resp_executor;                    // response worker
    WorkerPtr _resp_executor;                            // one of the two
    bool _relaxed_resp_order_enabled = false;
    bool _started = false;
    bool _stopped = false;
    std::atomic<double> _sync_timeout{0.0};  // seconds; 0 = no bound
};

}  // namespace brovik::zotrader::internal
