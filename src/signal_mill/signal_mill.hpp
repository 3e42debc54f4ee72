// The signal factory: turns relay frames, chat-robot messages, tree-mode plans and import files into
// stock signals kept in the record store, and answers queries over them.
//
// Every message operation returns a result record (Value object) and never throws: {"status": "success",
// ...},
// {"error": text}, or {"status": "error", "message": text}. The queries pass the store's result and
// failures (exceptions) through unchanged.
//
// The relay protocol's asynchronous handlers never wait on anything, so they are plain calls here: a
// coroutine of the relay client simply calls process_message() and the message is done when it returns.
#pragma once
#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/time_util.hpp"
#include "common/value.hpp"
#include "signal_mill/database.hpp"

namespace norvane::signal_mill {

// One WebSocket frame as received: a text frame (std::string) or a binary frame (bytes).
// A binary frame is answered {"error": "消息数据类型错误"}.
using Bytes = std::vector<std::uint8_t>;
using MessageData = std::variant<std::string, Bytes>;

// One stock signal parsed from a chat-robot text; written out in this field order.
struct ParsedStock {
    std::string code;
    std::string name;
    std::string signal_type;
    std::string strategy;
    std::string strategy_code;
    std::string monitor_content;
    std::string time;

    Value to_value() const;
    bool operator==(const ParsedStock&) const = default;
};

// One stock line of a tree-mode plan: code, name and strategy, as matched (untrimmed).
struct TreeStock {
    std::string stock_code;
    std::string stock_name;
    std::string strategy;
    bool operator==(const TreeStock&) const = default;
};

// One plan section of a tree-mode text: "【Plan-…】" and its stocks in text order.
struct PlanSection {
    std::string plan_name;
    std::vector<TreeStock> stocks;
    bool operator==(const PlanSection&) const = default;
};

class SignalMill {
  public:
    using Clock = std::function<timeutil::SystemClock::time_point()>;

    // Creates the folder, opens "<storage_dir>/data.db". A folder or store that fails is logged and the
    // instance is built without a store. An empty path forms "data.db" in the working folder.
    explicit SignalMill(const std::filesystem::path& storage_dir);
    // The same with a store chosen by the caller (tests, benchmarks); the folder is kept, not created.
    SignalMill(std::filesystem::path storage_dir, std::shared_ptr<RecordStore> store);

    const std::filesystem::path& storage_dir() const noexcept { return _storage_dir; }
    // The record store, or nullptr when opening it failed.
    RecordStore* db_manager() const noexcept { return _db_manager.get(); }

    // Replaces the wall clock used for default timestamps and dates (tests). Call before use.
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // The channel "signal_mill.signal_mill".
    static std::shared_ptr<spdlog::logger> logger();

    // Relay frame entry: JSON parse, dispatch by "type", result record.
    Value process_message(const MessageData& message_data);

    Value _process_stock_selection_result(const Value& data);
    Value _process_monitoring_update(const Value& data);
    Value _process_pong(const Value& data);
    Value _process_error(const Value& data);
    Value _process_history_data(const Value& data);

    // Throw std::invalid_argument when text, title or a non-empty timestamp is not text.
    std::vector<ParsedStock> _parse_stocks_from_message(const Value& text, const Value& mode,
                                                        const Value& timestamp = Value(),
                                                        const Value& title = Value(""));
    // Each line is one line of the text (no line feed in it).
    std::vector<ParsedStock> _process_stock_lines(const std::vector<std::string>& stock_lines,
                                                  const std::string& current_plan,
                                                  const std::string& signal_type, const std::string& time,
                                                  const std::string& title);

    Value process_dingtalk_message(const Value& message);
    Value process_dingtalk_messages_from_file(const std::filesystem::path& file_path);

    Value get_dingtalk_messages(const Value& limit = Value(), const Value& mode = Value());
    Value get_dingtalk_message_stocks(const Value& message_id);
    Value get_dingtalk_message_plan_reminders();
    Value get_stocks_by_signal_type(const Value& signal_type, const Value& limit = Value());

    Value process_tree_message(const Value& message, const Value& category);
    // Throws std::invalid_argument when text is not text.
    std::vector<PlanSection> _parse_tree_plan_sections(const Value& text);

    Value get_tree_plan_categories(const Value& category = Value(), const Value& limit = Value());
    Value get_tree_plan_stocks(const Value& plan_id);
    Value get_tree_structure(const Value& category = Value());

    Value process_selection_results(const std::filesystem::path& file_path);
    Value get_selection_plans();
    Value get_selection_plan_stocks(const Value& plan_name);

    // Shared helpers of the factory's operations.
    timeutil::SystemClock::time_point _now() const { return _clock(); }
    std::string _today() const;    // local "%Y-%m-%d"
    std::string _now_iso() const;  // local ISO date-time, microseconds only when not zero
    // The store, or throws std::runtime_error("数据库管理器未初始化") when there is none.
    RecordStore& _store() const;
    // The Python-style name of a value's kind ("dict", "list", "str", "int", "float", "bool", "NoneType").
    static std::string _type_name(const Value& v);
    // The text of a text value; throws std::invalid_argument("<what> must be str, not <kind>") otherwise.
    static const std::string& _require_text(const Value& v, const char* what);
    // The file's whole content as a JSON value (BOM and invalid UTF-8 refused). Throws.
    static Value _read_json_file(const std::filesystem::path& file_path);

  private:
    // process_dingtalk_message; without full_record a success is only {"status": "success", "message_id": id}
    // (the dispatch ignores the record, so it need not be built).
    Value _intake(const Value& message, bool full_record);
    // Runs `body` as one unit of the store's writes: a message is kept whole or, when `body` throws,
    // not at all. Without a store the body runs as it is (its first write fails).
    Value _stored_together(const std::function<Value()>& body);
    // _process_stock_selection_result without its unit of writes.
    Value _selection_result_rows(const Value& data);

    std::filesystem::path _storage_dir;
    std::shared_ptr<RecordStore> _db_manager;
    Clock _clock;
};

}  // namespace norvane::signal_mill
