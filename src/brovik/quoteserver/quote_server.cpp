/*
 * Turns each quote server operation into a named command on the shared client's control channel
 * and reads the reply back as QuoteServer objects or plain values. A QuoteServer holds nothing but
 * its information object, which address_param packs into the command, so what is changed through
 * info() goes out with the next call. Both status functions draw on one reader of the status
 * reply. The choice from the terminal's file builds on the rest: it widens each configured server
 * to its group, load tests the members that have wanted keys, and assigns each key to the quickest
 * usable one.
 */
#include "brovik/quoteserver/quote_server.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <pugixml.hpp>
#include <stdexcept>

#include "brovik/refdata/numbers.hpp"
#include "brovik/subscribe/callback_wrapper.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "common/numtext.hpp"
#include "common/type_names.hpp"

namespace brovik::zodata {
namespace fs = std::filesystem;
using norvane::find_key;

namespace {

// The member at `key`, or `fallback` (a copy either way).
Value at_or(const Value& v, std::string_view key, Value fallback) {
    const Value* found = norvane::find_key(v, key);
    return found ? *found : std::move(fallback);
}

// The client is asked for on each command and not kept, so no call here depends on an earlier one
// having stored it.
Value command(const std::string& name, const Value& param) {
    return _BSON_call_common(common_control(get_client()), name, param);
}

// A reply without a list under "result" gives an empty vector. An entry without ip or port makes
// the QuoteServer constructor throw, and the whole list is lost with it.
std::vector<QuoteServer> servers_of(const Value& reply) {
    std::vector<QuoteServer> out;
    if (const Value* result = find_key(reply, "result"); result && result->is_array())
        for (const auto& info : *result) out.emplace_back(info);
    return out;
}

std::string part_text(const Value& info, const char* key) {
    const Value* v = find_key(info, key);
    return v ? norvane::to_text(*v) : std::string();
}

// Anything but a JSON number counts as unknown, even a text such as "12". It then sorts behind
// real delays below 1000000 and is passed over in the final choice.
double number_or_unknown(const Value& info, const char* key) {
    const Value* v = find_key(info, key);
    return v && v->is_number() ? v->get<double>() : kUnknownLoad;
}

}  // namespace

// The pointers are looked up in `_info`, not in the parameter, which has been moved from. With ip
// "h1" and no port the message reads "invalid address, ip:h1, port:None".
QuoteServer::QuoteServer(Value info) : _info(std::move(info)) {
    const Value* ip = find_key(_info, "ip");
    const Value* port = find_key(_info, "port");
    if (!ip || !norvane::is_truthy(*ip) || !port || !norvane::is_truthy(*port))
        throw std::invalid_argument("invalid address, ip:" + (ip ? norvane::to_text(*ip) : "None") +
                                    ", port:" + (port ? norvane::to_text(*port) : "None"));
}

std::string QuoteServer::ip() const { return part_text(_info, "ip"); }

// A port may be a number or a text: 8000 and "8000" both give 8000, so they count as one server
// when addresses are compared. What yields no integer gives 0.
std::int64_t QuoteServer::port() const {
    const Value p = at_or(_info, "port", 0);
    return p.is_number() ? zodata::detail::integral(p).value_or(0)
                         : norvane::parse_int64(norvane::to_text(p)).value_or(0);
}

// Masks a copy, as `_info` must keep the real password for later commands.
std::string QuoteServer::text() const {
    Value shown = _info;
    if (shown.is_object() && shown.contains("pwd")) shown["pwd"] = kPasswordMask;
    return norvane::to_text(shown);
}

// Sends ip and port as they were given, not as ip() and port() read them, so a text port stays
// text. The full information travels along under "info".
Value QuoteServer::address_param() const {
    return Value{
        {"ip", at_or(_info, "ip", nullptr)}, {"port", at_or(_info, "port", nullptr)}, {"info", _info}};
}

Value QuoteServer::connect() const {
    Value p = address_param();
    p["operation"] = "login";
    return command("quoteserverconnect", p);
}

void QuoteServer::disconnect() const {
    Value p = address_param();
    p["operation"] = "logout";
    command("quoteserverconnect", p);
}

void QuoteServer::set_key(const std::vector<std::string>& key_list) const {
    Value p = address_param();
    p["keys"] = key_list;
    command("quoteserversetkey", p);
}

Value QuoteServer::test_load() const { return command("testload", address_param()); }

// A "result" is passed on in whatever shape it has; only a missing one becomes an empty array.
Value QuoteServer::get_available_quote_key() const {
    Value reply = command("getavailablekey", address_param());
    const Value* result = find_key(reply, "result");
    return result ? *result : Value::array();
}

std::vector<QuoteServer> QuoteServer::get_server_list() const {
    return servers_of(command("getserverlist", address_param()));
}

std::vector<QuoteServer> get_quote_server_config() {
    return servers_of(command("getquoteserverconfig", Value::object()));
}

namespace {
// A vector of pairs keeps the service's order, which a std::map would replace by key order. Keys
// that are not text are converted, so 7 becomes "7".
std::vector<std::pair<std::string, Value>> status_entries() {
    Value reply = command("getquoteserverstatus", Value::object());
    std::vector<std::pair<std::string, Value>> out;
    const Value* result = find_key(reply, "result");
    if (!result || !result->is_array()) return out;
    for (const auto& entry : *result) {
        const Value key_value = at_or(entry, "key", "");
        std::string key = key_value.is_string() ? key_value.get<std::string>() : norvane::to_text(key_value);
        Value info = at_or(entry, "info", Value::object());
        // A key listed twice keeps its first place and its last server.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
        if (it != out.end())
            it->second = std::move(info);
        else
            out.emplace_back(std::move(key), std::move(info));
    }
    return out;
}
}  // namespace

// Stricter than show_quote_server_status: an entry without ip or port throws here, while there it
// is shown as ":".
std::vector<std::pair<std::string, QuoteServer>> get_quote_server_status() {
    std::vector<std::pair<std::string, QuoteServer>> out;
    for (auto& [key, info] : status_entries()) out.emplace_back(key, QuoteServer(std::move(info)));
    return out;
}

Value show_quote_server_status() {
    Value out = Value::object();
    for (const auto& [key, info] : status_entries())
        out[key] = part_text(info, "ip") + ":" + part_text(info, "port");
    return out;
}

void watch_quote_server_status(QuoteStatusCallback callback) {
    // The shared push wrapper: BSON decoded, an error printed with the others and swallowed.
    datacenter::PushCallback wrapped;
    if (callback) wrapped = subscribe_callback_wrapper(std::move(callback));
    auto client = get_client();
    // The handler is registered before the command goes out, so a push that follows at once finds
    // it. Both steps use the same `client`.
    client->registerCommonControlCallback("watchquoteserverstatus", std::move(wrapped));
    _BSON_call_common(common_control(client), "watchquoteserverstatus", Value::object());
}

// ---- choosing servers from the terminal's file ----

namespace {

// Only a missing attribute is an error here; an empty one passes and comes back as "".
std::string required_attribute(const pugi::xml_node& node, const char* name, const fs::path& file) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) throw std::runtime_error(file.string() + ": a QuoterServer element lacks the attribute " + name);
    return a.value();
}

}  // namespace

void fetch_quote_server_from_config(const std::string& root_path, const std::vector<std::string>& key_list) {
    // Made absolute because the service gets this path and need not share the caller's working
    // directory.
    const fs::path root = fs::absolute(root_path).lexically_normal();
    command("fetchquote", Value{{"dir", root.string()}});

    const fs::path file = root / "userdata_mini" / "users" / "zoquoterconfig.xml";
    // With `ec` a failed file check does not throw; it ends the function as a missing file does.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_file(file.c_str());
    if (!parsed)
        throw std::runtime_error(file.string() + ": malformed XML (" + parsed.description() + " at offset " +
                                 std::to_string(parsed.offset) + ")");

    // Servers with wanted keys, by (ip, port) in order of first recording.
    std::vector<QuoteServer> recorded;
    // Maps to an index, since pointers into `recorded` would dangle when it grows.
    std::map<std::pair<std::string, std::int64_t>, std::size_t> slot;
    for (pugi::xml_node node : doc.document_element().child("QuoterServers").children("QuoterServer")) {
        if (std::string(node.attribute("quotertype").value()) != "0") continue;
        const std::string address = required_attribute(node, "address", file);
        const std::string port_text = required_attribute(node, "port", file);
        const std::string username = required_attribute(node, "username", file);
        const std::string password = required_attribute(node, "password", file);
        auto port = norvane::parse_int64(port_text);
        if (!port)
            throw std::runtime_error(file.string() + ": the port of " + address +
                                     " is not a number: " + port_text);
        QuoteServer configured(
            Value{{"ip", address}, {"port", *port}, {"username", username}, {"pwd", password}});
        for (auto& server : configured.get_server_list()) {
            Value keys = Value::array();
            if (const Value* served = find_key(server.info(), "keys"); served && !served->is_null()) {
                if (!served->is_array())
                    throw std::runtime_error("the keys of server " + server.ip() + " are not a list");
                for (const auto& k : *served) {
                    // A served "SH_L1" becomes "0_SH_L1", the form used in key_list.
                    std::string key = "0_" + norvane::to_text(k);
                    if (std::find(key_list.begin(), key_list.end(), key) != key_list.end())
                        keys.push_back(key);
                }
            }
            // Servers without a wanted key are never load tested; with an empty key_list that is
            // every server.
            if (keys.empty()) continue;
            // The narrowed, prefixed list replaces the served one, because the grouping by key
            // below reads it from here.
            server.info()["keys"] = keys;
            auto id = std::make_pair(server.ip(), server.port());
            if (auto it = slot.find(id); it != slot.end()) {
                recorded[it->second] = std::move(server);
            } else {
                slot.emplace(id, recorded.size());
                recorded.push_back(std::move(server));
            }
        }
    }

    // Load tests; each server listed under each of its keys, keys in order of first listing.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> by_key;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        Value load = recorded[i].test_load();
        for (const char* k : {"load", "delay", "accessible"})
            if (!find_key(load, k))
                throw std::runtime_error("load test of " + recorded[i].ip() + ":" +
                                         std::to_string(recorded[i].port()) + " gave no " + k);
        // the whole reply joins the server's information
        if (load.is_object())
            for (auto& [k, v] : load.items()) recorded[i].info()[k] = v;
        for (const auto& k : recorded[i].info()["keys"]) {
            const std::string key = k.get<std::string>();
            auto it =
                std::find_if(by_key.begin(), by_key.end(), [&](const auto& e) { return e.first == key; });
            // insert may move the elements, so its returned iterator replaces the old one.
            if (it == by_key.end()) it = by_key.insert(by_key.end(), {key, {}});
            it->second.push_back(i);
        }
    }

    for (auto& [key, list] : by_key) {
        // With delays 30, 12 and unknown the order is 12, 30, 1000000; if the server at 12 is not
        // accessible, the one at 30 is chosen. Equal delays keep the recorded order. A key without
        // a usable server gets no command and raises no error.
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            return number_or_unknown(recorded[a].info(), "delay") <
                   number_or_unknown(recorded[b].info(), "delay");
        });
        for (std::size_t i : list) {
            const Value& info = recorded[i].info();
            if (number_or_unknown(info, "load") != kUnknownLoad &&
                number_or_unknown(info, "delay") != kUnknownLoad && norvane::is_truthy(info["accessible"])) {
                recorded[i].set_key({key});
                break;
            }
        }
    }
}

}  // namespace brovik::zodata
