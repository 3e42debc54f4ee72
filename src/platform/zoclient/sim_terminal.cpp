/*
 * Stands in for a trading terminal inside the process: it keeps accounts, positions and orders,
 * and answers a client's requests with replies, records and events. A request goes from
 * SimClientCore::send to SimTerminal::on_request. Scripted mode handles it at once on the sender's
 * thread, while Behavioural mode queues it on the client link's worker. Either way the handler
 * runs with the terminal's _mutex held, and what it sends back is queued as deliveries, which the
 * link's worker runs against the handlers bound to the slots. Functions ending in _locked expect
 * that mutex to be held already; the list of sent requests has a lock of its own. A client must be
 * started before its requests go through.
 */
#include "platform/zoclient/sim_terminal.hpp"

#include <sys/mman.h>

#include <array>
#include <cmath>
#include <ctime>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "common/serial_worker.hpp"
#include "platform/zoclient/sim_fields.hpp"

namespace zoclient::sim {

// ---------------------------------------------------------------------------------------------
// Registry of attached terminals, keyed by the GB18030 bytes of the folder path.

namespace {

// Both statics are built on first use, so a terminal can be attached from another file's static
// initialisation.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Weak entries: the registry never keeps a terminal alive. Hold registry_mutex while using the
// returned map.
std::map<std::string, std::weak_ptr<SimTerminal>>& registry() {
    static std::map<std::string, std::weak_ptr<SimTerminal>> r;
    return r;
}

// Gives the local time as six digits, so 9:05:07 becomes 090507. Both cached values are per thread
// and need no lock, and the start value of -1 makes the first call on a thread work the time out.
std::string now_hhmmss() {
    // The local time is worked out once a second, not for every order (it reads the time zone).
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t t = std::time(nullptr);
    if (t != last) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H%M%S", &tm);
        text = buf;
        last = t;
    }
    return text;
}

}  // namespace

// Returns null both for a path never attached and for a terminal that is already gone. Otherwise
// the caller shares ownership, so the terminal lives at least as long as the result is held.
std::shared_ptr<SimTerminal> find_terminal(const std::string& path_gb18030) {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(path_gb18030);
    return it == registry().end() ? nullptr : it->second.lock();
}

// ---------------------------------------------------------------------------------------------
// ClientLink

struct ClientLink::Delivery {
    SlotKind kind;
    Slot slot;
    // Meaningful for replies; records and events are queued with 0 here.
    Seq seq;
    Value value;
};

// Everything the worker's tasks need, held through a shared_ptr so that a task still queued can
// outlive the link. Each of the three mutexes guards its own part and none is taken while another
// is held; keep it so, or an order between them has to be fixed. The worker is declared last and
// therefore destroyed first, while the queues its tasks use still exist.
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
    // True from the moment a task is posted until it has taken the inbox; requests sent in between
    // join that task's batch.
    bool drain_queued = false;
    // Whom the queued requests go to and come from, kept here so that the task that handles them holds
    // no more than this state (a task that small is stored without an allocation of its own).
    const SimTerminal* terminal_seen = nullptr;
    // Weak on purpose: the link owns this state, so a strong pointer back would be a cycle that
    // frees neither, and a waiting request does not keep its terminal alive. The raw pointer above
    // is only compared, to skip rewriting these two for every request.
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
    // The highest value, which differs from the initial bound_version of 0, so the first delivery
    // takes a copy of the slots.
    std::uint64_t seen_version = ~std::uint64_t{0};
    // Watches briefly for the next delivery before it sleeps, as a terminal's reader thread would.
    norvane::SerialWorker worker{"zoclient-delivery", {}, std::chrono::microseconds(20)};

    // On the worker's thread.
    std::optional<Handler> handler(Slot slot) {
        // The slots are copied only when the version has moved, so a delivery normally costs one
        // atomic read and no lock. A bind takes effect from the next delivery that looks its
        // handler up.
        if (const auto v = bound_version.load(std::memory_order_acquire); v != seen_version) {
            std::lock_guard lock(mutex);
            seen_slots = slots;
            seen_bound = bound;
            // Read under the mutex that bind also holds while it bumps the version, so the number
            // belongs to exactly the slots just copied.
            seen_version = bound_version.load(std::memory_order_relaxed);
        }
        auto i = static_cast<std::size_t>(slot);
        // Nothing bound to the slot: run_delivery drops the delivery, and a later bind does not
        // bring it back.
        if (!seen_bound[i]) return std::nullopt;
        return seen_slots[i];
    }
};

ClientLink::ClientLink(std::int64_t session) : _state(std::make_shared<State>()), _session(session) {}
ClientLink::~ClientLink() { stop(); }

// Throws std::invalid_argument when the handler's type does not match the slot's kind, before
// anything is stored. Binding a slot again replaces its handler. It may be called from any thread,
// since the worker works on its own copy.
void ClientLink::bind(Slot slot, Handler handler) {
    bool fits = false;
    switch (slot_kind(slot)) {
        case SlotKind::SeqReply:
            fits = std::holds_alternative<SeqReplyHandler>(handler);
            break;
        case SlotKind::Record:
            fits = std::holds_alternative<RecordHandler>(handler);
            break;
        case SlotKind::Event:
            fits = std::holds_alternative<EventHandler>(handler);
            break;
    }
    if (!fits) throw std::invalid_argument("handler does not fit " + std::string(slot_name(slot)));
    std::lock_guard lock(_state->mutex);
    auto i = static_cast<std::size_t>(slot);
    _state->slots[i] = std::move(handler);
    _state->bound[i] = true;
    // Bumped after the slot is written and still under the lock; with release order, a worker that
    // sees the new version also finds the new handler.
    _state->bound_version.fetch_add(1, std::memory_order_release);
}

// Only queues: the bound handler runs later on the link's worker, never inside this call. That
// lets terminal code call it with _mutex held.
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
    // Once something waits in `out`, later deliveries go behind it even from the worker itself.
    // Only the worker lowers the count, so during a request the choice cannot swing back to
    // `local` and let a newer delivery overtake an older one.
    if (inline_run && st->out_count.load(std::memory_order_acquire) == 0) {
        st->local.push_back(std::move(d));
        return;
    }
    bool post;
    {
        std::lock_guard lock(st->out_mutex);
        st->out.push_back(std::move(d));
        st->out_count.store(st->out.size(), std::memory_order_release);
        // The test for inline_run comes first so that the mark stays untouched in that case:
        // setting it without posting a task would leave later deliveries from other threads
        // waiting for a task that does not exist. An inline delivery is picked up by the run that
        // follows the request.
        post = !inline_run && !std::exchange(st->out_queued, true);
    }
    if (post) st->worker.post([st] { run_deliveries(st, true); });
}

// Runs what is waiting, on the worker's thread: from_task is true in the task posted by
// queue_delivery and false after each handled request. It loops until nothing is left, because a
// handler may cause new deliveries while it runs.
void ClientLink::run_deliveries(const std::shared_ptr<State>& st, bool from_task) {
    // The worker's own first: they were made before anything now waiting in `out`.
    while (!st->local.empty()) {
        std::vector<Delivery>& mine = st->local_running;
        // Swapped out before running: a handler that sends a request or causes a delivery may
        // append to `local`, which would invalidate a loop over it. The two vectors trade places,
        // so both keep their room.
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
            // Finding the queue empty and clearing the mark happen under one lock. A delivery
            // added just before is seen here, and one added just after finds the mark cleared and
            // posts a new task, so none is stranded.
            if (st->out.empty()) {
                // Only the task clears the mark: a run after a request may come while the task waits.
                if (from_task) st->out_queued = false;
                return;
            }
            batch.swap(st->out);
            st->out_count.store(0, std::memory_order_release);
        }
        for (auto& d : batch) {
            // A stop is noticed between deliveries: the handler that is running finishes, and the
            // rest of the batch is dropped.
            if (st->stopped) break;
            run_delivery(*st, d);
        }
        batch.clear();
        if (st->stopped) return;
    }
}

// Runs one delivery with no lock held, so the handler may bind, send or call the terminal.
void ClientLink::run_delivery(State& st, Delivery& d) {
    auto h = st.handler(d.slot);
    if (!h) return;
    // A failing handler ends only its own delivery, as a task of its own would.
    try {
        // The kind is checked along with the handler's type, and an empty handler is skipped
        // instead of called.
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

// Adds the request to the inbox and posts a task only if none is pending. Five requests sent
// before the worker gets to them make one task that handles all five, in the order sent.
void ClientLink::queue_request(SentRequest sent, const std::shared_ptr<SimTerminal>& terminal) {
    bool post = false;
    {
        std::lock_guard lock(_state->inbox_mutex);
        _state->inbox.push_back(std::move(sent));
        // Written on the first request and when the terminal changes; otherwise the weak pointers
        // already stored are used.
        if (_state->terminal_seen != terminal.get()) {
            _state->terminal_seen = terminal.get();
            _state->terminal = terminal;
            _state->link = weak_from_this();
        }
        post = !std::exchange(_state->drain_queued, true);
    }
    if (post) _state->worker.post([st = _state] { handle_queued(st); });
}

// Handles the waiting requests one by one, and runs each one's replies before the next request is
// looked at.
void ClientLink::handle_queued(const std::shared_ptr<State>& st) {
    std::vector<SentRequest>& batch = st->handling;  // only this worker's thread touches it
    std::shared_ptr<SimTerminal> self;
    std::shared_ptr<ClientLink> c;
    {
        std::lock_guard lock(st->inbox_mutex);
        batch.swap(st->inbox);
        // Cleared in the same locked step that takes the batch, so a request arriving from now on
        // posts its own task.
        st->drain_queued = false;
        // Strong references for the length of the batch: neither the terminal nor the link can go
        // away between requests. If either is already gone, the batch is dropped unanswered.
        self = st->terminal.lock();
        c = st->link.lock();
    }
    if (self && c && !st->stopped) {
        // From here on queue_delivery recognises this thread and keeps replies in `local` without
        // a lock. It must be reset before the task ends, or deliveries made by later tasks would
        // land there with no run to follow them.
        handling_link = st.get();
        for (const auto& sent : batch) {
            if (st->stopped) break;
            // A handler that fails leaves its request unanswered, as a terminal that fails would.
            try {
                // Held for this one request and released before run_deliveries, so the client's
                // handlers run without it and may call the terminal, and other threads get a turn
                // between requests.
                std::lock_guard lock(self->_mutex);
                self->handle_request(*c, sent);
            } catch (...) {
            }
            run_deliveries(st, false);
        }
        handling_link = nullptr;
    }
    // Freed here, right after the terminal read them.
    batch.clear();
}

// Waits until the worker has come to a marker task posted behind the work already queued. False
// means the worker no longer takes tasks.
bool ClientLink::flush() {
    // The marker could not run while the worker's own thread sits waiting for it, so this throws
    // instead of hanging.
    if (_state->worker.running_in_this_thread()) throw std::logic_error("flush on the delivery thread");
    // Shared with the task, so the promise still exists while set_value finishes, even if the
    // waiting thread has already woken up and returned.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    if (!_state->worker.post([done] { done->set_value(); })) return false;
    fut.wait();
    return true;
}

void ClientLink::stop() {
    // Set before the worker is stopped, so a batch in progress ends after the current handler.
    // Nothing here sets it back: a stopped link stays stopped.
    _state->stopped = true;
    _state->worker.stop();
}

bool ClientLink::on_delivery_thread() const { return _state->worker.running_in_this_thread(); }

// ---------------------------------------------------------------------------------------------
// SimClientCore

SimClientCore::SimClientCore(std::shared_ptr<SimTerminal> terminal, std::int64_t session)
    : _terminal(std::move(terminal)), _link(std::make_shared<ClientLink>(session)) {}

SimClientCore::~SimClientCore() { stop(); }

void SimClientCore::start() {
    // The exchange lets one caller through, so a second start does not list the link with the
    // terminal twice.
    if (_started.exchange(true)) return;
    if (_terminal) _terminal->on_started(_link);
}

void SimClientCore::stop() {
    // Leaves the terminal's client list first, so that no new pushes are aimed at a link about to
    // stop. The flag makes this happen once per start; stopping the link itself is done in every
    // case, also for a client never started.
    if (_terminal && _started.exchange(false)) _terminal->on_stopped(_link);
    _link->stop();
}

int SimClientCore::connect() { return _terminal ? _terminal->connect_code() : -1; }

void SimClientCore::send(Sender sender, Seq seq, const Request& request) {
    // A request sent before start or after stop is dropped without an error, and no reply will
    // come for it.
    if (_terminal && _started) _terminal->on_request(_link, sender, seq, request);
}

void SimClientCore::bind(Slot slot, Handler handler) { _link->bind(slot, std::move(handler)); }

// ---------------------------------------------------------------------------------------------
// RequestContext

void RequestContext::reply(Slot slot, Value reply) {
    // Answers the client that asked, under the request's own sequence number, whether or not it is
    // subscribed to the account.
    _client.deliver_reply(slot, _request.seq, std::move(reply));
}

void RequestContext::push(Slot slot, const std::string& account_id, Value record) {
    // Goes to the clients subscribed to the account, which need not include the one that asked.
    // The lock this needs is held by whoever called handle_request.
    _terminal.push_locked(slot, account_id, std::move(record));
}

// ---------------------------------------------------------------------------------------------
// SimTerminal: set-up and scripted mode

std::shared_ptr<SimTerminal> SimTerminal::create(Mode mode) {
    // The terminal must be owned by a shared_ptr from the start, since attach and on_request make
    // further pointers from the object itself.
    return std::shared_ptr<SimTerminal>(new SimTerminal(mode));
}

// Requests are recorded by default only in Scripted mode; in Behavioural mode next_request and
// requests find nothing until set_recording turns it on. The handlers are installed without a lock
// because no other thread can know the object yet.
SimTerminal::SimTerminal(Mode mode) : _mode(mode), _recording(mode == Mode::Scripted) {
    if (_mode == Mode::Behavioural) install_behaviour();
}

SimTerminal::~SimTerminal() { detach(); }

// Makes the terminal findable under this path and replaces any terminal registered there before.
// The registry's lock and the terminal's are taken one after the other, never nested, here and in
// detach.
void SimTerminal::attach(const std::string& user_data_path) {
    std::string key = utf8_to_gb18030(user_data_path);
    {
        std::lock_guard lock(registry_mutex());
        registry()[key] = weak_from_this();
    }
    std::lock_guard lock(_mutex);
    _attached_key = key;
}

void SimTerminal::detach() {
    std::string key;
    {
        std::lock_guard lock(_mutex);
        // Taking the key and clearing it in one step makes a second detach, such as the
        // destructor's, do nothing.
        key = std::exchange(_attached_key, {});
    }
    if (key.empty()) return;
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(key);
    if (it != registry().end()) {
        auto held = it->second.lock();
        // Another terminal may have been attached to the same path since, and its entry has to
        // stay. When called from the destructor the weak pointer has already expired, which is why
        // an empty `held` also counts as our own entry.
        if (!held || held.get() == this) registry().erase(it);
    }
}

void SimTerminal::set_connect_code(int code) {
    std::lock_guard lock(_mutex);
    _connect_code = code;
}
// A value overrides the result of subscribe and unsubscribe: 0 lets a client subscribe even to an
// account that does not exist. Passing nullopt goes back to the account check.
void SimTerminal::set_subscribe_code(std::optional<int> code) {
    std::lock_guard lock(_mutex);
    _subscribe_code = code;
}
void SimTerminal::set_recording(bool on) {
    // This flag belongs to _sent_mutex, not _mutex, because on_request reads it together with the
    // list it controls.
    std::lock_guard lock(_sent_mutex);
    _recording = on;
}
int SimTerminal::connect_code() const {
    std::lock_guard lock(_mutex);
    return _connect_code;
}

void SimTerminal::on_started(const std::shared_ptr<ClientLink>& client) {
    std::lock_guard lock(_mutex);
    // Appended at the end: latest_client takes the last entry as the most recently started one.
    _clients.push_back(client);
}

void SimTerminal::on_stopped(const std::shared_ptr<ClientLink>& client) {
    std::lock_guard lock(_mutex);
    std::erase(_clients, client);
    // Subscriptions are keyed by the link's address. Left behind, they could pass to a new link
    // that happens to be placed at the same address.
    _subscriptions.erase(client.get());
}

// Entry point for each request: it is recorded first, then handled or queued, then shown to the
// hook.
void SimTerminal::on_request(const std::shared_ptr<ClientLink>& client, Sender sender, Seq seq,
                             const Request& request) {
    // Copies of a request share its fields: the record, the handler and the hook cost no copy of them.
    SentRequest sent{sender, sender_name(sender), seq, request, client->session()};
    SendHook hook;
    {
        std::lock_guard lock(_sent_mutex);
        if (_recording) _sent.push_back(sent);
        // Copied out so that the hook is called without the lock and may itself read the requests
        // or replace the hook.
        hook = _send_hook;
    }
    if (_mode == Mode::Scripted) {
        {
            // The handler runs on the sender's thread, so an exception from it reaches the sender,
            // whereas handle_queued swallows it. The lock ends before the hook, which may then
            // call reply or push.
            std::lock_guard lock(_mutex);
            handle_request(*client, sent);
        }
        _request_cv.notify_all();
        if (hook) hook(sent);
        return;
    }
    // Handled on the requesting client's delivery thread, in the order sent: its replies follow
    // on the same thread without another hand-off.
    std::optional<SentRequest> for_hook;
    // A copy is made only when there is a hook, since the request itself is moved into the queue
    // below. The hook runs on the sender's thread and may come before, during or after the
    // handling.
    if (hook) for_hook = sent;
    client->queue_request(std::move(sent), shared_from_this());
    _request_cv.notify_all();
    if (hook) hook(*for_hook);
}

// Needs _mutex held. A sender without a handler gets no answer, which in Scripted mode leaves the
// reply to the code driving the terminal.
void SimTerminal::handle_request(ClientLink& client, const SentRequest& sent) {
    if (auto it = _handlers.find(sent.sender); it != _handlers.end()) {
        RequestContext ctx(*this, client, sent);
        it->second(ctx);
    }
}

// Returns recorded requests in the order sent, each once, and nullopt when none comes in time. The
// list is never shortened; _taken marks how far it has been read, so requests() still shows those
// already taken.
std::optional<SentRequest> SimTerminal::next_request(std::chrono::milliseconds wait) {
    std::unique_lock lock(_sent_mutex);
    if (!_request_cv.wait_for(lock, wait, [&] { return _taken < _sent.size(); })) return std::nullopt;
    return _sent[_taken++];
}

std::vector<SentRequest> SimTerminal::requests() const {
    std::lock_guard lock(_sent_mutex);
    return _sent;
}

void SimTerminal::set_send_hook(SendHook hook) {
    std::lock_guard lock(_sent_mutex);
    _send_hook = std::move(hook);
}

std::shared_ptr<ClientLink> SimTerminal::latest_client() const {
    std::lock_guard lock(_mutex);
    return _clients.empty() ? nullptr : _clients.back();
}

bool SimTerminal::has_client() const { return latest_client() != nullptr; }

namespace {
// Turns a missing client into an exception, so that a scripted reply or push is not lost silently.
std::shared_ptr<ClientLink> require(std::shared_ptr<ClientLink> c) {
    if (!c) throw std::logic_error("no started library client on this terminal");
    return c;
}
}  // namespace

void SimTerminal::reply(Slot slot, Seq seq, Value r) {
    require(latest_client())->deliver_reply(slot, seq, std::move(r));
}
void SimTerminal::push(Slot slot, Value record) {
    require(latest_client())->deliver_record(slot, std::move(record));
}
void SimTerminal::event(Slot slot) { require(latest_client())->deliver_event(slot); }

// Tells every started client, unlike reply, push and event, which address the latest one. The list
// is copied so that the deliveries are made without the terminal's lock.
void SimTerminal::disconnect() {
    std::vector<std::shared_ptr<ClientLink>> clients;
    {
        std::lock_guard lock(_mutex);
        clients = _clients;
    }
    for (auto& c : clients) c->deliver_event(Slot::Disconnected);
}

// Returns after the client's handler has run. The client is looked up once, so the wait is on the
// link that got the reply even if another client starts meanwhile. It must not be called on a
// delivery thread, where flush throws.
void SimTerminal::reply_now(Slot slot, Seq seq, Value r) {
    auto c = require(latest_client());
    c->deliver_reply(slot, seq, std::move(r));
    c->flush();
}

void SimTerminal::push_now(Slot slot, Value record) {
    auto c = require(latest_client());
    c->deliver_record(slot, std::move(record));
    c->flush();
}

// The list is copied and _mutex released before waiting: a worker needs that mutex to handle its
// requests, so holding it here would block both sides for good.
void SimTerminal::flush() {
    std::vector<std::shared_ptr<ClientLink>> clients;
    {
        std::lock_guard lock(_mutex);
        clients = _clients;
    }
    // Twice: the first pass runs the requests waiting on the delivery threads, whose deliveries
    // (also to other clients) the second pass waits for.
    for (int pass = 0; pass < (_mode == Mode::Behavioural ? 2 : 1); ++pass)
        for (auto& c : clients) c->flush();
}

void SimTerminal::set_request_handler(Sender sender, RequestHandler handler) {
    std::lock_guard lock(_mutex);
    // Replaces the handler in place, including one set by install_behaviour. The new one is called
    // with _mutex held, so it should act through its RequestContext.
    _handlers[sender] = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Behavioural mode

void SimTerminal::install_behaviour() {
    _handlers[Sender::subscribe] = [this](RequestContext& c) { handle_subscribe(c, true); };
    _handlers[Sender::unsubscribe] = [this](RequestContext& c) { handle_subscribe(c, false); };
    _handlers[Sender::orderStock] = [this](RequestContext& c) { handle_order(c); };
    _handlers[Sender::cancelOrderStock] = [this](RequestContext& c) { handle_cancel(c); };
    _handlers[Sender::queryStockAsset] = [this](RequestContext& c) { handle_query_asset(c); };
    _handlers[Sender::queryStockOrders] = [this](RequestContext& c) { handle_query_orders(c); };
    _handlers[Sender::queryStockPositions] = [this](RequestContext& c) { handle_query_positions(c); };
    RequestKinds::install(*this);
}

// For an id already present only type and cash change; its positions and frozen cash stay.
void SimTerminal::add_account(const std::string& account_id, int account_type, double cash) {
    std::lock_guard lock(_mutex);
    Account& a = _accounts[account_id];
    a.id = account_id;
    a.type = account_type;
    a.cash = cash;
}

void SimTerminal::set_position(const std::string& account_id, const std::string& stock_code,
                               std::int64_t volume, std::int64_t can_use_volume, double cost_price) {
    std::lock_guard lock(_mutex);
    auto it = _accounts.find(account_id);
    if (it == _accounts.end()) throw std::invalid_argument("unknown account " + account_id);
    // Replaces the whole position, its frozen volume included, instead of adding to it. Nothing is
    // pushed to subscribers.
    it->second.positions[stock_code] = Position{volume, can_use_volume, 0, cost_price};
}

// Used for market value and profit in later records. Setting a price neither fills an order nor
// pushes a record.
void SimTerminal::set_last_price(const std::string& stock_code, double price) {
    std::lock_guard lock(_mutex);
    _last_prices[stock_code] = price;
}

// Applies to orders placed from now on. For Partial the filled part is rounded down: 300 at a
// ratio of 0.5 gives 150, while 100 at 0.005 gives 0 and so no fill. A part equal to the whole
// volume is not filled either.
void SimTerminal::set_fill_mode(FillMode mode, double partial_ratio) {
    std::lock_guard lock(_mutex);
    _fill_mode = mode;
    _partial_ratio = partial_ratio;
}

void SimTerminal::set_error_before_reply(bool on) {
    std::lock_guard lock(_mutex);
    _error_before_reply = on;
}

void SimTerminal::set_reject_reason(std::optional<std::string> reason) {
    std::lock_guard lock(_mutex);
    _reject_reason = std::move(reason);
}

// Needs _mutex held. Each delivery is only queued, so no client handler runs under the lock.
void SimTerminal::push_locked(Slot slot, const std::string& account_id, Value record) {
    // A copy for every subscribed client but the last, which gets the record itself.
    ClientLink* last = nullptr;
    for (auto& c : _clients) {
        auto it = _subscriptions.find(c.get());
        if (it == _subscriptions.end() || !it->second.contains(account_id)) continue;
        // Sending always lags one match behind: with three matching clients the first two get
        // copies, and the third is still in `last` when the loop ends.
        if (last) last->deliver_record(slot, record);
        last = c.get();
    }
    if (last) last->deliver_record(slot, std::move(record));
}

// Lets callers skip building a large record that nobody would receive.
bool SimTerminal::subscribed_locked(const std::string& account_id) const {
    for (const auto& c : _clients) {
        auto it = _subscriptions.find(c.get());
        if (it != _subscriptions.end() && it->second.contains(account_id)) return true;
    }
    return false;
}

void SimTerminal::push_account_status(const std::string& account_id, int status) {
    std::lock_guard lock(_mutex);
    // Used when the account is unknown, as it can be when set_subscribe_code has let a client
    // subscribe to it.
    int type = 2;
    if (auto it = _accounts.find(account_id); it != _accounts.end()) type = it->second.type;
    push_locked(Slot::UpdateAccountStatus, account_id,
                Value{{"m_strAccountID", account_id}, {"m_nAccountType", type}, {"m_nStatus", status}});
}

double SimTerminal::last_price_locked(const std::string& code, double fallback) const {
    auto it = _last_prices.find(code);
    return it == _last_prices.end() ? fallback : it->second;
}

// Cash of open buy orders sits in frozen_cash and still counts towards the total. With cash 9000,
// frozen 1000 and 100 shares last priced at 12, market value is 1200 and the total 11200. Shares
// without a known price are valued at cost.
Value SimTerminal::asset_record_locked(const Account& a) const {
    double market_value = 0;
    for (const auto& [code, p] : a.positions)
        market_value += p.volume * last_price_locked(code, p.cost_price);
    double total = a.cash + a.frozen_cash + market_value;
    return Value{{"account_type", a.type},
                 {"account_id", a.id},
                 {"cash", a.cash},
                 {"frozen_cash", a.frozen_cash},
                 {"market_value", market_value},
                 {"total_asset", total},
                 {"fetch_balance", a.cash},
                 {"m_nAccountType", a.type},
                 {"m_strAccountID", a.id},
                 {"m_dCash", a.cash},
                 {"m_dFrozenCash", a.frozen_cash},
                 {"m_dMarketValue", market_value},
                 {"m_dTotalAsset", total},
                 {"m_dFetchBalance", a.cash}};
}

// Each figure is given under two families of names, so a change to one has to be made to its twin
// as well.
Value SimTerminal::order_record_locked(const Order& o) const {
    int type = 2;
    if (auto it = _accounts.find(o.account_id); it != _accounts.end()) type = it->second.type;
    bool buy = o.order_type == 23;
    // The average over the traded part; with nothing traded yet it is 0, which also avoids
    // dividing by zero.
    double avg = o.traded > 0 ? o.traded_amount / static_cast<double>(o.traded) : 0.0;
    // Field by field into a list made to size: an initializer list would build a temporary pair
    // for every field and search the keys made so far for each new one. This runs for every order push.
    Value record = Value::object();
    auto& fields = record.get_ref<Value::object_t&>();
    // Matches the number of fields added below; raise it when adding one, or the list has to grow
    // midway. Since add does not look for an existing key, each name must be given once.
    fields.reserve(38);
    auto add = [&](const char* key, Value v) { fields.emplace_back(key, std::move(v)); };
    add("account_type", type);
    add("account_id", o.account_id);
    add("stock_code", o.stock_code);
    add("order_id", o.id);
    add("order_sysid", o.sysid);
    add("order_time", o.time);
    add("order_type", o.order_type);
    add("order_volume", o.volume);
    add("price_type", o.price_type);
    add("price", o.price);
    add("traded_volume", o.traded);
    add("traded_price", avg);
    add("order_status", o.status);
    add("status_msg", o.status_msg);
    add("strategy_name", o.strategy_name);
    add("order_remark", o.remark);
    add("direction", 48);
    add("offset_flag", buy ? 48 : 49);
    add("secu_account", "");
    add("instrument_name", "");
    add("total_volume", o.volume);
    add("m_nAccountType", type);
    add("m_strAccountID", o.account_id);
    add("m_strStockCode", o.stock_code);
    add("m_nOrderID", o.id);
    add("m_strOrderSysID", o.sysid);
    add("m_strOrderTime", o.time);
    add("m_nOrderType", o.order_type);
    add("m_nPriceType", o.price_type);
    add("m_dPrice", o.price);
    add("m_nVolumeTotal", o.volume);
    add("m_nVolumeTraded", o.traded);
    add("m_dTradedPrice", avg);
    add("m_nOrderStatus", o.status);
    add("m_strStatusMsg", o.status_msg);
    add("m_strStrategyName", o.strategy_name);
    add("m_strOrderRemark", o.remark);
    add("m_nOffsetFlag", buy ? 48 : 49);
    return record;
}

Value SimTerminal::position_record_locked(const Account& a, const std::string& code,
                                          const Position& p) const {
    // Without a known price the cost stands in for it, and the profit comes out as 0.
    double last = last_price_locked(code, p.cost_price);
    double mv = p.volume * last;
    // A fraction, not a percentage: cost 10 and last price 11 give 0.1. A position with no cost
    // reports 0.
    double profit = p.cost_price > 0 ? (last - p.cost_price) / p.cost_price : 0.0;
    return Value{
        {"account_type", a.type},       {"account_id", a.id},           {"stock_code", code},
        {"volume", p.volume},           {"can_use_volume", p.can_use},  {"open_price", p.cost_price},
        {"market_value", mv},           {"frozen_volume", p.frozen},    {"on_road_volume", 0},
        {"yesterday_volume", p.volume}, {"avg_price", p.cost_price},    {"direction", 48},
        {"last_price", last},           {"profit_rate", profit},        {"secu_account", ""},
        {"instrument_name", ""},        {"m_nAccountType", a.type},     {"m_strAccountID", a.id},
        {"m_strStockCode", code},       {"m_nVolume", p.volume},        {"m_nCanUseVolume", p.can_use},
        {"m_dOpenPrice", p.cost_price}, {"m_dCostPrice", p.cost_price}, {"m_dMarketValue", mv},
        {"m_nFrozenVolume", p.frozen},  {"m_dLastPrice", last}};
}

Value SimTerminal::asset_record(const std::string& account_id) const {
    std::lock_guard lock(_mutex);
    auto it = _accounts.find(account_id);
    // An unknown account gives a null value here, while the two list functions below give an empty
    // array.
    return it == _accounts.end() ? Value() : asset_record_locked(it->second);
}

Value SimTerminal::order_records(const std::string& account_id) const {
    std::lock_guard lock(_mutex);
    Value out = Value::array();
    for (const auto& o : _orders)
        if (o.account_id == account_id) out.push_back(order_record_locked(o));
    return out;
}

Value SimTerminal::position_records(const std::string& account_id) const {
    std::lock_guard lock(_mutex);
    Value out = Value::array();
    auto it = _accounts.find(account_id);
    if (it == _accounts.end()) return out;
    for (const auto& [code, p] : it->second.positions)
        out.push_back(position_record_locked(it->second, code, p));
    return out;
}

// Succeeds with 0 for a known account and gives -1 otherwise, unless a code has been set by hand.
// Subscriptions change only on success, but the reply is sent either way.
void SimTerminal::handle_subscribe(RequestContext& ctx, bool subscribe) {
    std::string id =
        ctx.field("m_strAccountID").is_string() ? ctx.field("m_strAccountID").get<std::string>() : "";
    int code = _accounts.contains(id) ? 0 : -1;
    if (_subscribe_code) code = *_subscribe_code;
    if (code == 0) {
        // The address serves as the key that push_locked looks up and on_stopped removes.
        ClientLink* key = &ctx._client;
        if (subscribe)
            _subscriptions[key].insert(id);
        else
            _subscriptions[key].erase(id);
    }
    ctx.reply(subscribe ? Slot::SubscribeResp : Slot::UnsubscribeResp, code);
}

namespace {
// A library record from its fields, each named once: made to size, without the temporary pair per
// field and the search of the keys made so far that a JSON initializer list costs.
// The values are moved out of the list.
template <std::size_t N>
Value record_of(std::pair<const char*, Value> (&&fields)[N]) {
    Value record = Value::object();
    auto& members = record.get_ref<Value::object_t&>();
    members.reserve(N);
    for (auto& [key, value] : fields) members.emplace_back(key, std::move(value));
    return record;
}

// Six digits, a point and the market SH, SZ or BJ; a final line end is let through, as the pattern
// ^\d{6}\.(SH|SZ|BJ)$ lets it. By hand: this runs for every order.
bool valid_stock_code(std::string_view code) {
    // The length is tested before the last character is read, and only one line end is removed:
    // "123456.SH" has 9 characters, and with a line end 10.
    if (code.size() == 10 && code.back() == '\n') code.remove_suffix(1);
    if (code.size() != 9 || code[6] != '.') return false;
    for (std::size_t i = 0; i < 6; ++i)
        if (code[i] < '0' || code[i] > '9') return false;
    const std::string_view market = code.substr(7);
    return market == "SH" || market == "SZ" || market == "BJ";
}
}  // namespace

// Places an order: reads the fields, stores the order, checks it, then either rejects it or
// reserves cash or shares, replies, and fills it as the fill mode says. Runs under _mutex
// throughout, so no other request sees it half done.
void SimTerminal::handle_order(RequestContext& ctx) {
    // Read in place, in one pass over the fields: this runs for every order.
    const Request& request = ctx.request().request;
    // Fields the request lacks point at this null value, so the readers below always have
    // something to look at. It is static, so the pointer stays valid.
    static const Value kNone;
    const Request::Field none{{}, {}, &kNone};
    Request::Field account = none, code = none, type = none, volume = none, price_type = none, price = none,
                   strategy = none, remark = none;
    using namespace std::string_view_literals;
    for (std::size_t i = 0, n = request.field_count(); i < n; ++i) {
        const Request::Field f = request.field_at(i);
        // A view compares lengths first: most names are told apart without comparing their text.
        const std::string_view key = f.name;
        Request::Field* slot = key == "m_strAccountID"sv      ? &account
                               : key == "m_strStockCode"sv    ? &code
                               : key == "m_nOrderType"sv      ? &type
                               : key == "m_nOrderVolume"sv    ? &volume
                               : key == "m_nPriceType"sv      ? &price_type
                               : key == "m_dPrice"sv          ? &price
                               : key == "m_strStrategyName"sv ? &strategy
                               : key == "m_strOrderRemark"sv  ? &remark
                                                              : nullptr;
        // If a name occurs twice, the last one counts.
        if (slot) *slot = f;
    }
    // Kept from the start, built in place: every order is kept, accepted or not.
    Order& o = _orders.append_next(kFirstOrderId);
    // Derived from the id, so it is just as unique: id 7 would give 900007.
    o.sysid = std::to_string(900000 + o.id);
    o.account_id = text_of(account);
    o.stock_code = text_of(code);
    o.order_type = static_cast<int>(int_of(type));
    o.volume = int_of(volume);
    o.price_type = static_cast<int>(int_of(price_type));
    o.price = number_of(price);
    o.strategy_name = text_of(strategy);
    o.remark = text_of(remark);
    o.time = now_hhmmss();

    auto acc = _accounts.find(o.account_id);
    std::string reason;
    int error_id = 0;
    double amount = o.price * static_cast<double>(o.volume);
    // The first test that fails decides the reason and the error id. The unknown account has to be
    // ruled out before the cash and share tests, which read through `acc`.
    if (_reject_reason) {
        reason = *_reject_reason, error_id = -1;
    } else if (acc == _accounts.end()) {
        reason = "资金账号不存在", error_id = -2;
    } else if (!valid_stock_code(o.stock_code)) {
        reason = "证券代码错误", error_id = -3;
    } else if (o.order_type != 23 && o.order_type != 24) {
        reason = "委托类型错误", error_id = -4;
    } else if (o.volume <= 0) {
        reason = "委托数量错误", error_id = -5;
    } else if (o.price <= 0) {
        reason = "委托价格错误", error_id = -6;
    } else if (o.order_type == 23 && acc->second.cash + 1e-9 < amount) {
        reason = "可用资金不足", error_id = -7;
    } else if (o.order_type == 24 && (!acc->second.positions.contains(o.stock_code) ||
                                      acc->second.positions[o.stock_code].can_use < o.volume)) {
        reason = "可用股份不足", error_id = -8;
    }

    // Shared by both outcomes. Its error text is empty even for a rejected order; the reason
    // travels in the error record and in the order's status message.
    Value response = record_of({{"m_strAccountID", o.account_id},
                                {"m_nOrderID", o.id},
                                {"m_strStrategyName", o.strategy_name},
                                {"m_strOrderRemark", o.remark},
                                {"m_strErrorMsg", ""}});
    if (!reason.empty()) {
        // The status of a rejected order. Being neither 50 nor 55, it can be neither filled nor
        // cancelled.
        o.status = 57;
        o.status_msg = reason;
        Value error{{"account_type", acc == _accounts.end() ? 2 : acc->second.type},
                    {"account_id", o.account_id},
                    {"order_id", o.id},
                    {"error_id", error_id},
                    {"error_msg", reason},
                    {"strategy_name", o.strategy_name},
                    {"order_remark", o.remark},
                    {"seq", ctx.request().seq}};
        // An error for an unknown account still reaches the requesting client.
        auto send_error = [&] {
            if (acc == _accounts.end())
                ctx._client.deliver_record(Slot::OrderError, error);
            else
                push_locked(Slot::OrderError, o.account_id, error);
        };
        // The error goes out exactly once, on one side of the reply or the other, so that a client
        // can be tested against both orders of arrival.
        if (_error_before_reply) send_error();
        ctx.reply(Slot::OrderStockResp, std::move(response));
        if (!_error_before_reply) send_error();
        if (subscribed_locked(o.account_id))
            push_locked(Slot::StockOrder, o.account_id, order_record_locked(o));
        return;
    }

    Account& a = acc->second;
    // Moves what the order needs out of reach of later orders. Buying 100 at 10 with cash 5000
    // leaves cash 4000 and frozen 1000; selling 100 shares lowers the usable volume but not the
    // volume held.
    if (o.order_type == 23) {
        a.cash -= amount;
        a.frozen_cash += amount;
    } else {
        auto& p = a.positions[o.stock_code];
        p.can_use -= o.volume;
        p.frozen += o.volume;
    }
    o.status = 50;
    // Queued before the pushes and any fill, so the requesting client learns the order's id before
    // it hears of its progress.
    ctx.reply(Slot::OrderStockResp, std::move(response));
    if (subscribed_locked(o.account_id)) push_locked(Slot::StockOrder, o.account_id, order_record_locked(o));
    if (_fill_mode == FillMode::Full) {
        fill_locked(o, o.volume);
    } else if (_fill_mode == FillMode::Partial) {
        auto part = static_cast<std::int64_t>(std::floor(static_cast<double>(o.volume) * _partial_ratio));
        if (part > 0 && part < o.volume) fill_locked(o, part);
    }
}

// Fills part or all of an open order at the order's own price, not the last price, then pushes the
// result. Needs _mutex held.
void SimTerminal::fill_locked(Order& o, std::int64_t volume) {
    // Never fills beyond the order: with 300 ordered and 100 traded, a request for 500 becomes
    // 200.
    volume = std::min(volume, o.volume - o.traded);
    if (volume <= 0 || (o.status != 50 && o.status != 55)) return;
    Account& a = _accounts[o.account_id];
    double price = o.price;
    double amount = price * static_cast<double>(volume);
    auto& p = a.positions[o.stock_code];
    if (o.order_type == 23) {
        // The cash left the account's free balance when the order was placed, so a buy only uses
        // up the frozen part.
        a.frozen_cash -= amount;
        // The cost becomes the average weighted by volume: 100 held at 10 plus 100 bought at 12
        // gives 2200 over 200, or 11. can_use is left alone, so shares just bought cannot be sold
        // until it is raised.
        double cost = p.cost_price * static_cast<double>(p.volume) + amount;
        p.volume += volume;
        p.cost_price = p.volume > 0 ? cost / static_cast<double>(p.volume) : 0.0;
    } else {
        // can_use was already lowered when the order was placed, so it must not be lowered again.
        // The cost price stays, and a position sold down to 0 stays listed.
        p.frozen -= volume;
        p.volume -= volume;
        a.cash += amount;
    }
    o.traded += volume;
    o.traded_amount += amount;
    // 56 closes the order to further fills and cancels, and 55 keeps it open for both.
    o.status = o.traded == o.volume ? 56 : 55;
    bool buy = o.order_type == 23;
    // Taken before the check for subscribers, so trade numbers do not depend on who is listening.
    std::string trade_id = std::to_string(_next_trade_id++);
    if (!subscribed_locked(a.id)) return;
    Value trade{{"account_type", a.type},
                {"account_id", a.id},
                {"stock_code", o.stock_code},
                {"order_type", o.order_type},
                {"traded_id", trade_id},
                {"traded_time", now_hhmmss()},
                {"traded_price", price},
                {"traded_volume", volume},
                {"traded_amount", amount},
                {"order_id", o.id},
                {"order_sysid", o.sysid},
                {"strategy_name", o.strategy_name},
                {"order_remark", o.remark},
                {"direction", 48},
                {"offset_flag", buy ? 48 : 49},
                {"commission", 0.0},
                {"secu_account", ""},
                {"instrument_name", ""},
                {"m_strAccountID", a.id},
                {"m_strStockCode", o.stock_code},
                {"m_nOrderID", o.id},
                {"m_strTradeID", trade_id},
                {"m_dPrice", price},
                {"m_nVolume", volume},
                {"m_dTradeAmount", amount},
                {"m_nOffsetFlag", buy ? 48 : 49}};
    // Pushed after all figures are updated, so the four records agree with one another.
    // Subscribers get them in this order: trade, order, position, asset.
    push_locked(Slot::StockTrade, a.id, trade);
    push_locked(Slot::StockOrder, a.id, order_record_locked(o));
    push_locked(Slot::StockPosition, a.id, position_record_locked(a, o.stock_code, p));
    push_locked(Slot::StockAsset, a.id, asset_record_locked(a));
}

// The orders were built in place in raw memory, so their destructors are called by hand before the
// blocks are freed. Each block must be released with the alignment it was allocated with, which
// differs between the first and the rest.
SimTerminal::OrderList::~OrderList() {
    for (std::size_t i = 0; i < _size; ++i) (*this)[i].~Order();
    for (std::size_t b = 0; b < _blocks.size(); ++b) {
        if (b == 0)
            ::operator delete (_blocks[b], std::align_val_t{alignof(Order)});
        else
            ::operator delete (_blocks[b], std::align_val_t{kHugeBytes});
    }
}

// Adds an order with the next id. Growth adds a block and moves nothing, so references to earlier
// orders stay valid. Ids run without gaps, and find depends on that: an order's id must not be
// changed afterwards.
SimTerminal::Order& SimTerminal::OrderList::append_next(std::int64_t first_id) {
    const std::int64_t id = _size == 0 ? first_id : (*this)[_size - 1].id + 1;
    if (block_of(_size) == _blocks.size()) {
        // Room for the pointer is made before the block is allocated, so push_back cannot throw
        // and leak the block.
        _blocks.reserve(_blocks.size() + 1);
        void* room;
        if (_blocks.empty()) {
            // The first block is small, so a terminal with few orders never takes a huge one.
            room = ::operator new (kFirst * sizeof(Order), std::align_val_t{alignof(Order)});
        } else {
            room = ::operator new (kHugeBytes, std::align_val_t{kHugeBytes});
            // A hint: without huge pages the block is ordinary memory.
            ::madvise(room, kHugeBytes, MADV_HUGEPAGE);
        }
        _blocks.push_back(static_cast<Order*>(room));
    }
    // _size is raised only after the order is built. Should its constructor throw, the slot is
    // still free and the block is used by the next attempt.
    Order* slot = new (_blocks[block_of(_size)] + slot_of(_size)) Order();
    slot->id = id;
    ++_size;
    return *slot;
}

SimTerminal::Order* SimTerminal::OrderList::find(std::int64_t id) {
    if (_size == 0) return nullptr;
    const std::int64_t first = (*this)[0].id;
    // Consecutive ids turn the search into a subtraction: with a first id of 1000 and three
    // orders, 1002 is index 2, while 999 and 1003 give null.
    if (id < first || id - first >= static_cast<std::int64_t>(_size)) return nullptr;
    return &(*this)[static_cast<std::size_t>(id - first)];
}

// True means the order was open, not that something was filled: a volume of 0 or less returns true
// and changes nothing.
bool SimTerminal::fill(std::int64_t order_id, std::int64_t volume) {
    std::lock_guard lock(_mutex);
    Order* o = _orders.find(order_id);
    if (!o || (o->status != 50 && o->status != 55)) return false;
    fill_locked(*o, volume);
    return true;
}

// Cancels an order found by its system id if the request has that field, and by its order id
// otherwise. Success returns what is still frozen; failure sends both a reply and an error record.
void SimTerminal::handle_cancel(RequestContext& ctx) {
    std::string account_id = text_of(ctx.field("m_strAccountID"));
    bool by_sysid = ctx.request().request.has("m_strOrderSysID");
    std::string sysid = by_sysid ? text_of(ctx.field("m_strOrderSysID")) : "";
    std::int64_t order_id = by_sysid ? 0 : int_of(ctx.field("m_nOrderID"));
    Order* found = nullptr;
    if (!by_sysid) {
        found = _orders.find(order_id);
        // An order of another account is treated as not found, so its existence is not revealed.
        if (found && found->account_id != account_id) found = nullptr;
    } else {
        for (auto& o : _orders) {
            if (o.account_id == account_id && o.sysid == sysid) {
                found = &o;
                break;
            }
        }
    }
    // Lets the failure records below name the order even though the request gave only its system
    // id.
    if (found && by_sysid) order_id = found->id;
    bool cancellable = found && (found->status == 50 || found->status == 55);
    if (!cancellable) {
        std::string msg = found ? "撤单失败：委托已结束" : "撤单失败：委托不存在";
        int market = 0;
        if (ctx.request().request.has("m_nMarket")) market = static_cast<int>(int_of(ctx.field("m_nMarket")));
        Value error{{"account_type", 2}, {"account_id", account_id}, {"order_id", order_id},
                    {"market", market},  {"order_sysid", sysid},     {"error_id", -20},
                    {"error_msg", msg}};
        Value response{{"m_strAccountID", account_id},
                       {"m_nCancelResult", -1},
                       {"m_nOrderID", order_id},
                       {"m_strOrderSysID", sysid},
                       {"m_strErrorMsg", msg}};
        // Unlike an order error, this goes straight to the client that asked, whether or not it is
        // subscribed.
        if (_error_before_reply) ctx._client.deliver_record(Slot::CancelError, error);
        ctx.reply(Slot::CancelOrderStockResp, response);
        if (!_error_before_reply) ctx._client.deliver_record(Slot::CancelError, error);
        return;
    }
    Order& o = *found;
    Account& a = _accounts[o.account_id];
    // Only the untraded rest is still frozen. With 300 ordered at 10 and 100 traded, cancelling a
    // buy moves 2000 from frozen to free cash.
    std::int64_t rest = o.volume - o.traded;
    if (o.order_type == 23) {
        double released = o.price * static_cast<double>(rest);
        a.frozen_cash -= released;
        a.cash += released;
    } else {
        auto& p = a.positions[o.stock_code];
        p.frozen -= rest;
        p.can_use += rest;
    }
    // 53 tells of a cancel after a partial fill, 54 of one with nothing traded. Both end the
    // order.
    o.status = o.traded > 0 ? 53 : 54;
    ctx.reply(Slot::CancelOrderStockResp, Value{{"m_strAccountID", account_id},
                                                {"m_nCancelResult", 0},
                                                {"m_nOrderID", o.id},
                                                {"m_strOrderSysID", sysid},
                                                {"m_strErrorMsg", ""}});
    push_locked(Slot::StockOrder, a.id, order_record_locked(o));
    push_locked(Slot::StockAsset, a.id, asset_record_locked(a));
}

void SimTerminal::handle_query_asset(RequestContext& ctx) {
    // An array of one record, or an empty one for an unknown account; the reply is sent either
    // way.
    Value out = Value::array();
    auto it = _accounts.find(text_of(ctx.field("m_strAccountID")));
    if (it != _accounts.end()) out.push_back(asset_record_locked(it->second));
    ctx.reply(Slot::QueryStockAsset, out);
}

void SimTerminal::handle_query_orders(RequestContext& ctx) {
    std::string id = text_of(ctx.field("m_strAccountID"));
    bool one = ctx.request().request.has("m_nOrderID");
    std::int64_t wanted = one ? int_of(ctx.field("m_nOrderID")) : 0;
    // Anything but a true boolean, a missing field included, means no filter.
    bool cancelable_only = ctx.field("m_bCanCancel").is_boolean() && ctx.field("m_bCanCancel").get<bool>();
    Value out = Value::array();
    for (const auto& o : _orders) {
        if (o.account_id != id || (one && o.id != wanted)) continue;
        // Keeps 48 to 52 and 55. Orders that are cancelled (53, 54), filled (56) or rejected (57)
        // are left out.
        if (cancelable_only && !(o.status >= 48 && o.status <= 52) && o.status != 55) continue;
        out.push_back(order_record_locked(o));
    }
    ctx.reply(Slot::QueryStockOrders, out);
}

void SimTerminal::handle_query_positions(RequestContext& ctx) {
    Value out = Value::array();
    auto it = _accounts.find(text_of(ctx.field("m_strAccountID")));
    // The presence of the field decides: an empty code in the request still filters, and then
    // matches just a position stored under an empty code.
    bool one = ctx.request().request.has("m_strStockCode");
    std::string code = one ? text_of(ctx.field("m_strStockCode")) : "";
    if (it != _accounts.end()) {
        for (const auto& [c, p] : it->second.positions) {
            if (one && c != code) continue;
            out.push_back(position_record_locked(it->second, c, p));
        }
    }
    ctx.reply(Slot::QueryStockPositions, out);
}

}  // namespace zoclient::sim
