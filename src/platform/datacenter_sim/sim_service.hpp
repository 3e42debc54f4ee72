#pragma once
// The simulated data service behind the stand-in library: answers every call of RPCClient and of
// the module functions, either from a script (a canned reply, an error, a hold or a handler per
// call) or from a fixture document (see fixture.hpp). Every call is recorded. Pushes go out from
// the service's own thread, never with its lock held; each client runs its callbacks on a serial
// thread of its own.
//
// A call is (interface, name, arguments): interface "RPCClient" for client methods (arguments by
// their names, BSON documents as binary values), "commonControl" / "custom_data_control" with the
// command as name and {"param": BSON}, "callFormula" with the function as name and
// {"request_id", "param"}, and "datacenter" for the module functions.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/serial_worker.hpp"
#include "platform/datacenter/bson_documents.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace datacenter {

// One recorded call; BSON documents in `args` are decoded. A kept record of a large call holds a
// summary of it (see SimDataService::set_record_limit).
struct CallRecord {
    std::string interface;
    std::string name;
    Value args;
};

class SimDataService;
namespace sim {
struct SubscribeState;
class SeriesCache;
}  // namespace sim

// One client's connection to the service.
class SimSession {
  public:
    std::uint64_t id() const { return _id; }
    const std::string& addr() const { return _addr; }
    bool open() const;

    // Queues a frame for the client ({"op": "push", ...}); dropped once the session is closed.
    void push(Value frame);

  private:
    friend class SimDataService;
    using Sink = std::function<void(Value frame)>;
    using CloseHook = std::function<void()>;

    std::uint64_t _id = 0;
    std::string _addr;
    Sink _sink;
    CloseHook _on_close;
    std::weak_ptr<SimDataService> _service;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _open = true;
    std::map<std::string, std::int64_t> _control_tokens;  // command name -> client callback token
    std::map<std::int64_t, std::int64_t> _sub_tokens;     // subscription number -> token
    std::map<std::string, std::int64_t> _formula_tokens;  // request id -> token
    std::map<std::string, std::int64_t> _external_tokens;
};

// What a handler sees of the call besides its arguments.
struct CallContext {
    SimDataService& service;
    std::shared_ptr<SimSession> session;  // null for the module functions
};
using Handler = std::function<Value(CallContext& ctx, const Value& args)>;

class SimDataService : public std::enable_shared_from_this<SimDataService> {
  public:
    static std::shared_ptr<SimDataService> create(Value fixture = Value::object());
    ~SimDataService();

    // ---- fixture ----
    void load_fixture(Value fixture);  // throws std::invalid_argument on a malformed document
    Value fixture() const;

    // ---- script (takes precedence over the fixture) ----
    void script_reply(const std::string& interface, const std::string& name, Value reply);
    void script_error(const std::string& interface, const std::string& name, const std::string& message);
    void script_handler(const std::string& interface, const std::string& name, Handler handler);
    // The call blocks until release() or until its session is dropped (then it fails as lost).
    void script_hold(const std::string& interface, const std::string& name);
    void release(const std::string& interface, const std::string& name);
    void clear_script();

    // ---- recording ----
    std::vector<CallRecord> calls() const;
    std::vector<CallRecord> calls(const std::string& interface, const std::string& name) const;
    void clear_calls();
    // Only the latest `limit` records are kept, and only as many of those as hold at most `bytes`
    // together (the call sink still sees every call whole). A record of over kWholeRecordBytes keeps
    // each text and binary of its arguments cut to a prefix of kRecordPrefixBytes, with the size.
    static constexpr std::size_t kRecordBytes = 64u << 20;
    static constexpr std::size_t kWholeRecordBytes = 64u << 10;
    static constexpr std::size_t kRecordPrefixBytes = 256;
    void set_record_limit(std::size_t limit, std::size_t bytes = kRecordBytes);
    // Also called with every record, on the calling thread (the process's call log).
    void set_call_sink(std::function<void(const CallRecord&)> sink);

    // ---- connections ----
    // Only these addresses accept an in-process client (empty: every address).
    void set_reachable_addresses(std::vector<std::string> addrs);
    // A client connected directly, without a socket (for tests that replace the client factory).
    std::shared_ptr<RPCClient> make_client();
    std::size_t session_count() const;
    // Ends every client's connection: pending calls fail, is_connected turns false.
    void drop_clients();

    // ---- pushes, from the service thread ----
    void push_subscription(std::int64_t number, PushData data);
    void push_control(const std::string& name, PushData data);  // to every client registered for it
    void push_formula(const std::string& request_id, PushData data);
    void push_external(const std::string& request_id, const std::string& type, const Bson& data,
                       const std::string& error);
    // The same to one client only.
    void push_external_to(const std::shared_ptr<SimSession>& session, const std::string& request_id,
                          const std::string& type, const Bson& data, const std::string& error);
    // Runs `task` on the service thread (behaviour that unfolds over time, e.g. download progress).
    void post(std::function<void()> task);
    // Returns once the service thread has run every task posted before (pushes among them).
    void drain_pushes();

    // ---- used by clients and the loopback server ----
    // Opens a session for `addr`; its sink receives the client's frames (pushes) in order.
    // Null with `refusal` filled when the connect is refused (script or reachability).
    std::shared_ptr<SimSession> open_session(const std::string& addr, SimSession::Sink sink,
                                             SimSession::CloseHook on_close, ConnectResult& refusal);
    void close_session(const std::shared_ptr<SimSession>& session);
    // Records a call that has no answer to give (a setting before the service starts).
    void record(const std::string& interface, const std::string& name, const Value& args);
    // Answers one call; throws Error (or ConnectionLost when the session is dropped meanwhile).
    Value call(const std::shared_ptr<SimSession>& session, const std::string& interface,
               const std::string& name, const Value& args);
    // True when the call may block for long (held, or a call that waits for the service): the
    // loopback server runs those off its reading thread.
    bool may_block(const std::string& interface, const std::string& name) const;

    // The session information every client reads after connecting.
    std::string data_dir() const;
    std::string app_dir() const;
    Value server_tag() const;

    // The subscription and download area's state (sim_subscribe.cpp), made on first use.
    sim::SubscribeState& subscribe_state();

  private:
    SimDataService();
    struct Entry;
    std::shared_ptr<const Value> fixture_ptr() const;
    std::pair<std::shared_ptr<const Value>, std::shared_ptr<sim::SeriesCache>> fixture_and_cache() const;
    Value behave(CallContext& ctx, const std::string& interface, const std::string& name, const Value& args);
    void deliver(const std::vector<std::shared_ptr<SimSession>>& to, const Value& frame);
    std::vector<std::shared_ptr<SimSession>> sessions_copy() const;

    mutable std::mutex _mutex;
    std::condition_variable _released;
    std::shared_ptr<const Value> _fixture;      // replaced whole, never changed in place
    std::shared_ptr<sim::SeriesCache> _series;  // what reads worked out of `_fixture`, replaced with it
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> _script;
    struct Kept {
        CallRecord record;
        std::size_t bytes;
    };
    // With _mutex held.
    void keep(const CallRecord& rec);
    void trim_record();
    std::deque<Kept> _calls;
    std::size_t _record_limit = 100000;
    std::size_t _record_bytes_limit = kRecordBytes;
    std::size_t _record_bytes = 0;
    std::function<void(const CallRecord&)> _call_sink;
    std::vector<std::string> _reachable;
    std::map<std::uint64_t, std::shared_ptr<SimSession>> _sessions;
    std::uint64_t _next_session = 1;
    std::int64_t _next_number = 1;
    std::size_t _status_polls = 0;
    std::unique_ptr<norvane::SerialWorker> _thread;  // the service thread
    std::shared_ptr<sim::SubscribeState> _subscribe_state;
};

// Test hooks of the library's in-process data service.
namespace sim {
// The service the module functions drive (made with an empty fixture at first use when none was
// installed). Installing replaces it; null goes back to "none yet".
void install_service(std::shared_ptr<SimDataService> service);
std::shared_ptr<SimDataService> service();
// What rpc_init returns from now on (none: its own check of the config folder).
void set_rpc_init_result(std::optional<int> result);
// Back to the state of a process that has not called rpc_init: listeners closed, service dropped,
// settings cleared, the default client factory and wire settings restored.
void reset_library();
}  // namespace sim

}  // namespace datacenter
