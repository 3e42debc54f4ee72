/*
 * Answers calls from a script first and from the fixture otherwise, keeping a bounded record of
 * them. call() records, applies a script entry if there is one, and else goes to behave(), which
 * tries its own answers and then a chain of area functions until one returns a value. Pushes go
 * the other way: a task on the service thread hands frames to the sessions' sinks. The service and
 * each session have their own mutex; where both are held, the service's is taken first. Sinks,
 * handlers and close hooks run with neither held.
 */
#include "platform/datacenter_sim/sim_service.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <utility>

#include "common/bson.hpp"
#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter/client_base.hpp"
#include "platform/datacenter_sim/fixture.hpp"
#include "platform/datacenter_sim/sim_calendar.hpp"
#include "platform/datacenter_sim/sim_formula.hpp"
#include "platform/datacenter_sim/sim_marketdata.hpp"
#include "platform/datacenter_sim/sim_refdata.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"
#include "platform/datacenter_sim/sim_tabular.hpp"
#include "platform/datacenter_sim/sim_views.hpp"

namespace datacenter {

// ---- sessions ----

bool SimSession::open() const {
    std::lock_guard lock(_mutex);
    return _open;
}

// The sink is copied under the lock and run after it, since a sink that came back to this session
// would deadlock on the non-recursive mutex.
void SimSession::push(Value frame) {
    Sink sink;
    {
        std::lock_guard lock(_mutex);
        if (!_open) return;
        sink = _sink;
    }
    if (sink) sink(std::move(frame));
}

// ---- script entries ----

struct SimDataService::Entry {
    // The kind decides which field counts: reply for Reply, message for Fail, handler for Call and
    // releases for Hold. Entries are shared so that a call already using one keeps it alive after
    // the script is cleared.
    enum Kind { Reply, Fail, Hold, Call } kind = Reply;
    Value reply;
    std::string message;
    Handler handler;
    std::uint64_t releases = 0;  // a hold lets a call through once per release
};

// ---- the service ----

SimDataService::SimDataService()
    : _fixture(std::make_shared<const Value>(Value::object())),
      _series(std::make_shared<sim::SeriesCache>()) {}

// The constructor is private, which rules out make_shared. The service must be owned by a
// shared_ptr because the pushes call shared_from_this(). A malformed fixture throws from here, so
// the caller never gets a half-made service.
std::shared_ptr<SimDataService> SimDataService::create(Value fixture) {
    std::shared_ptr<SimDataService> svc(new SimDataService());
    svc->_thread = std::make_unique<norvane::SerialWorker>("simdata-service");
    svc->load_fixture(std::move(fixture));
    return svc;
}

SimDataService::~SimDataService() {
    // The worker is stopped while the other members still exist.
    if (_thread) _thread->stop();
}

void SimDataService::load_fixture(Value fixture) {
    // Checked before anything is replaced: a malformed document throws and leaves the current
    // fixture and cache in force.
    check_fixture(fixture);
    auto fx = std::make_shared<const Value>(std::move(fixture));
    auto cache = std::make_shared<sim::SeriesCache>();
    // Declared before the lock guard so that it is destroyed after it; freeing a large cache then
    // holds up no other call.
    std::shared_ptr<sim::SeriesCache> old;  // dropped outside the lock
    std::lock_guard lock(_mutex);
    _fixture = std::move(fx);
    old = std::exchange(_series, std::move(cache));
}

std::shared_ptr<const Value> SimDataService::fixture_ptr() const {
    std::lock_guard lock(_mutex);
    return _fixture;
}

// Both are read under one lock, so a caller never pairs a cache with a fixture it was not worked
// out from, even while load_fixture() runs.
std::pair<std::shared_ptr<const Value>, std::shared_ptr<sim::SeriesCache>> SimDataService::fixture_and_cache()
    const {
    std::lock_guard lock(_mutex);
    return {_fixture, _series};
}

Value SimDataService::fixture() const { return *fixture_ptr(); }

// The new entry replaces any earlier one for the same interface and name, whatever its kind. A
// call that has already looked up the old entry goes on with that one.
void SimDataService::script_reply(const std::string& interface, const std::string& name, Value reply) {
    auto e = std::make_shared<Entry>();
    e->kind = Entry::Reply;
    e->reply = std::move(reply);
    std::lock_guard lock(_mutex);
    _script[{interface, name}] = e;
}

void SimDataService::script_error(const std::string& interface, const std::string& name,
                                  const std::string& message) {
    auto e = std::make_shared<Entry>();
    e->kind = Entry::Fail;
    e->message = message;
    std::lock_guard lock(_mutex);
    _script[{interface, name}] = e;
}

void SimDataService::script_handler(const std::string& interface, const std::string& name, Handler handler) {
    auto e = std::make_shared<Entry>();
    e->kind = Entry::Call;
    e->handler = std::move(handler);
    std::lock_guard lock(_mutex);
    _script[{interface, name}] = e;
}

void SimDataService::script_hold(const std::string& interface, const std::string& name) {
    auto e = std::make_shared<Entry>();
    e->kind = Entry::Hold;
    std::lock_guard lock(_mutex);
    _script[{interface, name}] = e;
}

// Releases add up: two of them before any call arrives let the next two calls through. Without a
// hold under this name nothing is counted.
void SimDataService::release(const std::string& interface, const std::string& name) {
    {
        std::lock_guard lock(_mutex);
        auto it = _script.find({interface, name});
        if (it != _script.end() && it->second->kind == Entry::Hold) ++it->second->releases;
    }
    // One condition variable serves all holds and session closings, so all waiters are woken and
    // each checks its own condition.
    _released.notify_all();
}

void SimDataService::clear_script() {
    {
        std::lock_guard lock(_mutex);
        // Waiting calls still share these entries after the map is cleared. Each one that leaves
        // takes one release, so the count is set far above any possible number of waiters, and
        // halved to stay clear of overflow.
        for (auto& [key, e] : _script)
            if (e->kind == Entry::Hold) e->releases = ~std::uint64_t{0} / 2;
        _script.clear();
    }
    _released.notify_all();
}

std::vector<CallRecord> SimDataService::calls() const {
    std::lock_guard lock(_mutex);
    std::vector<CallRecord> out;
    out.reserve(_calls.size());
    for (const auto& c : _calls) out.push_back(c.record);
    return out;
}

namespace {

// What a value holds, roughly: its texts and binaries plus a node's own size for every node.
std::size_t value_bytes(const Value& v) {
    // An object entry adds its key and a flat 32 bytes. For example {"a": "xyz"} comes to two
    // nodes plus 1 + 32 + 3 = 36 bytes.
    std::size_t n = sizeof(Value);
    if (v.is_string()) return n + v.get_ref<const std::string&>().size();
    if (v.is_binary()) return n + v.get_binary().size();
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 32 + value_bytes(it.value());
    else if (v.is_array())
        for (const auto& e : v) n += value_bytes(e);
    return n;
}

// Texts and binaries cut to a prefix that says the whole size; the rest as it is.
Value summary(const Value& v) {
    constexpr std::size_t kPrefix = SimDataService::kRecordPrefixBytes;
    if (v.is_string() && v.get_ref<const std::string&>().size() > kPrefix) {
        const auto& s = v.get_ref<const std::string&>();
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so the cut moves back to the
        // character's start. In a 300-byte text with a three-byte character starting at byte 255,
        // byte 256 is a continuation, the cut becomes 255, and the result ends in "... (300
        // bytes)".
        std::size_t cut = kPrefix;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        return s.substr(0, cut) + "... (" + std::to_string(s.size()) + " bytes)";
    }
    if (v.is_binary() && v.get_binary().size() > kPrefix) {
        const auto& b = v.get_binary();
        // A cut binary turns into an object, so a reader of the record must expect either form
        // under the same key.
        return Value{{"binary_bytes", b.size()},
                     {"prefix", Value::binary(std::vector<std::uint8_t>(b.begin(), b.begin() + kPrefix))}};
    }
    if (v.is_object()) {
        Value out = Value::object();
        // The keys of the source object are already unique, so entries are appended straight to
        // the underlying container, in the same order.
        auto& entries = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
        for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(it.key(), summary(it.value()));
        return out;
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(summary(e));
        return out;
    }
    return v;
}

}  // namespace

// The size is measured on the whole arguments first; above 65536 bytes the summary is stored and
// its own smaller size is what counts towards the total. `rec` itself stays untouched, because
// callers pass it whole to the call sink.
void SimDataService::keep(const CallRecord& rec) {
    std::size_t bytes = value_bytes(rec.args);
    if (bytes > kWholeRecordBytes) {
        CallRecord small{rec.interface, rec.name, summary(rec.args)};
        bytes = value_bytes(small.args);
        _calls.push_back({std::move(small), bytes});
    } else {
        _calls.push_back({rec, bytes});
    }
    _record_bytes += bytes;
    trim_record();
}

// Drops the oldest records until both limits hold. With a limit of 64 MiB and records of 40, 30
// and 20 MiB, the first goes and 50 MiB remain. A single record above the byte limit is dropped
// too, leaving the record empty.
void SimDataService::trim_record() {
    while (!_calls.empty() && (_calls.size() > _record_limit || _record_bytes > _record_bytes_limit)) {
        _record_bytes -= _calls.front().bytes;
        _calls.pop_front();
    }
}

// Takes effect at once on what is already kept; a limit of 0 keeps nothing.
void SimDataService::set_record_limit(std::size_t limit, std::size_t bytes) {
    std::lock_guard lock(_mutex);
    _record_limit = limit;
    _record_bytes_limit = bytes;
    trim_record();
}

std::vector<CallRecord> SimDataService::calls(const std::string& interface, const std::string& name) const {
    std::lock_guard lock(_mutex);
    std::vector<CallRecord> out;
    for (const auto& c : _calls)
        if (c.record.interface == interface && c.record.name == name) out.push_back(c.record);
    return out;
}

void SimDataService::clear_calls() {
    std::lock_guard lock(_mutex);
    _calls.clear();
    // The running total must go to zero with the records, since trimming compares it with the
    // limit and subtracts from it.
    _record_bytes = 0;
}

void SimDataService::set_call_sink(std::function<void(const CallRecord&)> sink) {
    std::lock_guard lock(_mutex);
    _call_sink = std::move(sink);
}

// Looked at only when a session is opened; sessions already open stay connected.
void SimDataService::set_reachable_addresses(std::vector<std::string> addrs) {
    std::lock_guard lock(_mutex);
    _reachable = std::move(addrs);
}

std::size_t SimDataService::session_count() const {
    std::lock_guard lock(_mutex);
    return _sessions.size();
}

std::vector<std::shared_ptr<SimSession>> SimDataService::sessions_copy() const {
    std::lock_guard lock(_mutex);
    std::vector<std::shared_ptr<SimSession>> out;
    for (const auto& [id, s] : _sessions) out.push_back(s);
    return out;
}

std::shared_ptr<SimSession> SimDataService::open_session(const std::string& addr, SimSession::Sink sink,
                                                         SimSession::CloseHook on_close,
                                                         ConnectResult& refusal) {
    // A scripted connect: a reply {code, message} with a negative code, or an error, refuses it.
    refusal = {};
    try {
        // Connecting is itself a call, made without a session, so it is recorded and can be
        // scripted. Unscripted it gives code 0 and passes; a thrown error is turned into a refusal
        // with code -1 and the error's text.
        Value r = call(nullptr, "RPCClient", "connect", Value{{"addr", addr}});
        if (r.is_object() && int_arg(r, "code", 0) < 0) {
            refusal.code = r.value("code", -1);
            refusal.message = r.value("message", "connection refused");
            return nullptr;
        }
    } catch (const std::exception& e) {
        refusal.code = -1;
        refusal.message = e.what();
        return nullptr;
    }
    auto s = std::make_shared<SimSession>();
    s->_addr = addr;
    s->_sink = std::move(sink);
    s->_on_close = std::move(on_close);
    s->_service = weak_from_this();
    std::lock_guard lock(_mutex);
    // Reachability is checked after the scripted answer and under the same lock as the
    // registration. An address refused here uses up no session id.
    if (!_reachable.empty() && std::find(_reachable.begin(), _reachable.end(), addr) == _reachable.end()) {
        refusal.code = -1;
        refusal.message = "connection refused: " + addr;
        return nullptr;
    }
    s->_id = _next_session++;
    _sessions[s->_id] = s;
    return s;
}

// May be called repeatedly and from several threads: _open changes under the session's lock, so
// only the first caller gets past the check and the close hook runs once.
void SimDataService::close_session(const std::shared_ptr<SimSession>& session) {
    if (!session) return;
    SimSession::CloseHook hook;
    {
        std::lock_guard lock(session->_mutex);
        if (!session->_open) return;
        session->_open = false;
        hook = std::move(session->_on_close);
        session->_sink = nullptr;
    }
    {
        // The session's lock has been released by now. Taking the service's lock inside it would
        // reverse the order used by the wait in call() and could deadlock.
        std::lock_guard lock(_mutex);
        _sessions.erase(session->_id);
    }
    sim::forget_client(*this, session->_id);
    // Wakes calls held for this session. _open is already false, so the wait in call() ends and
    // they fail as lost.
    _released.notify_all();
    if (hook) hook();
}

void SimDataService::drop_clients() {
    // Works on a copy because close_session() erases from _sessions.
    for (auto& s : sessions_copy()) close_session(s);
}

bool SimDataService::may_block(const std::string& interface, const std::string& name) const {
    std::lock_guard lock(_mutex);
    auto it = _script.find({interface, name});
    // A script entry settles the matter alone: supply_history_data with a canned reply no longer
    // counts as blocking, while any call with a hold or a handler does.
    if (it != _script.end()) return it->second->kind == Entry::Hold || it->second->kind == Entry::Call;
    return interface == "RPCClient" &&
           (name == "supply_history_data" || name == "subscribeFormulaSync" || name == "sync_pushes");
}

// Takes the recording half of call() only: no script entry is consulted and no hold can stop it.
void SimDataService::record(const std::string& interface, const std::string& name, const Value& args) {
    CallRecord rec{interface, name, decode_bson_values(args)};
    std::function<void(const CallRecord&)> sink;
    {
        std::lock_guard lock(_mutex);
        keep(rec);
        sink = _call_sink;
    }
    if (sink) sink(rec);
}

Value SimDataService::call(const std::shared_ptr<SimSession>& session, const std::string& interface,
                           const std::string& name, const Value& args) {
    // Decoded for the record only; handlers and behave() receive the arguments as they were
    // passed.
    CallRecord rec{interface, name, decode_bson_values(args)};
    std::function<void(const CallRecord&)> sink;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(_mutex);
        // The record is made before the outcome is known, so calls that fail or are held appear in
        // it as well.
        keep(rec);
        sink = _call_sink;
        auto it = _script.find({interface, name});
        if (it != _script.end()) entry = it->second;
    }
    // Runs without the lock, so the sink may use the service, for example to read calls().
    if (sink) sink(rec);
    CallContext ctx{*this, session};
    if (entry) {
        switch (entry->kind) {
            case Entry::Reply:
                return entry->reply;
            case Entry::Fail:
                throw Error(entry->message);
            case Entry::Call:
                // Also without the lock: a handler may push, script or make further calls.
                // Whatever it throws reaches the caller.
                return entry->handler(ctx, args);
            case Entry::Hold: {
                std::unique_lock lock(_mutex);
                // The condition runs with the service's lock held and takes the session's lock
                // inside open(). If two calls wait and one release comes, the first to wake takes
                // it and the other goes on waiting. A call without a session can end only by a
                // release.
                _released.wait(lock, [&] { return entry->releases > 0 || (session && !session->open()); });
                // No release left means the wait ended because the session closed.
                if (entry->releases == 0) throw ConnectionLost("行情服务连接断开");
                --entry->releases;
                break;  // released: answered as if unscripted
            }
        }
    }
    // Catches a session that closed before the call or during its hold, even if a release came as
    // well.
    if (session && !session->open()) throw ConnectionLost("行情服务连接断开");
    return behave(ctx, interface, name, args);
}

void SimDataService::post(std::function<void()> task) { _thread->post(std::move(task)); }

void SimDataService::drain_pushes() {
    // On the service thread itself the wait could never end, as the awaited task would be queued
    // behind the one now running.
    if (_thread->running_in_this_thread()) return;
    // A promise cannot be copied but a std::function must be, hence the shared pointer.
    auto done = std::make_shared<std::promise<void>>();
    auto reached = done->get_future();
    // Tasks run one after another, so once this one runs all earlier ones are done. If the worker
    // does not accept it, there is nothing to wait for.
    if (_thread->post([done] { done->set_value(); })) reached.wait();
}

void SimDataService::deliver(const std::vector<std::shared_ptr<SimSession>>& to, const Value& frame) {
    for (const auto& s : to) s->push(frame);
}

namespace {

// A BSON document becomes a binary value and stays encoded; a plain value goes into the frame as
// it is.
Value push_value(const PushData& data) {
    if (const Bson* b = std::get_if<Bson>(&data)) return Value::binary(*b);
    return std::get<Value>(data);
}

}  // namespace

void SimDataService::push_subscription(std::int64_t number, PushData data) {
    // The task holds a shared pointer to the service, which keeps it alive until the push has run.
    // The data is converted here, on the caller's thread.
    post([self = shared_from_this(), number, v = push_value(data)] {
        for (const auto& s : self->sessions_copy()) {
            std::int64_t token = 0;
            {
                // The token is looked up when the push runs, not when it was queued, so an
                // unsubscribe in between suppresses it. The lock ends before push(), which takes
                // the same mutex.
                std::lock_guard lock(s->_mutex);
                auto it = s->_sub_tokens.find(number);
                if (it == s->_sub_tokens.end()) continue;
                token = it->second;
            }
            s->push(Value{{"op", "push"}, {"token", token}, {"data", v}});
        }
    });
}

// The frame goes to every session in the list at delivery time and carries the name; no token is
// looked up on this side.
void SimDataService::push_control(const std::string& name, PushData data) {
    post([self = shared_from_this(), name, v = push_value(data)] {
        self->deliver(self->sessions_copy(), Value{{"op", "control"}, {"name", name}, {"data", v}});
    });
}

// As with control frames, all sessions receive it, and the request id in the frame tells which
// request it belongs to.
void SimDataService::push_formula(const std::string& request_id, PushData data) {
    post([self = shared_from_this(), request_id, v = push_value(data)] {
        self->deliver(self->sessions_copy(),
                      Value{{"op", "formula"}, {"request_id", request_id}, {"data", v}});
    });
}

void SimDataService::push_external(const std::string& request_id, const std::string& type, const Bson& data,
                                   const std::string& error) {
    post([self = shared_from_this(), request_id, type, v = Value::binary(data), error] {
        self->deliver(self->sessions_copy(), Value{{"op", "external"},
                                                   {"request_id", request_id},
                                                   {"type", type},
                                                   {"data", v},
                                                   {"error", error}});
    });
}

void SimDataService::push_external_to(const std::shared_ptr<SimSession>& session,
                                      const std::string& request_id, const std::string& type,
                                      const Bson& data, const std::string& error) {
    // Only the session is captured, so it must not be null. If it has closed by the time the task
    // runs, push() drops the frame.
    post([session, request_id, type, v = Value::binary(data), error] {
        session->push(Value{
            {"op", "external"}, {"request_id", request_id}, {"type", type}, {"data", v}, {"error", error}});
    });
}

std::string SimDataService::data_dir() const { return fixture_folders(*fixture_ptr()).value("data_dir", ""); }

std::string SimDataService::app_dir() const { return fixture_folders(*fixture_ptr()).value("app_dir", ""); }

Value SimDataService::server_tag() const {
    return fixture_service(*fixture_ptr())
        .value("server_tag", Value{{"name", "norvane-simdata"}, {"version", "1.0"}});
}

// ---- behaviour from the fixture ----

Value SimDataService::behave(CallContext& ctx, const std::string& interface, const std::string& name,
                             const Value& args) {
    // These pointers keep the fixture and the cache alive for the whole answer, even if
    // load_fixture() replaces them meanwhile; `fx` refers into the first.
    auto [fx_ptr, cache] = fixture_and_cache();
    const Value& fx = *fx_ptr;
    // The engine keeps the trade-push receivers of each connection and ends a run with its
    // registration, before the formula side answers the call.
    if (interface == "RPCClient" && name == "register_external_resp_callback")
        sim::note_receiver(ctx, args.value("request_id", ""), args.value("callback", false));
    else if (interface == "RPCClient" && name == "unsubscribeFormula")
        sim::end_run(*this, args.value("request_id", ""));
    // Ahead of the generic answers below: the formula side keeps state for subscribeFormula.
    if (auto a = sim::answer_formula(ctx, interface, name, args)) return std::move(*a);
    // Names not handled in this branch fall through to the chain of area functions at the end.
    if (interface == "RPCClient") {
        if (name == "connect") return Value{{"code", 0}, {"message", ""}};
        if (name == "get_data_dir") return data_dir();
        if (name == "get_app_dir") return app_dir();
        if (name == "get_server_tag") return Value::binary(to_bson(server_tag()));
        if (name == "get_peer_addr") return ctx.session ? ctx.session->addr() : std::string();
        // Registrations of callbacks: the pushes themselves come from the service's drivers.
        if (name == "registerCommonControlCallback" || name == "register_external_resp_callback" ||
            name == "subscribeFormula" || name == "unsubscribeFormula")
            return Value();
        if (name == "supply_history_data") return Value();  // nothing to fetch: done at once
        if (name == "sync_pushes") {
            drain_pushes();  // answered after every push queued before it
            return Value();
        }
        if (name == "subscribe_quote" || name == "subscribe_whole_quote") {
            std::int64_t number;
            {
                // Numbers come from one counter for the whole service, so no two subscriptions
                // share one, even across sessions.
                std::lock_guard lock(_mutex);
                number = _next_number++;
            }
            // Without a session or an integer token the subscription still gets a number, but
            // push_subscription() then finds no token and sends nothing for it.
            if (ctx.session && args.contains("token") && args["token"].is_number_integer()) {
                std::lock_guard lock(ctx.session->_mutex);
                ctx.session->_sub_tokens[number] = checked_int64(args["token"], "token");
            }
            // Comes after the token is stored, so a push for this number can already find it.
            sim::note_subscription(ctx, number, name, args);
            return number;
        }
        if (name == "unsubscribe_quote") {
            bool known = false;
            if (ctx.session) {
                std::lock_guard lock(ctx.session->_mutex);
                // True only if this session held a token for the number; a second unsubscribe
                // gives false. The area's own state is told in either case.
                known = ctx.session->_sub_tokens.erase(int_arg(args, "number", std::int64_t{0})) > 0;
            }
            sim::forget_subscription(ctx, int_arg(args, "number", std::int64_t{0}));
            return known;
        }
    } else if (interface == "commonControl") {
        // Other commonControl commands are left to the chain below.
        if (name == "getapiversion") {
            const Value& svc = fixture_service(fx);
            Value r{{"apiversion", svc.value("apiversion", "1.0")}};
            if (svc.contains("downloadversion")) r["downloadversion"] = svc["downloadversion"];
            return Value::binary(to_bson(r));
        }
    } else if (interface == "datacenter") {
        // This branch answers every "datacenter" call itself, with null for names it does not
        // know, so none of them reaches the chain.
        const Value& init = fixture_init(fx);
        if (name == "get_status") {
            Value seq = init.value("status", Value::array({Value{{"init_done", true}}}));
            if (!seq.is_array() || seq.empty()) return Value{{"init_done", true}};
            std::size_t i;
            {
                std::lock_guard lock(_mutex);
                // Each poll moves one step along the list and then stays on the last entry: with
                // three statuses the polls give entries 0, 1, 2, 2 and so on.
                i = std::min<std::size_t>(_status_polls++, seq.size() - 1);
            }
            return seq[i];
        }
        if (name == "fetch_auth_markets")
            return init.value("auth_markets", Value{{"done", 1}, {"markets", Value::array()}});
        if (name == "fetch_init_result") {
            Value results = init.value("init_results", Value::object());
            Value out = Value::object();
            // Each requested key gets an answer: one missing from the fixture comes back as
            // {"done": 0}. Every result is encoded as its own BSON document.
            for (const auto& key : args.value("keys", Value::array())) {
                std::string k = key.get<std::string>();
                out[k] = Value::binary(to_bson(results.value(k, Value{{"done", 0}})));
            }
            return out;
        }
        if (name == "fetch_server_list_status")
            return Value::binary(to_bson(init.value("server_list_status", Value::object())));
        // Settings, log_init, start_init_quote, shutdown: recorded, nothing to answer.
        return Value();
    }
    // The first function to return a value wins and the later ones are not asked, so the order
    // matters wherever two would accept the same name. An empty result means "not mine", which
    // differs from a null Value, a valid answer.
    if (auto answer = sim::answer_market_data(fx, *cache, interface, name, args)) return std::move(*answer);
    if (auto a = sim::answer_refdata(ctx, fx, interface, name, args)) return std::move(*a);
    if (auto a = sim::answer_calendar(fx, interface, name, args)) return std::move(*a);
    if (auto a = sim::answer_tabular(fx, interface, name, args)) return std::move(*a);
    if (auto a = sim::answer_subscribe(ctx, fx, interface, name, args)) return std::move(*a);
    if (auto a = sim::answer_views(ctx, fx, interface, name, args)) return std::move(*a);
    if (auto a = sim::answer_strategy(ctx, fx, *cache, interface, name, args)) return std::move(*a);
    // A call that nobody claims fails loudly with its name instead of returning null, which a
    // caller could take for an answer.
    throw Error("simulated data service has no answer for " + interface + " " + name);
}

}  // namespace datacenter
