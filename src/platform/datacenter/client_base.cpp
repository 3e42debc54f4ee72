/*
 * Turns typed client calls into named requests with one mapping of arguments, and turns the
 * replies back into strings, numbers, BSON bytes or arrays. A call goes through invoke, which the
 * transport supplies, and its reply through a small converter that throws Error on an unexpected
 * kind. In the other direction the transport hands frames to deliver, which queues them on one
 * worker thread, where dispatch finds the callback by token, name or request id. The callback
 * tables, the token counter and the address share one mutex, which is released before a request is
 * sent or a callback runs. A callback is stored before the request that may trigger it, so an
 * early push finds its target.
 */
#include "platform/datacenter/client_base.hpp"

#include <condition_variable>
#include <fstream>

#include "platform/datacenter/bson_documents.hpp"
#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::detail {

namespace {

// Marks the bytes as a binary value; bson_reply and push_data test for that same kind on the way
// back.
Value bin(const Bson& b) { return Value::binary(b); }

Value list_of(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// A BSON reply: raw bytes as sent, a mapping encoded; null gives `none` (empty or {}).
Bson bson_reply(const Value& v, bool empty_on_null = false) {
    // Bytes pass through unchecked: whether they form a valid document shows when the caller
    // decodes them.
    if (v.is_binary()) return Bson(v.get_binary().begin(), v.get_binary().end());
    if (v.is_null()) return empty_on_null ? Bson{} : to_bson(Value::object());
    if (v.is_object()) return to_bson(v);
    // Lists, texts, numbers and booleans end here, since none of them can stand as a BSON
    // document.
    throw Error("data service reply is not a BSON document");
}

// Null reads as an empty text, so callers cannot tell "no value" from an empty one.
std::string text_reply(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    throw Error("data service reply is not a text");
}

bool bool_reply(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    // A nonzero number counts as true, so 1 and 0.5 are true and 0 is false. Null is refused here;
    // a caller that accepts it has to test for it first.
    if (v.is_number()) return v.get<double>() != 0;
    throw Error("data service reply is not a boolean");
}

// Stricter than checked_int64: a reply of 3.0 is refused here, where checked_int64 would cut it to
// 3.
std::int64_t int_reply(const Value& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    throw Error("data service reply is not an integer");
}

// Binary data reaches the callback as Bson and other kinds as the Value itself. Unlike bson_reply
// it refuses nothing, so a callback must expect null, lists and plain values too.
PushData push_data(const Value& v) {
    if (v.is_binary()) return Bson(v.get_binary().begin(), v.get_binary().end());
    return v;
}

}  // namespace

ClientBase::ClientBase() : _callbacks("datacenter-callbacks") {}
// Queued tasks hold a plain pointer to this object, so the worker is stopped while the mutex and
// the tables still exist. The derived transport is already destroyed by now, and invoke with it,
// which is why a transport stops the callbacks earlier, in its own shutdown.
ClientBase::~ClientBase() { _callbacks.stop(); }

void ClientBase::stop_callbacks() { _callbacks.stop(); }

// Checks that the section header exists and reads no settings from it: 0 when found, -1 when the
// file cannot be opened.
int ClientBase::load_config(const std::string& path, const std::string& section) {
    std::ifstream in(path);
    if (!in) return -1;
    std::string line, want = "[" + section + "]";
    while (std::getline(in, line)) {
        // getline leaves the '\r' of a CRLF file on the line, which would make the comparison
        // below fail.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        // Compares from the first non-blank character to the end of the line. For section
        // "server", "  [server] " matches, while "[server] ; note" and "[Server]" do not.
        if (start != std::string::npos && line.compare(start, std::string::npos, want) == 0) return 0;
    }
    return -2;  // the file holds no such section
}

void ClientBase::set_config_addr(const std::string& addr) {
    // status_changed reads the address on whichever thread reports the change, hence the lock.
    std::lock_guard lock(_mutex);
    _addr = addr;
}

std::string ClientBase::config_addr() const {
    std::lock_guard lock(_mutex);
    // The copy is made before the lock is released, so a later set_config_addr cannot change what
    // the caller holds.
    return _addr;
}

void ClientBase::registerCommonControlCallback(const std::string& name, PushCallback callback) {
    // Read before the move below, after which the state of callback is unspecified.
    bool set = static_cast<bool>(callback);
    {
        // The lock covers just the table. Held across the call below, it would block dispatch for
        // the whole round trip.
        std::lock_guard lock(_mutex);
        if (set)
            _control[name] = std::move(callback);
        else
            _control.erase(name);
    }
    // Without a connection the change stays local: the table is updated and no request is sent
    // from here.
    if (is_connected()) call("registerCommonControlCallback", Value{{"name", name}, {"callback", set}});
}

std::string ClientBase::get_data_dir() { return text_reply(call("get_data_dir", Value::object())); }
std::string ClientBase::get_app_dir() { return text_reply(call("get_app_dir", Value::object())); }
Bson ClientBase::get_server_tag() { return bson_reply(call("get_server_tag", Value::object())); }
std::string ClientBase::get_peer_addr() { return text_reply(call("get_peer_addr", Value::object())); }

// The command name travels as the call's name under its own interface, not under "RPCClient" as
// with requests made through call.
Bson ClientBase::commonControl(const std::string& name, const Bson& param) {
    return bson_reply(invoke("commonControl", name, Value{{"param", bin(param)}}));
}

Bson ClientBase::custom_data_control(const std::string& name, const Bson& param) {
    return bson_reply(invoke("custom_data_control", name, Value{{"param", bin(param)}}));
}

MarketData ClientBase::get_market_data3(const std::vector<std::string>& fields,
                                        const std::vector<std::string>& codes, const std::string& period,
                                        const Value& start, const Value& end, std::int64_t count,
                                        const std::string& dividend_type, bool fill_data,
                                        const std::string& version, bool read_local, bool read_server,
                                        int debug_mode, const std::string& data_dir) {
    Value r = call("get_market_data3", Value{{"fields", list_of(fields)},
                                             {"codes", list_of(codes)},
                                             {"period", period},
                                             {"start", start},
                                             {"end", end},
                                             {"count", count},
                                             {"dividend_type", dividend_type},
                                             {"fill_data", fill_data},
                                             {"version", version},
                                             {"read_local", read_local},
                                             {"read_server", read_server},
                                             {"debug_mode", debug_mode},
                                             {"data_dir", data_dir}});
    // The reply is taken apart by moving its members out, so r must not be read again for a part
    // already moved.
    MarketData out;
    if (!r.is_object()) throw Error("data service reply is not market data");
    if (auto it = r.find("data"); it != r.end()) out.data = std::move(*it);          // large results: no copy
    if (auto it = r.find("v2_index"); it != r.end()) out.v2_index = std::move(*it);  // a label per bar
    auto found = r.find("v2_arrays");
    // A reply without "v2_arrays", or with an empty list there, is valid and leaves out.v2_arrays
    // empty.
    Value* arrays = found == r.end() ? nullptr : &*found;
    if (arrays && arrays->is_array() && !arrays->empty()) {
        // Looked up once there are arrays to build, so a program that registered no factory can
        // still fetch data that comes without them.
        ArrayFactory factory = array_factory();
        if (!factory) throw Error("no array factory registered (register_create_nparray)");
        for (auto& item : *arrays) {
            // An entry is a pair of a name and a mapping, as in ["close", {"bytes": ..., "shape":
            // [240], "dtype": ..., "itemsize": 8}]. One bad entry fails the whole call.
            if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_object())
                throw Error("malformed array in market data reply");
            Value& a = item[1];
            auto bytes = a.find("bytes");
            if (bytes == a.end() || !bytes->is_binary()) throw Error("malformed array in market data reply");
            // The reply's own buffer becomes the array's block: no copy.
            auto block = std::make_shared<std::vector<std::uint8_t>>(
                std::move(static_cast<std::vector<std::uint8_t>&>(bytes->get_binary())));
            std::vector<std::int64_t> shape;
            // A missing shape gives an empty vector. A dimension of 2.7 becomes 2, while an
            // infinite or too large one throws with "shape" in the message.
            for (const auto& d : a.value("shape", Value::array())) shape.push_back(checked_int64(d, "shape"));
            const std::int64_t item_size = int_arg(a, "itemsize", std::int64_t{0});
            // Must come before the cast to size_t below, which would turn -1 into the largest size
            // there is.
            if (item_size < 0) throw Error("malformed array in market data reply: itemsize is negative");
            // The raw pointer holds only while the vector lives and is not resized, so the capsule
            // gets the shared owner along with it.
            MemoryCapsule cap{block, block->data(), block->size()};
            out.v2_arrays.emplace_back(item[0].get<std::string>(),
                                       factory(shape, a.value("dtype", Value()), std::move(cap),
                                               static_cast<std::size_t>(item_size)));
        }
    }
    return out;
}

std::vector<Bson> ClientBase::read_local_data(const std::string& path, const Value& start, const Value& end,
                                              std::int64_t count) {
    Value r =
        call("read_local_data", Value{{"path", path}, {"start", start}, {"end", end}, {"count", count}});
    std::vector<Bson> out;
    // Null means no records and gives an empty list, not an error.
    if (r.is_null()) return out;
    if (!r.is_array()) throw Error("data service reply is not a list");
    // A null element becomes an encoded empty mapping; an element of another non-document kind
    // throws and discards the records read so far.
    for (const auto& d : r) out.push_back(bson_reply(d));
    return out;
}

std::string ClientBase::get_full_tick(const std::vector<std::string>& codes) {
    Value r = call("get_full_tick", Value{{"codes", list_of(codes)}});
    // A text reply is returned as it is; another kind is serialized, so the caller gets text
    // either way.
    return r.is_string() ? r.get<std::string>() : r.dump();
}

Value ClientBase::get_divid_factors(const std::string& code, const std::string& start,
                                    const std::string& end) {
    return call("get_divid_factors", Value{{"code", code}, {"start", start}, {"end", end}});
}

Value ClientBase::get_divid_factors(const std::string& code, const std::string& date) {
    // Same remote name as the overload above; the service can tell the two by "date" in place of
    // "start" and "end".
    return call("get_divid_factors", Value{{"code", code}, {"date", date}});
}

std::int64_t ClientBase::add_push(PushCallback cb) {
    std::lock_guard lock(_mutex);
    // Counts up from 1 and is shared with supply_history_data2, so a push and a progress callback
    // do not get the same token. 0 is not handed out, which lets dispatch use it for a frame
    // without a token.
    std::int64_t token = _next_token++;
    _push[token] = std::move(cb);
    return token;
}

std::int64_t ClientBase::subscribe_with_token(const std::string& name, Value args, PushCallback callback) {
    // Stored before the request goes out, because the first push may arrive before the
    // subscription number does. Without a callback the token is null and nothing is stored.
    Value token = callback ? Value(add_push(std::move(callback))) : Value();
    args["token"] = token;
    Value r;
    try {
        r = call(name, std::move(args));
    } catch (...) {
        // No subscription number will come to file this token under, so unsubscribe_quote could
        // not remove the callback later.
        if (!token.is_null()) {
            std::lock_guard lock(_mutex);
            _push.erase(token.get<std::int64_t>());
        }
        throw;
    }
    std::int64_t number = int_reply(r);
    if (!token.is_null()) {
        std::lock_guard lock(_mutex);
        // Lets unsubscribe_quote get from number to callback. If the first token is 1 and the
        // service answers 57, _push[1] holds the callback and _sub_token[57] is 1; unsubscribing
        // 57 removes both.
        _sub_token[number] = token.get<std::int64_t>();
    }
    return number;
}

std::int64_t ClientBase::subscribe_quote(const Bson& meta, const Bson& region, const Bson& param,
                                         PushCallback callback) {
    return subscribe_with_token("subscribe_quote",
                                Value{{"meta", bin(meta)}, {"region", bin(region)}, {"param", bin(param)}},
                                std::move(callback));
}

std::int64_t ClientBase::subscribe_whole_quote(const std::vector<std::string>& codes, const Bson& param,
                                               PushCallback callback) {
    return subscribe_with_token("subscribe_whole_quote",
                                Value{{"codes", list_of(codes)}, {"param", bin(param)}}, std::move(callback));
}

Value ClientBase::unsubscribe_quote(std::int64_t number) {
    // The request comes first: if it throws, the callback stays in place and pushes still reach
    // it. Once it is removed, pushes for it that are still queued are dropped in dispatch.
    Value r = call("unsubscribe_quote", Value{{"number", number}});
    std::lock_guard lock(_mutex);
    // A subscription made without a callback has no entry here, and neither has an unknown number;
    // both are skipped.
    if (auto it = _sub_token.find(number); it != _sub_token.end()) {
        _push.erase(it->second);
        _sub_token.erase(it);
    }
    return r;
}

void ClientBase::supply_history_data(const std::string& code, const std::string& period,
                                     const std::string& start, const std::string& end) {
    call("supply_history_data", Value{{"code", code}, {"period", period}, {"start", start}, {"end", end}});
}

bool ClientBase::supply_history_data2(const std::vector<std::string>& codes, const std::string& period,
                                      const std::string& start, const std::string& end, const Bson& param,
                                      ProgressCallback on_progress) {
    Value token;
    if (on_progress) {
        std::lock_guard lock(_mutex);
        // Token and table entry are taken under one lock, so a concurrent subscription cannot draw
        // the same number.
        token = _next_token;
        // The entry outlives this call, since progress may go on after the reply; dispatch removes
        // it once the callback returns true.
        _progress[_next_token++] = std::move(on_progress);
    }
    Value r = call("supply_history_data2", Value{{"codes", list_of(codes)},
                                                 {"period", period},
                                                 {"start", start},
                                                 {"end", end},
                                                 {"param", bin(param)},
                                                 {"token", token}});
    // Null is tested first because bool_reply would throw on it; here it means false.
    return r.is_null() ? false : bool_reply(r);
}

void ClientBase::stop_supply_history_data2() { call("stop_supply_history_data2", Value::object()); }
Value ClientBase::down_index_weight() { return call("down_index_weight", Value::object()); }
Value ClientBase::down_history_contracts(bool incrementally) {
    return call("down_history_contracts", Value{{"incrementally", incrementally}});
}
Value ClientBase::down_cb_data() { return call("down_cb_data", Value::object()); }

Value ClientBase::subscribeFormula(const std::string& request_id, const Bson& param, PushCallback callback) {
    // Must be taken before the move; it also tells the service whether a callback is there.
    bool has = static_cast<bool>(callback);
    if (has) {
        std::lock_guard lock(_mutex);
        // A second subscription under the same request id replaces the callback; one without a
        // callback leaves the stored one alone.
        _formula[request_id] = std::move(callback);
    }
    return call("subscribeFormula",
                Value{{"request_id", request_id}, {"param", bin(param)}, {"callback", has}});
}

Bson ClientBase::subscribeFormulaSync(const std::string& request_id, const Bson& param) {
    return bson_reply(call("subscribeFormulaSync", Value{{"request_id", request_id}, {"param", bin(param)}}));
}

Value ClientBase::unsubscribeFormula(const std::string& request_id) {
    Value r = call("unsubscribeFormula", Value{{"request_id", request_id}});
    std::lock_guard lock(_mutex);
    // Reached after the service has answered, so results that arrive during the round trip are
    // still delivered.
    _formula.erase(request_id);
    return r;
}

Bson ClientBase::callFormula(const std::string& request_id, const std::string& function, const Bson& param) {
    // The function name is the call's name under the "callFormula" interface, and the request id
    // goes among the arguments.
    return bson_reply(
        invoke("callFormula", function, Value{{"request_id", request_id}, {"param", bin(param)}}));
}

void ClientBase::register_external_resp_callback(const std::string& request_id,
                                                 ExternalRespCallback callback) {
    // Same pattern as registerCommonControlCallback: the flag is read before the move, the table
    // changes under the lock, and the service is told after the lock is released.
    bool set = static_cast<bool>(callback);
    {
        std::lock_guard lock(_mutex);
        if (set)
            _external[request_id] = std::move(callback);
        else
            _external.erase(request_id);
    }
    if (is_connected())
        call("register_external_resp_callback", Value{{"request_id", request_id}, {"callback", set}});
}

Value ClientBase::createView(const std::string& view_id, int view_type, const std::string& title,
                             int group_id) {
    return call(
        "createView",
        Value{{"view_id", view_id}, {"view_type", view_type}, {"title", title}, {"group_id", group_id}});
}

Value ClientBase::createView(const std::string& request_id, const Bson& document) {
    // Shares its remote name with the overload above; the argument keys set the two forms apart.
    return call("createView", Value{{"request_id", request_id}, {"document", bin(document)}});
}

Value ClientBase::closeView(const std::string& view_id) {
    return call("closeView", Value{{"view_id", view_id}});
}

Bson ClientBase::pushViewData(const std::string& view_id, const std::string& kind, const Bson& data) {
    return bson_reply(call("pushViewData", Value{{"view_id", view_id}, {"kind", kind}, {"data", bin(data)}}));
}

Bson ClientBase::get_instrument_detail(const std::string& code) {
    // Null gives zero bytes here, not an encoded empty mapping, so a caller can test empty() for
    // "no detail".
    return bson_reply(call("get_instrument_detail", Value{{"code", code}}), true);
}

Value ClientBase::get_stock_type(const std::string& code) {
    return call("get_stock_type", Value{{"code", code}});
}

bool ClientBase::is_stock_type(const std::string& code, const std::string& tag) {
    // A null reply throws here, unlike in supply_history_data2, where it counts as false.
    return bool_reply(call("is_stock_type", Value{{"code", code}, {"tag", tag}}));
}

Value ClientBase::get_stock_list_in_sector(const std::string& sector, std::int64_t timetag) {
    return call("get_stock_list_in_sector", Value{{"sector", sector}, {"timetag", timetag}});
}

Value ClientBase::get_weight_in_index(const std::string& index_code) {
    return call("get_weight_in_index", Value{{"index_code", index_code}});
}

Value ClientBase::get_sector_list() { return call("get_sector_list", Value::object()); }

Value ClientBase::get_financial_data(const std::vector<std::string>& codes,
                                     const std::vector<std::string>& tables, const std::string& start,
                                     const std::string& end, const std::string& report_type) {
    return call("get_financial_data", Value{{"codes", list_of(codes)},
                                            {"tables", list_of(tables)},
                                            {"start", start},
                                            {"end", end},
                                            {"report_type", report_type}});
}

Value ClientBase::get_trading_dates_by_market(const std::string& market, const Value& start, const Value& end,
                                              std::int64_t count) {
    return call("get_trading_dates_by_market",
                Value{{"market", market}, {"start", start}, {"end", end}, {"count", count}});
}

Value ClientBase::get_holidays() { return call("get_holidays", Value::object()); }

Value ClientBase::get_market_last_trade_date(const std::string& market) {
    return call("get_market_last_trade_date", Value{{"market", market}});
}

std::string ClientBase::get_main_contract(const std::string& code) {
    // A null reply gives an empty string, so callers should check for that before using the
    // contract.
    return text_reply(call("get_main_contract", Value{{"code", code}}));
}

Bson ClientBase::get_cb_info(const std::string& code) {
    // As in get_instrument_detail, null comes back as zero bytes.
    return bson_reply(call("get_cb_info", Value{{"code", code}}), true);
}

Value ClientBase::get_ipo_info(const std::string& start, const std::string& end) {
    return call("get_ipo_info", Value{{"start", start}, {"end", end}});
}

// ---- pushes ----

bool ClientBase::sync_pushes(std::chrono::milliseconds bound) {
    // On the callback thread the marker would sit behind the callback now running, so waiting for
    // it could not succeed.
    if (_callbacks.running_in_this_thread()) return true;
    // Fixed before the round trip, so its time counts against the bound, though nothing here cuts
    // that call short.
    const auto until = std::chrono::steady_clock::now() + bound;
    try {
        // Frames come in the order sent: once this answer is in, the pushes before it are queued.
        call("sync_pushes", Value::object());
    } catch (const ConnectionLost&) {
        // Pushes still on their way may be lost with the connection, so their delivery cannot be
        // promised.
        return false;
    } catch (const Error&) {
        // a service without the round trip: the pushes read so far are what can be waited for
    }
    struct Marker {
        std::mutex mutex;
        std::condition_variable reached;
        bool done = false;
    };
    // Shared with the queued task, which may run after this method has timed out and returned; a
    // marker on the stack would be gone by then.
    auto marker = std::make_shared<Marker>();
    // The worker runs tasks one after another, so the marker is reached once the pushes queued
    // before it have been handled. If the worker refuses the task there is nothing to wait for.
    if (!_callbacks.post([marker] {
            {
                // Set under the mutex, so the change cannot fall between the waiter's test of done
                // and its sleep and be missed.
                std::lock_guard lock(marker->mutex);
                marker->done = true;
            }
            marker->reached.notify_all();
        }))
        return false;
    // Checked in slices: a lost connection ends the wait too.
    std::unique_lock lock(marker->mutex);
    // Tested again after each wake-up, as a wait may end without a notification. done comes before
    // the deadline, so a marker reached at the last moment still counts.
    while (!marker->done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until || !is_connected()) return false;
        // Wakes at least every 50 ms to look at the connection: with 120 ms left, the waits end
        // after about 50, 100 and 120 ms.
        marker->reached.wait_until(lock, std::min(until, now + std::chrono::milliseconds(50)));
    }
    return true;
}

void ClientBase::deliver(Value frame) {
    // The frame is moved into the task, so large push data is not copied here. The result of post
    // is ignored: a frame the worker refuses is dropped without notice.
    _callbacks.post([this, frame = std::move(frame)] { dispatch(frame); });
}

void ClientBase::status_changed(bool connected) {
    // The address is read now, not when the callback runs, so a later set_config_addr does not
    // alter a queued status.
    Value status{{"address", config_addr()}, {"status", connected ? "connected" : "disconnected"}};
    // Shaped like a control frame from the service, so it waits its turn behind queued pushes and
    // finds its callback in _control. The data is a mapping, so the callback gets a Value, not
    // Bson.
    deliver(Value{{"op", "control"}, {"name", "watchbrovikstatus"}, {"data", std::move(status)}});
}

// Runs on the worker thread. A frame with an unknown op, or one whose callback is no longer
// registered, is ignored.
void ClientBase::dispatch(const Value& frame) {
    std::string op = frame.value("op", "");
    const Value data = frame.value("data", Value());
    // Callbacks are copied out and called without the lock: a callback may call this client.
    if (op == "push") {
        PushCallback cb;
        {
            std::lock_guard lock(_mutex);
            // A frame without a token looks up 0, which add_push does not hand out, so it matches
            // nothing.
            auto it = _push.find(frame.value("token", std::int64_t{0}));
            if (it != _push.end()) cb = it->second;
        }
        if (cb) cb(push_data(data));
    } else if (op == "progress") {
        ProgressCallback cb;
        std::int64_t token = frame.value("token", std::int64_t{0});
        {
            std::lock_guard lock(_mutex);
            auto it = _progress.find(token);
            if (it != _progress.end()) cb = it->second;
        }
        // Returning true means the callback is finished, and further progress frames for the token
        // find no entry. The lock is taken again just for the erase, since the callback itself ran
        // without it.
        if (cb && cb(data)) {
            std::lock_guard lock(_mutex);
            _progress.erase(token);
        }
    } else if (op == "control" || op == "formula") {
        PushCallback cb;
        {
            std::lock_guard lock(_mutex);
            // Both tables have the same type and differ in the key: control frames are found by
            // "name", formula frames by "request_id".
            auto& table = op == "control" ? _control : _formula;
            auto it = table.find(frame.value(op == "control" ? "name" : "request_id", ""));
            if (it != table.end()) cb = it->second;
        }
        if (cb) cb(push_data(data));
    } else if (op == "external") {
        ExternalRespCallback cb;
        {
            std::lock_guard lock(_mutex);
            auto it = _external.find(frame.value("request_id", ""));
            if (it != _external.end()) cb = it->second;
        }
        // Null data reaches the callback as an encoded empty mapping, and a missing type or error
        // as an empty string.
        if (cb) cb(frame.value("type", ""), bson_reply(data), frame.value("error", ""));
    }
}

}  // namespace datacenter::detail
