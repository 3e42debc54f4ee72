#pragma once
// The terminal's data-service library as the kit uses it: the module functions that drive a data
// service inside this process (the registered backend's, see backend.hpp), and the client class
// RPCClient that talks to a data service.
//
// Types: a BSON document travels as `Bson` (the bytes of one document, or of several documents
// concatenated where a call says so). Mappings and lists are `Value`; inside a Value a BSON
// document is a binary value. "v2" arrays are made by the factory given to register_create_nparray.
//
// Failures of a call raise `datacenter::Error` (text message); a call that cannot complete because
// the connection is lost raises `datacenter::ConnectionLost`. Callbacks run on a thread of the
// library (one serial thread per client), never with a lock of the library held, so a callback may
// make synchronous calls on the same client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/value.hpp"

namespace datacenter {

using norvane::Value;
using Bson = std::vector<std::uint8_t>;

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class ConnectionLost : public Error {
  public:
    using Error::Error;
};

// ---- arrays ("v2" results) ----

// A block of memory owned by the library; the block lives while any copy of `owner` does.
struct MemoryCapsule {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes
};
// Whatever the registered factory made of one block (for the kit: an array viewing the block).
using NdArray = std::shared_ptr<void>;
// factory(shape, element type, capsule, item size). The element type is a text such as "<f8" or
// "<i8", or for records a list of [field name, element type text] pairs.
using ArrayFactory = std::function<NdArray(const std::vector<std::int64_t>& shape, const Value& dtype,
                                           MemoryCapsule capsule, std::size_t item_size)>;

// ---- module functions ----

// Initialises the library once per process; negative on failure (an unusable config folder).
int rpc_init(const std::string& config_dir);
// Port on which the data service of this process accepts clients (after listen), 0 when none.
int get_local_server_port();
// Factory for the arrays of "v2" results; an empty function unregisters it.
void register_create_nparray(ArrayFactory factory);

// Settings of the in-process data service, read by start_init_quote.
void set_config_dir(const std::string& dir);
void set_data_home_dir(const std::string& dir);
void set_token(const std::string& token);
void set_kline_mirror_enabled(const std::vector<std::string>& markets);
void set_index_mirror_enabled(const std::vector<std::string>& markets);
void set_wholequote_market_list(const std::vector<std::string>& markets);
void set_watch_market_list(const std::vector<std::string>& markets);    // empty: all markets
void set_allow_optmize_address(const std::vector<std::string>& addrs);  // "ip:port"; empty: all
void set_future_realtime_mode(bool enable);
void set_quote_time_version(bool v2);
void set_kline_cutting_mode(const std::string& mode);    // "accumulate" (default) or "fixed"
void set_thousand_source_mode(const std::string& mode);  // "server" (default) or "local"

// Opens the library's log; starts the in-process data service's initialisation (asynchronous).
void log_init();
void start_init_quote();
// {"init_done": bool, ...}.
Value get_status();
// {"done": 0 when no market rights, "markets": [market codes]}.
Value fetch_auth_markets();
// For each key asked ("0_SH_L1"), in the order asked: that market's init result as BSON
// ({done, errorcode, boerror, resultcode, resultdesc, reason, loginparam{ip, port}}).
std::vector<std::pair<std::string, Bson>> fetch_init_result(const std::vector<std::string>& keys);
// BSON of the server list status: {address: {loginparam, errorcode, boerror, resultcode, resultdesc,
// reason}}.
Bson fetch_server_list_status();
// Serves the in-process data service on the first port of [first_port, last_port] that can be
// opened on `ip`; (ip, port) with port 0 on failure (also before start_init_quote).
std::pair<std::string, int> listen(const std::string& ip, int first_port, int last_port);
// Stops the in-process data service and all listening.
void shutdown();

// ---- the client ----

// Push data: a BSON document, or an already decoded mapping.
using PushData = std::variant<Bson, Value>;
using PushCallback = std::function<void(const PushData& data)>;
// Progress of supply_history_data2: {finished, total (negative: failure), message, result (binary
// BSON on completion)}; returns whether the download is done.
using ProgressCallback = std::function<bool(const Value& progress)>;
// Engine pushes for one request id: (type text, BSON record, error text); returns true when handled.
using ExternalRespCallback =
    std::function<bool(const std::string& type, const Bson& data, const std::string& error)>;

struct ConnectResult {
    int code = 0;  // negative on failure
    std::string message;
};

// Result of get_market_data3, by version:
// - "v2": bar periods: v2_index = [[codes], [time labels]] and v2_arrays field -> 2-D array
//   (rows codes, columns time labels); other periods: v2_index null and v2_arrays code -> 1-D
//   array of records. `data` is null.
// - "v3" and "" (level 2): data = {code: [records with `time`]}.
// - "v4": data = [[code, [row labels], [[field, element type text, binary column]...]]...].
// - "v5": data = binary, one Arrow IPC stream.
struct MarketData {
    Value data;
    Value v2_index;
    std::vector<std::pair<std::string, NdArray>> v2_arrays;
};

class RPCClient {
  public:
    virtual ~RPCClient() = default;

    // -- session --
    virtual void init() = 0;
    // Reads the client settings of `section` from an ini file; negative on failure.
    virtual int load_config(const std::string& path, const std::string& section) = 0;
    // Address of the data service, "ip:port".
    virtual void set_config_addr(const std::string& addr) = 0;
    // Callback for the service's pushes under a command name ("watchbrovikstatus",
    // "watchquoteserverstatus", "genfactorindex"); a later one replaces the earlier; empty clears.
    virtual void registerCommonControlCallback(const std::string& name, PushCallback callback) = 0;
    // Connects to the address set; code negative on failure with the reason in `message`.
    virtual ConnectResult connect() = 0;
    virtual bool is_connected() = 0;
    // Ends the connection; pending calls fail, pushes stop. Safe to call twice.
    virtual void shutdown() = 0;
    virtual std::string get_data_dir() = 0;  // "" when the service has none set
    virtual std::string get_app_dir() = 0;
    virtual Bson get_server_tag() = 0;        // the service's information
    virtual std::string get_peer_addr() = 0;  // "ip:port" of the service

    // -- named commands: (command name, BSON parameters) -> BSON reply --
    virtual Bson commonControl(const std::string& name, const Bson& param) = 0;
    virtual Bson custom_data_control(const std::string& name, const Bson& param) = 0;

    // -- market data --
    // start/end: millisecond time tag (number) or text ("" no bound, "YYYYMMDD", "YYYYMMDDhhmmss").
    virtual MarketData get_market_data3(const std::vector<std::string>& fields,
                                        const std::vector<std::string>& codes, const std::string& period,
                                        const Value& start, const Value& end, std::int64_t count,
                                        const std::string& dividend_type, bool fill_data,
                                        const std::string& version, bool read_local, bool read_server,
                                        int debug_mode, const std::string& data_dir) = 0;
    // Records of one local data file, each one BSON document.
    virtual std::vector<Bson> read_local_data(const std::string& path, const Value& start, const Value& end,
                                              std::int64_t count) = 0;
    // JSON text {code: tick record}.
    virtual std::string get_full_tick(const std::vector<std::string>& codes) = 0;
    // Mapping of dividend-factor rows of one code between two dates ("YYYYMMDD").
    virtual Value get_divid_factors(const std::string& code, const std::string& start,
                                    const std::string& end) = 0;
    // Flat list [key, [values], key, [values], ...] of one code at a date.
    virtual Value get_divid_factors(const std::string& code, const std::string& date) = 0;

    // -- subscriptions (callbacks may be empty: no pushes) --
    // meta, region, param as BSON; -> subscription number.
    virtual std::int64_t subscribe_quote(const Bson& meta, const Bson& region, const Bson& param,
                                         PushCallback callback) = 0;
    virtual std::int64_t subscribe_whole_quote(const std::vector<std::string>& codes, const Bson& param,
                                               PushCallback callback) = 0;
    virtual Value unsubscribe_quote(std::int64_t number) = 0;

    // -- downloads --
    // Returns when the download is done.
    virtual void supply_history_data(const std::string& code, const std::string& period,
                                     const std::string& start, const std::string& end) = 0;
    // Starts a download; progress arrives on the callback. True when already done on return.
    virtual bool supply_history_data2(const std::vector<std::string>& codes, const std::string& period,
                                      const std::string& start, const std::string& end, const Bson& param,
                                      ProgressCallback on_progress) = 0;
    virtual void stop_supply_history_data2() = 0;
    virtual Value down_index_weight() = 0;
    virtual Value down_history_contracts(bool incrementally) = 0;
    virtual Value down_cb_data() = 0;

    // -- formulas and the strategy engine --
    virtual Value subscribeFormula(const std::string& request_id, const Bson& param,
                                   PushCallback callback) = 0;
    virtual Bson subscribeFormulaSync(const std::string& request_id, const Bson& param) = 0;
    virtual Value unsubscribeFormula(const std::string& request_id) = 0;
    virtual Bson callFormula(const std::string& request_id, const std::string& function,
                             const Bson& param) = 0;
    virtual void register_external_resp_callback(const std::string& request_id,
                                                 ExternalRespCallback callback) = 0;
    // callFormula for a report whose reply nothing reads: sent after every call made before it,
    // without waiting for its reply. An error reply reaches `on_error` on a thread of the library,
    // no lock of it held. ConnectionLost when it cannot be sent. Here: the waiting call.
    using PostErrorCallback = std::function<void(const std::string& error)>;
    virtual void postFormula(const std::string& request_id, const std::string& function, const Bson& param,
                             PostErrorCallback on_error) {
        try {
            (void)callFormula(request_id, function, param);
        } catch (const ConnectionLost&) {
            throw;
        } catch (const Error& e) {
            if (on_error) on_error(e.what());
        }
    }
    // While on, posted reports may wait, in order, for the next call that waits for its reply (or
    // until enough of them gather): for a back-test's walk, where nothing of the engine's side is
    // read before such a call. Turning it off sends what waits. Here: nothing waits.
    virtual void set_post_batching(bool on) { (void)on; }
    // Returns once every push the service sent this client before the call has been handled by
    // the client's callbacks; false when that did not happen within `bound` or the connection is
    // lost. Called from one of the callbacks it returns true at once: those queued behind the
    // caller cannot run before it returns.
    virtual bool sync_pushes(std::chrono::milliseconds bound) {
        (void)bound;
        return true;
    }

    // -- terminal views --
    virtual Value createView(const std::string& view_id, int view_type, const std::string& title,
                             int group_id) = 0;
    // The strategy runner's form: the view document as BSON under a request id.
    virtual Value createView(const std::string& request_id, const Bson& document) = 0;
    virtual Value closeView(const std::string& view_id) = 0;
    virtual Bson pushViewData(const std::string& view_id, const std::string& kind, const Bson& data) = 0;

    // -- reference data --
    // Concatenated BSON of the code's instrument record; empty when the code is unknown.
    virtual Bson get_instrument_detail(const std::string& code) = 0;
    virtual Value get_stock_type(const std::string& code) = 0;  // {type name: bool}
    virtual bool is_stock_type(const std::string& code, const std::string& tag) = 0;
    // Member codes; timetag -1 = current membership, else a millisecond time tag.
    virtual Value get_stock_list_in_sector(const std::string& sector, std::int64_t timetag) = 0;
    virtual Value get_weight_in_index(const std::string& index_code) = 0;  // {code: weight}
    virtual Value get_sector_list() = 0;                                   // [sector names]
    // {code: {table: [row mappings]}}.
    virtual Value get_financial_data(const std::vector<std::string>& codes,
                                     const std::vector<std::string>& tables, const std::string& start,
                                     const std::string& end, const std::string& report_type) = 0;

    // -- calendars, contracts --
    // [time tags of trading days]; start/end as in get_market_data3; count -1 = all.
    virtual Value get_trading_dates_by_market(const std::string& market, const Value& start, const Value& end,
                                              std::int64_t count) = 0;
    virtual Value get_holidays() = 0;                                         // [YYYYMMDD integers]
    virtual Value get_market_last_trade_date(const std::string& market) = 0;  // time tag
    virtual std::string get_main_contract(const std::string& code) = 0;
    virtual Bson get_cb_info(const std::string& code) = 0;
    virtual Value get_ipo_info(const std::string& start, const std::string& end) = 0;  // [records]
};

// Clients are made through one factory so tests can put their own in place. Without one, the
// registered backend's client, else one that reaches its service over the loopback wire at the
// address set with set_config_addr.
using ClientFactory = std::function<std::shared_ptr<RPCClient>()>;
std::shared_ptr<RPCClient> make_client();
// Replaces the factory; an empty function restores the default.
void set_client_factory(ClientFactory factory);

// Bounds of the loopback wire (settable so tests run in milliseconds).
struct WireSettings {
    int connect_timeout_ms = 3000;    // TCP connect
    int handshake_timeout_ms = 3000;  // hello answered
    int keepalive_ms = 2000;          // ping interval; silence for three intervals drops the connection
    // A call the service does not answer within this fails (a live connection that swallows one
    // call must not hold its caller for ever).
    int call_timeout_ms = 60000;
    std::uint32_t max_frame = 64u << 20;
};
WireSettings wire_settings();
void set_wire_settings(const WireSettings& settings);

}  // namespace datacenter
