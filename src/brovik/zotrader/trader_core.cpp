#include "brovik/zotrader/trader_core.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <string_view>

#include "brovik/zotrader/trader_shared.hpp"
#include "common/log.hpp"
#include "common/numtext.hpp"
#include "common/spin_mutex.hpp"

namespace brovik::zotrader {

using zoclient::Request;
using namespace records;

namespace {

constexpr std::chrono::microseconds kWorkerSpin{20};

void drop_failure(const std::string& what) {
    norvane::log::channel("brovik.zotrader")->debug("dropped a failing worker task: {}", what);
}

}  // namespace

namespace {

// One synchronous caller's wait. The reply handler owns a Delivery; when the handler is dropped
// without being called (a worker refused the task, the client stopped, the waiter gave up), the
// Delivery's end wakes the waiter instead of leaving it waiting for ever.
struct SyncWait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<TraderCore::Reply> value;
    bool lost = false;
};

struct Delivery {
    explicit Delivery(std::shared_ptr<SyncWait> w) : wait(std::move(w)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
        {
            std::lock_guard lock(wait->m);
            if (wait->value) return;
            wait->lost = true;
        }
        wait->cv.notify_all();
    }
    void put(const TraderCore::Reply& r) {
        {
            std::lock_guard lock(wait->m);
            if (wait->value || wait->lost) return;
            wait->value = r;
        }
        wait->cv.notify_all();
    }
    std::shared_ptr<SyncWait> wait;
};

}  // namespace

TraderCore::TraderCore(std::unique_ptr<zoclient::BrovikAsyncClient> client,
                       std::shared_ptr<BrovikTraderCallback> callback)
    : _async_client(std::move(client)), _s(std::make_shared<Shared>()) {
    _s->cb = std::move(callback);
    bind_slots();
}

TraderCore::~TraderCore() {
    bool running;
    {
        std::lock_guard lock(_workers_mutex);
        running = _started && !_stopped;
    }
    if (running && !on_any_worker()) {
        stop();
        return;
    }
    // Never started, or destroyed on a worker: end the library's deliveries, then let the workers
    // finish without waiting for themselves.
    shut_down();
}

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
    c.bindOnStockAssetCallback([this](Value r) {
        post_push([s = _s.get(), r = std::move(r)] {
            s->on_push_record(&BrovikTraderCallback::on_stock_asset, r);
        });
    });
    c.bindOnStockOrderCallback([this](Value r) {
        post_push([s = _s.get(), r = std::move(r)] {
            s->on_push_record(&BrovikTraderCallback::on_stock_order, r);
        });
    });
    c.bindOnStockTradeCallback([this](Value r) {
        post_push([s = _s.get(), r = std::move(r)] {
            s->on_push_record(&BrovikTraderCallback::on_stock_trade, r);
        });
    });
    c.bindOnStockPositionCallback([this](Value r) {
        post_push([s = _s.get(), r = std::move(r)] {
            s->on_push_record(&BrovikTraderCallback::on_stock_position, r);
        });
    });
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

// --- callback, workers, life cycle ----------------------------------------------------------

void TraderCore::register_callback(std::shared_ptr<BrovikTraderCallback> callback) {
    std::lock_guard lock(_s->callback_mutex);
    _s->cb.swap(callback);
}

std::shared_ptr<BrovikTraderCallback> TraderCore::callback() const { return _s->callback(); }

std::shared_ptr<BrovikTraderCallback> TraderCore::require_callback() const {
    auto cb = _s->callback();
    if (!cb) throw TraderError("no callback object is registered for an asynchronous request");
    return cb;
}

void TraderCore::start() {
    {
        std::lock_guard lock(_workers_mutex);
        if (_stopped) throw TraderError("a stopped trading client cannot start again");
        if (_started) return;
        // The workers exist before the library starts, so nothing it delivers is lost.
        // The push worker sits on every order's road: it watches briefly for the next task
        // before it sleeps, so a burst of replies and pushes costs no wake-up per task.
        _executor = std::make_shared<norvane::SerialWorker>("brovik-push", drop_failure, kWorkerSpin, _s);
        _push.store(_executor.get(), std::memory_order_release);
        _relaxed_resp_executor = std::make_shared<norvane::SerialWorker>("brovik-response", drop_failure);
        _resp_executor = _relaxed_resp_order_enabled ? _relaxed_resp_executor : _executor;
        _started = true;
    }
    _async_client->init();
    _async_client->start();
}

bool TraderCore::on_any_worker() const { return on_push_worker() || on_response_worker(); }

void TraderCore::stop() {
    if (on_any_worker()) throw TraderError("stop must not be called from a trading client worker");
    shut_down();
}

// Library stop, loop stop, then the workers drain and join (or, on a worker, finish by themselves).
void TraderCore::shut_down() {
    _async_client->stop();
    {
        std::lock_guard lock(_loop_mutex);
        _loop_stopped = true;
    }
    _loop_cv.notify_all();
    WorkerPtr push, relaxed;
    {
        std::lock_guard lock(_workers_mutex);
        push = _executor;
        relaxed = _relaxed_resp_executor;
        _stopped = true;
    }
    if (push) push->stop();
    if (relaxed) relaxed->stop();
    // Replies can no longer come: dropping their entries wakes every synchronous waiter.
    SeqTable<ReplyHandler> orphans;
    {
        std::lock_guard lock(_s->tables_mutex);
        orphans = std::move(_s->cbs);
    }
}

int TraderCore::connect() {
    int code = _async_client->connect();
    _connected = (code == 0);
    return code;
}

void TraderCore::set_timeout(double timeout) { _async_client->setTimeout(timeout); }

void TraderCore::sleep(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(_loop_mutex);
    _loop_cv.wait_until(lock, until, [&] { return _loop_stopped; });
}

void TraderCore::run_forever() {
    for (;;) {
        {
            std::lock_guard lock(_loop_mutex);
            if (_loop_stopped) return;
        }
        sleep(2);
    }
}

void TraderCore::set_relaxed_response_order_enabled(bool enabled) {
    std::lock_guard lock(_workers_mutex);
    _relaxed_resp_order_enabled = enabled;
    if (_started) _resp_executor = enabled ? _relaxed_resp_executor : _executor;
}

bool TraderCore::relaxed_response_order_enabled() const {
    std::lock_guard lock(_workers_mutex);
    return _relaxed_resp_order_enabled;
}

TraderCore::WorkerPtr TraderCore::push_worker() const {
    std::lock_guard lock(_workers_mutex);
    return _executor;
}

TraderCore::WorkerPtr TraderCore::resp_worker() const {
    std::lock_guard lock(_workers_mutex);
    return _resp_executor;
}

bool TraderCore::on_push_worker() const {
    auto w = push_worker();
    return w && w->running_in_this_thread();
}

bool TraderCore::on_response_worker() const {
    WorkerPtr w;
    {
        std::lock_guard lock(_workers_mutex);
        w = _relaxed_resp_executor;
    }
    return w && w->running_in_this_thread();
}

void TraderCore::post_push(std::function<void()> task) {
    // Before start there is no worker; after stop the worker refuses: either way it is dropped. Read
    // without the workers' lock: this runs for every reply and push, and the worker, once made, lives
    // as long as this client, longer than the library's deliveries.
    if (auto* w = _push.load(std::memory_order_acquire)) w->post(std::move(task));
}

void TraderCore::release_on_push_worker(std::function<void(Shared&, bool deliver)> release) {
    auto w = push_worker();
    if (w && w->post([s = _s, release] { release(*s, true); })) return;
    release(*_s, false);  // no worker to deliver on: only the tables are settled
}

void TraderCore::release_order_seq(Seq seq) {
    release_on_push_worker([seq](Shared& s, bool deliver) {
        std::optional<Value> held;
        {
            std::lock_guard lock(s.tables_mutex);
            s.queuing_order_seq.erase(seq);
            if (auto it = s.queuing_order_errors_byseq.find(seq); it != s.queuing_order_errors_byseq.end()) {
                held = std::move(it->second);
                s.queuing_order_errors_byseq.erase(it);
                // No reply will come for this order under any seq: its copy by id goes too.
                auto id = held->is_object() ? held->find("order_id") : held->end();
                if (id != held->end() && id->is_number_integer()) {
                    auto jt = s.queuing_order_errors_byid.find(id->get<std::int64_t>());
                    if (jt != s.queuing_order_errors_byid.end() && jt->second == *held)
                        s.queuing_order_errors_byid.erase(jt);
                }
            }
        }
        if (deliver) s.deliver_order_error(held);
    });
}

void TraderCore::release_cancel_key(std::int64_t order_id) {
    release_on_push_worker([order_id](Shared& s, bool deliver) {
        std::optional<Value> held;
        {
            std::lock_guard lock(s.tables_mutex);
            if (auto it = s.queuing_cancel_errors_by_order_id.find(order_id);
                it != s.queuing_cancel_errors_by_order_id.end()) {
                held = std::move(it->second);
                s.queuing_cancel_errors_by_order_id.erase(it);
            } else {
                // Settled as a delivered reply: a later error for it is handed on at once.
                s.handled_async_cancel_order_stock_order_id.insert(order_id);
            }
        }
        if (deliver) s.deliver_cancel_error(held);
    });
}

void TraderCore::release_cancel_sysid(const std::string& sysid) {
    release_on_push_worker([sysid](Shared& s, bool deliver) {
        std::optional<Value> held;
        {
            std::lock_guard lock(s.tables_mutex);
            if (auto it = s.queuing_cancel_errors_by_order_sys_id.find(sysid);
                it != s.queuing_cancel_errors_by_order_sys_id.end()) {
                held = std::move(it->second);
                s.queuing_cancel_errors_by_order_sys_id.erase(it);
            } else {
                s.handled_async_cancel_order_stock_order_sys_id.insert(sysid);
            }
        }
        if (deliver) s.deliver_cancel_error(held);
    });
}

// --- reply table and patterns -----------------------------------------------------------------

void TraderCore::put_reply_handler(Seq seq, ReplyHandler handler) {
    std::lock_guard lock(_s->tables_mutex);
    _s->cbs.put(seq, std::move(handler));
}

std::optional<TraderCore::ReplyHandler> TraderCore::take_reply_handler(Seq seq) { return _s->take(seq); }

void TraderCore::put_order_reply_handler(Seq seq, ReplyHandler handler) {
    std::lock_guard lock(_s->tables_mutex);
    _s->queuing_order_seq.put(seq, {});
    _s->cbs.put(seq, std::move(handler));
}

void TraderCore::add_queuing_order_seq(Seq seq) {
    std::lock_guard lock(_s->tables_mutex);
    _s->queuing_order_seq.put(seq, {});
}

void TraderCore::remove_queuing_order_seq(Seq seq) {
    std::lock_guard lock(_s->tables_mutex);
    _s->queuing_order_seq.erase(seq);
}

Seq TraderCore::common_op_async_with_seq(Seq seq, Call call, ValueHandler handler) {
    put_reply_handler(seq, [handler = std::move(handler)](const Reply& r) {
        if (const Value* v = std::get_if<Value>(&r)) handler(*v);
    });
    call();
    return seq;
}

TraderCore::Reply TraderCore::sync_request(Seq seq, const Call& call, Route route,
                                           const std::function<void()>& on_give_up) {
    {
        std::lock_guard lock(_workers_mutex);
        if (!_started || _stopped)
            throw TraderError(
                "a synchronous request needs a started trading client (its reply has no worker)");
        const WorkerPtr& deliverer = route == Route::Push ? _executor : _resp_executor;
        if (deliverer->running_in_this_thread())
            throw TraderError("synchronous request on the worker that delivers its reply would deadlock");
    }
    Shared& s = *_s;
    auto link_down = [&] {
        if (on_give_up) on_give_up();
        return TraderError("交易连接已断开: " + std::to_string(seq) + " 号同步请求未发送");
    };
    if (s.link_lost.load(std::memory_order_acquire)) throw link_down();
    auto wait = std::make_shared<SyncWait>();
    const bool common = route == Route::Common;
    {
        std::lock_guard lock(s.tables_mutex);
        s.cbs.put(seq, [d = std::make_shared<Delivery>(wait)](const Reply& r) { d->put(r); });
        if (common) s.common_sync_seqs.push_back(seq);
    }
    struct Forget {
        Shared& s;
        Seq seq;
        bool on;
        ~Forget() {
            if (on) s.forget_common_sync_seq(seq);
        }
    } forget{s, seq, common};
    // A drop reported while the entry was being stored passed over it.
    if (s.link_lost.load(std::memory_order_acquire)) {
        take_reply_handler(seq);
        throw link_down();
    }
    try {
        call();
    } catch (...) {
        take_reply_handler(seq);
        if (on_give_up) on_give_up();
        throw;
    }
    const double bound = _sync_timeout.load();
    std::unique_lock lock(wait->m);
    auto settled = [&] { return wait->value.has_value() || wait->lost; };
    if (bound > 0) {
        if (!wait->cv.wait_for(lock, std::chrono::duration<double>(bound), settled)) {
            lock.unlock();
            // A late reply finds no entry (or, already taken, fills a holder nobody reads).
            take_reply_handler(seq);
            if (on_give_up) on_give_up();
            throw TraderTimeout("同步请求超时: " + std::to_string(seq) + " 号请求在 " +
                                norvane::float_repr(bound) + " 秒内未收到回复");
        }
    } else {
        wait->cv.wait(lock, settled);
    }
    if (wait->value) return *wait->value;
    lock.unlock();
    if (on_give_up) on_give_up();
    if (s.link_lost.load(std::memory_order_acquire))
        throw TraderError("交易连接已断开: " + std::to_string(seq) + " 号同步请求未收到回复");
    throw TraderError("the trading client stopped before the reply of request " + std::to_string(seq) +
                      " was delivered");
}

Value TraderCore::common_op_sync_with_seq(Seq seq, Call call) {
    Reply r = sync_request(seq, call, Route::Common);
    return std::get<Value>(r);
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

TraderCore::HeldState TraderCore::held_state() const {
    HeldState s{};
    std::lock_guard lock(_s->tables_mutex);
    s.reply_entries = _s->cbs.size();
    s.queuing_order_seq = _s->queuing_order_seq.size();
    s.handled_order_ids = _s->handled_async_order_stock_order_id.size();
    s.order_errors_byseq = _s->queuing_order_errors_byseq.size();
    s.order_errors_byid = _s->queuing_order_errors_byid.size();
    s.handled_cancel_ids = _s->handled_async_cancel_order_stock_order_id.size();
    s.handled_cancel_sysids = _s->handled_async_cancel_order_stock_order_sys_id.size();
    s.cancel_errors_by_id = _s->queuing_cancel_errors_by_order_id.size();
    s.cancel_errors_by_sysid = _s->queuing_cancel_errors_by_order_sys_id.size();
    return s;
}

}  // namespace brovik::zotrader
