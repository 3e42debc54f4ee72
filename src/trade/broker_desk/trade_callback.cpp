// The trading callback handler: order replies and pushes against the desk's pending orders, listeners.
#include "trade/broker_desk/trade_callback.hpp"

#include <algorithm>
#include <exception>

#include "common/log.hpp"
#include "common/type_names.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_support.hpp"
#include "trade/broker_desk/order_view.hpp"

namespace norvane::trade {

namespace {

// What an order record without the field reads as.
const Value kEmptyText = "", kZero = 0;
// Debug lines on the order road are built only when they will be written.
bool debug_on() { return log::app()->should_log(spdlog::level::debug); }

// A value that as_number gives no number for equals nothing, so a text in place of a status or
// flag matches no case and raises no error.
bool number_equals(const Value& v, double n) {
    auto d = as_number(v);
    return d && *d == n;
}

// The statuses whose push changes a pending entry.
bool acts_on_entry(const Value& status) {
    // Its result is the acts argument of pending_for_push. The four statuses must stay the same as
    // those on_stock_order branches on: a status handled there but missing here would not wait for
    // an entry still being placed, and its push would find nothing.
    auto d = as_number(status);
    return d && (*d == TradeCallback::ZO_ORDER_SUCCEEDED || *d == TradeCallback::ZO_ORDER_PART_SUCC ||
                 *d == TradeCallback::ZO_ORDER_JUNK || *d == TradeCallback::ZO_ORDER_CANCELED);
}

// a - b with the dynamic language's number rules; throws for non-numbers.
Value subtract(const Value& a, const Value& b) {
    // Checked before any arithmetic, so the result is a number and on_stock_order can dereference
    // as_number of it without a test of its own.
    auto na = as_number(a), nb = as_number(b);
    if (!na || !nb)
        throw std::invalid_argument("unsupported operand type(s) for -: '" + type_name(a) + "' and '" +
                                    type_name(b) + "'");
    // Two integers stay integers, so 1000 - 300 gives 700 rather than a real in the log; one real
    // operand makes the result real.
    if (!a.is_number_float() && !b.is_number_float()) return Value(*as_int(a) - *as_int(b));
    return Value(*na - *nb);
}

}  // namespace

// A depth and not a flag, because handlers can nest when a listener's work pushes again on this
// thread: the inner scope's end takes 2 back to 1, and in_handler() stays true for the outer
// handler. Other threads have their own count, at 0 until a handler runs on them.
thread_local int g_handler_depth = 0;

// Counts in the constructor and destructor, so early returns and exceptions leave the depth as
// they found it. Each handler opens one before its other work.
class TradeCallback::HandlerScope {
  public:
    HandlerScope() { ++g_handler_depth; }
    ~HandlerScope() { --g_handler_depth; }
};

bool TradeCallback::in_handler() noexcept { return g_handler_depth > 0; }

// is_success has three states: true, false, and none while the outcome is open, which listeners
// receive as null. A partly filled order waiting for its cancel (部成待撤) counts as true, a partly
// cancelled one (部撤) as false.
const std::map<int, StatusInfo> TradeCallback::STATUS_MAP = {
    {ZO_ORDER_UNREPORTED, {"未报", false, "等待提交"}},
    {ZO_ORDER_WAIT_REPORTING, {"待报", std::nullopt, "等待报送"}},
    {ZO_ORDER_REPORTED, {"已报", std::nullopt, "委托已报送"}},
    {ZO_ORDER_REPORTED_CANCEL, {"已报待撤", std::nullopt, "已报送等待撤单"}},
    {ZO_ORDER_PARTSUCC_CANCEL, {"部成待撤", true, "部分成交等待撤单"}},
    {ZO_ORDER_PART_CANCEL, {"部撤", false, "部分撤单"}},
    {ZO_ORDER_CANCELED, {"已撤", false, "订单已撤销"}},
    {ZO_ORDER_PART_SUCC, {"部成", true, "部分成交"}},
    {ZO_ORDER_SUCCEEDED, {"已成", true, "全部成交"}},
    {ZO_ORDER_JUNK, {"废单", false, "委托失败"}},
    {ZO_ORDER_UNKNOWN, {"未知", false, "状态未知"}},
};

const StatusInfo& TradeCallback::status_info(const Value& code) {
    // Static because a reference to it is returned. Its description, 未知状态, differs from the 状态未知
    // of the table's own unknown entry, so a code outside the table can be told from a reported
    // unknown.
    static const StatusInfo fallback{"未知", false, "未知状态"};
    auto key = pending_key(code);
    // pending_key turns true into 1, which is right for a key but not for a status code, so
    // booleans are turned away here.
    if (!key || code.is_boolean()) return fallback;
    auto it = STATUS_MAP.find(static_cast<int>(*key));
    // The cast to int can wrap a 64-bit key: 4294967346 (2^32 + 50) may become 50 and find that
    // entry. Comparing the found code with the full key sends such a value to the fallback.
    return it == STATUS_MAP.end() || it->first != *key ? fallback : it->second;
}

// Each call makes a new handle, so the same function wrapped twice counts as two listeners. Keep
// the handle, since removal needs that very one.
OrderStatusListenerPtr make_order_status_listener(std::string name, std::function<void(const Value&)> fn) {
    return std::make_shared<const OrderStatusListener>(OrderStatusListener{std::move(name), std::move(fn)});
}

// The address shown is that of the listener object, not of its function, so two unnamed listeners
// alive together read differently.
std::string listener_text(const TradeListener& listener) {
    if (!listener.name.empty()) return listener.name;
    return fmt::format("<function at {}>", fmt::ptr(&listener));
}

TradeListenerPtr make_trade_listener(
    std::string name,
    std::function<void(const std::string&, const std::string&, const Value&, const Value&)> fn) {
    return std::make_shared<const TradeListener>(TradeListener{std::move(name), std::move(fn)});
}

// With a desk, the callback and its order book use the desk's own mutex; without one they get a
// private mutex. _lock must stay declared before _orders, since members are initialised in
// declaration order and _orders takes a copy of it. The shared pointer also keeps the mutex alive
// after detach().
TradeCallback::TradeCallback(BrokerDesk* manager)
    : _manager(manager),
      _lock(manager ? manager->lock : std::make_shared<std::recursive_mutex>()),
      _orders(_lock) {}

void TradeCallback::add_order_status_listener(const OrderStatusListenerPtr& listener) {
    // Empty handles and empty functions stop here, so the notify loop can call fn without testing
    // it.
    if (!listener || !listener->fn) return;
    std::size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> g(*_lock);
        const auto& now = *_order_status_listeners;
        if (std::find(now.begin(), now.end(), listener) != now.end()) return;
        // The published list is never changed in place: a copy is extended and swapped in. A push
        // that already took the old list finishes with it, so a listener added meanwhile first
        // hears the next push.
        auto list = std::make_shared<std::vector<OrderStatusListenerPtr>>(now);
        list->push_back(listener);
        count = list->size();
        _order_status_listeners = std::move(list);
    }
    app()->debug("✅ 已添加订单状态监听器 (总数: " + std::to_string(count) + ")");
}

// An unknown handle changes nothing and logs nothing. A push that took its list before the swap
// may still call the removed listener after this returns, so whatever the listener uses must
// outlive that call.
void TradeCallback::remove_order_status_listener(const OrderStatusListenerPtr& listener) {
    std::size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> g(*_lock);
        const auto& now = *_order_status_listeners;
        auto it = std::find(now.begin(), now.end(), listener);
        if (it == now.end()) return;
        auto list = std::make_shared<std::vector<OrderStatusListenerPtr>>(now);
        // The iterator belongs to the old list, so its offset is applied to the copy.
        list->erase(list->begin() + (it - now.begin()));
        count = list->size();
        _order_status_listeners = std::move(list);
    }
    app()->debug("已移除订单状态监听器 (剩余: " + std::to_string(count) + ")");
}

std::size_t TradeCallback::order_status_listener_count() const {
    std::lock_guard<std::recursive_mutex> g(*_lock);
    return _order_status_listeners->size();
}

void TradeCallback::on_order_stock_async_response(const brovik::zotype::ZoOrderResponse& response) {
    // The record's own fields, without building its mapping: the same log lines and moves.
    HandlerScope scope;
    // The remark and the pending entry were written on other threads: the remark is fetched while
    // the entry moves, and the two lines are logged after, in their order.
    fetch_ahead(response.order_remark.data());
    std::optional<std::string> moved_code;
    // An order id of 0 names no order, so the reply is only logged. No code comes back either when
    // the reply is ahead of its entry; the book then keeps it while a placement is under way, and
    // add() does the move.
    if (response.order_id != 0) moved_code = _orders.rekey(response.seq, response.order_id);
    app()->info(line("异步委托回调: ", response.order_remark, ", order_id=", response.order_id));
    if (moved_code)
        app()->info(line("✅ 更新 pending_orders key: ", response.seq, " -> ", response.order_id, " (",
                         *moved_code, ")"));
}

void TradeCallback::on_order_stock_async_response(const Value& response) {
    HandlerScope scope;
    Value remark = field_or(response, "order_remark", "");
    const Value* order_id = field(response, "order_id");
    app()->info(fmt::format("异步委托回调: {}, order_id={}", to_text(remark),
                            order_id ? to_text(*order_id) : "None"));
    const Value* seq = field(response, "seq");
    // An order id that is missing, zero or empty moves nothing; the log line above has already
    // gone out.
    if (!order_id || !is_truthy(*order_id) || !seq) return;
    auto seq_key = pending_key(*seq);
    auto id_key = pending_key(*order_id);
    // Texts and fractions have no key: "7" and 7.5 end here, while 7.0 counts as 7.
    if (!seq_key || !id_key) return;
    if (auto moved_code = _orders.rekey(*seq_key, *id_key))
        app()->info(line("✅ 更新 pending_orders key: ", *seq, " -> ", *order_id, " (", *moved_code, ")"));
}

// Logs the push, settles the pending entry, then tells the listeners, so a listener reading
// pending_orders() finds a finished order already gone. An exception on the way is logged and ends
// the push, including the notification.
void TradeCallback::on_stock_order(const Value& order) {
    HandlerScope scope;
    try {
        const OrderView view(order);
        // Read in place: the record outlives this handler.
        static const Value kNoStatus = ORDER_STATUS_UNKNOWN;
        // A push without a status is logged as -1 here, while listeners get ZO_ORDER_UNKNOWN for
        // it.
        const Value& status = view.status ? *view.status : kNoStatus;
        const Value& stock_code = view.stock_code ? *view.stock_code : kEmptyText;
        const Value& order_id = view.order_id ? *view.order_id : kEmptyText;
        const Value& traded = view.traded ? *view.traded : kZero;
        const Value& total = view.total ? *view.total : kZero;
        app()->info(line("委托回调: ", stock_code, " 订单: ", order_id, " 状态: ", status, " 成交: ", traded,
                         "/", total));

        // A missing id reads as empty text and gets no key. Such a push skips the order book but
        // still reaches the listeners.
        auto key = is_truthy(order_id) ? pending_key(order_id) : std::nullopt;
        if (key) {
            // May block for a bounded time when the status acts on an entry whose placement is
            // still under way. False means the book holds no entry for this order id, for instance
            // after an earlier push retired it; the branches below are then skipped.
            const bool pending = _orders.pending_for_push(*key, acts_on_entry(status));
            auto retire = [&] { _orders.retire(*key); };
            if (pending) {
                if (number_equals(status, ZO_ORDER_SUCCEEDED)) {
                    app()->info("订单全部成交: " + to_text(order_id));
                    retire();
                } else if (number_equals(status, ZO_ORDER_PART_SUCC)) {
                    app()->info("订单部分成交: " + to_text(order_id) + ", 已成交: " + to_text(traded) + "/" +
                                to_text(total));
                    // With a total of 1000 and 300 traded the remainder is 700, and that rest is
                    // what the cancel is for.
                    Value remainder = subtract(total, traded);
                    BrokerDesk* desk = manager();
                    // After detach() the desk is null and no cancel is sent, though the entry is
                    // still retired.
                    if (*as_number(remainder) > 0 && desk) {
                        // Asked last because a granted claim records the time: a push with no
                        // remainder or no desk must not use up the order's interval.
                        if (_orders.claim_cancel(*key, desk->clock()->wall_seconds())) {
                            app()->info("撤单剩余: " + to_text(order_id) + ", 剩余: " + to_text(remainder));
                            // Runs inside the handler scope, so the desk sees in_handler() and
                            // sends an asynchronous request. Waiting here for a synchronous reply
                            // would block the worker that has to deliver it.
                            desk->cancel_order(order_id);
                        }
                    }
                    // The entry goes at the first part fill, whether or not a cancel was sent.
                    // Later pushes for this id then find no entry and go to the listeners only.
                    retire();
                } else if (number_equals(status, ZO_ORDER_JUNK) || number_equals(status, ZO_ORDER_CANCELED)) {
                    app()->warn("订单失败: " + to_text(order_id) + ", 状态: " + to_text(status));
                    retire();
                }
            }
        }
        // Outside the key and pending tests, so listeners also hear of orders the desk does not
        // hold.
        _notify_order_status_listeners(view);
    } catch (const std::exception& e) {
        app()->error(std::string("委托回调处理异常: ") + e.what());
    }
}

void TradeCallback::_notify_order_status_listeners(const Value& order) {
    _notify_order_status_listeners(OrderView(order));
}

namespace {

// Sets a field, reusing the storage of a text it already holds.
void refill(Value& slot, const Value& from) {
    // Assigning text to text reuses the slot's capacity. When either side is not text, as when an
    // order id changes from empty text to a number, the whole value is replaced.
    if (slot.is_string() && from.is_string())
        slot.get_ref<std::string&>() = from.get_ref<const std::string&>();
    else
        slot = from;
}
// Takes the string directly, so no temporary Value is built for the status name and description.
void refill(Value& slot, const std::string& text) {
    if (slot.is_string())
        slot.get_ref<std::string&>() = text;
    else
        slot = text;
}

}  // namespace

void TradeCallback::_notify_order_status_listeners(const OrderView& view) {
    std::shared_ptr<const std::vector<OrderStatusListenerPtr>> listeners;
    {
        // The lock covers only taking the list. Listeners run without it, so a slow one does not
        // hold up threads that need the desk's lock.
        std::lock_guard<std::recursive_mutex> g(*_lock);
        if (_order_status_listeners->empty()) return;
        listeners = _order_status_listeners;
    }
    // The record listeners get is one per thread, refilled in place: its keys and texts keep their
    // storage, so a push allocates nothing. A nested call (a listener whose work pushes again on this
    // thread) fills one of its own.
    thread_local Value reused;
    thread_local bool reused_taken = false;
    // Read before the flag is set below: true for the outermost call on this thread, false for a
    // call nested in one of its listeners.
    const bool reuse = !reused_taken;
    Value own;
    Value& info = reuse ? reused : own;
    reused_taken = true;
    // Frees the shared record on every way out, but only for the call that took it. If a nested
    // call cleared the flag, a second nested call would overwrite the record the outer loop is
    // still handing to its listeners.
    struct Release {
        bool taken;
        ~Release() {
            if (taken) reused_taken = false;
        }
    } const release{reuse};
    try {
        Value code = OrderView::or_else(view.status, ZO_ORDER_UNKNOWN);
        const StatusInfo& si = status_info(code);
        // True on a thread's first push and in each nested call, whose own record starts as null.
        // Later pushes find the eight keys in place.
        if (!info.is_object()) {
            info = Value::object();
            auto& keys = info.get_ref<Value::object_t&>();
            keys.reserve(8);
            for (const char* name : {"status_code", "status_name", "stock_code", "order_id", "traded_volume",
                                     "total_volume", "is_success", "description"})
                keys.emplace_back(name, nullptr);
        }
        // Every field is set on every push, in the order the keys were made.
        auto& fields = info.get_ref<Value::object_t&>();
        // Fields are reached by position, so the indexes below must follow the name list above: 0
        // is status_code, 7 is description. A name added there needs its own refill, or listeners
        // would see null or a value left from an earlier push.
        auto slot = [&](int i) -> Value& { return fields.begin()[i].second; };
        refill(slot(0), code);
        refill(slot(1), si.status_name);
        refill(slot(2), view.stock_code ? *view.stock_code : kEmptyText);
        refill(slot(3), view.order_id ? *view.order_id : kEmptyText);
        refill(slot(4), view.traded ? *view.traded : kZero);
        refill(slot(5), view.total ? *view.total : kZero);
        // Assigned whole, since a boolean or null has no text storage to keep. Null stands for an
        // outcome still open.
        slot(6) = si.is_success ? Value(*si.is_success) : Value();
        refill(slot(7), si.description);
        app()->info(line("📢 通知 ", listeners->size(), " 个订单状态监听器: ", slot(2), " - ", si.status_name,
                         "(", code, ")"));
    } catch (const std::exception& e) {
        app()->error(std::string("通知订单状态监听器失败: ") + e.what());
        // A record that could not be filled completely is not handed to any listener.
        return;
    }
    int n = 0;
    for (const auto& l : *listeners) {
        ++n;
        try {
            // The record is only lent: the next push on this thread may overwrite it, so a
            // listener that needs it later must copy it. Each call has its own try, so one that
            // throws is logged and the next still runs.
            l->fn(info);
            if (debug_on()) app()->debug("  ✓ 监听器 #" + std::to_string(n) + " 执行成功");
        } catch (...) {
            app()->error("  ✗ 监听器 #" + std::to_string(n) +
                         " 执行异常: " + describe_exception(std::current_exception()));
        }
    }
}

// Leaves the pending orders alone, since order pushes settle those. A fill is logged and passed to
// the desk's trade listeners.
void TradeCallback::on_stock_trade(const Value& trade) {
    HandlerScope scope;
    try {
        Value stock_code = field_or(trade, "stock_code", "");
        Value offset_flag = field_or(trade, "offset_flag", 0);
        Value price = field_or(trade, "traded_price", 0);
        Value volume = field_or(trade, "traded_volume", 0);
        // A flag of 48 reads as 买入 and 49 as 卖出; a missing flag reads as 0 and gives 未知. Listeners
        // receive this text as the direction.
        std::string direction = number_equals(offset_flag, 48)   ? "买入"
                                : number_equals(offset_flag, 49) ? "卖出"
                                                                 : "未知";
        std::string code_text = to_text(stock_code);
        app()->info("成交回调: " + direction + " " + code_text + " 价格: " + to_text(price) +
                    " 数量: " + to_text(volume));
        // Read once into a local: detach() on another thread may clear the link at any moment, and
        // a second read could return null after the test.
        BrokerDesk* desk = manager();
        if (!desk) {
            app()->debug("⚠️ 无监听器或manager不存在: manager=None, has_attr=N/A");
            return;
        }
        // Held by value, so the loop walks a list of its own even if a listener changes the desk's
        // registrations.
        auto listeners = desk->trade_listeners_snapshot();
        app()->info("🔔 通知 " + std::to_string(listeners.size()) + " 个成交回调监听器...");
        int n = 0;
        for (const auto& l : listeners) {
            ++n;
            if (debug_on()) app()->debug("  调用监听器 #" + std::to_string(n) + ": " + listener_text(*l));
            try {
                // The code is always passed as text, while price and volume keep the type the
                // record gave them, or are 0 when missing.
                l->fn(code_text, direction, price, volume);
                if (debug_on()) app()->debug("  监听器 #" + std::to_string(n) + " 执行成功");
            } catch (...) {
                // Taken once, so the error line and the trace describe the same exception.
                auto e = std::current_exception();
                app()->error("❌ 成交回调监听器 #" + std::to_string(n) +
                             " 执行异常: " + describe_exception(e));
                print_trace(e);
            }
        }
    } catch (const std::exception& e) {
        app()->error(std::string("成交回调处理异常: ") + e.what());
    }
}

// Only logs; the order's pending entry is not touched here.
void TradeCallback::on_order_error(const Value& order_error) {
    HandlerScope scope;
    app()->error("委托报错: " + to_text(field_or(order_error, "order_remark", "")) + " " +
                 to_text(field_or(order_error, "error_msg", "")));
}

// Reports the outcome of a cancel request and changes no pending order. For a failed one it also
// posts a query that looks for the order among the open ones, purely for the log.
void TradeCallback::on_cancel_order_stock_async_response(const Value& cancel_response) {
    HandlerScope scope;
    try {
        app()->info(kSeparator);
        app()->info("📢 [异步撤单回调] 收到撤单结果");
        if (cancel_response.is_object()) {
            app()->info(fmt::format("[撤单回调] 对象所有属性: {}", to_text(cancel_response)));
        }
        // Tries two field names and takes the first only when it is truthy: an order_id of 0
        // beside an m_nOrderID of 1001 gives 1001. The fallback serves when the second is missing
        // as well.
        auto set_or = [&](const char* first, const char* second, Value fallback) {
            const Value* a = field(cancel_response, first);
            if (a && is_truthy(*a)) return *a;
            return field_or(cancel_response, second, std::move(fallback));
        };
        Value order_id = set_or("order_id", "m_nOrderID", Value());
        Value sysid = set_or("order_sysid", "m_nCancelOrderSysID", "");
        // Not read through set_or, because 0 means success and would be passed over as falsy. A
        // missing result becomes -1 and so counts as a failure.
        Value result = field_or(cancel_response, "cancel_result", -1);
        Value err = set_or("error_msg", "m_strErrorMsg", "");
        std::string err_text = to_text(err);
        app()->info(fmt::format(
            "[撤单回调] 📋 提取结果: 订单ID={}, 合同号={}, cancel_result={}, 错误信息='{}'", to_text(order_id),
            to_text(sysid), to_text(result), is_truthy(err) ? err_text : std::string("无")));
        if (number_equals(result, 0)) {
            app()->info(fmt::format("✅✅✅ [撤单回调] 撤单成功! 订单{} 撤单合同号={} (cancel_result=0)",
                                    to_text(order_id), to_text(sysid)));
        } else {
            app()->warn(fmt::format("❌ [撤单回调] 撤单请求失败! 订单{} cancel_result={} 错误信息={}",
                                    to_text(order_id), to_text(result),
                                    is_truthy(err) ? err_text : std::string("(无详细错误信息)")));
            BrokerDesk* desk = manager();
            if (desk && desk->trader()) {
                // The open-order query blocks until its reply, which this worker delivers: run it elsewhere.
                bool posted = desk->post_background([desk, order_id] {
                    // The job needs its own try: it runs outside this handler, whose catch cannot
                    // reach it.
                    try {
                        auto orders = desk->query_pending_orders();
                        // Points into orders, which lives until the job's try block ends, so the
                        // record can be logged without a copy.
                        const Value* match = nullptr;
                        for (const auto& rec : orders) {
                            const Value* id = field(rec, "order_id");
                            if (id && *id == order_id) {
                                match = &rec;
                                break;
                            }
                        }
                        if (match) {
                            app()->warn(fmt::format("[撤单回调诊断] 该订单当前仍在未成交列表中: {}",
                                                    to_text(*match)));
                            const Value* vol = field(*match, "volume");
                            app()->warn(fmt::format("[撤单回调诊断] 剩余数量={} (如果为0可能导致撤单失败)",
                                                    vol ? to_text(*vol) : std::string("N/A")));
                        } else {
                            app()->warn("[撤单回调诊断] 未在未成交列表中找到该订单 (可能已成交/已撤销)");
                        }
                    } catch (const std::exception& e) {
                        app()->debug(fmt::format("[撤单回调诊断] 查询失败: {}", e.what()));
                    }
                });
                // When the desk does not accept the job, the query is not made and only this line
                // records it.
                if (!posted) app()->debug("[撤单回调诊断] 查询失败: 交易管理器已停止");
            }
        }
        app()->info(kSeparator);
    } catch (const std::exception& e) {
        app()->error(fmt::format("[撤单回调异常] 处理异步撤单回调失败: {}", e.what()) + "\n" + trace_text(e));
    }
}

// Changes no state and logs at debug level only; the result of an asynchronous cancel is judged in
// on_cancel_order_stock_async_response.
void TradeCallback::on_cancel_error(const Value&) {
    HandlerScope scope;
    app()->debug("⚠️ [on_cancel_error] 收到撤单失败回调 (可能是误报)");
}

void TradeCallback::on_account_status(const Value&) {
    HandlerScope scope;
    app()->info("账户状态更新回调");
}

void TradeCallback::on_disconnected() {
    HandlerScope scope;
    app()->warn("交易连接断开");
    BrokerDesk* desk = manager();
    // A detached callback stops here, so a replaced client that drops its connection does not mark
    // the desk as disconnected.
    if (!desk) return;
    // Cleared before the callback runs, so code called from it already sees the desk as
    // disconnected.
    desk->is_connected.store(false);
    auto cb = desk->disconnected_callback();
    if (!cb) return;
    try {
        // Runs on this thread inside the handler scope, so in_handler() is true for whatever it
        // calls. Its exceptions are caught here and do not reach the trading client.
        cb();
    } catch (...) {
        app()->error("调用连接断开回调失败: " + describe_exception(std::current_exception()));
    }
}

}  // namespace norvane::trade
