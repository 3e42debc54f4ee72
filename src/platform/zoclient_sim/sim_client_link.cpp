// The client link's delivery machinery and the simulated library client. Each link runs its
// deliveries, and the requests queued for its terminal, on a delivery thread of its own; the link's
// State is shared with the tasks on that thread, so a task never outlives what it uses.
#include <array>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "common/serial_worker.hpp"
#include "platform/zoclient/handler_fit.hpp"
#include "platform/zoclient_sim/sim_terminal.hpp"

namespace zoclient::sim {

// ---------------------------------------------------------------------------------------------
// ClientLink

struct ClientLink::Delivery {
    SlotKind kind;
    Slot slot;
    Seq seq;
    Value value;
};

struct ClientLink::State {
    std::mutex mutex;
    std::array<Handler, kSlotCount> slots{};
    std::array<bool, kSlotCount> bound{};
    std::atomic<std::uint64_t> bound_version{0};  // bumped by every bind
    std::atomic<bool> stopped{false};
    // Requests waiting for the terminal (one task on the worker handles all that wait), and the batch
    // being handled; its room is kept for the next one.
    std::mutex inbox_mutex;
    std::vector<SentRequest> inbox, handling;
    bool drain_queued = false;
    std::size_t backlog = 0;  // queued and not yet handled, under inbox_mutex
    std::size_t room_waiters = 0;
    std::condition_variable room_cv;
    // Whom the queued requests go to and come from, kept here so that the task that handles them holds
    // no more than this state (a task that small is stored without an allocation of its own).
    const SimTerminal* terminal_seen = nullptr;
    std::weak_ptr<SimTerminal> terminal;
    std::weak_ptr<ClientLink> link;
    // Deliveries in the order they were made, from any thread. The worker runs them after each request
    // it handles and in a task of their own for those made elsewhere: a reply follows its request at
    // once instead of waiting behind the requests handled after it.
    std::mutex out_mutex;
    std::vector<Delivery> out, running;     // `running`: only the worker's thread touches it
    std::atomic<std::size_t> out_count{0};  // out.size(), read without the lock
    bool out_queued = false;                // a task that runs `out` is on the worker
    // Deliveries made by the worker itself while it handles a request and nothing made elsewhere
    // waits: they come first, and only the worker touches them, so they need no lock.
    std::vector<Delivery> local, local_running;
    // The worker's copy of the slots, taken again after a bind.
    std::array<Handler, kSlotCount> seen_slots{};
    std::array<bool, kSlotCount> seen_bound{};
    std::uint64_t seen_version = ~std::uint64_t{0};
    // Watches briefly for the next delivery before it sleeps, as a terminal's reader thread would.
    norvane::SerialWorker worker{"zoclient-delivery", {}, std::chrono::microseconds(20)};

    // On the worker's thread.
    std::optional<Handler> handler(Slot slot) {
        if (const auto v = bound_version.load(std::memory_order_acquire); v != seen_version) {
            std::lock_guard lock(mutex);
            seen_slots = slots;
            seen_bound = bound;
            seen_version = bound_version.load(std::memory_order_relaxed);
        }
        auto i = static_cast<std::size_t>(slot);
        if (!seen_bound[i]) return std::nullopt;
        return seen_slots[i];
    }
};

ClientLink::ClientLink(std::int64_t session) : _state(std::make_shared<State>()), _session(session) {}
ClientLink::~ClientLink() { stop(); }

void ClientLink::bind(Slot slot, Handler handler) {
    require_fitting_handler(slot, handler);
    std::lock_guard lock(_state->mutex);
    auto i = static_cast<std::size_t>(slot);
    _state->slots[i] = std::move(handler);
    _state->bound[i] = true;
    _state->bound_version.fetch_add(1, std::memory_order_release);
}

void ClientLink::deliver_reply(Slot slot, Seq seq, Value reply) {
    queue_delivery(_state, {SlotKind::SeqReply, slot, seq, std::move(reply)});
}

void ClientLink::deliver_record(Slot slot, Value record) {
    queue_delivery(_state, {SlotKind::Record, slot, 0, std::move(record)});
}

void ClientLink::deliver_event(Slot slot) { queue_delivery(_state, {SlotKind::Event, slot, 0, nullptr}); }

namespace {
// The link whose requests this thread is handling now (a delivery thread inside handle_queued).
thread_local const void* handling_link = nullptr;
}  // namespace

void ClientLink::queue_delivery(const std::shared_ptr<State>& st, Delivery d) {
    // Made while this link's own worker handles a request: it runs right after that request, with no
    // task of its own; with nothing made elsewhere waiting, it goes first and takes no lock.
    const bool inline_run = handling_link == st.get();
    if (inline_run && st->out_count.load(std::memory_order_acquire) == 0) {
        st->local.push_back(std::move(d));
        return;
    }
    bool post;
    {
        std::lock_guard lock(st->out_mutex);
        st->out.push_back(std::move(d));
        st->out_count.store(st->out.size(), std::memory_order_release);
        post = !inline_run && !std::exchange(st->out_queued, true);
    }
    if (post) st->worker.post([st] { run_deliveries(st, true); });
}

void ClientLink::run_deliveries(const std::shared_ptr<State>& st, bool from_task) {
    // The worker's own first: they were made before anything now waiting in `out`.
    while (!st->local.empty()) {
        std::vector<Delivery>& mine = st->local_running;
        mine.swap(st->local);
        for (auto& d : mine) {
            if (st->stopped) break;
            run_delivery(*st, d);
        }
        mine.clear();
        if (st->stopped) return;
    }
    std::vector<Delivery>& batch = st->running;
    for (;;) {
        // Only the task clears the mark below; a run after a request has nothing to do when none wait.
        if (!from_task && st->out_count.load(std::memory_order_acquire) == 0) return;
        {
            std::lock_guard lock(st->out_mutex);
            if (st->out.empty()) {
                // Only the task clears the mark: a run after a request may come while the task waits.
                if (from_task) st->out_queued = false;
                return;
            }
            batch.swap(st->out);
            st->out_count.store(0, std::memory_order_release);
        }
        for (auto& d : batch) {
            if (st->stopped) break;
            run_delivery(*st, d);
        }
        batch.clear();
        if (st->stopped) return;
    }
}

void ClientLink::run_delivery(State& st, Delivery& d) {
    auto h = st.handler(d.slot);
    if (!h) return;
    // A failing handler ends only its own delivery, as a task of its own would.
    try {
        if (auto* f = std::get_if<SeqReplyHandler>(&*h); f && *f && d.kind == SlotKind::SeqReply)
            (*f)(d.seq, d.value);
        else if (auto* g = std::get_if<RecordHandler>(&*h); g && *g && d.kind == SlotKind::Record)
            (*g)(std::move(d.value));
        else if (auto* e = std::get_if<EventHandler>(&*h); e && *e && d.kind == SlotKind::Event)
            (*e)();
    } catch (...) {
    }
    norvane::clear_members(d.value);
}

void ClientLink::queue_request(SentRequest sent, const std::shared_ptr<SimTerminal>& terminal) {
    bool post = false;
    {
        std::lock_guard lock(_state->inbox_mutex);
        _state->inbox.push_back(std::move(sent));
        ++_state->backlog;
        if (_state->terminal_seen != terminal.get()) {
            _state->terminal_seen = terminal.get();
            _state->terminal = terminal;
            _state->link = weak_from_this();
        }
        post = !std::exchange(_state->drain_queued, true);
    }
    if (post) _state->worker.post([st = _state] { handle_queued(st); });
}

void ClientLink::handle_queued(const std::shared_ptr<State>& st) {
    std::vector<SentRequest>& batch = st->handling;  // only this worker's thread touches it
    std::shared_ptr<SimTerminal> self;
    std::shared_ptr<ClientLink> c;
    {
        std::lock_guard lock(st->inbox_mutex);
        batch.swap(st->inbox);
        st->drain_queued = false;
        self = st->terminal.lock();
        c = st->link.lock();
    }
    if (self && c && !st->stopped) {
        handling_link = st.get();
        for (const auto& sent : batch) {
            if (st->stopped) break;
            // A handler that fails leaves its request unanswered, as a terminal that fails would.
            try {
                std::lock_guard lock(self->_mutex);
                self->handle_request(*c, sent);
            } catch (...) {
            }
            run_deliveries(st, false);
        }
        handling_link = nullptr;
    }
    // Freed here, right after the terminal read them.
    const std::size_t handled = batch.size();
    batch.clear();
    std::lock_guard lock(st->inbox_mutex);
    st->backlog -= handled;
    if (st->room_waiters > 0) st->room_cv.notify_all();
}

bool ClientLink::wait_for_room(std::size_t limit, std::chrono::milliseconds max) {
    State& st = *_state;
    std::unique_lock lock(st.inbox_mutex);
    ++st.room_waiters;
    const bool room = st.room_cv.wait_for(lock, max, [&] { return st.stopped || st.backlog < limit; });
    --st.room_waiters;
    return room && !st.stopped;
}

bool ClientLink::flush() {
    if (_state->worker.running_in_this_thread()) throw std::logic_error("flush on the delivery thread");
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    if (!_state->worker.post([done] { done->set_value(); })) return false;
    fut.wait();
    return true;
}

void ClientLink::stop() {
    _state->stopped = true;
    {
        std::lock_guard lock(_state->inbox_mutex);
        _state->room_cv.notify_all();
    }
    _state->worker.stop();
}

bool ClientLink::on_delivery_thread() const { return _state->worker.running_in_this_thread(); }

// ---------------------------------------------------------------------------------------------
// SimClientCore

SimClientCore::SimClientCore(std::shared_ptr<SimTerminal> terminal, std::int64_t session)
    : _terminal(std::move(terminal)), _link(std::make_shared<ClientLink>(session)) {}

SimClientCore::~SimClientCore() { stop(); }

void SimClientCore::start() {
    if (_started.exchange(true)) return;
    if (_terminal) _terminal->on_started(_link);
}

void SimClientCore::stop() {
    if (_terminal && _started.exchange(false)) _terminal->on_stopped(_link);
    _link->stop();
}

int SimClientCore::connect() { return _terminal ? _terminal->connect_code() : -1; }

void SimClientCore::send(Sender sender, Seq seq, const Request& request) {
    if (_terminal && _started) _terminal->on_request(_link, sender, seq, request);
}

void SimClientCore::bind(Slot slot, Handler handler) { _link->bind(slot, std::move(handler)); }

}  // namespace zoclient::sim
