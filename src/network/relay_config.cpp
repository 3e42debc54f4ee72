/*
 * Turns a configuration document and optional arguments into the relay client's settings, and
 * picks the folder for its data. resolve_settings looks values up through section() and key_of(),
 * where a null pointer stands for something absent; a non-empty argument beats the document, and
 * the document beats the built-in default. current_storage_env gathers the surroundings of the
 * process into a struct, and choose_storage_dir decides from that struct and its argument alone,
 * without touching the disk.
 */
#include "network/relay_config.hpp"

#include <cstdlib>

#include "common/install_settings.hpp"
#include "common/paths.hpp"

namespace norvane::network {
namespace {

// A missing section counts as an empty mapping; a present one must be a mapping (null included).
const Value* section(const Value& parent, const char* key, const char* path) {
    const Value* v = find_key(parent, key);
    if (v == nullptr) return nullptr;
    // `path` is the full dotted name and serves only the message; the lookup uses `key` within
    // `parent`.
    if (!v->is_object()) throw RelayConfigError(std::string("配置项 ") + path + " 必须是映射");
    return v;
}

// Accepts a null parent, so a key can be asked of a section that is missing without a test at each
// call.
const Value* key_of(const Value* parent, const char* key) {
    return parent ? find_key(*parent, key) : nullptr;
}

bool given(const std::optional<std::string>& arg) { return arg && !arg->empty(); }

// Works on plain text with a given separator, so Windows paths can be built on any platform. An
// empty `a` adds no separator, and one already at its end is not doubled: "/" and "data" give
// "/data".
std::string join(const std::string& a, const std::string& b, char sep) {
    if (a.empty()) return b;
    if (a.back() == sep) return a + b;
    return a + sep + b;
}

}  // namespace

const std::string& default_relay_ws_url() {
    static const std::string url = install::relay_client_url();
    return url;
}

Value default_relay_config() {
    Value cfg = Value::object();
    cfg["communication"]["websocket"]["client"]["url"] = default_relay_ws_url();
    cfg["communication"]["websocket"]["server"]["host"] = "localhost";
    cfg["communication"]["websocket"]["server"]["port"] = 8001;
    return cfg;
}

RelaySettings resolve_settings(const Value& config, const std::optional<std::string>& ws_url,
                               const std::optional<std::string>& auth_url,
                               const std::optional<std::string>& username,
                               const std::optional<std::string>& password) {
    if (!config.is_object()) throw RelayConfigError("配置文件内容必须是映射");
    // The sections are checked before the arguments, so a wrong kind throws even if arguments
    // supply all the settings.
    const Value* comm = section(config, "communication", "communication");
    const Value* ws = comm ? section(*comm, "websocket", "communication.websocket") : nullptr;
    const Value* client = ws ? section(*ws, "client", "communication.websocket.client") : nullptr;
    const Value* server = ws ? section(*ws, "server", "communication.websocket.server") : nullptr;
    const Value* auth = comm ? section(*comm, "auth", "communication.auth") : nullptr;
    const Value* first_user = nullptr;
    if (const Value* users = key_of(auth, "users")) {
        // The order of these tests matters: the first element may be read only once the list is
        // known to be non-empty.
        if (!users->is_array() || users->empty() || !(*users)[0].is_object())
            throw RelayConfigError("配置项 communication.auth.users 必须是非空列表，且第一项是映射");
        first_user = &(*users)[0];
    }

    RelaySettings s;
    if (given(ws_url)) {
        s.ws_url = *ws_url;
    } else if (const Value* url = key_of(client, "url")) {
        // A null url leaves ws_url unset and does not fall back to the default, which applies only
        // when the key is missing. An empty string is kept as it is.
        if (!url->is_null()) s.ws_url = url->is_string() ? url->get<std::string>() : to_text(*url);
    } else {
        s.ws_url = default_relay_ws_url();
    }

    if (given(auth_url)) {
        s.auth_url = *auth_url;
    } else {
        const Value* host = key_of(server, "host");
        const Value* port = key_of(server, "port");
        s.auth_url = "http://" + (host ? to_text(*host) : std::string("localhost")) + ":" +
                     (port ? to_text(*port) : std::string("8001")) + "/api/auth";
    }

    auto credential = [&](const std::optional<std::string>& arg, const char* key) -> Value {
        if (given(arg)) return Value(*arg);
        if (const Value* v = key_of(first_user, key)) return *v;
        return Value();
    };
    s.username = credential(username, "username");
    s.password = credential(password, "password");
    return s;
}

StorageEnv current_storage_env() {
    StorageEnv env;
    env.packaged = paths::is_packaged();
    if (env.packaged) env.executable_dir = paths::executable_folder();
#ifdef _WIN32
    env.windows = true;
#endif
    if (const char* appdata = std::getenv("APPDATA")) env.appdata = appdata;
    try {
        // If this throws, `home` stays empty and join() leaves it out, so outside Windows the
        // folder becomes ".norvane/data", relative to the working directory.
        env.home = paths::home_folder().string();
    } catch (const std::exception&) {
        // No home folder: the choice below falls back to a relative folder.
    }
    return env;
}

StorageChoice choose_storage_dir(const std::optional<std::string>& storage_dir, const StorageEnv& env) {
    const char sep = env.windows ? '\\' : '/';
    if (given(storage_dir)) return {*storage_dir, "使用指定的存储目录: " + *storage_dir};
    if (env.packaged) {
        std::string folder = join(env.executable_dir.string(), "data", sep);
        return {folder, "打包环境：使用可执行文件所在目录下的data文件夹: " + folder};
    }
    std::string folder;
    if (env.windows) {
        // Without APPDATA the base is rebuilt from the home folder: C:\Users\t gives
        // C:\Users\t\AppData\Roaming.
        std::string base = env.appdata ? *env.appdata : join(join(env.home, "AppData", sep), "Roaming", sep);
        folder = join(join(base, "Norvane", sep), "data", sep);
    } else {
        folder = join(join(env.home, ".norvane", sep), "data", sep);
    }
    return {folder, "开发环境：使用用户的应用数据目录: " + folder};
}

}  // namespace norvane::network
