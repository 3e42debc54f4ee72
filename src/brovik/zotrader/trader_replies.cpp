// The trading client's reply table and its request patterns: an asynchronous request's entry, a
// synchronous request's bounded wait (ended by its reply, the bound, a lost link or a stop), and what a
// request whose reply will never be handled settles in the held-error tables.
#include <chrono>

#include "brovik/zotrader/internal/trader_core.hpp"
#include "brovik/zotrader/internal/trader_shared.hpp"
#include "common/numtext.hpp"

namespace brovik::zotrader::internal {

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

bool TraderCore::link_lost() const { return _s->link_lost.load(std::memory_order_acquire); }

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
    // So did a stop that emptied the table meanwhile: nothing would end this wait but its bound.
    bool stopped;
    {
        std::lock_guard lock(_workers_mutex);
        stopped = _stopped;
    }
    if (stopped) {
        take_reply_handler(seq);
        if (on_give_up) on_give_up();
        throw TraderError("the trading client stopped before request " + std::to_string(seq) + " was sent");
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

// --- requests whose reply will never be handled ------------------------------------------------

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
        auto held = s.settle_cancel_by_id(order_id);
        if (deliver) s.deliver_cancel_error(held);
    });
}

void TraderCore::release_cancel_sysid(const std::string& sysid) {
    release_on_push_worker([sysid](Shared& s, bool deliver) {
        auto held = s.settle_cancel_by_sysid(sysid);
        if (deliver) s.deliver_cancel_error(held);
    });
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

}  // namespace brovik::zotrader::internal
