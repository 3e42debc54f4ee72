/*
 * Builds the shell's configuration in layers and writes back the part a user may change.
 * load_config merges one shipped layer and then the per-user file over built-in defaults, and
 * returns plain defaults when the shipped layer cannot be read or the merged shape is unusable.
 * save_user_config filters the top-level keys, writes them to a temporary file and renames that
 * over the per-user file. Both get that file's path from get_user_config_path, which also creates
 * its folder.
 */
#include "front_shell/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/config_security.hpp"
#include "common/file_text.hpp"
#include "common/install_settings.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "front_shell/app_folder.hpp"

namespace norvane::front_shell {

namespace fs = std::filesystem;

namespace {

// An empty document (none, false, 0, "", [], {}) reads as an empty mapping.
Value parse_layer(std::string_view text) {
    Value v = yaml::load(text);
    return is_truthy(v) ? v : Value::object();
}

bool path_exists(const fs::path& p) {
    // The error code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    return fs::exists(p, ec);
}

// "key in container" of the dynamic language, for what step 7 meets.
bool contains_key(const Value& container, const std::string& key) {
    if (container.is_object()) return container.contains(key);
    // Text is searched for a substring, so a string can pass this test and still be refused by
    // get_key.
    if (container.is_string()) return container.get_ref<const std::string&>().find(key) != std::string::npos;
    if (container.is_array()) {
        for (const auto& v : container)
            if (v.is_string() && v.get_ref<const std::string&>() == key) return true;
        return false;
    }
    throw std::runtime_error(std::string("argument of type '") + container.type_name() + "' is not iterable");
}

Value& set_key(Value& container, const std::string& key, Value v) {
    // Without this check, subscripting a null value by text would silently turn it into a mapping.
    if (!container.is_object())
        throw std::runtime_error(std::string("'") + container.type_name() +
                                 "' object does not support item assignment");
    container[key] = std::move(v);
    return container[key];
}

Value& get_key(Value& container, const std::string& key) {
    if (!container.is_object())
        throw std::runtime_error(std::string("'") + container.type_name() +
                                 "' object is not subscriptable by text");
    // Subscripting inserts a null for an absent key, so callers test with contains_key first.
    return container[key];
}

// The merge starts from defaults that hold all these levels, so in load_config this acts mostly as
// a shape check: with "websocket: 5" in a layer, contains_key throws and load_config returns the
// defaults.
void ensure_presets(Value& config, const Value& defaults) {
    if (!contains_key(config, "communication")) set_key(config, "communication", Value::object());
    Value& comm = get_key(config, "communication");
    if (!contains_key(comm, "websocket")) set_key(comm, "websocket", Value::object());
    Value& ws = get_key(comm, "websocket");
    if (!contains_key(ws, "presets"))
        set_key(ws, "presets", defaults["communication"]["websocket"]["presets"]);
}

// Writes all of `text`, syncs and closes `fd` (also on failure).
void write_all(int fd, const std::string& text, const std::string& name) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the next call sends 6 from
    // offset 4.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may change errno.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot write " + name);
        }
        done += static_cast<size_t>(n);
    }
    // Synced before the caller renames the file, so that the new name does not reach the disk
    // ahead of its contents.
    int sync_rc = ::fsync(fd);
    int sync_err = errno;
    int close_rc = ::close(fd);
    if (sync_rc != 0 || close_rc != 0)
        throw std::system_error(sync_rc != 0 ? sync_err : errno, std::generic_category(),
                                "cannot write " + name);
}

}  // namespace

Value default_config() {
    const std::string url = install::relay_client_url();
    Value config = Value::object();
    config["communication"]["websocket"]["client"]["url"] = url;
    config["communication"]["websocket"]["presets"]["default"] = url;
    config["communication"]["websocket"]["presets"]["remote"] = url;
    config["communication"]["websocket"]["presets"]["test"] = "ws://localhost:80/ws";
    config["notification"]["duration"] = 30;
    config["notification"]["position"] = "右下角";
    config["ui"]["language"] = "中文";
    config["ui"]["theme"] = "默认";
    return config;
}

// Creates the folder as a side effect and throws if that fails; an existing folder is fine.
std::string get_user_config_path() {
    fs::path app_data_dir = paths::home_folder() / ".Norvane";
    fs::create_directories(app_data_dir);
    return (app_data_dir / "config.yaml").string();
}

// Mappings merge key by key, anything else is replaced whole: {"ui": {"language": "a", "theme":
// "b"}} updated with {"ui": {"theme": "c"}} keeps language "a" and gets theme "c", while a list
// loses its old items.
Value deep_merge(const Value& base, const Value& update) {
    // A null update keeps the base only at this level; a null stored under a key inside a mapping
    // does overwrite.
    if (!base.is_object() || !update.is_object()) return update.is_null() ? base : update;
    Value result = base;
    for (auto it = update.begin(); it != update.end(); ++it) {
        auto found = result.find(it.key());
        if (found != result.end() && found->is_object() && it.value().is_object())
            *found = deep_merge(*found, it.value());
        else
            result[it.key()] = it.value();
    }
    return result;
}

Value load_config(const fs::path& config_path) {
    auto logger = log::app();
    const Value defaults = default_config();
    Value config = defaults;
    try {
        const fs::path encrypted_config_path = front_shell::encrypted_config_path();
        Value loaded_config = Value::object();
        // The plain file is a choice for when the encrypted one is absent, not a retry: a failed
        // decryption goes to the outer catch and config_path is not read.
        if (path_exists(encrypted_config_path)) {
            logger->info("正在加载加密配置文件: " + encrypted_config_path.string());
            ConfigSecurity security(std::nullopt, installation_key_file());
            std::string text = security.decrypt_file(encrypted_config_path);
            loaded_config = parse_layer(text);
            logger->info("成功加载并解密配置文件: " + encrypted_config_path.string());
        } else if (path_exists(config_path)) {
            loaded_config = parse_layer(read_utf8_file(config_path));
            logger->info("成功加载配置文件: " + config_path.string());
        }
        config = deep_merge(config, loaded_config);

        const std::string user_config_path = get_user_config_path();
        if (path_exists(user_config_path)) {
            // A bad user file costs only its own layer: config is assigned after parsing and
            // merging succeed, so the shipped settings survive.
            try {
                const std::string text = read_utf8_file(user_config_path);
                // Saves always end with a line break: a file that does not was most likely cut short.
                if (!text.empty() && text.back() != '\n')
                    logger->warn("用户配置文件未以换行结束，可能不完整: " + user_config_path);
                Value user_config = parse_layer(text);
                logger->info("成功加载用户配置文件: " + user_config_path);
                config = deep_merge(config, user_config);
            } catch (const std::exception& e) {
                logger->error(std::string("加载用户配置文件失败: ") + e.what());
            }
        }
        ensure_presets(config, defaults);
        // The leading underscore marks a runtime entry, which save_user_config skips.
        config["_user_config_path"] = get_user_config_path();
        return config;
    } catch (const std::exception& e) {
        logger->error(std::string("加载配置文件失败: ") + e.what());
        // Starts afresh, dropping layers that were already merged.
        Value fallback = default_config();
        fallback["_user_config_path"] = get_user_config_path();
        return fallback;
    }
}

namespace {

// The file a save replaces: the per-user path, or what its chain of symbolic links ends at, so that
// a link the user made to keep the settings elsewhere stays a link.
fs::path save_target(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A missing file also ends the walk, so a link to a file not yet made yields that file's
        // path and the save creates it.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        fs::path next = fs::read_symlink(p);
        // A relative link counts from the folder of the link itself, not from the working
        // directory.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    throw std::system_error(ELOOP, std::generic_category(), "cannot follow " + path.string());
}

// Temporary files of saves cut short (a killed process leaves its "<name>.XXXXXX" behind).
void remove_leftovers(const fs::path& target) {
    const std::string prefix = target.filename().string() + ".";
    std::error_code ec;
    // Errors end the loop quietly, so a folder that cannot be listed does not fail the save.
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For "config.yaml" the prefix has 12 characters, so only names of 18 go on;
        // "config.yaml.bak" has 15 and stays.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool random_part = true;
        for (char c : name.substr(prefix.size()))
            random_part =
                random_part && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        // lstat looks at the entry itself, so a symbolic link is left alone, as are files of other
        // users.
        struct stat st {};
        if (random_part && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlink(it->path().c_str());
    }
}

}  // namespace

bool save_user_config(const Value& config) {
    auto logger = log::app();
    const std::string user_config_path = get_user_config_path();
    std::string tmp_path;
    try {
        const fs::path link(user_config_path);
        fs::create_directories(link.parent_path());
        if (!config.is_object())
            throw std::runtime_error(std::string("configuration is not a mapping but ") + config.type_name());
        // Only these top-level keys are stored: from "ui", "communication" and "_user_config_path"
        // just "ui" is written. The file is replaced whole, so other keys it held before are gone
        // after a save.
        static const char* const allowed_keys[] = {"ui", "export", "notification", "update", "trade"};
        Value config_to_save = Value::object();
        for (auto it = config.begin(); it != config.end(); ++it) {
            const std::string& key = it.key();
            if (!key.empty() && key[0] == '_') continue;
            for (const char* allowed : allowed_keys)
                if (key == allowed) config_to_save[key] = it.value();
        }
        // Dumped before any file is touched, so a failure here leaves the earlier settings as they
        // were.
        const std::string text = yaml::dump(config_to_save);

        const fs::path target = save_target(link);
        remove_leftovers(target);
        if (target != link) remove_leftovers(link);
        // The file keeps the mode its owner gave it; a new one is readable by the user only.
        mode_t mode = S_IRUSR | S_IWUSR;
        if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 0777;

        // Written beside the target and renamed over it, so the file is replaced only by a whole new
        // text. When no new file can be made there (a full file system, a folder that takes none), the
        // save fails and the earlier settings stay: a rewrite in place can leave a cut file behind.
        std::string tmpl = target.string() + ".XXXXXX";
        // mkstemp fills in the six X's in place and creates the file exclusively. It has to be in
        // the target's folder because rename cannot cross file systems.
        int fd = mkstemp(tmpl.data());
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a file beside " + target.string());
        // Set only once the file exists, so the catch block removes nothing this call did not
        // create.
        tmp_path = tmpl;
        // mkstemp creates the file for its owner alone; an earlier mode such as 0644 has to be put
        // back before the rename.
        fchmod(fd, mode);
        write_all(fd, text, tmp_path);
        if (std::rename(tmp_path.c_str(), target.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot replace " + target.string());
        // The temporary name is gone after the rename, so the catch block must have nothing left
        // to unlink.
        tmp_path.clear();
        logger->info("成功保存用户配置到: " + user_config_path);
        return true;
    } catch (const std::exception& e) {
        if (!tmp_path.empty()) ::unlink(tmp_path.c_str());
        logger->error(std::string("保存用户配置失败: ") + e.what());
        return false;
    }
}

}  // namespace norvane::front_shell
