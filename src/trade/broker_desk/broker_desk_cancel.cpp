// The desk's cancel: by order id (asynchronous, then synchronous off the push worker), and by contract
// number when one is given. Runs on the caller's thread, or on the push worker for an automatic cancel.
#include <fmt/format.h>

#include <stdexcept>

#include "brovik/zoconstant/zoconstant.hpp"
#include "common/utf8.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_values.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {

using desk_values::value_is_zero;

namespace {

// A null or non-numeric answer throws instead of counting as "not greater than zero", so callers
// need a try block around it. The messages follow Python's wording for the same comparison.
bool value_gt_zero(const Value& v) {
    auto d = as_number(v);
    if (!d) {
        if (v.is_null())
            throw std::invalid_argument("'>' not supported between instances of 'NoneType' and 'int'");
        throw std::invalid_argument("'>' not supported between instances of '" + type_name(v) +
                                    "' and 'int'");
    }
    return *d > 0;
}

// int() of a text: surrounding white space, a sign, decimal digits (single underscores between them).
std::optional<std::int64_t> parse_int_text(const std::string& text) {
    std::string t = utf8::trim(text);
    size_t i = 0;
    bool neg = false;
    // Consumes the sign, so a text holding only "+" or "-" runs out of characters on the next line
    // and is refused.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    std::int64_t v = 0;
    bool prev_digit = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            // An underscore must follow a digit and cannot come last: "1_000" gives 1000, while
            // "_1", "1__0" and "1_" are refused.
            if (!prev_digit || i + 1 >= t.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        // Tests for overflow before multiplying. With v at 922337203685477580 a next digit of 7
        // still fits and gives INT64_MAX, while 8 is refused. The magnitude is built as a positive
        // number, so INT64_MIN is refused too.
        if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
        prev_digit = true;
    }
    if (!prev_digit) return std::nullopt;
    return neg ? -v : v;
}

std::string account_text(const brovik::zotype::StockAccount& a) {
    return fmt::format("StockAccount(account_id='{}', account_type={})", a.account_id, a.account_type);
}

}  // namespace

// Feeds the market choice of a cancel by contract number. The result may be empty when neither
// source has a code.
std::string BrokerDesk::market_code_for_cancel(std::int64_t order_id) const {
    // The order's own code when this desk placed it; else what the owner set for this cancel.
    if (auto cb = callback())
        if (auto entry = cb->pending_entry(order_id)) return entry->ts_code;
    // Locked only now because callback() takes the same non-recursive mutex; holding it earlier
    // would deadlock.
    std::lock_guard<std::mutex> g(_state_mutex);
    return _last_cancel_stock_code;
}

// Tries up to three requests and returns true once one of them is accepted, which says the request
// went out and not that the order is already cancelled. `result` carries the outcome between the
// steps: above zero means accepted. Standard exceptions raised inside the outer try are logged and
// become false.
bool BrokerDesk::cancel_order(const Value& order_id_in, const Value& order_sysid) {
    // The shared pointer keeps this client alive for the whole cancel, even if a reconnect
    // replaces the desk's own.
    auto t = trader();
    auto acc = account();
    if (!t || !acc) {
        app()->error("撤单失败: 交易客户端未初始化或账户未设置");
        return false;
    }
    // A working copy: text is replaced by its parsed integer below, and the outer catch still
    // needs the id for its log line.
    Value order_id = order_id_in;
    try {
        app()->info(kSeparator);
        app()->info("🔄 [撤单] 开始执行撤单操作");
        app()->info(
            fmt::format("[撤单] 原始 order_id: {} (type={})", to_text(order_id), type_name(order_id)));
        std::int64_t id = 0;
        if (order_id.is_string()) {
            auto parsed = parse_int_text(order_id.get<std::string>());
            if (!parsed) {
                app()->error(
                    fmt::format("❌ [撤单失败] 订单ID '{}' 无法转换为整数", order_id.get<std::string>()));
                return false;
            }
            app()->info(
                fmt::format("[撤单] 订单ID类型转换 '{}' -> {}", order_id.get<std::string>(), *parsed));
            id = *parsed;
            order_id = id;
        } else if (order_id.is_number_integer() || order_id.is_number_unsigned() || order_id.is_boolean()) {
            // Booleans are accepted as integers here; floating-point numbers and null fall to the
            // branch below and are refused, so 12.0 is not a valid id.
            id = *as_int(order_id);
        } else {
            app()->error(fmt::format("❌ [撤单失败] 订单ID类型异常: {} (value={}, type={})",
                                     type_name(order_id), to_text(order_id),
                                     "<class '" + type_name(order_id) + "'>"));
            return false;
        }
        // Read before any request leaves: a quick cancel push retires the pending entry.
        const std::string order_code = market_code_for_cancel(id);
        app()->info(fmt::format("[撤单] 账户ID: {}", acc->account_id));
        app()->info(fmt::format("[撤单] 最终参数: account_type={}, order_id={} (type={})", "StockAccount", id,
                                "int"));
        app()->info(fmt::format("[撤单] ✅ 调用异步撤单API: cancel_order_stock_async(account={}, order_id={})",
                                acc->account_id, id));
        app()->info(fmt::format("[撤单] 📋 参数详情: account_type={}, account={}, order_id={} (type={})",
                                "StockAccount", account_text(*acc), id, "int"));

        // Stays -1 if the first call throws, which lets the synchronous attempt below still run.
        Value result = -1;
        try {
            Value v = t->cancel_order_stock_async(*acc, id);
            // Stored before it is judged, so the final log shows the client's own return code even
            // when it means failure.
            result = v;
            app()->info(fmt::format("[撤单] 方式1 (order_id) 返回: {}", to_text(v)));
            if (value_gt_zero(v))
                app()->info(fmt::format("✅ [撤单] 方式1 成功! 请求序号={}", to_text(v)));
            else
                app()->warn(fmt::format(
                    "⚠️ [撤单] 方式1 失败 (返回{})，将尝试备选方案...", to_text(v)));
        } catch (const std::exception& e) {
            app()->error(fmt::format("❌ [撤单API异常-方式1] cancel_order_stock_async抛出异常: {}", e.what()) +
                         "\n" + trace_text(e));
        }

        // On the push worker the synchronous answer would queue behind the running handler.
        if (!value_gt_zero(result) && !TradeCallback::in_handler()) {
            // Reached only when the first request was not accepted. Inside the callback handler
            // this step is skipped, and a failed first request then depends on the contract number
            // alone.
            app()->info("[撤单] 🔧 尝试备选方案2: cancel_order_stock() (同步)...");
            try {
                Value v = t->cancel_order_stock(*acc, id);
                app()->info(fmt::format("[撤单] 方式2 (同步) 返回: {} (0=成功)", to_text(v)));
                // The synchronous call reports success as 0, the reverse of the asynchronous ones,
                // so success is turned into 1 to pass the common "above zero" test. For example,
                // -1 from method 1 and 0 from method 2 end in true. The boolean check keeps a
                // plain false from passing as 0. On failure `result` keeps method 1's code.
                if (value_is_zero(v) && !v.is_boolean()) {
                    result = 1;
                    app()->info("✅ [撤单] 方式2 同步撤单成功!");
                }
            } catch (const std::exception& e) {
                app()->warn(fmt::format("⚠️ [撤单] 方式2 也异常: {}", e.what()));
            }
        }

        // Not a mere fallback: with a contract number this request is sent even when an earlier
        // one was accepted, so one call can send two cancels for the same order.
        if (is_truthy(order_sysid)) {
            app()->info(
                "[撤单] 🔧🔧🔧 尝试方案3: cancel_order_stock_sysid_async() (通过合同编号) [强制执行]...");
            try {
                // Thrown to the catch just below, so a kit module that is not loaded costs only
                // this method and leaves an earlier success standing.
                if (!_get_brovik_module("zoconstant"))
                    throw std::runtime_error("'NoneType' object has no attribute 'SH_MARKET'");
                // "000001.SZ" selects SZ_MARKET and "600000.SH" selects SH_MARKET; a code with
                // neither suffix, an empty one included, sends market 0.
                int market = order_code.find(".SZ") != std::string::npos   ? brovik::zoconstant::SZ_MARKET
                             : order_code.find(".SH") != std::string::npos ? brovik::zoconstant::SH_MARKET
                                                                           : 0;
                std::string sysid = to_text(order_sysid);
                app()->info(fmt::format("[撤单] 方式3 参数: account={}, market={}, sysid='{}'",
                                        acc->account_id, market, sysid));
                Value v = t->cancel_order_stock_sysid_async(*acc, Value(market), sysid);
                app()->info(fmt::format("[撤单] 方式3 (sysid='{}') 返回: {}", sysid, to_text(v)));
                if (value_gt_zero(v)) {
                    app()->info(
                        fmt::format("✅ [撤单] 方式3 合同编号撤单请求已发送! 请求序号={}", to_text(v)));
                    // An earlier success keeps its number: with `result` at -1 an answer of 57
                    // becomes the result, with `result` at 1 it is only logged.
                    if (!value_gt_zero(result)) result = v;
                }
            } catch (const std::exception& e) {
                app()->warn(fmt::format("⚠️ [撤单] 方式3 异常: {}", e.what()));
            }
        }

        app()->info(fmt::format("[撤单结果] 订单{}, 异步返回码={} (>0=成功, -1=失败)", id, to_text(result)));
        app()->info(kSeparator);
        // The single place that decides success, whichever method set `result`.
        if (value_gt_zero(result)) {
            app()->info(fmt::format("✅ [撤单成功] 撤单请求已发送给 Plexo! 请求序号={}, 订单ID={}",
                                    to_text(result), id));
            return true;
        }
        app()->warn(fmt::format("❌ [撤单失败] Plexo拒绝撤单请求 (订单{}, 返回码={})", id, to_text(result)));
        return false;
    } catch (const std::exception& e) {
        app()->error(fmt::format("撤单异常: 订单{}, 错误: {}", to_text(order_id), e.what()) + "\n" +
                     trace_text(e));
        return false;
    }
}

}  // namespace norvane::trade
