// The desk's positions, account assets and stock names, each read from the trading client (names
// from the market-data module) on the caller's thread.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "brovik/zodata/zodata_api.hpp"
#include "common/module_loader.hpp"
#include "common/utf8.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_values.hpp"

namespace norvane::trade {

using desk_values::list_text;
using desk_values::require_list;

namespace {

// The first of `keys` that holds a non-empty text; a non-empty non-text value is a failure.
std::optional<std::pair<std::string, std::string>> name_field(const Value& entry,
                                                              std::initializer_list<const char*> keys) {
    // A non-object entry throws instead of counting as nameless; the lookups in _get_stock_name
    // catch this, log it and go on to the next source.
    if (!entry.is_object())
        throw std::invalid_argument("'" + type_name(entry) + "' object has no attribute 'get'");
    for (const char* key : keys) {
        const Value* v = find_key(entry, key);
        // Absent and falsy values are passed over, so a later key can still supply the name. The
        // text that is returned is not trimmed.
        if (!v || !is_truthy(*v)) continue;
        if (!v->is_string())
            throw std::invalid_argument(std::string("name field ") + key + " is no text: " + to_text(*v));
        return std::make_pair(std::string(key), v->get<std::string>());
    }
    return std::nullopt;
}

// The pointer refers into `result`, so the reply must stay alive while the entry is read. A reply
// that is not an object gives nullptr, the same as an unknown code.
const Value* entry_for(const Value& result, const std::string& code) {
    return result.is_object() ? find_key(result, code) : nullptr;
}

}  // namespace

// No client, no account, a failed query and an account without holdings all give an empty object;
// of these, only the failed query logs an error.
Value BrokerDesk::get_positions() {
    // Fetched once, so that the check and the query below use the same client and account.
    auto t = trader();
    auto acc = account();
    if (!t || !acc) return Value::object();
    try {
        Value positions = t->query_stock_positions(*acc);
        Value result = Value::object();
        for (const auto& rec : require_list(positions)) {
            Value code = field_or(rec, "stock_code", "");
            // A record without a code has nothing to be keyed by. It is skipped before the name
            // search, so it leaves no log line either.
            if (!is_truthy(code)) continue;
            std::string name;
            bool found = false;
            // The order of the keys is their priority. A value that is blank after trimming does
            // not end the search: with instrumentName "  " and stockName " 浦发银行 " the name becomes
            // "浦发银行".
            for (const char* key : {"instrumentName", "InstrumentName", "stockName", "secName", "name"}) {
                const Value* v = find_key(rec, key);
                if (!v || !is_truthy(*v)) continue;
                std::string trimmed = utf8::trim(to_text(*v));
                if (trimmed.empty()) continue;
                name = trimmed;
                found = true;
                app()->debug(std::string("[持仓] 从ZoPosition获取到名称 (") + key + "): " + name);
                break;
            }
            if (!found) {
                // With no name found, the log shows which fields the record did carry. rfind('_',
                // 0) can match only at position 0, so just the keys that begin with an underscore
                // are left out.
                std::vector<std::string> keys;
                if (rec.is_object())
                    for (auto it = rec.begin(); it != rec.end(); ++it)
                        if (it.key().rfind('_', 0) != 0) keys.push_back(it.key());
                std::sort(keys.begin(), keys.end());
                app()->debug("[持仓] ZoPosition 属性列表: " + list_text(keys));
            }
            Value entry = Value::object();
            // A figure missing from the record becomes 0, so a reader of the entry cannot tell it
            // from a real zero.
            entry["total_volume"] = field_or(rec, "m_nVolume", 0);
            entry["available_volume"] = field_or(rec, "m_nCanUseVolume", 0);
            entry["cost_price"] = field_or(rec, "m_dCostPrice", 0);
            entry["market_value"] = field_or(rec, "m_dMarketValue", 0);
            entry["stock_name"] = name;
            // A later record with the same code replaces the whole entry; nothing is summed or
            // merged. Volumes 1000 and then 2000 give 2000, and a figure only the first record had
            // falls back to 0.
            result[to_text(code)] = std::move(entry);
        }
        return result;
    } catch (const std::exception& e) {
        // Records converted before the failure are dropped as well: the caller gets an empty
        // object, never half of the positions.
        app()->error(std::string("查询持仓失败: ") + e.what());
        return Value::object();
    }
}

// Flattens the keyed entries of get_positions into an array, largest market value first, and fills
// in missing names. There is no catch here, so an exception from the sort reaches the caller.
Value BrokerDesk::get_all_positions() {
    Value positions = get_positions();
    Value items = Value::array();
    if (positions.empty()) return items;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        const std::string& code = it.key();
        const Value& entry = it.value();
        std::string name = to_text(field_or(entry, "stock_name", ""));
        // The lookup runs only for records without a name, because it may go through four
        // market-data queries and a download for each code.
        if (utf8::trim(name).empty()) {
            name = _get_stock_name(code);
            app()->debug("[名称] 通过API查询获取: " + code + " -> " + name);
        } else {
            app()->info("[名称] ✅ 使用持仓自带名称: " + code + " -> " + name);
        }
        // Checks the looked-up name too, since most sources in _get_stock_name return it
        // untrimmed. A blank one is reported and stored as an empty text.
        if (utf8::trim(name).empty()) {
            app()->warn("[名称] ⚠️ 无法获取名称: " + code);
            name = "";
        }
        Value item = Value::object();
        item["stock_code"] = code;
        item["stock_name"] = name;
        item["available_volume"] = field_or(entry, "available_volume", 0);
        item["total_volume"] = field_or(entry, "total_volume", 0);
        item["cost_price"] = field_or(entry, "cost_price", 0);
        item["market_value"] = field_or(entry, "market_value", 0);
        items.push_back(std::move(item));
    }
    std::vector<Value> sorted(items.begin(), items.end());
    // A market value that is not a number throws, which fails the whole call rather than giving
    // that position an arbitrary place.
    auto mv = [](const Value& item) {
        Value v = field_or(item, "market_value", 0);
        auto d = as_number(v);
        if (!d)
            throw std::invalid_argument("'<' not supported between instances of '" + type_name(v) +
                                        "' and 'float'");
        return *d;
    };
    // The stable sort keeps positions of equal market value in the order get_positions delivered
    // them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Value& a, const Value& b) { return mv(a) > mv(b); });
    return Value(sorted);
}

// Null means that there are no figures at all: no client or account, an empty reply, or a failed
// query, which alone is logged. A single figure missing from a reply is 0 instead.
Value BrokerDesk::get_account_info() {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) return Value();
    try {
        Value asset = t->query_stock_asset(*acc);
        if (!is_truthy(asset)) return Value();
        Value info = Value::object();
        info["total_asset"] = field_or(asset, "m_dTotalAsset", 0);
        info["available_cash"] = field_or(asset, "m_dCash", 0);
        info["market_value"] = field_or(asset, "m_dMarketValue", 0);
        return info;
    } catch (const std::exception& e) {
        app()->error(std::string("查询账户信息失败: ") + e.what());
        return Value();
    }
}

// Asks instrument detail, full tick, L2 quote and market data in turn and returns the first name
// found. Each source has its own catch, so one failure only moves the search on; the outer catch
// covers loading the module and normalising the code. An empty text means no name.
std::string BrokerDesk::_get_stock_name(const std::string& ts_code) {
    try {
        auto module = modules::load(brovik::zodata::kModuleName);
        auto entry = module->entry<brovik::zodata::EntryFn>(brovik::zodata::kEntrySymbol);
        brovik::zodata::ZodataApi* zd = entry ? entry() : nullptr;
        if (!zd) throw std::runtime_error("zodata 模块没有入口");
        // Queries and reply lookups use the normalised code, while the log lines keep the code as
        // the caller gave it.
        std::string code = _normalize_stock_code(ts_code);

        try {
            Value detail = zd->get_instrument_detail(code, false);
            if (is_truthy(detail)) {
                if (!detail.is_object())
                    throw std::invalid_argument("'" + type_name(detail) + "' object has no attribute 'get'");
                // Unlike name_field, this loop turns a non-text value into text and trims it, and
                // goes on to the next key when nothing is left.
                for (const char* key : {"InstrumentName", "instrumentName", "name", "secName"}) {
                    const Value* v = find_key(detail, key);
                    if (!v || !is_truthy(*v)) continue;
                    std::string trimmed = utf8::trim(to_text(*v));
                    if (trimmed.empty()) continue;
                    app()->info("[名称] ✅ InstrumentDetail获取成功: " + ts_code + " -> " + to_text(*v));
                    return trimmed;
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] InstrumentDetail失败: ") + e.what());
        }

        try {
            // Shares the try with the tick query: if the download throws, the tick is not asked
            // for and the L2 quote is next.
            zd->download_history_data(code, "1d", "", "", std::nullopt);
            Value ticks = zd->get_full_tick({code});
            if (is_truthy(ticks)) {
                if (const Value* tick = entry_for(ticks, code)) {
                    if (auto f =
                            name_field(*tick, {"instrumentName", "name", "InstrumentName", "stockName"})) {
                        app()->debug("[名称] Tick数据获取成功: " + ts_code + " -> " + f->second +
                                     " (字段: " + f->first + ")");
                        return f->second;
                    }
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] Tick数据获取失败: ") + e.what());
        }

        try {
            Value l2 = zd->get_l2_quote({}, code, "", "", -1);
            // The records of the one code: the latest one describes it.
            const Value* entry_rec = nullptr;
            // Two reply shapes are accepted: an array, or an object keyed by code. An empty array
            // can reach the second branch at most, where entry_for gives nullptr.
            if (l2.is_array() && !l2.empty())
                entry_rec = &l2.back();
            else if (is_truthy(l2))
                entry_rec = entry_for(l2, code);
            if (entry_rec) {
                if (auto f =
                        name_field(*entry_rec, {"instrumentName", "name", "InstrumentName", "stockName"})) {
                    app()->debug("[名称] L2行情获取成功: " + ts_code + " -> " + f->second +
                                 " (字段: " + f->first + ")");
                    return f->second;
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] L2行情获取失败: ") + e.what());
        }

        try {
            Value data = zd->get_market_data_ex({}, {code}, "1d", "", "", -1, "none", true);
            if (is_truthy(data)) {
                if (const Value* table = entry_for(data, code)) {
                    if (auto f = name_field(*table, {"InstrumentName", "instrumentName", "name"})) {
                        app()->debug("[名称] MarketData获取成功: " + ts_code + " -> " + f->second);
                        return f->second;
                    }
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] MarketData获取名称失败: ") + e.what());
        }

        // Failures of single sources are logged at debug level, so this is the method's one
        // warning for a search that found nothing.
        app()->warn("[名称] ⚠️ 无法获取股票名称: " + ts_code + " (已尝试所有方法)");
        return "";
    } catch (const std::exception& e) {
        app()->error("获取股票名称异常 " + ts_code + ": " + e.what() + "\n" + trace_text(e));
        return "";
    }
}

}  // namespace norvane::trade
