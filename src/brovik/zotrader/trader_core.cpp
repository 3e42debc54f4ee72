#include "brovik/zotrader/trader_core.hpp"

#include <chrono>
#include <future>

#include "common/log.hpp"
#include "common/numtext.hpp"

namespace brovik::zotrader {

using zoclient::Request;

namespace {

// Library records are read by field name; a missing field fails the handler like any error.
const Value& field(const Value& record, const char* name) {
    if (!record.is_object()) throw std::runtime_error(std::string("library record is not a record: ") + name);
    auto it = record.find(name);
    if (it == record.end()) throw std::runtime_error(std::string("library record lacks ") + name);
    return *it;
}
std::string text_field(const Value& r, const char* name) {
    const Value& v = field(r, name);
    return v.is_string() ? v.get<std::string>() : norvane::to_text(v);
}
std::int64_t int_field(const Value& r, const char* name) {
    const Value& v = field(r, name);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    throw std::runtime_error(std::string("library field is not a number: ") + name);
}
bool flag_field(const Value& r, const char* name) { return norvane::is_truthy(field(r, name)); }

void drop_failure(const std::string& what) {
    norvane::log::channel("brovik.zotrader")->debug("dropped a failing worker task: {}", what);
}

}  // namespace

TraderCore::TraderCore(std::unique_ptr<zoclient::BrovikAsyncClient> client,
                       std::shared_ptr<BrovikTraderCallback> callback)
    : _async_client(std::move(client)) {
    _callback.store(std::move(callback));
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

    // Push slots: the library's thread only hands the work to the push worker.
    c.bindOnOrderStockRespCallback([this](Seq seq, const Value& r) {
        post_push([this, seq, r] { on_push_OrderStockAsyncResponse(seq, r); });
    });
    c.bindOnCancelOrderStockRespCallback([this](Seq seq, const Value& r) {
        post_push([this, seq, r] { on_push_CancelOrderStockAsyncResponse(seq, r); });
    });
    c.bindOnDisconnectedCallback([this] { post_push([this] { on_push_disconnected(); }); });
    c.bindOnUpdateAccountStatusCallback(
        [this](const Value& r) { post_push([this, r] { on_push_AccountStatus(r); }); });
    c.bindOnStockAssetCallback([this](const Value& r) {
        post_push([this, r] { on_push_record(&BrovikTraderCallback::on_stock_asset, r); });
    });
    c.bindOnStockOrderCallback([this](const Value& r) {
        post_push([this, r] { on_push_record(&BrovikTraderCallback::on_stock_order, r); });
    });
    c.bindOnStockTradeCallback([this](const Value& r) {
        post_push([this, r] { on_push_record(&BrovikTraderCallback::on_stock_trade, r); });
    });
    c.bindOnStockPositionCallback([this](const Value& r) {
        post_push([this, r] { on_push_record(&BrovikTraderCallback::on_stock_position, r); });
    });
    c.bindOnOrderErrorCallback([this](const Value& r) { post_push([this, r] { on_push_OrderError(r); }); });
    c.bindOnCancelErrorCallback([this](const Value& r) { post_push([this, r] { on_push_CancelError(r); }); });
    c.bindOnSmtAppointmentRespCallback([this](Seq seq, const Value& r) {
        post_push([this, seq, r] { on_push_SmtAppointmentResponse(seq, r); });
    });
    // Bound a second time: this binding is the one in force.
    c.bindOnBankTransferRespCallback([this](Seq seq, const Value& r) {
        post_push([this, seq, r] { on_push_BankTransferResponse(seq, r); });
    });
    c.bindOnCtpInternalTransferRespCallback([this](Seq seq, const Value& r) {
        post_push([this, seq, r] { on_push_BankTransferResponse(seq, r); });
    });
}

// --- callback, workers, life cycle ----------------------------------------------------------

void TraderCore::register_callback(std::shared_ptr<BrovikTraderCallback> callback) {
    _callback.store(std::move(callback));
}

std::shared_ptr<BrovikTraderCallback> TraderCore::callback() const { return _callback.load(); }

std::shared_ptr<BrovikTraderCallback> TraderCore::require_callback() const {
    auto cb = _callback.load();
    if (!cb) throw TraderError("no callback object is registered for an asynchronous request");
    return cb;
}

void TraderCore::start() {
    {
        std::lock_guard lock(_workers_mutex);
        if (_stopped) throw TraderError("a stopped trading client cannot start again");
        if (_started) return;
        // The workers exist before the library starts, so nothing it delivers is lost.
        _executor = std::make_shared<norvane::SerialWorker>("brovik-push", drop_failure);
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
    // Before start there is no worker; after stop the worker refuses: either way it is dropped.
    if (auto w = push_worker()) w->post(std::move(task));
}

// --- reply table and patterns -----------------------------------------------------------------

void TraderCore::put_reply_handler(Seq seq, ReplyHandler handler) {
    std::lock_guard lock(_cbs_mutex);
    _cbs[seq] = std::move(handler);
}

std::optional<TraderCore::ReplyHandler> TraderCore::take_reply_handler(Seq seq) {
    std::lock_guard lock(_cbs_mutex);
    auto it = _cbs.find(seq);
    if (it == _cbs.end()) return std::nullopt;
    ReplyHandler h = std::move(it->second);
    _cbs.erase(it);
    return h;
}

void TraderCore::add_queuing_order_seq(Seq seq) {
    std::lock_guard lock(_held_mutex);
    _queuing_order_seq.insert(seq);
}

Seq TraderCore::common_op_async_with_seq(Seq seq, Call call, ValueHandler handler) {
    put_reply_handler(seq, [handler = std::move(handler)](const Reply& r) {
        if (const Value* v = std::get_if<Value>(&r)) handler(*v);
    });
    call();
    return seq;
}

TraderCore::Reply TraderCore::sync_request(Seq seq, const Call& call, Route route) {
    {
        std::lock_guard lock(_workers_mutex);
        if (!_started || _stopped)
            throw TraderError(
                "a synchronous request needs a started trading client (its reply has no worker)");
        const WorkerPtr& deliverer = route == Route::Push ? _executor : _resp_executor;
        if (deliverer->running_in_this_thread())
            throw TraderError("synchronous request on the worker that delivers its reply would deadlock");
    }
    auto holder = std::make_shared<std::promise<Reply>>();
    auto result = holder->get_future();
    put_reply_handler(seq, [holder](const Reply& r) { holder->set_value(r); });
    try {
        call();
    } catch (...) {
        take_reply_handler(seq);
        throw;
    }
    const double bound = _sync_timeout.load();
    if (bound > 0 && result.wait_for(std::chrono::duration<double>(bound)) != std::future_status::ready) {
        // Forget the request so a late reply is dropped; when the reply's delivery already took the
        // handler, its value is on the way and get() below returns it.
        if (take_reply_handler(seq))
            throw TraderTimeout("同步请求超时: " + std::to_string(seq) + " 号请求在 " +
                                norvane::float_repr(bound) + " 秒内未收到回复");
    }
    return result.get();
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

// --- reply and push handlers -------------------------------------------------------------------

void TraderCore::on_common_resp_callback(Seq seq, const Value& reply) {
    auto entry = take_reply_handler(seq);
    if (!entry) return;
    if (auto w = resp_worker()) w->post([entry = std::move(*entry), reply] { entry(reply); });
}

void TraderCore::on_push_OrderStockAsyncResponse(Seq seq, const Value& reply) {
    auto entry = take_reply_handler(seq);
    if (!entry) return;
    ZoOrderResponse response(text_field(reply, "m_strAccountID"), int_field(reply, "m_nOrderID"),
                             text_field(reply, "m_strStrategyName"), text_field(reply, "m_strOrderRemark"),
                             text_field(reply, "m_strErrorMsg"), seq);
    (*entry)(response);
    std::optional<Value> held;
    {
        std::lock_guard lock(_held_mutex);
        _queuing_order_seq.erase(seq);
        if (auto it = _queuing_order_errors_byseq.find(seq); it != _queuing_order_errors_byseq.end()) {
            held = std::move(it->second);
            _queuing_order_errors_byseq.erase(it);
        } else if (auto jt = _queuing_order_errors_byid.find(response.order_id);
                   jt != _queuing_order_errors_byid.end()) {
            held = std::move(jt->second);
            _queuing_order_errors_byid.erase(jt);
        } else {
            _handled_async_order_stock_order_id.insert(response.order_id);
        }
    }
    if (held) {
        if (auto cb = _callback.load()) cb->on_order_error(*held);
    }
}

void TraderCore::on_push_OrderError(const Value& record) {
    Seq seq = int_field(record, "seq");
    std::int64_t order_id = int_field(record, "order_id");
    bool deliver;
    {
        std::lock_guard lock(_held_mutex);
        bool handled = _handled_async_order_stock_order_id.contains(order_id);
        deliver = !_queuing_order_seq.contains(seq) || handled;
        if (deliver) {
            _handled_async_order_stock_order_id.erase(order_id);
        } else {
            _queuing_order_errors_byseq[seq] = record;
            _queuing_order_errors_byid[order_id] = record;
        }
    }
    if (deliver) {
        if (auto cb = _callback.load()) cb->on_order_error(record);
    }
}

void TraderCore::on_push_CancelOrderStockAsyncResponse(Seq seq, const Value& reply) {
    auto entry = take_reply_handler(seq);
    if (!entry) return;
    ZoCancelOrderResponse response(text_field(reply, "m_strAccountID"),
                                   static_cast<int>(int_field(reply, "m_nCancelResult")),
                                   int_field(reply, "m_nOrderID"), text_field(reply, "m_strOrderSysID"), seq,
                                   text_field(reply, "m_strErrorMsg"));
    (*entry)(response);
    std::optional<Value> held;
    {
        std::lock_guard lock(_held_mutex);
        if (response.order_sysid.empty()) {
            auto key = response.order_id;
            if (auto it = _queuing_cancel_errors_by_order_id.find(key);
                it != _queuing_cancel_errors_by_order_id.end()) {
                held = std::move(it->second);
                _queuing_cancel_errors_by_order_id.erase(it);
                _handled_async_cancel_order_stock_order_id.erase(key);
            } else {
                _handled_async_cancel_order_stock_order_id.insert(key);
            }
        } else {
            const auto& key = response.order_sysid;
            if (auto it = _queuing_cancel_errors_by_order_sys_id.find(key);
                it != _queuing_cancel_errors_by_order_sys_id.end()) {
                held = std::move(it->second);
                _queuing_cancel_errors_by_order_sys_id.erase(it);
                _handled_async_cancel_order_stock_order_sys_id.erase(key);
            } else {
                _handled_async_cancel_order_stock_order_sys_id.insert(key);
            }
        }
    }
    if (held) {
        if (auto cb = _callback.load()) cb->on_cancel_error(*held);
    }
}

void TraderCore::on_push_CancelError(const Value& record) {
    std::int64_t order_id = int_field(record, "order_id");
    std::string sysid = text_field(record, "order_sysid");
    bool deliver = true;
    {
        std::lock_guard lock(_held_mutex);
        if (_handled_async_cancel_order_stock_order_id.erase(order_id) > 0) {
        } else if (_handled_async_cancel_order_stock_order_sys_id.erase(sysid) > 0) {
        } else {
            // No check that this client sent the cancel: it waits for a reply with that key.
            _queuing_cancel_errors_by_order_id[order_id] = record;
            _queuing_cancel_errors_by_order_sys_id[sysid] = record;
            deliver = false;
        }
    }
    if (deliver) {
        if (auto cb = _callback.load()) cb->on_cancel_error(record);
    }
}

void TraderCore::on_push_disconnected() {
    if (auto cb = _callback.load()) cb->on_disconnected();
}

void TraderCore::on_push_AccountStatus(const Value& record) {
    ZoAccountStatus status(text_field(record, "m_strAccountID"),
                           static_cast<int>(int_field(record, "m_nAccountType")),
                           static_cast<int>(int_field(record, "m_nStatus")));
    if (auto cb = _callback.load()) cb->on_account_status(status);
}

void TraderCore::on_push_record(void (BrovikTraderCallback::*op)(const Value&), const Value& record) {
    if (auto cb = _callback.load()) ((*cb).*op)(record);
}

void TraderCore::on_push_SmtAppointmentResponse(Seq seq, const Value& reply) {
    auto entry = take_reply_handler(seq);
    if (!entry) return;
    (*entry)(ZoSmtAppointmentResponse(seq, flag_field(reply, "m_bSuccess"), text_field(reply, "m_strMsg"),
                                      text_field(reply, "m_strApplyID")));
}

void TraderCore::on_push_BankTransferResponse(Seq seq, const Value& reply) {
    auto entry = take_reply_handler(seq);
    if (!entry) return;
    (*entry)(ZoBankTransferResponse(seq, flag_field(reply, "success"), text_field(reply, "error_msg")));
}

TraderCore::HeldState TraderCore::held_state() const {
    HeldState s{};
    {
        std::lock_guard lock(_cbs_mutex);
        s.reply_entries = _cbs.size();
    }
    std::lock_guard lock(_held_mutex);
    s.queuing_order_seq = _queuing_order_seq.size();
    s.handled_order_ids = _handled_async_order_stock_order_id.size();
    s.order_errors_byseq = _queuing_order_errors_byseq.size();
    s.order_errors_byid = _queuing_order_errors_byid.size();
    s.handled_cancel_ids = _handled_async_cancel_order_stock_order_id.size();
    s.handled_cancel_sysids = _handled_async_cancel_order_stock_order_sys_id.size();
    s.cancel_errors_by_id = _queuing_cancel_errors_by_order_id.size();
    s.cancel_errors_by_sysid = _queuing_cancel_errors_by_order_sys_id.size();
    return s;
}

}  // namespace brovik::zotrader
