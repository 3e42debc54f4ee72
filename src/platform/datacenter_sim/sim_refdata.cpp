/*
 * Answers reference-data calls from two sources: the fixture, which is only read here, and a tree
 * of user folders and sectors kept per service in memory. answer_refdata picks the handler by
 * interface and name; the RPCClient calls mostly return plain values, while the control commands
 * take a BSON document under "param" and reply with one. sector_command changes the tree, and
 * members_at and sector_list merge it with the fixture's sectors. The trees are shared by all
 * threads, so each access to them holds g_mutex.
 */
#include "platform/datacenter_sim/sim_refdata.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/datacenter/checked_args.hpp"

namespace datacenter::sim {
namespace {

using norvane::find_key;

constexpr const char* kTopFolder = "我的";

// The user's tree of one service: folder names and sectors with their members, by name.
struct UserTree {
    // Starts with the top folder, so a command that names no parent finds one in a fresh tree.
    std::set<std::string> folders{kTopFolder};
    std::map<std::string, std::string> sector_parent;
    std::map<std::string, std::vector<std::string>> members;
};

// Trees of the services alive; a service's tree goes with it (entries of gone services are swept).
struct Held {
    // Weak, so that a tree doesn't keep its service alive, and so that an entry left by a gone
    // service can be told from a live one at the same address.
    std::weak_ptr<const SimDataService> owner;
    UserTree tree;
};
std::mutex g_mutex;
std::map<const SimDataService*, Held> g_trees;  // only touched under g_mutex

// The tree of `svc`, made when missing; g_mutex held.
UserTree& tree_of(const SimDataService& svc) {
    // Sweeping comes before the lookup: a new service may be allocated at a gone one's address and
    // would otherwise inherit its tree.
    for (auto it = g_trees.begin(); it != g_trees.end();)
        it = it->second.owner.expired() ? g_trees.erase(it) : std::next(it);
    auto [it, fresh] = g_trees.try_emplace(&svc);
    if (fresh) it->second.owner = svc.weak_from_this();
    return it->second.tree;
}

// The tree of `svc` when it has one; g_mutex held.
const UserTree* find_tree(const SimDataService& svc) {
    auto it = g_trees.find(&svc);
    // This lookup doesn't sweep, so it has to check for an expired owner itself.
    if (it == g_trees.end() || it->second.owner.expired()) return nullptr;
    return &it->second.tree;
}

const Value& refdata(const Value& fixture) {
    static const Value empty = Value::object();
    const Value* r = find_key(fixture, "refdata");
    return r && r->is_object() ? *r : empty;
}

// Returns a reference into `v` or to a static empty object, so calls can be nested without
// copying, but `v` must outlive the result. The value found may be of any kind; callers that need
// an array or object check for it.
const Value& section(const Value& v, const char* key) {
    static const Value empty = Value::object();
    const Value* s = find_key(v, key);
    return s ? *s : empty;
}

// Entries that are not strings are dropped, and anything but a list gives no texts.
std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& v : list)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Value list_of(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// The name, or the name followed by the first unused number from 1.
std::string free_name(const std::string& name, bool overwrite,
                      const std::function<bool(const std::string&)>& taken) {
    // With overwrite a taken name is returned as it is. Without it, "A" becomes "A1", or "A2" when
    // "A1" is taken too.
    if (!taken(name) || overwrite) return name;
    for (int i = 1;; ++i)
        if (!taken(name + std::to_string(i))) return name + std::to_string(i);
}

Value sector_command(const SimDataService& svc, const std::string& name, const Value& p) {
    // Held for the whole command, since the references into the tree used below are valid only
    // while no other thread can change it.
    std::lock_guard lock(g_mutex);
    UserTree& tree = tree_of(svc);
    // An empty or non-text parent means the top folder; an unknown one throws before anything is
    // changed.
    auto parent_of = [&](const Value& v) {
        std::string parent = v.is_string() ? v.get<std::string>() : std::string();
        if (parent.empty()) parent = kTopFolder;
        if (!tree.folders.count(parent)) throw Error("sector folder not found: " + parent);
        return parent;
    };
    // Looks only among the user's sectors, so adding to, removing from or resetting a sector that
    // just the fixture has throws.
    auto sector_of = [&]() -> std::vector<std::string>& {
        const std::string s = p.value("sectorname", "");
        auto it = tree.members.find(s);
        if (it == tree.members.end()) throw Error("sector not found: " + s);
        return it->second;
    };
    const bool overwrite = p.value("overwrite", true);
    if (name == "createsectorfolder") {
        // Called for its check alone: an unknown parent is refused, but the folder is stored
        // without its parent.
        parent_of(p.value("parent", Value("")));
        const std::string folder = free_name(p.value("foldername", ""), overwrite,
                                             [&](const std::string& n) { return tree.folders.count(n) > 0; });
        tree.folders.insert(folder);
        return Value{{"result", folder}};
    }
    if (name == "createsector") {
        const std::string parent = parent_of(p.value("parent", Value("")));
        const std::string sector = free_name(p.value("sectorname", ""), overwrite,
                                             [&](const std::string& n) { return tree.members.count(n) > 0; });
        // A sector that exists already, reached with overwrite, keeps its members and parent.
        if (!tree.members.count(sector)) {
            tree.members[sector] = {};
            tree.sector_parent[sector] = parent;
        }
        return Value{{"result", sector}};
    }
    if (name == "addsector") {
        auto& m = sector_of();
        // Keeps the order and adds no duplicates: [A] with B, A, B added becomes [A, B].
        for (const auto& code : texts(p.value("stocklist", Value::array())))
            if (std::find(m.begin(), m.end(), code) == m.end()) m.push_back(code);
        return Value{{"result", true}};
    }
    if (name == "removestockfromsector") {
        auto& m = sector_of();
        for (const auto& code : texts(p.value("stocklist", Value::array())))
            m.erase(std::remove(m.begin(), m.end(), code), m.end());
        return Value{{"result", true}};
    }
    if (name == "resetsector") {
        sector_of() = texts(p.value("stocklist", Value::array()));
        return Value{{"result", true}};
    }
    // removesector
    const std::string s = p.value("sectorname", "");
    // An unknown sector is no error here; the result is just false.
    const bool known = tree.members.erase(s) > 0;
    tree.sector_parent.erase(s);
    return Value{{"result", known}};
}

// A user's sector comes first, hiding a fixture sector of the same name, and has no history: its
// present members are returned whatever the time tag.
Value members_at(const SimDataService& svc, const Value& fixture, const std::string& sector,
                 std::int64_t timetag) {
    {
        std::lock_guard lock(g_mutex);
        if (const UserTree* t = find_tree(svc))
            if (auto it = t->members.find(sector); it != t->members.end()) return list_of(it->second);
    }
    // -1 asks for the current membership and skips the history.
    if (timetag != -1) {
        // The latest recorded membership at or before the time tag.
        const Value& history = section(section(refdata(fixture), "sector_history"), sector.c_str());
        Value best = Value::array();
        std::int64_t best_time = 0;
        bool found = false;
        if (history.is_array())
            for (const auto& h : history) {
                const std::int64_t t = int_arg(h, "time", std::int64_t{0});
                // The records need not be sorted, and of equal times the later record wins. For
                // time tag 250 and records at 100, 300 and 200, the first is taken, the second
                // refused and the third replaces the first.
                if (t <= timetag && (!found || t >= best_time)) {
                    best = h.value("members", Value::array());
                    best_time = t;
                    found = true;
                }
            }
        // A time tag before the first record falls through to the current membership.
        if (found) return best;
    }
    const Value& current = section(section(fixture, "sectors"), sector.c_str());
    return current.is_array() ? current : Value::array();
}

// The fixture's names come first, then the user's in map order, without those the fixture already
// gave.
Value sector_list(const SimDataService& svc, const Value& fixture) {
    Value out = Value::array();
    const Value& sectors = section(fixture, "sectors");
    for (auto it = sectors.begin(); it != sectors.end(); ++it) out.push_back(it.key());
    std::lock_guard lock(g_mutex);
    if (const UserTree* t = find_tree(svc))
        for (const auto& [name, m] : t->members)
            if (!sectors.contains(name)) out.push_back(name);
    return out;
}

// Codes without records are left out of the reply; a known code with none of the requested tables
// stays, with an empty object.
Value financial(const Value& fixture, const Value& args) {
    const Value& rows = section(refdata(fixture), "financial");
    const auto tables = texts(args.value("tables", Value::array()));
    Value out = Value::object();
    for (const auto& code : texts(args.value("codes", Value::array()))) {
        const Value* by_table = find_key(rows, code);
        if (!by_table || !by_table->is_object()) continue;
        Value entry = Value::object();
        for (const auto& t : tables)
            if (const Value* r = find_key(*by_table, t)) entry[t] = *r;
        out[code] = std::move(entry);
    }
    return out;
}

// Without a binary "param" the command runs on an empty object, that is, on its defaults.
Value param_of(const Value& args) {
    const Value* p = find_key(args, "param");
    return p && p->is_binary() ? from_bson(Bson(p->get_binary().begin(), p->get_binary().end()))
                               : Value::object();
}

}  // namespace

std::optional<Value> answer_refdata(CallContext& ctx, const Value& fixture, const std::string& interface,
                                    const std::string& name, const Value& args) {
    const SimDataService& svc = ctx.service;
    const Value& rd = refdata(fixture);
    if (interface == "RPCClient") {
        if (name == "get_instrument_detail") {
            const Value* rec = find_key(section(fixture, "instruments"), args.value("code", ""));
            // An unknown code gives zero bytes, not an encoded empty document.
            if (!rec || !rec->is_object()) return Value::binary(Bson{});
            return Value::binary(to_bson(*rec));
        }
        if (name == "get_stock_type") {
            const Value* types = find_key(section(rd, "stock_types"), args.value("code", ""));
            return types ? *types : Value::object();
        }
        if (name == "is_stock_type") {
            const Value* types = find_key(section(rd, "stock_types"), args.value("code", ""));
            const Value* v = types ? find_key(*types, args.value("tag", "")) : nullptr;
            return v && v->is_boolean() ? *v : Value(false);
        }
        if (name == "get_stock_list_in_sector")
            return members_at(svc, fixture, args.value("sector", ""),
                              int_arg(args, "timetag", std::int64_t{-1}));
        if (name == "get_weight_in_index") {
            const Value* w = find_key(section(rd, "index_weights"), args.value("index_code", ""));
            return w ? *w : Value::object();
        }
        if (name == "get_sector_list") return sector_list(svc, fixture);
        if (name == "get_financial_data") return financial(fixture, args);
        return std::nullopt;
    }
    if (interface != "commonControl" && interface != "custom_data_control") return std::nullopt;
    // sector_command treats any name it doesn't test for as "removesector", so a name added here
    // needs its own branch there.
    if (name == "createsectorfolder" || name == "createsector" || name == "addsector" ||
        name == "removestockfromsector" || name == "removesector" || name == "resetsector")
        return Value::binary(to_bson(sector_command(svc, name, param_of(args))));
    if (name == "getwpmarketlist") {
        const Value* wp = find_key(rd, "wp_markets");
        return Value::binary(to_bson(wp && wp->is_object() ? *wp : Value::object()));
    }
    if (name == "getauthorizedmarketlist") {
        const Value* markets = find_key(rd, "authorized_markets");
        // Without the fixture entry the document is empty and has no "result" key, which differs
        // from an empty market list.
        return Value::binary(to_bson(markets ? Value{{"result", *markets}} : Value::object()));
    }
    return std::nullopt;
}

}  // namespace datacenter::sim
