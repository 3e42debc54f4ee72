// The simulated terminal's registry of attached folders, its set-up and its scripted interface:
// callable from any thread; the terminal's state is guarded by its mutex, the record of sent requests
// by a lock of its own.
#include "platform/zoclient_sim/sim_terminal.hpp"

#include <stdexcept>

namespace zoclient::sim {

// ---------------------------------------------------------------------------------------------
// Registry of attached terminals, keyed by the GB18030 bytes of the folder path.

namespace {

// A function-local static is built on first use, in a thread-safe way, so the registry also works
// when called during static initialisation.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Hold registry_mutex for every access. The weak pointers keep the registry from prolonging a
// terminal's life.
std::map<std::string, std::weak_ptr<SimTerminal>>& registry() {
    static std::map<std::string, std::weak_ptr<SimTerminal>> r;
    return r;
}

}  // namespace

std::shared_ptr<SimTerminal> find_terminal(const std::string& path_gb18030) {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(path_gb18030);
    // An entry whose terminal has already expired gives null, just like an unknown path; otherwise
    // the returned pointer keeps the terminal alive for the caller.
    return it == registry().end() ? nullptr : it->second.lock();
}

// ---------------------------------------------------------------------------------------------
// RequestContext

void RequestContext::reply(Slot slot, Value reply) {
    _client.deliver_reply(slot, _request.seq, std::move(reply));
}

void RequestContext::push(Slot slot, const std::string& account_id, Value record) {
    // Handlers run with the terminal's mutex held, so this must use the _locked form; locking the
    // non-recursive mutex again would deadlock.
    _terminal.push_locked(slot, account_id, std::move(record));
}

// ---------------------------------------------------------------------------------------------
// SimTerminal: set-up and scripted mode

std::shared_ptr<SimTerminal> SimTerminal::create(Mode mode) {
    // The constructor is private, which rules out make_shared. Shared ownership is required:
    // attach uses weak_from_this and on_request uses shared_from_this.
    return std::shared_ptr<SimTerminal>(new SimTerminal(mode));
}

SimTerminal::SimTerminal(Mode mode) : _mode(mode), _recording(mode == Mode::Scripted) {
    if (_mode == Mode::Behavioural) install_behaviour();
}

SimTerminal::~SimTerminal() { detach(); }

void SimTerminal::attach(const std::string& user_data_path) {
    std::string key = utf8_to_gb18030(user_data_path);
    {
        std::lock_guard lock(registry_mutex());
        // A later attach to the same folder replaces the earlier terminal's entry. The registry
        // lock is released before _mutex is taken, so the two are never nested here or in detach.
        registry()[key] = weak_from_this();
    }
    std::lock_guard lock(_mutex);
    _attached_key = key;
}

void SimTerminal::detach() {
    std::string key;
    {
        std::lock_guard lock(_mutex);
        // Emptying the key makes a repeated detach return early, as when the destructor follows an
        // explicit call.
        key = std::exchange(_attached_key, {});
    }
    if (key.empty()) return;
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(key);
    if (it != registry().end()) {
        auto held = it->second.lock();
        // Another live terminal may have taken over the folder, and its entry must stay. During
        // destruction the weak pointer has already expired, so a null result also counts as
        // removable.
        if (!held || held.get() == this) registry().erase(it);
    }
}

void SimTerminal::set_connect_code(int code) {
    std::lock_guard lock(_mutex);
    _connect_code = code;
}
void SimTerminal::set_subscribe_code(std::optional<int> code) {
    std::lock_guard lock(_mutex);
    _subscribe_code = code;
}
void SimTerminal::set_recording(bool on) {
    // Uses the sent-record lock, not _mutex, because on_request reads the flag under that one.
    std::lock_guard lock(_sent_mutex);
    _recording = on;
}
int SimTerminal::connect_code() const {
    std::lock_guard lock(_mutex);
    return _connect_code;
}

void SimTerminal::on_started(const std::shared_ptr<ClientLink>& client) {
    std::lock_guard lock(_mutex);
    _clients.push_back(client);
}

void SimTerminal::on_stopped(const std::shared_ptr<ClientLink>& client) {
    std::lock_guard lock(_mutex);
    std::erase(_clients, client);
    // Subscriptions are keyed by raw address; a leftover entry could be taken for that of a new
    // link allocated at the same place.
    _subscriptions.erase(client.get());
}

// Records the request, then either handles it at once on the sending thread (scripted) or queues
// it on the client's delivery thread (behavioural).
void SimTerminal::on_request(const std::shared_ptr<ClientLink>& client, Sender sender, Seq seq,
                             const Request& request) {
    // Copies of a request share its fields: the record, the handler and the hook cost no copy of them.
    SentRequest sent{sender, sender_name(sender), seq, request, client->session()};
    SendHook hook;
    {
        std::lock_guard lock(_sent_mutex);
        if (_recording) _sent.push_back(sent);
        // The hook is copied out and called with no lock held, so it may itself call reply, push
        // or requests.
        hook = _send_hook;
    }
    if (_mode == Mode::Scripted) {
        {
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
    // The request is moved into the queue below, so the hook needs its own copy, made only when a
    // hook is set.
    if (hook) for_hook = sent;
    client->queue_request(std::move(sent), shared_from_this());
    _request_cv.notify_all();
    // The delivery thread may already be handling the request, so the hook can run before, during
    // or after its handler.
    if (hook) hook(*for_hook);
}

void SimTerminal::handle_request(ClientLink& client, const SentRequest& sent) {
    // A kind without a handler is skipped and gets no reply from here.
    if (auto it = _handlers.find(sent.sender); it != _handlers.end()) {
        RequestContext ctx(*this, client, sent);
        it->second(ctx);
    }
}

// _taken is an index into _sent, and taking a request doesn't remove it: with three recorded and
// one taken, this returns the second, while requests still returns all three. Requests sent while
// recording is off never show up here.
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
std::shared_ptr<ClientLink> require(std::shared_ptr<ClientLink> c) {
    // Scripted deliveries need a started client; without one the caller gets this exception
    // instead of a silently lost delivery.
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

void SimTerminal::disconnect() {
    std::vector<std::shared_ptr<ClientLink>> clients;
    {
        std::lock_guard lock(_mutex);
        // The list is copied so that the deliveries below are made without holding _mutex.
        clients = _clients;
    }
    for (auto& c : clients) c->deliver_event(Slot::Disconnected);
}

void SimTerminal::reply_now(Slot slot, Seq seq, Value r) {
    // The link is fetched once, so the flush waits on the client that got the reply even if
    // another one starts in between.
    auto c = require(latest_client());
    c->deliver_reply(slot, seq, std::move(r));
    c->flush();
}

void SimTerminal::push_now(Slot slot, Value record) {
    auto c = require(latest_client());
    c->deliver_record(slot, std::move(record));
    c->flush();
}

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
    // Handlers run under this same mutex, so a replacement waits for the one in progress, and a
    // handler must not call this itself.
    std::lock_guard lock(_mutex);
    _handlers[sender] = std::move(handler);
}

}  // namespace zoclient::sim
