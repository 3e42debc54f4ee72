// The order push: what it does to pending entries and the record it gives order-status listeners.
#include <utility>

#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

// Feeds order pushes to a TradeCallback without a desk and checks two results: whether the pending
// entry is retired or kept, and which record the order-status listeners receive. An entry reacts
// to a push only once it stands under its order id; under a seq it is left alone. Records are
// compared as dumped text, so field order and value types matter as well as values. Listeners run
// inside `on_stock_order`, so the later tests cover listeners that push again, change the
// registrations or throw.
TEST(OrderPush, FilledOrderRetiresItsEntryAndTellsTheListener) {
    TradeCallback cb;
    Recorder r;
    cb.add_order_status_listener(r.listener);
    add_order_entry(cb, 1001, "600000.SH", "buy", 10.5, 1000);
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(56, 1001, 1000, 1000));
    EXPECT_TRUE(cb.pending_orders().empty());
    EXPECT_TRUE(cap.contains("订单全部成交: 1001", spdlog::level::info));
    EXPECT_TRUE(cap.contains("委托回调: 600000.SH 订单: 1001 状态: 56 成交: 1000/1000"));
    EXPECT_TRUE(cap.contains("📢 通知 1 个订单状态监听器: 600000.SH - 已成(56)"));
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(
        r.seen[0].dump(),
        R"({"status_code":56,"status_name":"已成","stock_code":"600000.SH","order_id":1001,"traded_volume":1000,"total_volume":1000,"is_success":true,"description":"全部成交"})");
}

TEST(OrderPush, EveryPushGivesAnOrderStatusRecord) {
    struct Case {
        Value push;
        std::string logged;  // the "委托回调: " line
        std::string record;
    };
    // A missing status is logged as -1 but stands in the record as 255, which is -1 held in one
    // unsigned byte. A missing order id becomes an empty string while an explicit 0 stays 0. In
    // the third case `m_nOrderStatus` 50 wins over `order_status` 56, and `is_success` is null
    // because a reported order has neither succeeded nor failed yet.
    const std::vector<Case> cases = {
        {Value{{"stock_code", "600000.SH"}, {"order_id", 5}},
         "委托回调: 600000.SH 订单: 5 状态: -1 成交: 0/0",
         R"({"status_code":255,"status_name":"未知","stock_code":"600000.SH","order_id":5,"traded_volume":0,"total_volume":0,"is_success":false,"description":"状态未知"})"},
        {Value{{"order_status", 60}}, "委托回调:  订单:  状态: 60 成交: 0/0",
         R"({"status_code":60,"status_name":"未知","stock_code":"","order_id":"","traded_volume":0,"total_volume":0,"is_success":false,"description":"未知状态"})"},
        {Value{{"m_nOrderStatus", 50}, {"order_status", 56}, {"order_id", 0}},
         "委托回调:  订单: 0 状态: 50 成交: 0/0",
         R"({"status_code":50,"status_name":"已报","stock_code":"","order_id":0,"traded_volume":0,"total_volume":0,"is_success":null,"description":"委托已报送"})"},

        // Names as long as the ones read, on either side of them, are not taken for them.
        {Value{{"stock_name", "浦发"},
               {"stock_code", "600000.SH"},
               {"stock_cod3", "x"},
               {"order_no", 1},
               {"order_id", 7},
               {"order_iq", 2},
               {"total_amount", 9},
               {"total_volume", 300},
               {"order_statuz", 3},
               {"traded_amount", 8},
               {"traded_volume", 100},
               {"m_nOrderStatu5", 4},
               {"m_nOrderStatus", 55}},
         "委托回调: 600000.SH 订单: 7 状态: 55 成交: 100/300",
         R"({"status_code":55,"status_name":"部成","stock_code":"600000.SH","order_id":7,"traded_volume":100,"total_volume":300,"is_success":true,"description":"部分成交"})"},
    };
    // A new handler and recorder for each case keep the expected count at one record and leave
    // nothing over from the case before.
    for (const auto& c : cases) {
        TradeCallback cb;
        Recorder r;
        cb.add_order_status_listener(r.listener);
        LogCapture cap(log::app());
        cb.on_stock_order(c.push);
        EXPECT_TRUE(cap.contains(c.logged)) << c.push.dump();
        ASSERT_EQ(r.seen.size(), 1u);
        EXPECT_EQ(r.seen[0].dump(), c.record);
    }
}

// A record laid out as the terminal lays them out: some forty fields, the names read spread over it.
Value terminal_record(Value status, Value order_id, Value code, Value traded, Value total) {
    Value v = Value::object();
    auto& f = v.get_ref<Value::object_t&>();
    // Appends to the end of the object's own sequence, so the fields stand in exactly the order of
    // the calls below.
    auto add = [&](const char* key, Value value) { f.emplace_back(key, std::move(value)); };
    add("account_type", 2);
    add("account_id", "8800001");
    add("stock_code", code);
    add("order_id", order_id);
    add("order_sysid", "S1");
    for (const char* filler : {"order_time", "order_type", "order_volume", "price_type", "price"})
        add(filler, 1);
    add("traded_volume", traded);
    add("traded_price", 0.0);
    // A decoy that differs from the `status` argument and comes before `m_nOrderStatus`: a reader
    // that settles for the first status field would report 48.
    add("order_status", 48);
    for (const char* filler : {"status_msg", "strategy_name", "order_remark", "direction", "offset_flag"})
        add(filler, "");
    add("total_volume", total);
    // The stock code and order id appear a second time under these names with the value 0, so a
    // correct record shows that they were read from `stock_code` and `order_id`.
    for (const char* filler : {"m_nAccountType", "m_strAccountID", "m_strStockCode", "m_nOrderID"})
        add(filler, 0);
    add("m_nOrderStatus", status);
    add("m_strStatusMsg", "");
    return v;
}

TEST(OrderPush, RecordsInAnyFieldOrderAreReadWhole) {
    // The terminal's layout (order_status before m_nOrderStatus, which wins), the same names the other
    // way round, a record without m_nOrderStatus, and records lacking the rest: each push its own fields.
    const Value full = terminal_record(50, 11, "600000.SH", 0, 100);
    Value reversed = Value::object();
    // Walking backwards puts `m_nOrderStatus` ahead of `order_status`. Together with `full` this
    // shows that precedence follows the name and not the position.
    for (auto it = full.get_ref<const Value::object_t&>().rbegin();
         it != full.get_ref<const Value::object_t&>().rend(); ++it)
        reversed.get_ref<Value::object_t&>().emplace_back(it->first, it->second);
    // Both keys exist already, so these assignments change the values and leave the fields where
    // they are.
    reversed["m_nOrderStatus"] = 56;
    reversed["order_id"] = 13;
    Value without_terminal_status = Value::object();
    // The renamed field keeps its value 50 and shares a long prefix with the real name. The status
    // must come from `order_status`, set to 54 below, so a loose name match would show up as 50.
    for (const auto& [name, value] : full.get_ref<const Value::object_t&>())
        without_terminal_status.get_ref<Value::object_t&>().emplace_back(
            name == "m_nOrderStatus" ? "m_nOrderState" : name, value);
    without_terminal_status["order_status"] = 54;
    without_terminal_status["order_id"] = 14;

    struct Case {
        Value push;
        std::string logged;
        std::string record;
    };
    // The small record and the array, which has no fields at all, must fall back to defaults
    // although fuller records came before them. `full` comes again at the end to show that those
    // defaults do not stick either.
    const std::vector<Case> cases = {
        {full, "委托回调: 600000.SH 订单: 11 状态: 50 成交: 0/100",
         R"({"status_code":50,"status_name":"已报","stock_code":"600000.SH","order_id":11,"traded_volume":0,"total_volume":100,"is_success":null,"description":"委托已报送"})"},
        {terminal_record(55, 12, "000001.SZ", 100, 300),
         "委托回调: 000001.SZ 订单: 12 状态: 55 成交: 100/300",
         R"({"status_code":55,"status_name":"部成","stock_code":"000001.SZ","order_id":12,"traded_volume":100,"total_volume":300,"is_success":true,"description":"部分成交"})"},
        {reversed, "委托回调: 600000.SH 订单: 13 状态: 56 成交: 0/100",
         R"({"status_code":56,"status_name":"已成","stock_code":"600000.SH","order_id":13,"traded_volume":0,"total_volume":100,"is_success":true,"description":"全部成交"})"},
        {without_terminal_status, "委托回调: 600000.SH 订单: 14 状态: 54 成交: 0/100",
         R"({"status_code":54,"status_name":"已撤","stock_code":"600000.SH","order_id":14,"traded_volume":0,"total_volume":100,"is_success":false,"description":"订单已撤销"})"},
        {Value{{"order_id", 15}}, "委托回调:  订单: 15 状态: -1 成交: 0/0",
         R"({"status_code":255,"status_name":"未知","stock_code":"","order_id":15,"traded_volume":0,"total_volume":0,"is_success":false,"description":"状态未知"})"},
        {Value::array({1, 2}), "委托回调:  订单:  状态: -1 成交: 0/0",
         R"({"status_code":255,"status_name":"未知","stock_code":"","order_id":"","traded_volume":0,"total_volume":0,"is_success":false,"description":"状态未知"})"},
        {full, "委托回调: 600000.SH 订单: 11 状态: 50 成交: 0/100",
         R"({"status_code":50,"status_name":"已报","stock_code":"600000.SH","order_id":11,"traded_volume":0,"total_volume":100,"is_success":null,"description":"委托已报送"})"},
    };
    // One handler serves all the cases, unlike in the test above, so a value carried over from an
    // earlier push would show in a later record.
    TradeCallback cb;
    Recorder r;
    cb.add_order_status_listener(r.listener);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The capture is renewed for each case because the first and last cases log the same line;
        // with a shared one the last check would pass on the first case's output.
        LogCapture cap(log::app());
        cb.on_stock_order(cases[i].push);
        EXPECT_TRUE(cap.contains(cases[i].logged)) << "case " << i;
        ASSERT_EQ(r.seen.size(), i + 1);
        EXPECT_EQ(r.seen.back().dump(), cases[i].record) << "case " << i;
    }
}

TEST(OrderPush, APushFromInsideAListenerLeavesTheOuterRecordWhole) {
    // Outer push to the first listener, which pushes again: the inner push reaches both listeners,
    // then the second listener gets the outer record as the first one saw it.
    TradeCallback cb;
    std::vector<std::string> seen;
    bool pushed = false;
    cb.add_order_status_listener(make_order_status_listener("first", [&](const Value& info) {
        seen.push_back(info.dump());
        // `std::exchange` returns the old value and sets the flag, so only the first call pushes
        // again. Without it the nested push would call this listener again and recurse without
        // end.
        if (std::exchange(pushed, true)) return;
        // Runs on the same thread, inside the outer notification. A non-recursive lock held by the
        // handler while it calls its listeners would block here.
        cb.on_stock_order(terminal_record(56, 22, "000001.SZ", 300, 300));
    }));
    cb.add_order_status_listener(
        make_order_status_listener("second", [&](const Value& info) { seen.push_back(info.dump()); }));
    cb.on_stock_order(terminal_record(50, 21, "600000.SH", 0, 100));
    // An ordinary push after the nested one shows that the handler is back to normal delivery: one
    // record for each listener.
    cb.on_stock_order(terminal_record(55, 23, "600000.SH", 100, 200));
    const std::string outer =
        R"({"status_code":50,"status_name":"已报","stock_code":"600000.SH","order_id":21,"traded_volume":0,"total_volume":100,"is_success":null,"description":"委托已报送"})";
    const std::string inner =
        R"({"status_code":56,"status_name":"已成","stock_code":"000001.SZ","order_id":22,"traded_volume":300,"total_volume":300,"is_success":true,"description":"全部成交"})";
    const std::string next =
        R"({"status_code":55,"status_name":"部成","stock_code":"600000.SH","order_id":23,"traded_volume":100,"total_volume":200,"is_success":true,"description":"部分成交"})";
    // In order: first gets the outer record and pushes; the inner push goes to first and second;
    // then second gets the outer record, unchanged by the inner one; the last push reaches both.
    EXPECT_EQ(seen, (std::vector<std::string>{outer, inner, inner, outer, next, next}));
}

TEST(OrderPush, ListenersChangedByAListenerTakeEffectFromTheNextPush) {
    TradeCallback cb;
    std::vector<std::string> calls;
    // Declared ahead of `first` because its lambda captures them by reference. Both must be filled
    // in before the first push, when the lambda uses them.
    OrderStatusListenerPtr second, third;
    auto first = make_order_status_listener("first", [&](const Value&) {
        calls.push_back("first");
        cb.remove_order_status_listener(second);
        cb.add_order_status_listener(third);
    });
    second = make_order_status_listener("second", [&](const Value&) { calls.push_back("second"); });
    third = make_order_status_listener("third", [&](const Value&) { calls.push_back("third"); });
    cb.add_order_status_listener(first);
    cb.add_order_status_listener(second);
    cb.on_stock_order(order_push(50, 1));
    // `second` was removed and `third` added while this push was being delivered, yet it still
    // goes to the listeners registered when it began.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    calls.clear();
    cb.on_stock_order(order_push(50, 1));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
    // The second push ran `first` again: removing the absent `second` had no effect, and adding
    // `third` once more did not give it another place. Trade listeners differ, since one
    // registered twice is called twice.
    EXPECT_EQ(cb.order_status_listener_count(), 2u);
}

TEST(OrderPush, StatusesRetireOrKeepTheEntry) {
    struct Case {
        int status;
        bool retired;
        std::string line;
    };
    // All the pushes carry 300 of 1000, so the status alone decides: 56 counts as fully filled
    // despite the figures. 54 and 57 share the failure line, 55 retires the entry as a partial
    // fill, and 53 and 50 keep it without an expected line.
    const std::vector<Case> cases = {
        {56, true, "订单全部成交: 1001"},
        {57, true, "订单失败: 1001, 状态: 57"},
        {54, true, "订单失败: 1001, 状态: 54"},
        {55, true, "订单部分成交: 1001, 已成交: 300/1000"},
        {53, false, ""},
        {50, false, ""},
    };
    for (const auto& c : cases) {
        TradeCallback cb;
        add_order_entry(cb, 1001, "600000.SH", "buy", 10.5, 1000);
        LogCapture cap(log::app());
        cb.on_stock_order(order_push(c.status, 1001, 300, 1000));
        EXPECT_EQ(cb.pending_orders().empty(), c.retired) << c.status;
        if (!c.line.empty()) {
            EXPECT_TRUE(cap.contains(c.line)) << c.status;
        }
        // Without a listener nothing about notification is logged.
        for (const auto& t : cap.texts()) EXPECT_THAT(t, ::testing::Not(HasSubstr("📢"))) << c.status;
    }
}

TEST(OrderPush, PushesOfOtherOrdersChangeNothingButStillNotify) {
    // The ids are an empty string, zero, another order's number, and the right digits as text. The
    // last one shows that a string "1001" does not match the integer key 1001.
    for (Value id : {Value(""), Value(0), Value(77), Value("1001")}) {
        TradeCallback cb;
        Recorder r;
        cb.add_order_status_listener(r.listener);
        add_order_entry(cb, 1001, "600000.SH", "buy", 10.5, 1000);
        cb.on_stock_order(order_push(56, id, 1000, 1000));
        EXPECT_EQ(cb.pending_orders().size(), 1u) << id.dump();
        EXPECT_EQ(r.seen.size(), 1u) << id.dump();
    }
}

// Seqs and order ids come from different counters: an order push for order id N must not finish
// the entry of another order still waiting under seq N.
TEST(OrderPush, AnEntryStillUnderItsSeqIsNotFoundByAnOrderIdOfTheSameNumber) {
    for (int status : {56, 55, 57, 54}) {
        TradeCallback cb;
        // The 5 is a seq here, while the push below uses 5 as an order id. All four statuses would
        // retire an entry that really stood under that order id.
        cb.add_pending_order(5, "000001.SZ", "buy", 9.5, 1000);
        LogCapture cap(log::app());
        cb.on_stock_order(order_push(status, 5, 300, 1000));
        EXPECT_EQ(cb.pending_orders().count(5), 1u) << status;
        EXPECT_FALSE(cap.any_contains("订单全部成交") || cap.any_contains("订单部分成交") ||
                     cap.any_contains("订单失败"))
            << status;
        // Its own reply still moves it, and its own pushes then find it.
        cb.on_order_stock_async_response(Value{{"order_id", 1001}, {"seq", 5}});
        // The reply has moved the entry from 5 to 1001, so the same status that was ignored above
        // now finds it and retires it.
        cb.on_stock_order(order_push(status, 1001, 300, 1000));
        EXPECT_TRUE(cb.pending_orders().empty()) << status;
    }
}

TEST(OrderPush, AFailingListenerDoesNotStopTheOthers) {
    TradeCallback cb;
    auto bad =
        make_order_status_listener("bad", [](const Value&) { throw std::runtime_error("listener broke"); });
    Recorder good;
    // The failing listener is registered first; in the other order the good one would have run
    // before the exception and proved nothing. Listener numbers in the log start at 1.
    cb.add_order_status_listener(bad);
    cb.add_order_status_listener(good.listener);
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(50, 1, 0, 100));
    EXPECT_EQ(good.seen.size(), 1u);
    EXPECT_TRUE(cap.contains("  ✗ 监听器 #1 执行异常: listener broke", spdlog::level::err));
    EXPECT_TRUE(cap.contains("  ✓ 监听器 #2 执行成功", spdlog::level::debug));
}

TEST(OrderPush, AListenerThrowingSomethingElseIsLoggedAsUnknown) {
    TradeCallback cb;
    // Throws an int, which a handler for std::exception does not catch, so the loop over listeners
    // needs a catch-all to reach the second one.
    auto odd = make_order_status_listener("odd", [](const Value&) { throw 7; });
    Recorder good;
    cb.add_order_status_listener(odd);
    cb.add_order_status_listener(good.listener);
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(50, 1, 0, 100));
    EXPECT_EQ(good.seen.size(), 1u);
    EXPECT_TRUE(cap.contains("  ✗ 监听器 #1 执行异常: unknown error", spdlog::level::err));
}

TEST(OrderPush, BadFiguresAreCaughtAndLogged) {
    TradeCallback cb;
    add_order_entry(cb, 1001, "600000.SH", "buy", 10.5, 1000);
    LogCapture cap(log::app());
    // The traded volume "x" is not a number. The error stays inside `on_stock_order` and is
    // logged, and the entry is kept although status 55 would otherwise retire it.
    cb.on_stock_order(order_push(55, 1001, "x", 1000));
    EXPECT_TRUE(cap.any_contains("委托回调处理异常: "));
    EXPECT_EQ(cb.pending_orders().size(), 1u);
}

}  // namespace
}  // namespace norvane::trade
