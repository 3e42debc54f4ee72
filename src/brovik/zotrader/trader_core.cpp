// The trading client behind BrovikTrader: its callback, start and stop, the two workers (push and
// response) and the client's own loop. The library's slots are bound in trader_slots.cpp, the reply
// table and the request patterns are in trader_replies.cpp.
#include "brovik/zotrader/internal/trader_core.hpp"

#include <chrono>

#include "brovik/zotrader/internal/trader_shared.hpp"
#include "common/log.hpp"

namespace brovik::zotrader::internal {

namespace {

constexpr std::chrono::microseconds kWorkerSpin{20};

void drop_failure(const std::string& what) {
    norvane::log::channel("brovik.zotrader")->debug("dropped a failing worker task: {}", what);
}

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
    // A link the library made again carries requests again.
    if (code == 0) _s->link_lost.store(false, std::memory_order_release);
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

}  // namespace brovik::zotrader::internal
