/*
 * Turns decoded initialisation results into text and errors. Entries are read through small
 * helpers that tolerate missing keys, so an incomplete entry gives empty parts in the message. The
 * per-entry check raises ConnectionError, and calls back for the full server status only when an
 * entry is not done.
 */
#include "brovik/zodata_core/init_status.hpp"

#include <cmath>

namespace brovik::zodatacenter {
using norvane::Value;

namespace {

// A missing key yields one shared null, so lookups can be chained. Otherwise the reference points
// into `v`, which must outlive it.
const Value& field(const Value& v, const char* key) {
    static const Value none;
    const Value* f = norvane::find_key(v, key);
    return f ? *f : none;
}

std::string text(const Value& v) { return v.is_null() ? std::string() : norvane::to_text(v); }

bool nonzero(const Value& v) { return norvane::is_truthy(v); }

}  // namespace

std::string login_address(const Value& entry) {
    const Value& login = field(entry, "loginparam");
    const Value& port = field(login, "port");
    // Starting text, replaced below only for floats in range: 4001.0 ends as "4001".
    std::string port_text = text(port);
    // A port sent as a float reads as the whole number it holds; one no long long holds (NaN, 1e300)
    // keeps its own text rather than a cast.
    if (port.is_number_float() && std::isfinite(port.get<double>()) && std::abs(port.get<double>()) < 9.2e18)
        port_text = std::to_string(static_cast<long long>(port.get<double>()));
    return text(field(login, "ip")) + ":" + port_text;
}

std::string server_status_text(const Value& server_list) {
    Value shown = Value::object();
    auto add = [&](const Value& entry) {
        if (!entry.is_object()) return;
        std::string status;
        if (nonzero(field(entry, "errorcode"))) {
            status = text(field(entry, "boerror"));
        } else {
            status = text(field(entry, "resultdesc"));
            if (nonzero(field(entry, "resultcode"))) status += ", " + text(field(entry, "reason"));
        }
        // Entries with the same address share a key, so the later status replaces the earlier one.
        shown[login_address(entry)] = status;
    };
    // Any other kind of value adds nothing and gives the text of an empty mapping.
    if (server_list.is_object() || server_list.is_array())
        for (const auto& entry : server_list) add(entry);
    return norvane::to_text(shown);
}

void check_init_entry(const std::string& key, const Value& entry,
                      const std::function<std::string()>& status_text) {
    const std::string head = "行情连接初始化异常 ";
    const Value& done = field(entry, "done");
    // The number type is required, so a `done` of true or "1" counts as not done.
    if (!(done.is_number() && done == 1)) {
        throw ConnectionError(head + key + ", 未找到支持该市场的连接, 当前连接状态:" + status_text());
    }
    const std::string addr = login_address(entry);
    // Tested before resultcode, so when both are set the boerror text is reported.
    if (nonzero(field(entry, "errorcode")))
        throw ConnectionError(head + key + ", " + addr + " " + text(field(entry, "boerror")));
    if (nonzero(field(entry, "resultcode")))
        throw ConnectionError(head + addr + " " + text(field(entry, "resultdesc")) + " " +
                              text(field(entry, "reason")));
}

}  // namespace brovik::zodatacenter
