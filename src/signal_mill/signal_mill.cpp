// Construction, relay frame dispatch and the small handlers.
#include "signal_mill/signal_mill.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/type_names.hpp"
#include "common/utf8.hpp"
#include "signal_mill/mill_util.hpp"

namespace norvane::signal_mill {

namespace fs = std::filesystem;

// Sets up the mill's directory and database, then turns incoming relay frames into result records.
// Setup failures are logged and leave a mill without a store, which still answers but throws at
// the first write. process_message parses a frame, picks out its type, data and timestamp, and
// routes by type to a handler, or to _intake for items that carry a msgtype. Handlers report
// trouble by throwing, and the catch at the end of process_message turns that into an error
// record. The small helpers supply the record shapes, type checks and printable text that these
// paths share.
Value ParsedStock::to_value() const {
    Value v = Value::object();
    v["code"] = code;
    v["name"] = name;
    v["signal_type"] = signal_type;
    v["strategy"] = strategy;
    v["strategy_code"] = strategy_code;
    v["monitor_content"] = monitor_content;
    v["time"] = time;
    return v;
}

// The channel is looked up once, on first use, and shared by all callers; C++ makes that first
// initialisation thread-safe.
std::shared_ptr<spdlog::logger> SignalMill::logger() {
    static const std::shared_ptr<spdlog::logger> channel = log::channel("signal_mill.signal_mill");
    return channel;
}

namespace {

const char* truth(bool b) { return b ? "True" : "False"; }

// access() also fails for a path that does not exist, so callers must handle absence themselves.
bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

}  // namespace

// The directory and the database have separate try blocks, so a failure in the first is logged and
// the database is still attempted. No std::exception leaves the body; a null _db_manager is the
// sign that storage is unavailable.
SignalMill::SignalMill(const fs::path& storage_dir)
    : _storage_dir(storage_dir), _clock([] { return timeutil::SystemClock::now(); }) {
    auto log = logger();
    try {
        fs::create_directories(_storage_dir);
        log->info("信号磨坊存储目录已创建: " + _storage_dir.string());
        log->info(std::string("信号磨坊存储目录是否存在: ") + truth(fs::is_directory(_storage_dir)));
        log->info(std::string("信号磨坊存储目录是否可写: ") + truth(writable(_storage_dir)));
    } catch (const std::exception& e) {
        log->error("创建信号磨坊存储目录失败: " + describe(e));
    }
    const fs::path db_path = _storage_dir / "data.db";
    try {
        _db_manager = std::make_shared<DatabaseManager>(db_path);
        log->info("数据库管理器初始化成功，数据库路径: " + db_path.string());
        std::error_code ec;
        // The error_code form does not throw. A throw here would land in the catch below and drop
        // a store that had just opened properly.
        bool exists = fs::exists(db_path, ec);
        log->info(std::string("数据库文件是否存在: ") + truth(exists));
        log->info(std::string("数据库文件是否可写: ") + truth(!exists || writable(db_path)));
    } catch (const std::exception& e) {
        _db_manager.reset();
        log->error("初始化数据库管理器失败: " + describe(e));
    }
}

// Takes the store as given, null included, and neither creates the directory nor opens a database.
SignalMill::SignalMill(fs::path storage_dir, std::shared_ptr<RecordStore> store)
    : _storage_dir(std::move(storage_dir)),
      _db_manager(std::move(store)),
      _clock([] { return timeutil::SystemClock::now(); }) {}

// Runs the body inside the store's write_together and carries its result out through a captured
// variable. Without a store the body runs directly, so work that writes nothing still succeeds and
// work that writes fails in _store().
Value SignalMill::_stored_together(const std::function<Value()>& body) {
    if (!_db_manager) return body();
    Value result;
    _db_manager->write_together([&] { result = body(); });
    return result;
}

// Work that needs one date throughout must call this once and keep the text, since two calls
// around midnight can differ.
std::string SignalMill::_today() const { return timeutil::format_local(_now(), "%Y-%m-%d"); }

std::string SignalMill::_now_iso() const { return timeutil::iso_local(_now()); }

// Throws instead of handing out null, so handlers can write without checking; the text ends up in
// the error record.
RecordStore& SignalMill::_store() const {
    if (!_db_manager) throw std::runtime_error("数据库管理器未初始化");
    return *_db_manager;
}

std::string SignalMill::_type_name(const Value& v) { return norvane::type_name(v); }

// Returns a reference into v, not a copy, so v must outlive its use.
const std::string& SignalMill::_require_text(const Value& v, const char* what) {
    if (!v.is_string()) throw std::invalid_argument(std::string(what) + " must be str, not " + _type_name(v));
    return v.get_ref<const std::string&>();
}

Value SignalMill::_read_json_file(const fs::path& file_path) { return parse_json(read_file(file_path)); }

std::string failure_trace(const std::exception& e) { return exception_type_name(e) + ": " + describe(e); }

// Valid text is returned unchanged. Anything else is decoded and encoded again, so that raw frame
// bytes can go into log lines and JSON.
std::string printable(std::string_view s) {
    if (utf8::is_valid(s)) return std::string(s);
    return utf8::encode(utf8::decode(s));
}

// Text is measured in characters, not bytes: "浦发银行" counts 4, not 12. Null, numbers and booleans
// have no length and throw.
std::size_t sized_length(const Value& v) {
    if (v.is_string()) return utf8::length(v.get_ref<const std::string&>());
    if (v.is_array() || v.is_object()) return v.size();
    throw std::invalid_argument("object of type '" + SignalMill::_type_name(v) + "' has no len()");
}

Value process_result(std::string_view status_message) {
    Value r = Value::object();
    r["status"] = "success";
    r["message"] = std::string(status_message);
    return r;
}

// Carries no "status" key, so a caller recognises failure by the presence of "error".
Value error_result(std::string_view text) {
    Value r = Value::object();
    r["error"] = std::string(text);
    return r;
}

Value SignalMill::process_message(const MessageData& message_data) {
    auto log = logger();
    // Null when the message holds bytes, so this pointer also serves as the type test below.
    const std::string* frame = std::get_if<std::string>(&message_data);
    try {
        log_info(log, [&] { return std::string("开始处理消息，数据类型: ") + (frame ? "str" : "bytes"); });
        log_info(log, [&] {
            if (frame) return "消息数据: " + printable(*frame);
            const auto& b = std::get<Bytes>(message_data);
            // Shows at most the first 200 bytes; the min keeps the end iterator inside a shorter
            // frame.
            return "消息数据: " +
                   to_text(Value::binary(Bytes(b.begin(), b.begin() + std::min<size_t>(b.size(), 200))));
        });
        if (!frame) {
            log->error("消息数据类型错误: bytes");
            return error_result("消息数据类型错误");
        }

        Value message;
        try {
            message = parse_json(*frame);
        } catch (const std::exception& e) {
            // Refused input (syntax, BOM, invalid UTF-8, nesting) is a parse failure of the frame.
            if (!dynamic_cast<const Value::parse_error*>(&e) &&
                !dynamic_cast<const std::invalid_argument*>(&e))
                throw;
            std::string description = describe(e);
            log->error("消息解析失败: " + description);
            // Made printable before cutting, because invalid UTF-8 is one of the reasons for
            // getting here.
            log->error("原始消息: " + utf8::substr(printable(*frame), 0, 200) + "...");
            return error_result("消息解析失败: " + description);
        }

        if (!message.is_object()) {
            log->error("消息格式错误: " + to_text(message));
            return error_result("消息格式错误");
        }

        // Stands in for an absent key, so handlers see absence and an explicit null alike. Being
        // static, it outlives the references bound to it.
        static const Value kAbsent;
        const Value* type_p = find_key(message, "type");
        const Value* data_p = find_key(message, "data");
        const Value* ts_p = find_key(message, "timestamp");
        const Value& type = type_p ? *type_p : kAbsent;
        const Value& payload = data_p ? *data_p : kAbsent;
        const Value& timestamp = ts_p ? *ts_p : kAbsent;
        log_info(log, [&] { return "收到消息类型: " + to_text(type) + ", 时间戳: " + to_text(timestamp); });
        log_info(log, [&] { return "消息数据: " + to_text(payload); });

        // A type that is not text, such as 5, matches none of the names below but can still be
        // taken through msgtype.
        const std::string kind = type.is_string() ? type.get<std::string>() : std::string();
        const bool is_text = type.is_string();
        if (is_text && (kind == "stock_selection_result" || kind == "selection_results")) {
            log->info("处理选股结果消息");
            // The frame's timestamp is not passed on; the handler has just the payload to take a
            // time from.
            Value result = _process_stock_selection_result(payload);
            log_info(log, [&] { return "处理选股结果消息完成: " + to_text(result); });
            return result;
        }
        if (is_text && kind == "monitoring_update") return _process_monitoring_update(payload);
        if (is_text && kind == "pong") return _process_pong(payload);
        if (is_text && kind == "error") return _process_error(payload);
        if (is_text && kind == "history_data") return _process_history_data(payload);
        if (is_text && kind == "custom") {
            // Items without a msgtype are skipped, and an unstored one is merely warned about, so
            // the reply is the same success even when nothing was taken.
            if (const Value* items = find_key(payload, "data"); items && items->is_array()) {
                for (const auto& item : *items) {
                    if (!find_key(item, "msgtype")) continue;
                    Value r = _intake(item, false);
                    warn_unstored(log, r);
                }
            }
            return process_result("自定义消息处理完成");
        }
        // Comes after the named types, so a frame with both a known type and a msgtype is handled
        // by its type. The whole message is passed on, not its payload.
        if (find_key(message, "msgtype")) {
            Value r = _intake(message, false);
            warn_unstored(log, r);
            return process_result("新格式消息处理完成");
        }
        // The level is checked first because to_text would otherwise build the full payload text
        // even with debug off.
        if (log->should_log(spdlog::level::debug)) {
            log->debug("收到未处理的消息类型: " + to_text(type));
            log->debug("消息内容: " + to_text(payload));
        }
        return error_result("未处理的消息类型");
    } catch (const std::exception& e) {
        std::string description = describe(e);
        log->error("处理消息失败: " + description);
        log->error("错误堆栈: " + failure_trace(e));
        return error_result("处理消息失败: " + description);
    }
}

Value SignalMill::_process_monitoring_update(const Value& data) {
    // An absent payload arrives as null and throws here too, which process_message reports as a
    // failed message.
    if (!data.is_object())
        throw std::invalid_argument("monitoring update must be dict, not " + _type_name(data));
    const Value* file_path = find_key(data, "file_path");
    logger()->info("收到监控更新: " + (file_path ? to_text(*file_path) : std::string("None")));
    return process_result("监控数据处理完成");
}

Value SignalMill::_process_pong(const Value& data) {
    auto log = logger();
    if (log->should_log(spdlog::level::debug)) log->debug("收到心跳响应: " + to_text(data));
    return process_result("心跳响应处理完成");
}

// The relay's own error is acknowledged with "status" set to "error" and a "message", not with the
// "error" key that error_result uses, so a check for that key does not catch it.
Value SignalMill::_process_error(const Value& data) {
    std::string text = "收到错误消息: " + to_text(data);
    logger()->error(text);
    Value r = Value::object();
    r["status"] = "error";
    r["message"] = text;
    return r;
}

}  // namespace norvane::signal_mill
