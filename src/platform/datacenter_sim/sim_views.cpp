/*
 * Plays the quote servers and the terminal's schedules, panels and views. answer_views picks a
 * handler by interface and command name, decodes the BSON "param" and packs most answers as BSON
 * again. Quote commands read the fixture and overlay the keys chosen at run time, while view
 * commands work on remembered state alone. That state is kept per service in g_states, and every
 * handler that uses it holds g_mutex from before state_of until it returns.
 */
#include "platform/datacenter_sim/sim_views.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "platform/datacenter/checked_args.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::sim {
namespace {
using norvane::find_key;

constexpr double kUnknown = 1000000.0;

// The member at `key`, or `fallback` (a copy either way).
Value at_or(const Value& v, std::string_view key, Value fallback) {
    // The result is returned by value, so a caller may bind it to a const reference and the
    // temporary lives as long as that reference.
    const Value* found = norvane::find_key(v, key);
    return found ? *found : std::move(fallback);
}

// What the service remembers of the terminal's side while it lives.
struct ViewState {
    Value chosen = Value::object();  // data key -> "ip:port"
    // Each entry is the "addschedule" parameter plus a "tasks" list.
    Value schedules = Value::array();
    // Shared by all schedules of the service and never lowered, so a removed task's id is not
    // given out again.
    std::int64_t next_task = 1;
    Value views = Value::object();  // view id -> {view_type, title, group_id, pushes}
    Value panels = Value::array();
    Value graph = nullptr;
    Value custom = Value::array();
};

// Guards g_states and every ViewState in it. state_of does not lock, so its callers must already
// hold this and keep it while they use the returned reference.
std::mutex g_mutex;
// The weak pointer shows whether the service is still alive without prolonging its life.
std::map<const SimDataService*, std::pair<std::weak_ptr<SimDataService>, ViewState>> g_states;

// The state of this service; a dead service's entry (whose address may be reused) is dropped.
ViewState& state_of(SimDataService& service) {
    // Every call sweeps all entries; erase returns the following iterator, which keeps the loop
    // valid.
    for (auto it = g_states.begin(); it != g_states.end();)
        it = it->second.first.expired() ? g_states.erase(it) : std::next(it);
    auto& slot = g_states[&service];
    // A slot just created by operator[] has an empty weak pointer, which counts as expired, so
    // this test also sets up new services. The service must be owned by a shared_ptr for
    // shared_from_this to work. The returned reference points into a map node and survives changes
    // to other entries.
    if (slot.first.expired()) slot = {service.shared_from_this(), ViewState{}};
    return slot.second;
}

// Gives an empty mapping when the section is absent or not a mapping, so callers can look up keys
// without checks. The fallback is static because a reference to it is returned.
const Value& section(const Value& fixture) {
    static const Value empty = Value::object();
    const Value* s = find_key(norvane::member_or(fixture, "service", empty), "quote_servers");
    return s && s->is_object() ? *s : empty;
}

const Value& servers(const Value& fixture) {
    static const Value empty = Value::object();
    const Value* s = find_key(section(fixture), "servers");
    return s && s->is_object() ? *s : empty;
}

// Builds the text used to look up a server: ip "h" and port 80 give "h:80". A missing or wrongly
// typed part stays empty, so an empty parameter gives ":", and no error is raised here.
std::string address_of(const Value& param) {
    const Value* ip = find_key(param, "ip");
    const Value* port = find_key(param, "port");
    std::string a = ip && ip->is_string() ? ip->get<std::string>() : "";
    a += ":";
    if (port && port->is_number_integer()) a += std::to_string(port->get<std::int64_t>());
    return a;
}

// The information the service lists for one address.
Value info_of(const Value& fixture, const std::string& addr) {
    Value info = Value::object();
    auto colon = addr.rfind(':');
    // Splitting at the last colon keeps a host that itself contains colons whole. Without a colon
    // the entire text is the ip and the port is 0.
    info["ip"] = addr.substr(0, colon);
    // Text after the colon must begin with a number, as std::stoi throws otherwise.
    info["port"] = colon == std::string::npos ? 0 : std::stoi(addr.substr(colon + 1));
    const Value& s = at_or(servers(fixture), addr, Value::object());
    for (const char* key : {"username", "pwd", "keys"})
        if (const Value* v = find_key(s, key)) info[key] = *v;
    return info;
}

Value status_list(const Value& fixture, const ViewState& st) {
    Value status = at_or(section(fixture), "status", Value::object());
    if (!status.is_object()) status = Value::object();
    // Chosen keys are laid over a copy of the fixture's status, so a run-time choice wins and the
    // fixture stays unchanged. If the fixture maps "0_SH_L1" to "a:1" and the client chose "b:2",
    // the key is listed once, with "b:2".
    for (auto it = st.chosen.begin(); it != st.chosen.end(); ++it) status[it.key()] = it.value();
    Value out = Value::array();
    for (auto it = status.begin(); it != status.end(); ++it)
        out.push_back(Value{{"key", it.key()}, {"info", info_of(fixture, it.value().get<std::string>())}});
    return out;
}

// The pointer leads into st.schedules and is valid only until that list grows or shrinks. Looking
// up "name" in an entry without one adds a null, so a null name matches such an entry.
Value* find_schedule(ViewState& st, const Value& name) {
    for (auto& s : st.schedules)
        if (s["name"] == name) return &s;
    return nullptr;
}

Value quote_command(CallContext& ctx, const Value& fixture, const std::string& name, const Value& param) {
    const std::string addr = address_of(param);
    const Value& srv = servers(fixture);
    const Value* known = find_key(srv, addr);
    // Held to the end of the function, including while watch messages are pushed.
    std::lock_guard lock(g_mutex);
    ViewState& st = state_of(ctx.service);
    if (name == "quoteserverconnect") {
        if (!known) return Value{{"result", false}, {"error", "unknown server " + addr}};
        const Value* pwd = find_key(*known, "pwd");
        const Value& info = at_or(param, "info", Value::object());
        // The password is compared only for a "login" and only when the server lists one; a login
        // that sends no "info" then compares null and is refused.
        if (at_or(param, "operation", Value("")) == "login" && pwd && at_or(info, "pwd", Value()) != *pwd)
            return Value{{"result", false}, {"error", "login refused"}};
        return Value{{"result", true}, {"address", addr}};
    }
    if (name == "quoteserversetkey") {
        // The address is stored as given, without requiring that the fixture lists it. Later
        // status answers then carry just its ip and port.
        for (const auto& key : at_or(param, "keys", Value::array())) st.chosen[key.get<std::string>()] = addr;
        return Value::object();
    }
    if (name == "testload") {
        if (!known) return Value{{"load", kUnknown}, {"delay", kUnknown}, {"accessible", false}};
        Value r = Value::object();
        for (const char* key : {"load", "delay", "accessible"})
            if (const Value* v = find_key(*known, key)) r[key] = *v;
        return r;
    }
    if (name == "getavailablekey") {
        if (!known) return Value::object();
        return Value{{"result", at_or(*known, "available_keys", at_or(*known, "keys", Value::array()))}};
    }
    if (name == "getserverlist") {
        // An unknown address gives an empty list rather than an error.
        Value out = Value::array();
        if (known)
            for (const auto& member : at_or(*known, "group", Value::array({addr})))
                out.push_back(info_of(fixture, member.get<std::string>()));
        return Value{{"result", out}};
    }
    if (name == "getquoteserverconfig") {
        Value out = Value::array();
        // A "config" that is present but empty gives an empty answer; only its absence brings in
        // every server.
        if (const Value* config = find_key(section(fixture), "config")) {
            for (const auto& a : *config) out.push_back(info_of(fixture, a.get<std::string>()));
        } else {
            for (auto it = srv.begin(); it != srv.end(); ++it) out.push_back(info_of(fixture, it.key()));
        }
        return Value{{"result", out}};
    }
    if (name == "getquoteserverstatus") return Value{{"result", status_list(fixture, st)}};
    // watchquoteserverstatus
    for (const auto& entry : status_list(fixture, st)) {
        const Value& info = entry["info"];
        ctx.service.push_control("watchquoteserverstatus",
                                 to_bson(Value{{"address", address_of(info)}, {"status", "connected"}}));
    }
    return Value::object();
}

// Changes that succeed fall through to the shared {"result": true} at the end; refusals and the
// query return early.
Value view_command(CallContext& ctx, const std::string& name, const Value& param) {
    std::lock_guard lock(g_mutex);
    ViewState& st = state_of(ctx.service);
    if (name == "switchgraphview") {
        st.graph = param;
    } else if (name == "applyuipanelcontrol") {
        st.panels = at_or(param, "data", Value::array());
    } else if (name == "addschedule" || name == "modifyschedule") {
        // One lookup serves both commands: adding needs the name to be free, modifying needs it to
        // exist, and any other combination is refused below.
        Value* s = find_schedule(st, at_or(param, "name", Value()));
        if (name == "addschedule" && !s) {
            Value entry = param;
            // A new schedule starts without tasks, even if the parameter carried some.
            entry["tasks"] = Value::array();
            st.schedules.push_back(std::move(entry));
        } else if (name == "modifyschedule" && s) {
            // Merges member by member: changing only "hour" leaves the stored tasks and other
            // settings as they were.
            for (auto it = param.begin(); it != param.end(); ++it) (*s)[it.key()] = it.value();
        } else {
            return Value{{"result", false},
                         {"error", name == "addschedule" ? "schedule exists" : "no such schedule"}};
        }
    } else if (name == "addscheduledownloadtask") {
        Value* s = find_schedule(st, at_or(param, "name", Value()));
        if (!s) return Value{{"result", false}, {"error", "no such schedule"}};
        Value task = param;
        // The name only selects the schedule and is not stored in the task; the assigned id
        // replaces any "taskid" sent along.
        task.erase("name");
        task["taskid"] = st.next_task++;
        (*s)["tasks"].push_back(std::move(task));
    } else if (name == "removeschedule") {
        auto& list = st.schedules;
        for (auto it = list.begin(); it != list.end(); ++it)
            if ((*it)["name"] == at_or(param, "name", Value())) {
                // Erasing invalidates the iterator, so the loop must stop here. A name that
                // matches nothing still ends in success.
                list.erase(it);
                break;
            }
    } else if (name == "removescheduledownloadtask") {
        Value* s = find_schedule(st, at_or(param, "name", Value()));
        if (!s) return Value{{"result", false}, {"error", "no such schedule"}};
        // Accepts a list or a single id. With tasks 1, 2 and 3, the id 2 leaves 1 and 3 in order;
        // ids that match nothing are ignored, and a missing "taskids" removes nothing.
        const Value& ids = at_or(param, "taskids", Value::array());
        Value kept = Value::array();
        for (const auto& task : (*s)["tasks"]) {
            bool drop = false;
            for (const auto& id : ids.is_array() ? ids : Value::array({ids}))
                drop = drop || task["taskid"] == id;
            if (!drop) kept.push_back(task);
        }
        (*s)["tasks"] = std::move(kept);
    } else if (name == "queryschedule") {
        return Value{{"result", st.schedules}};
    } else {
        return Value();
    }
    return Value{{"result", true}};
}

// Admits names to quote_command, whose last branch has no name test: a name added here without its
// own branch there would be handled as "watchquoteserverstatus".
bool is_quote_command(const std::string& n) {
    return n == "quoteserverconnect" || n == "quoteserversetkey" || n == "testload" ||
           n == "getavailablekey" || n == "getserverlist" || n == "getquoteserverconfig" ||
           n == "getquoteserverstatus" || n == "watchquoteserverstatus";
}

// Keep in step with the branches of view_command, which answers null for a name it does not
// handle.
bool is_view_command(const std::string& n) {
    return n == "switchgraphview" || n == "applyuipanelcontrol" || n == "addschedule" ||
           n == "modifyschedule" || n == "addscheduledownloadtask" || n == "removeschedule" ||
           n == "removescheduledownloadtask" || n == "queryschedule";
}

// An absent or non-binary "param" becomes an empty mapping, so the handlers fall back to their
// defaults.
Value param_of(const Value& args) {
    const Value* p = find_key(args, "param");
    return p && p->is_binary() ? from_bson(Bson(p->get_binary().begin(), p->get_binary().end()))
                               : Value::object();
}

}  // namespace

std::optional<Value> answer_views(CallContext& ctx, const Value& fixture, const std::string& interface,
                                  const std::string& name, const Value& args) {
    if (interface == "commonControl") {
        if (name == "fetchquote") return Value::binary(to_bson(Value::object()));
        if (is_quote_command(name))
            return Value::binary(to_bson(quote_command(ctx, fixture, name, param_of(args))));
        if (is_view_command(name)) return Value::binary(to_bson(view_command(ctx, name, param_of(args))));
        return std::nullopt;
    }
    if (interface == "custom_data_control" && name == "pushzoviewdata") {
        std::lock_guard lock(g_mutex);
        state_of(ctx.service).custom.push_back(param_of(args));
        return Value::binary(to_bson(Value::object()));
    }
    // The view calls with a view id (the strategy runner's form, by request id, is not answered here).
    if (interface == "RPCClient" && args.contains("view_id")) {
        const std::string id = args.value("view_id", "");
        std::lock_guard lock(g_mutex);
        Value& views = state_of(ctx.service).views;
        if (name == "createView") {
            // This is an answer holding false, not the empty optional that means the call is not
            // handled. A view id can be created again only after it is closed.
            if (views.contains(id)) return false;
            views[id] = Value{{"view_type", int_arg(args, "view_type", 0)},
                              {"title", args.value("title", "")},
                              {"group_id", int_arg(args, "group_id", 0)},
                              {"pushes", 0}};
            return true;
        }
        // True only if the view existed.
        if (name == "closeView") return views.erase(id) > 0;
        if (name == "pushViewData") {
            if (!views.contains(id))
                return Value::binary(to_bson(Value{{"result", false}, {"error", "no such view"}}));
            // Rewrapped as "param" so that param_of can decode it; data that is not binary counts
            // as zero time tags.
            Value data = param_of(Value{{"param", at_or(args, "data", Value())}});
            // The counter covers the view's whole life, while "count" covers this push alone: a
            // second push with three time tags answers count 3 and pushes 2.
            views[id]["pushes"] = views[id]["pushes"].get<int>() + 1;
            return Value::binary(to_bson(Value{{"result", true},
                                               {"kind", args.value("kind", "")},
                                               {"count", at_or(data, "timetags", Value::array()).size()},
                                               {"pushes", views[id]["pushes"]}}));
        }
    }
    return std::nullopt;
}

}  // namespace datacenter::sim
