// The day's pending orders of the account (reported, unfilled), queried on the caller's thread.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/utf8.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_values.hpp"

namespace norvane::trade {

using desk_values::list_text;
using desk_values::require_list;

namespace {

// Every occurrence of `what` removed in one pass from left to right; what the removals join up
// stays (".S.SHH" keeps ".SH").
std::string remove_each(const std::string& s, const std::string& what) {
    // Searches go on in s from the end of the last match and never look at out, so joined text is
    // not matched again. For ".S.SHH" the match at 2 leaves ".S", then "H" is appended, giving
    // ".SH". The text to remove must not be empty, or the same position would be found for ever.
    std::string out;
    std::size_t from = 0;
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, from)) {
        out.append(s, from, pos - from);
        from = pos + what.size();
    }
    out.append(s, from);
    return out;
}

}  // namespace

// Asks for the account's orders, logs each record in full and returns those with the reported
// status, reduced to a fixed set of fields. An empty result can mean no orders or a failed query;
// only the log tells them apart.
std::vector<Value> BrokerDesk::query_pending_orders(const std::string& stock_code) {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) {
        app()->error("查询订单失败: 交易客户端未初始化或账户未设置");
        return {};
    }
    try {
        app()->info("[查询订单] 开始调用 Plexo API 查询订单...");
        Value orders;
        // Set only when the call returned. Together with the null check below it sends a thrown
        // error and a null answer down the same path.
        bool got = false;
        // The trading client offers only query_stock_orders; query_orders is the other name tried.
        try {
            orders = t->query_stock_orders(*acc);
            app()->info("✅ [查询订单] 成功调用 API: query_stock_orders()");
            got = true;
        } catch (const std::exception& e) {
            app()->warn(fmt::format("⚠️ [查询订单] {}() 失败: {}", "query_stock_orders", e.what()));
        }
        if (!got || orders.is_null()) {
            app()->error(fmt::format("❌ [查询订单] 所有查询API都不可用: {}",
                                     list_text({"query_stock_orders", "query_orders"})));
            return {};
        }
        // Used for the log line only. Text is measured by utf8::length instead of its byte size,
        // and a value without a length shows as N/A.
        std::string length =
            (orders.is_array() || orders.is_object() || orders.is_string())
                ? std::to_string(orders.is_string() ? utf8::length(orders.get<std::string>()) : orders.size())
                : std::string("N/A");
        app()->info(fmt::format("[查询订单] API 返回结果类型: {}, 长度: {}", type_name(orders), length));
        // An empty answer ends here with an information line; unlike a null one it is not an
        // error.
        if (!is_truthy(orders)) {
            app()->info("查询订单结果: 无订单");
            return {};
        }
        // Fields looked up by name for the log, so that absent ones show too. They do not affect
        // the result: m_nVolumeRemain is only printed, and the remaining volume is worked out
        // further down.
        static const std::vector<std::pair<const char*, const char*>> key_fields = {
            {"m_nOrderID", "订单ID"},        {"m_strStockCode", "股票代码"},
            {"m_nOrderStatus", "订单状态"},  {"m_dPrice", "价格"},
            {"m_nVolumeTotal", "总数量"},    {"m_nVolumeTraded", "已成交数量"},
            {"m_nVolumeRemain", "剩余数量"}, {"m_strOrderSysID", "合同编号"},
            {"order_sysid", "合同编号2"},
        };
        std::vector<Value> found;
        // Numbers every record from 1, including those skipped later, so log lines match the order
        // of the answer.
        int n = 0;
        // An answer that is not a list throws here and ends in the outer handler.
        for (const auto& rec : require_list(orders)) {
            ++n;
            app()->info(fmt::format("[查询订单] 处理第{}个订单对象: type={}", n, type_name(rec)));
            // The dump has its own handler, so a record that fails to print is logged and still
            // goes on to the status check.
            try {
                app()->info(kSeparator);
                app()->info(fmt::format("[查询订单] 🔍🔍🔍 第{}个订单完整诊断:", n));
                if (!rec.is_object())
                    throw std::invalid_argument("'" + type_name(rec) + "' object has no fields");
                // Library records carry their own field table.
                app()->info(fmt::format("[查询订单] 类型: {}", type_name(rec)) + " (有__dict__)");
                // Names that begin with an underscore are left out, and the rest are sorted so
                // that dumps of different records line up.
                std::vector<std::string> names;
                for (auto it = rec.begin(); it != rec.end(); ++it)
                    if (it.key().rfind('_', 0) != 0) names.push_back(it.key());
                std::sort(names.begin(), names.end());
                for (const auto& name : names) {
                    const Value& v = rec.at(name);
                    app()->info(fmt::format("  ➤ {} = {} (type={})", name, to_text(v), type_name(v)));
                }
                app()->info("[查询订单] ⚡ 关键字段值:");
                for (const auto& [name, label] : key_fields) {
                    if (const Value* v = find_key(rec, name))
                        app()->info(fmt::format("  ✅ {} ({}) = {}", name, label, to_text(*v)));
                    else
                        app()->info(fmt::format("  ❌ {} ({}) = 不存在", name, label));
                }
            } catch (const std::exception& e) {
                app()->error(fmt::format("[查询订单] 💥 读取订单属性异常: {}", e.what()) + "\n" +
                             trace_text(e));
            }
            app()->info(kSeparator);
            // A missing status becomes -1, which is not the reported status, so the record is
            // skipped.
            Value status = field_or(rec, "m_nOrderStatus", -1);
            app()->info(fmt::format("[查询订单] 订单{} 状态={} (50=已报)", n, to_text(status)));
            auto st = as_number(status);
            // The status is compared as a number. One that does not read as a number skips just
            // this record, whereas an unreadable volume fails the whole query.
            if (!(st && *st == TradeCallback::ZO_ORDER_REPORTED && !status.is_boolean())) {
                app()->info(fmt::format("[查询订单] 跳过非已报状态订单 (status={})", to_text(status)));
                continue;
            }
            // A missing order number stays null and the order is still returned.
            Value order_id = field_or(rec, "m_nOrderID", Value());
            Value code = field_or(rec, "m_strStockCode", "");
            Value price = field_or(rec, "m_dPrice", 0);
            Value total = field_or(rec, "m_nVolumeTotal", 0);
            Value traded = field_or(rec, "m_nVolumeTraded", 0);
            Value order_time = field_or(rec, "m_strOrderTime", "");
            Value remark = field_or(rec, "m_strOrderRemark", "");
            Value sysid = field_or(rec, "m_strOrderSysID", "");
            auto tn = as_number(total), trn = as_number(traded);
            // This leaves the loop for the outer handler, so orders already found are dropped as
            // well and the caller gets an empty list.
            if (!tn || !trn)
                throw std::invalid_argument("unsupported operand type(s) for -: '" + type_name(total) +
                                            "' and '" + type_name(traded) + "'");
            // What is still open: 1000 ordered and 300 traded leave 700. Whole numbers stay whole;
            // if either side is fractional the result is too.
            Value volume = (total.is_number_float() || traded.is_number_float())
                               ? Value(*tn - *trn)
                               : Value(*as_int(total) - *as_int(traded));
            app()->info(fmt::format(
                "[查询订单] 找到已报订单: ID={}, code={}, price={}, vol={}/{}, sysid='{}'", to_text(order_id),
                to_text(code), to_text(price), to_text(traded), to_text(total), to_text(sysid)));
            if (!stock_code.empty()) {
                // Both sides lose .SH and .SZ, so "600000" and "600000.SZ" each match 600000.SH.
                // Other suffixes stay: 830000.BJ is found only by its full code.
                std::string a = remove_each(remove_each(to_text(code), ".SH"), ".SZ");
                std::string b = remove_each(remove_each(stock_code, ".SH"), ".SZ");
                if (a != b) {
                    app()->info(fmt::format("[查询订单] 股票不匹配: {} vs {}", a, b));
                    continue;
                }
            }
            // The fields keep the order in which they are set, and it shows when the record is
            // dumped as text, so moving these lines changes that text.
            Value po = Value::object();
            po["order_id"] = order_id;
            po["stock_code"] = code;
            po["price"] = price;
            po["volume"] = volume;
            po["traded_volume"] = traded;
            po["total_volume"] = total;
            po["order_time"] = order_time;
            po["order_remark"] = remark;
            po["order_status"] = status;
            po["order_sysid"] = sysid;
            app()->info(fmt::format("✅ 找到未成交订单: ID={}, {} 价格={} 数量={} 已成交={}",
                                    to_text(order_id), to_text(code), to_text(price), to_text(volume),
                                    to_text(traded)));
            found.push_back(std::move(po));
        }
        app()->info(fmt::format("✅ 查询未成交订单完成: 共{}个{}订单", found.size(),
                                stock_code.empty() ? std::string() : "(" + stock_code + ")"));
        return found;
    } catch (const std::exception& e) {
        // Logged with its trace and also printed by print_trace, then turned into an empty list,
        // so the caller never sees the exception.
        app()->error(fmt::format("❌ 查询未成交订单异常: {}", e.what()) + "\n" + trace_text(e));
        print_trace(e);
        return {};
    }
}

}  // namespace norvane::trade
