// Stock-selection results, by two roads: pushed by the relay service, or imported from a file.
// The roads clean codes, date the stocks and refuse records differently on purpose; keep them apart.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "signal_mill/mill_util.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::signal_mill {

namespace {

// The member, or the fallback when the key is absent (a present null stays null). No copy is made: the
// import touches every field of every stock.
const Value& get_or(const Value& obj, std::string_view key, const Value& fallback) {
    const Value* v = find_key(obj, key);
    return v ? *v : fallback;
}

const Value kEmptyText = "";

// Relay road: a code with a market suffix is cut before its first ".".
Value cut_at_first_dot(const Value& code, const char* what) {
    const std::string& text = SignalMill::_require_text(code, what);
    size_t dot = text.find('.');
    if (dot == std::string::npos) return code;
    return Value(text.substr(0, dot));
}

// File road: only ".SZ" and then ".SH" are removed, wherever they stand.
std::string remove_all(std::string_view text, std::string_view part) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(part, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        pos = hit + part.size();
    }
    out.append(text.substr(pos));
    return out;
}

const Value& require_record(const Value& stock) {
    if (!stock.is_object())
        throw std::invalid_argument("stock record must be dict, not " + SignalMill::_type_name(stock));
    return stock;
}

// The elements a plan's value yields when walked: a list gives its items; a mapping or text gives keys or
// characters, none of which is a stock record, so a non-empty one fails at its first element.
const Value& walkable_stocks(const Value& stocks) {
    if (stocks.is_array()) return stocks;
    if (stocks.is_object() || stocks.is_string()) {
        if (sized_length(stocks) == 0) {
            static const Value kEmpty = Value::array();
            return kEmpty;
        }
        throw std::invalid_argument("stock record must be dict, not str");
    }
    throw std::invalid_argument("'" + SignalMill::_type_name(stocks) + "' object is not iterable");
}

struct DateTime {
    Value date = "";
    Value time = "";
};

// Date and time of a stock-list stock from the payload's timestamp ("2025-03-04T09:31:05.120").
DateTime split_timestamp(const Value& timestamp) {
    DateTime out;
    if (!is_truthy(timestamp)) return out;
    const std::string& ts = SignalMill::_require_text(timestamp, "timestamp");
    if (ts.find('T') == std::string::npos) return out;
    size_t t = ts.find('T');
    if (ts.find('T', t + 1) != std::string::npos)
        throw std::invalid_argument("too many values to unpack (expected 2): " + ts);
    out.date = ts.substr(0, t);
    std::string rest = ts.substr(t + 1);
    size_t dot = rest.find('.');
    out.time = dot == std::string::npos ? rest : rest.substr(0, dot);
    return out;
}

std::string add_line(const Value& code, const Value& name, const Value& date, const Value& time,
                     const Value& strategy, const Value& strategy_code) {
    return "添加选股结果: 代码=" + to_text(code) + ", 名称=" + to_text(name) + ", 日期=" + to_text(date) +
           ", 时间=" + to_text(time) + ", 策略=" + to_text(strategy) + ", 策略代码=" + to_text(strategy_code);
}

Value success_record() { return process_result("选股结果处理完成"); }

}  // namespace

// One message's stocks are kept all together or not at all.
Value SignalMill::_process_stock_selection_result(const Value& data) {
    return _stored_together([&] { return _selection_result_rows(data); });
}

Value SignalMill::_selection_result_rows(const Value& data) {
    auto log = logger();
    log->info("开始处理选股结果，数据类型: " + _type_name(data));
    log_info(log, [&] { return "选股结果数据: " + to_text(data); });

    if (!is_truthy(data)) {
        log->warn("收到空的选股结果数据");
        return success_record();
    }
    if (!data.is_object()) {
        log->warn("选股结果数据类型错误: " + _type_name(data));
        return success_record();
    }

    const Value* enveloped = find_key(data, "data");
    const Value& content = enveloped ? *enveloped : data;
    if (enveloped)
        log_info(log, [&] { return "标准格式：选股结果中的data字段: " + to_text(content); });
    else
        log_info(log, [&] { return "新格式：data 直接包含股票数据: " + to_text(content); });
    const Value file_path = get_or(data, "file_path", kEmptyText);
    const Value timestamp = find_key(data, "timestamp") ? data["timestamp"] : Value(_now_iso());

    if (!is_truthy(content)) {
        log->warn("选股结果中的data字段为空");
        return success_record();
    }
    log->info("文件路径: " + to_text(file_path) + ", 时间戳: " + to_text(timestamp));

    RecordStore* store = nullptr;  // looked up at the first write, so a store-less factory fails there
    auto write = [&](const Value& code, const Value& name, const Value& date, const Value& time,
                     const Value& strategy, const Value& strategy_code) {
        log_info(log, [&] { return add_line(code, name, date, time, strategy, strategy_code); });
        if (!store) store = &_store();
        Value answer = store->add_selection_result(code, name, date, time, strategy, strategy_code);
        log_info(log, [&] { return "添加选股结果结果: " + to_text(answer); });
    };

    // Key membership decides the form; content that is no mapping can be neither and fails.
    bool has_stocks = false;
    if (content.is_object()) {
        has_stocks = content.contains("stocks");
    } else if (content.is_string()) {
        has_stocks = content.get_ref<const std::string&>().find("stocks") != std::string::npos;
    } else if (content.is_array()) {
        for (const Value& e : content) has_stocks = has_stocks || e == Value("stocks");
    } else {
        throw std::invalid_argument("argument of type '" + _type_name(content) + "' is not iterable");
    }
    if (has_stocks && !content.is_object())
        throw std::invalid_argument("'" + _type_name(content) + "' object has no attribute 'get'");

    if (has_stocks) {
        const Value& stocks = content["stocks"];
        log->info("旧格式选股结果，股票数量: " + std::to_string(sized_length(stocks)));
        for (const Value& item : walkable_stocks(stocks)) {
            log_info(log, [&] { return "处理股票: " + to_text(item); });
            const Value& stock = require_record(item);
            Value code = cut_at_first_dot(get_or(stock, "code", kEmptyText), "code");
            DateTime dt = split_timestamp(timestamp);
            write(code, get_or(stock, "name", kEmptyText), dt.date, dt.time,
                  get_or(stock, "strategy", kEmptyText), get_or(stock, "strategy_code", kEmptyText));
        }
        return success_record();
    }

    log->info("新格式选股结果，计划数量: " + std::to_string(sized_length(content)));
    if (!content.is_object())
        throw std::invalid_argument("'" + _type_name(content) + "' object has no attribute 'items'");
    for (auto plan = content.begin(); plan != content.end(); ++plan) {
        log->info("处理计划: " + plan.key());
        if (!plan.value().is_array()) continue;
        log->info("计划 " + plan.key() + " 包含股票数量: " + std::to_string(plan.value().size()));
        for (const Value& item : plan.value()) {
            log_info(log, [&] { return "处理股票: " + to_text(item); });
            const Value& stock = require_record(item);
            Value ts_code = cut_at_first_dot(get_or(stock, "ts_code", kEmptyText), "ts_code");
            const Value& name = get_or(stock, "name", kEmptyText);
            const Value& date = get_or(stock, "date", kEmptyText);
            const Value& time = get_or(stock, "time", kEmptyText);
            const Value& strategy = get_or(stock, "strategy", kEmptyText);
            const Value& strategy_code = get_or(stock, "strategy_code", kEmptyText);
            if (is_truthy(ts_code) && is_truthy(name) && is_truthy(date) && is_truthy(time) &&
                is_truthy(strategy) && is_truthy(strategy_code)) {
                write(ts_code, name, date, time, strategy, strategy_code);
            } else {
                log->warn("股票数据不完整，跳过: " + to_text(item));
            }
        }
    }
    return success_record();
}

Value SignalMill::process_selection_results(const std::filesystem::path& file_path) {
    try {
        // The file's stocks are kept all together or not at all.
        return _stored_together([&] {
            const Value doc = _read_json_file(file_path);
            std::int64_t processed_plans = 0;
            std::int64_t total_stocks = 0;
            const Value today = _today();
            static const Value kOpeningTime = "09:30:00", kUnknown = "unknown";
            if (!doc.is_object())
                throw std::invalid_argument("'" + _type_name(doc) + "' object has no attribute 'items'");

            RecordStore* store = nullptr;
            for (auto plan = doc.begin(); plan != doc.end(); ++plan) {
                ++processed_plans;
                for (const Value& item : walkable_stocks(plan.value())) {
                    const Value& stock = require_record(item);
                    const Value& raw_code = get_or(stock, "ts_code", kEmptyText);
                    Value ts_code = remove_all(remove_all(_require_text(raw_code, "ts_code"), ".SZ"), ".SH");
                    if (!store) store = &_store();
                    store->add_selection_result(
                        ts_code, get_or(stock, "name", kEmptyText), get_or(stock, "date", today),
                        get_or(stock, "time", kOpeningTime), get_or(stock, "strategy", kUnknown),
                        get_or(stock, "strategy_code", kUnknown));
                    ++total_stocks;
                }
            }

            Value result = success_record();
            result["processed_plans"] = processed_plans;
            result["total_stocks"] = total_stocks;
            return result;
        });
    } catch (const std::exception& e) {
        logger()->error("处理选股结果失败: " + describe(e));
        return error_result(describe(e));
    }
}

}  // namespace norvane::signal_mill
