/*
 * Keeps one service client for the module and sends view, schedule, custom-data and panel requests
 * through it. Requests obtain the client from get_client, which hands out a live one or connects
 * again with the remembered address. View calls go straight to the client; the others build a
 * Value document and pass it to a control interface, mostly through command(). Connecting,
 * reconnecting and resetting are serialized by `connecting`, while `mutex` is held briefly around
 * the shared fields and released before a connection is opened or shut down.
 */
#include "brovik/zoview/zoview.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "brovik/zodata_core/zoconn.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "common/numtext.hpp"

namespace brovik::zoview {
namespace {

constexpr int kDefaultFallbackPort = 58610;

// `client` may be null or may point to a client that has lost its connection, so a non-null
// pointer alone does not mean it can be used.
struct State {
    std::mutex mutex;  // guards the fields below
    ClientPtr client;
    std::string last_ip;
    Value last_port;  // null: none remembered
    int fallback_port = kDefaultFallbackPort;
    std::mutex connecting;  // one connect at a time; taken before `mutex`
};

State& state() {
    // Initialization of a function-local static runs once even when several threads arrive
    // together. The object is never deleted, so its mutexes stay valid for threads still running
    // during process exit.
    static State* s = new State;  // used until the process ends
    return *s;
}

// Takes the client out; the caller shuts it down outside the lock (its callback thread may be inside
// get_client).
ClientPtr take_client(State& s) {
    std::lock_guard lock(s.mutex);
    // Leaves null behind, so a concurrent get_client finds no client and goes on to wait for
    // `connecting`.
    return std::exchange(s.client, nullptr);
}

// Accepts null, so callers can pass on whatever they took out without testing it.
void shut(const ClientPtr& c) {
    if (c) c->shutdown();
}

// The caller must hold `connecting` and must not hold `mutex`, which is locked here several times.
// On failure it throws with no client stored.
ClientPtr connect_locked(State& s, const std::string& ip, const Value& port, bool remember) {
    {
        ClientPtr current;
        {
            std::lock_guard lock(s.mutex);
            current = s.client;
        }
        // A live client wins over the arguments: ip, port and remember are ignored here. Changing
        // the address of a working connection therefore takes reconnect.
        if (current && current->is_connected()) return current;
        if (current) {
            ClientPtr lost;
            {
                std::lock_guard lock(s.mutex);
                // `mutex` was released since the client was read, so it is removed only if it is
                // still the one found disconnected. Otherwise `lost` stays null and shut does
                // nothing.
                if (s.client == current) lost = std::exchange(s.client, nullptr);
            }
            shut(lost);
        }
    }
    const std::string host = ip.empty() ? "localhost" : ip;
    int low = 0, high = 65535;
    std::vector<std::string> addrs;
    // Both elements must be integers; otherwise the full range 0 to 65535 stays in force. The pair
    // [58950, 58900] is swapped to low 58900, high 58950.
    const bool pair =
        port.is_array() && port.size() == 2 && port[0].is_number_integer() && port[1].is_number_integer();
    if (pair) {
        low = port[0].get<int>();
        high = port[1].get<int>();
        if (low > high) std::swap(low, high);
    }
    // Only a non-zero integer names a single address. Null, zero and a pair all go to discovery,
    // where `ip` plays no part.
    if (port.is_number_integer() && port.get<std::int64_t>() != 0) {
        addrs.push_back(host + ":" + std::to_string(port.get<std::int64_t>()));
    } else {
        // Without a port (or with a range) the discovered services and the fixed local port.
        addrs = zoconn::scan_available_server_addr();
        int fallback;
        {
            std::lock_guard lock(s.mutex);
            fallback = s.fallback_port;
        }
        const std::string local = "localhost:" + std::to_string(fallback);
        // Discovery may already have listed the local address, and adding it again would have it
        // tried twice. Otherwise it goes last, after the discovered services.
        if (std::find(addrs.begin(), addrs.end(), local) == addrs.end()) addrs.push_back(local);
    }
    ClientPtr client = zoconn::connect_any(addrs, low, high);
    // A client that came back unconnected is shut before the throw, so it does not linger. Nothing
    // has been stored yet, and the remembered address is still the earlier one.
    if (!client || !client->is_connected()) {
        shut(client);
        throw std::runtime_error(zodata::kNoServiceError);
    }
    std::lock_guard lock(s.mutex);
    s.client = client;
    if (remember) {
        s.last_ip = ip;
        s.last_port = port;
    }
    return client;
}

// Fetches the client anew for each request, so a lost connection is restored first, or the request
// fails with the connection error.
Value command(const std::string& name, const Value& param) {
    return zodata::_BSON_call_common(zodata::common_control(get_client()), name, param);
}

// The begin time is sent as a number, so "090000" becomes 90000 and an empty text becomes -1. The
// interval is multiplied by 1000: 60 seconds go out as 60000.
Value schedule_document(const std::string& name, const std::string& begin_time, std::int64_t interval,
                        bool run, bool only_work_date, bool always_run) {
    std::int64_t start = -1;
    if (!begin_time.empty()) {
        auto v = norvane::parse_int64(begin_time);
        if (!v) throw std::invalid_argument("schedule begin time must be HHMMSS: " + begin_time);
        start = *v;
    }
    return Value{{"name", name},
                 {"starttime", start},
                 {"endtime", -1},
                 {"interval", interval * 1000},
                 {"run", run},
                 {"onlyworkdate", only_work_date},
                 {"alwaysrun", always_run}};
}

}  // namespace

ClientPtr connect(const std::string& ip, const Value& port, bool remember_if_success) {
    State& s = state();
    std::lock_guard serial(s.connecting);
    return connect_locked(s, ip, port, remember_if_success);
}

ClientPtr reconnect(const std::string& ip, const Value& port, bool remember_if_success) {
    State& s = state();
    std::lock_guard serial(s.connecting);
    // The old client has to go first, since connect_locked would otherwise return it while it is
    // still connected. If the new attempt fails, the module is left without a client.
    shut(take_client(s));
    return connect_locked(s, ip, port, remember_if_success);
}

ClientPtr get_client() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.client && s.client->is_connected()) return s.client;
    }
    std::lock_guard serial(s.connecting);
    std::string ip;
    Value port;
    {
        std::lock_guard lock(s.mutex);
        ip = s.last_ip;
        port = s.last_port;
    }
    // Another thread may have connected while this one waited for `connecting`. connect_locked
    // checks the client again, so the waiting thread gets that one instead of opening a second.
    return connect_locked(s, ip, port, false);
}

// ---- views ----

Value create_view(const std::string& viewID, int view_type, const std::string& title, int group_id) {
    return get_client()->createView(viewID, view_type, title, group_id);
}

Value close_view(const std::string& viewID) { return get_client()->closeView(viewID); }

Value push_view_data(const std::string& viewID, const Value& datas) {
    auto reply = get_client()->pushViewData(viewID, "index", zoutil::encode_document(datas));
    return zoutil::decode_document(reply);
}

void switch_graph_view(const Value& stock_code, const Value& period, const Value& dividendtype,
                       const Value& graphtype) {
    command("switchgraphview", Value{{"stockcode", stock_code},
                                     {"period", period},
                                     {"dividendtype", dividendtype},
                                     {"graphtype", graphtype}});
}

// ---- schedules ----

void add_schedule(const std::string& schedule_name, const std::string& begin_time,
                  const std::string& /*finish_time*/, std::int64_t interval, bool run, bool only_work_date,
                  bool always_run) {
    command("addschedule",
            schedule_document(schedule_name, begin_time, interval, run, only_work_date, always_run));
}

void modify_schedule_task(const std::string& schedule_name, const std::string& begin_time,
                          const std::string& /*finish_time*/, std::int64_t interval, bool run,
                          bool only_work_date, bool always_run) {
    command("modifyschedule",
            schedule_document(schedule_name, begin_time, interval, run, only_work_date, always_run));
}

void add_schedule_download_task(const std::string& schedule_name, const std::vector<std::string>& stock_code,
                                const std::string& period, std::int64_t recentday,
                                const std::string& start_time, const std::string& end_time,
                                bool incrementally) {
    // Two parallel lists, matched by index: "600000.SH", "000001.SZ", "600001.SH" give markets
    // [SH, SZ] and codes [[600000, 600001], [000001]].
    std::vector<std::string> markets;
    std::vector<Value> codes;
    // Returns the market's code list, adding an empty one at first sight. The reference is good
    // only until the next new market, because growing `codes` may move its elements; use it at
    // once.
    auto slot = [&](const std::string& market) -> Value& {
        auto it = std::find(markets.begin(), markets.end(), market);
        if (it != markets.end()) return codes[static_cast<std::size_t>(it - markets.begin())];
        markets.push_back(market);
        codes.push_back(Value::array());
        return codes.back();
    };
    for (const auto& code : stock_code) {
        // Exactly one dot splits a code from its market. Text with none or several, such as
        // "a.b.c", is taken whole as a market name.
        if (std::count(code.begin(), code.end(), '.') == 1) {
            auto dot = code.find('.');
            slot(code.substr(dot + 1)).push_back(code.substr(0, dot));
        } else {
            // Assigning instead of appending discards codes gathered earlier for this market, so
            // the empty list stands for all of it.
            slot(code) = Value::array();  // a whole market
        }
    }
    command("addscheduledownloadtask", Value{{"name", schedule_name},
                                             {"market", markets},
                                             {"stockcode", codes},
                                             {"period", period},
                                             {"recentday", recentday},
                                             {"starttime", start_time},
                                             {"endtime", end_time},
                                             {"incrementally", incrementally}});
}

void remove_schedule(const std::string& schedule_name) {
    command("removeschedule", Value{{"name", schedule_name}});
}

void remove_schedule_download_task(const std::string& schedule_name, const Value& task_id) {
    command("removescheduledownloadtask", Value{{"name", schedule_name}, {"taskids", task_id}});
}

Value query_schedule_task() {
    Value reply = command("queryschedule", Value::object());
    const Value* result = norvane::find_key(reply, "result");
    return result ? *result : Value::array();
}

// ---- custom view data ----

void push_zoview_data(const Value& data_type, const Value& time, const Value& datas) {
    const bool one = time.is_number_integer();
    if (!one && !time.is_array())
        throw std::invalid_argument("push_zoview_data: time must be an integer or a list");
    if (!datas.is_object())
        throw std::invalid_argument("push_zoview_data: datas must be a mapping of names to values");
    // `names` and `types` run in step, one entry per name, while the values are split by kind. The
    // nth type 0 entry belongs to the nth list in `numeric`, and the nth type 3 entry to the nth
    // in `text`.
    Value names = Value::array(), types = Value::array(), numeric = Value::array(), text = Value::array();
    for (auto it = datas.begin(); it != datas.end(); ++it) {
        Value values = one ? Value::array({it.value()}) : it.value();
        if (!values.is_array())
            throw std::invalid_argument("push_zoview_data: the values of " + it.key() + " must be a list");
        // The first value is read below to choose the type, so an empty list has to be refused
        // here.
        if (values.empty()) throw std::invalid_argument("push_zoview_data: no values for " + it.key());
        names.push_back(it.key());
        // The first value decides for the whole list; later ones are not examined.
        if (values[0].is_string()) {
            types.push_back(3);
            text.push_back(std::move(values));
        } else {
            types.push_back(0);
            numeric.push_back(std::move(values));
        }
    }
    Value param{{"dataType", data_type},   {"timetags", one ? Value::array({time}) : time},
                {"names", names},          {"types", types},
                {"numericDatas", numeric}, {"stringDatas", text}};
    zodata::_BSON_call_common(zodata::custom_data_control(get_client()), "pushzoviewdata", param);
}

// ---- chart panels ----

UIPanel::UIPanel(std::string code_, std::string period_, Value figures_, int startX_, int startY_, int width_,
                 int height_)
    : code(std::move(code_)),
      period(std::move(period_)),
      figures(std::move(figures_)),
      startX(startX_),
      startY(startY_),
      width(width_),
      height(height_) {}

Value UIPanel::to_value() const {
    return Value{{"code", code},     {"period", period}, {"figures", figures}, {"startX", startX},
                 {"startY", startY}, {"width", width},   {"height", height}};
}

void apply_ui_panel_control(const std::vector<UIPanel>& info) {
    Value data = Value::array();
    for (const auto& panel : info) data.push_back(panel.to_value());
    command("applyuipanelcontrol", Value{{"data", data}});
}

namespace testkit {
void set_fallback_port(int port) {
    std::lock_guard lock(state().mutex);
    state().fallback_port = port;
}
void reset() {
    State& s = state();
    std::lock_guard serial(s.connecting);
    // take_client has released `mutex` by the time it returns. Taking the lock below any earlier
    // would deadlock, as std::mutex cannot be locked twice by one thread.
    shut(take_client(s));
    std::lock_guard lock(s.mutex);
    s.last_ip.clear();
    s.last_port = nullptr;
    s.fallback_port = kDefaultFallbackPort;
}
}  // namespace testkit

}  // namespace brovik::zoview
