// Chat-robot message intake: store the message, parse it, store its signals; file import; history replay.
#include <stdexcept>

#include "common/utf8.hpp"
#include "signal_mill/mill_util.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::signal_mill {

// Turns a chat message into a message row plus one row per parsed stock, and reports the outcome
// as a record. The fields are read with defaults and the date is derived first; then the message
// is inserted, its text parsed, and the rows written under the new message id in one
// _stored_together step. File import and history replay run their items one by one through the
// same intake and count the successes, so a failing item does not stop the rest. Standard
// exceptions become error records at each of these entry points.
DingtalkFields read_dingtalk_fields(const Value& message, const SignalMill& mill) {
    if (!message.is_object())
        throw std::invalid_argument("message must be dict, not " + SignalMill::_type_name(message));
    static const Value kMarkdown("markdown"), kEmptyObject = Value::object(), kEmpty(""), kUnknown("unknown");
    // An absent markdown key reads as an empty object and gives empty title and text, whereas a
    // present null is no object and is refused below.
    const Value& markdown = member_or(message, "markdown", kEmptyObject);
    if (!markdown.is_object())
        throw std::invalid_argument("markdown must be dict, not " + SignalMill::_type_name(markdown));
    // The clock fills in only for an absent key; a present null or empty timestamp is passed on as
    // given.
    const Value* ts = find_key(message, "timestamp");
    return DingtalkFields{member_or(message, "msgtype", kMarkdown), member_or(markdown, "title", kEmpty),
                          member_or(markdown, "text", kEmpty), ts ? *ts : Value(mill._now_iso()),
                          member_or(message, "mode", kUnknown)};
}

// Takes the part before the first T, so "2025-03-06T09:31:05.250Z" gives "2025-03-06". A null or
// empty timestamp, or text without a T such as "2025-01-02 10:00:00", gives today's date; other
// non-text values such as 20250307 are refused.
std::string message_date(const Value& timestamp, const SignalMill& mill) {
    if (is_truthy(timestamp)) {
        const std::string& ts = SignalMill::_require_text(timestamp, "timestamp");
        if (size_t t = ts.find('T'); t != std::string::npos) return ts.substr(0, t);
    }
    return mill._today();
}

// Expects a record from the intake. A missing or non-text status counts as not stored, and without
// an error key the whole record is logged.
void warn_unstored(const std::shared_ptr<spdlog::logger>& log, const Value& result) {
    const Value* status = find_key(result, "status");
    if (status && status->is_string() && status->get_ref<const std::string&>() == "success") return;
    const Value* error = find_key(result, "error");
    log->warn("钉钉消息未存储: " + (error ? to_text(*error) : to_text(result)));
}

Value SignalMill::process_dingtalk_message(const Value& message) { return _intake(message, true); }

// Callers must look at the returned record, since standard exceptions are caught here: success
// carries a status, failure an error text. With full_record false the answer stops after status
// and message_id.
Value SignalMill::_intake(const Value& message, bool full_record) {
    auto log = logger();
    try {
        // Runs for each message and before its fields are read, so a failing init leaves nothing
        // stored. A null store is passed over here and leads to an error record later on.
        if (_db_manager && _db_manager->has_init_database()) _db_manager->_init_database();
        const DingtalkFields f = read_dingtalk_fields(message, *this);
        const Value& msgtype = f.msgtype;
        const Value& title = f.title;
        const Value& text = f.text;
        const Value& timestamp = f.timestamp;
        const Value& mode = f.mode;
        // Derived ahead of the storing step, so an unusable timestamp fails before the message is
        // inserted.
        const std::string date = message_date(timestamp, *this);

        // The message and its stocks or reminders are kept all together or not at all.
        return _stored_together([&] {
            // The message goes in first because its id links the stock or reminder rows to it.
            Value message_id = _store().add_dingtalk_message(msgtype, title, text, timestamp, mode);
            // Null, 0 and an empty string all count as no id. This is an ordinary return, not an
            // exception, so the error log in the catch below is not written.
            if (!is_truthy(message_id)) return error_result("存储消息失败");

            std::vector<ParsedStock> stocks = _parse_stocks_from_message(text, mode, timestamp, title);
            // Throws when the title is not a string; the exception leaves through
            // _stored_together, after the insert above.
            const std::string& title_text = title.get_ref<const std::string&>();
            const Value date_v(date);
            // The word may stand anywhere in the title. It picks one table for all stocks of the
            // message: reminders keep monitor_content, ordinary stocks keep strategy and
            // strategy_code.
            if (title_text.find("PlanReminder") != std::string::npos) {
                log->info("检测到PlanReminder消息，title=" + title_text);
                for (const auto& s : stocks) {
                    log_info(log, [&] { return "准备添加PlanReminder股票: " + to_text(s.to_value()); });
                    _store().add_dingtalk_message_plan_reminder(message_id, s.code, s.name, date_v, s.time,
                                                                s.monitor_content);
                }
            } else {
                for (const auto& s : stocks)
                    _store().add_dingtalk_message_stock(message_id, s.code, s.name, date_v, s.time,
                                                        s.strategy, s.strategy_code);
            }

            // Value keeps insertion order, so the order of these assignments is the key order
            // callers see in the dumped answer.
            Value result = Value::object();
            result["status"] = "success";
            result["message_id"] = message_id;
            if (!full_record) return result;
            result["stocks_count"] = stocks.size();
            Value original = Value::object();
            original["title"] = title;
            original["text"] = text;
            original["timestamp"] = timestamp;
            original["mode"] = mode;
            result["original_message"] = std::move(original);
            Value parsed = Value::array();
            for (const auto& s : stocks) parsed.push_back(s.to_value());
            result["parsed_stocks"] = std::move(parsed);
            return result;
        });
    } catch (const std::exception& e) {
        log->error("处理钉钉消息失败: " + describe(e));
        return error_result(describe(e));
    }
}

Value SignalMill::process_dingtalk_messages_from_file(const std::filesystem::path& file_path) {
    try {
        Value messages = _read_json_file(file_path);
        // Only a list is accepted; an object, a number or null becomes an error record before any
        // message is handled.
        if (!messages.is_array())
            throw std::invalid_argument("message file must hold a JSON list, not " + _type_name(messages));
        std::size_t processed = 0;
        for (const auto& m : messages) {
            Value r = process_dingtalk_message(m);
            // Error records have no status key, so the pointer is tested before it is compared.
            const Value* status = find_key(r, "status");
            if (status && *status == "success") ++processed;
        }
        Value result = Value::object();
        result["status"] = "success";
        result["total_messages"] = messages.size();
        result["processed_messages"] = processed;
        return result;
    } catch (const std::exception& e) {
        logger()->error("从文件处理钉钉消息失败: " + describe(e));
        return error_result(describe(e));
    }
}

Value SignalMill::_process_history_data(const Value& data) {
    auto log = logger();
    try {
        if (!data.is_object())
            throw std::invalid_argument("history data must be dict, not " + _type_name(data));
        static const Value kEmpty(""), kEmptyList = Value::array();
        const Value& date = member_or(data, "date", kEmpty);
        const Value& messages = member_or(data, "messages", kEmptyList);
        const Value& client_id = member_or(data, "client_id", kEmpty);
        // Counts all items, including those skipped or failed below, so total_count can be larger
        // than processed_count.
        const size_t total = sized_length(messages);
        log->info("收到历史数据响应: date=" + to_text(date) + ", client_id=" + to_text(client_id) +
                  ", messages_count=" + std::to_string(total));
        // An empty list is a success with a zero count, and this answer has no total_count key.
        if (!is_truthy(messages)) {
            log->warn("历史数据为空: date=" + to_text(date));
            Value r = Value::object();
            r["status"] = "success";
            r["message"] = "历史数据为空";
            r["date"] = date;
            r["processed_count"] = 0;
            return r;
        }
        std::size_t processed = 0;
        if (messages.is_array()) {
            for (const auto& item : messages) {
                // Items without msgtype are skipped silently. With three items, one lacking
                // msgtype and one failing to store, processed_count is 1 and total_count 3.
                if (!find_key(item, "msgtype")) continue;
                Value r = _intake(item, false);
                const Value* status = find_key(r, "status");
                if (status && *status == "success") ++processed;
            }
        }
        log->info("历史数据处理完成: date=" + to_text(date) +
                  ", processed_count=" + std::to_string(processed));
        Value r = Value::object();
        r["status"] = "success";
        r["message"] = "历史数据处理完成";
        r["date"] = date;
        r["processed_count"] = processed;
        r["total_count"] = total;
        return r;
    } catch (const std::exception& e) {
        log->error("处理历史数据失败: " + describe(e));
        log->error("错误堆栈: " + failure_trace(e));
        // Failure here is reported as status "error" with a message, unlike the intake's record
        // with a single error key.
        Value r = Value::object();
        r["status"] = "error";
        r["message"] = "处理历史数据失败: " + describe(e);
        return r;
    }
}

}  // namespace norvane::signal_mill
