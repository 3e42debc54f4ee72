// The callback handler on its own (no desk) and with a desk over a scripted trading client.
#include "trade/broker_desk/trade_callback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/waiting.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::LogCapture;
using testsupport::add_order_entry;
using testsupport::Answer;
using testsupport::FakeClock;
using testsupport::FakeScript;

struct Recorder {
    std::vector<Value> seen;
    OrderStatusListenerPtr listener =
        make_order_status_listener("recorder", [this](const Value& v) { seen.push_back(v); });
};

Value order_push(Value status, Value order_id, Value traded = 0, Value total = 1000) {
    Value v = Value::object();
    v["stock_code"] = "600000.SH";
    v["order_id"] = order_id;
    v["m_nOrderStatus"] = status;
    v["traded_volume"] = traded;
    v["total_volume"] = total;
    return v;
}

TEST(StatusMap, HoldsTheTerminalCodesAndAFallback) {
    struct Row {
        int code;
        const char* name;
        std::optional<bool> ok;
        const char* desc;
    };
    const std::vector<Row> rows = {
        {48, "未报", false, "等待提交"},
        {49, "待报", std::nullopt, "等待报送"},
        {50, "已报", std::nullopt, "委托已报送"},
        {51, "已报待撤", std::nullopt, "已报送等待撤单"},
        {52, "部成待撤", true, "部分成交等待撤单"},
        {53, "部撤", false, "部分撤单"},
        {54, "已撤", false, "订单已撤销"},
        {55, "部成", true, "部分成交"},
        {56, "已成", true, "全部成交"},
        {57, "废单", false, "委托失败"},
        {255, "未知", false, "状态未知"},
        {60, "未知", false, "未知状态"},
        {-1, "未知", false, "未知状态"},
    };
    EXPECT_EQ(TradeCallback::STATUS_MAP.size(), 11u);
    for (const auto& r : rows) {
        const auto& s = TradeCallback::status_info(r.code);
        EXPECT_EQ(s.status_name, r.name) << r.code;
        EXPECT_EQ(s.is_success, r.ok) << r.code;
        EXPECT_EQ(s.description, r.desc) << r.code;
    }
    EXPECT_EQ(TradeCallback::status_info("56").description, "未知状态");
    EXPECT_EQ(TradeCallback::ZO_ORDER_SUCCEEDED, 56);
    EXPECT_EQ(TradeCallback::ORDER_STATUS_UNKNOWN, -1);
    EXPECT_EQ(TradeCallback::ORDER_STATUS_REJECTED, 5);
}

TEST(TradeCallbackState, PendingOrdersAreAddedOnceAndNeverForAnUnsetId) {
    LogCapture cap(log::app());
    TradeCallback cb;
    EXPECT_EQ(cb.manager(), nullptr);
    cb.add_pending_order(7, "600000.SH", "buy", 10.5, 100);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"📝 添加待成交订单: 7 (type=int), 600000.SH, buy"});
    cap.clear();
    cb.add_pending_order(7, "000001.SZ", "sell", 9.0, 200);
    cb.add_pending_order(0, "000001.SZ", "sell", 9.0, 200);
    cb.add_pending_order(Value(), "000001.SZ", "sell", 9.0, 200);
    EXPECT_TRUE(cap.lines().empty());
    auto pending = cb.pending_orders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.at(7), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    cb.remove_pending_order(7);
    cb.remove_pending_order(8);
    EXPECT_TRUE(cb.pending_orders().empty());
    EXPECT_TRUE(cap.lines().empty());
}

TEST(TradeCallbackState, OrderStatusListenersAreKeptOnce) {
    LogCapture cap(log::app());
    TradeCallback cb;
    Recorder r;
    cb.add_order_status_listener(r.listener);
    cb.add_order_status_listener(r.listener);
    cb.add_order_status_listener(nullptr);
    cb.add_order_status_listener(make_order_status_listener("empty", nullptr));
    EXPECT_EQ(cb.order_status_listener_count(), 1u);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"✅ 已添加订单状态监听器 (总数: 1)"});
    cap.clear();
    Recorder other;
    cb.remove_order_status_listener(other.listener);
    EXPECT_TRUE(cap.lines().empty());
    cb.remove_order_status_listener(r.listener);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"已移除订单状态监听器 (剩余: 0)"});
}

TEST(OrderReply, MovesThePendingEntryFromSeqToOrderId) {
    LogCapture cap(log::app());
    TradeCallback cb;
    cb.add_pending_order(3, "600000.SH", "buy", 10.5, 100);
    cap.clear();
    cb.on_order_stock_async_response(
        brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "手动买入: 600000", "", 3));
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"异步委托回调: 手动买入: 600000, order_id=1001",
                                                     "✅ 更新 pending_orders key: 3 -> 1001 (600000.SH)"}));
    auto pending = cb.pending_orders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->first, 1001);
}

TEST(OrderReply, AnEntryAlreadyUnderTheOrderIdIsReplaced) {
    TradeCallback cb;
    add_order_entry(cb, 1001, "000001.SZ", "sell", 9.0, 200);
    cb.add_pending_order(3, "600000.SH", "buy", 10.5, 100);
    LogCapture cap(log::app());
    cb.on_order_stock_async_response(brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "r", "", 3));
    EXPECT_TRUE(cap.contains("✅ 更新 pending_orders key: 3 -> 1001 (600000.SH)"));
    auto pending = cb.pending_orders();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.at(1001), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    // The order's push finds the entry it replaced with.
    cb.on_stock_order(order_push(56, 1001, 100, 100));
    EXPECT_TRUE(cb.pending_orders().empty());
}

TEST(OrderReply, ChangesNothingWithoutSeqOrIdOrPendingSeq) {
    TradeCallback cb;
    cb.add_pending_order(3, "600000.SH", "buy", 10.5, 100);
    const std::vector<Value> replies = {
        Value{{"order_remark", "r"}, {"order_id", 1001}},
        Value{{"order_remark", "r"}, {"order_id", 0}, {"seq", 3}},
        Value{{"order_remark", "r"}, {"order_id", 1001}, {"seq", 4}},
        Value{{"seq", 3}},
    };
    for (const auto& reply : replies) {
        LogCapture cap(log::app());
        cb.on_order_stock_async_response(reply);
        ASSERT_EQ(cap.texts().size(), 1u) << reply.dump();
        EXPECT_THAT(cap.texts()[0], HasSubstr("异步委托回调: "));
    }
    EXPECT_EQ(cb.pending_orders().count(3), 1u);
    LogCapture cap(log::app());
    cb.on_order_stock_async_response(Value{{"seq", 5}});
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"异步委托回调: , order_id=None"});
}

// The desk's own order, whose reply and final fill the push worker handles while the placing thread
// has sent the request and not yet stored the entry: the table and the log end as though the
// reply and the push had come afterwards.
TEST(OrderReply, AReplyThatOvertakesItsEntryIsKeptForThePlacementUnderWay) {
    // Rounds, as the push can meet the entry between its store and its lines.
    std::vector<int> statuses;
    for (int round = 0; round < 15; ++round) statuses.insert(statuses.end(), {56, 55, 53});
    for (const int status : statuses) {
        LogCapture cap(log::app());
        TradeCallback cb;
        cb.begin_placement();
        // The push worker: the reply (its line comes after it has looked for the entry), then the push.
        std::thread worker([&] {
            cb.on_order_stock_async_response(
                brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "r", "", 9));
            cb.on_stock_order(order_push(status, 1001, 300, 1000));
        });
        ASSERT_TRUE(norvane::testing::eventually([&] { return cap.any_contains("异步委托回调"); },
                                                 std::chrono::seconds(5)));
        cb.add_pending_order(9, "600000.SH", "buy", 10.5, 1000);
        cb.end_placement();
        worker.join();
        const auto texts = cap.texts();
        auto at = [&](const std::string& part) { return testsupport::line_index(texts, part); };
        const auto n = static_cast<std::ptrdiff_t>(texts.size());
        ASSERT_LT(at("📝 添加待成交订单: 9 (type=int), 600000.SH, buy"), n) << status;
        ASSERT_LT(at("✅ 更新 pending_orders key: 9 -> 1001 (600000.SH)"), n) << status;
        EXPECT_LT(at("📝 添加待成交订单"), at("✅ 更新 pending_orders key")) << status;
        if (status == 53) {
            EXPECT_EQ(cb.pending_orders().count(1001), 1u);  // still working: kept under its order id
        } else {
            const auto done = at(status == 56 ? "订单全部成交: 1001" : "订单部分成交: 1001");
            EXPECT_LT(done, n) << status;
            EXPECT_LT(at("✅ 更新 pending_orders key"), done) << status;
            EXPECT_TRUE(cb.pending_orders().empty()) << status;
        }
    }
}

// Without a placement under way a reply that finds no entry is not this desk's order: it changes
// nothing, and neither does a later push of that order.
TEST(OrderReply, AReplyForNoStoredEntryOutsideAPlacementChangesNothing) {
    TradeCallback cb;
    cb.on_order_stock_async_response(Value{{"order_remark", "r"}, {"order_id", 1001}, {"seq", 9}});
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(56, 1001, 1000, 1000));
    EXPECT_FALSE(cap.any_contains("订单全部成交"));
    // An entry stored afterwards under that seq stays there (its reply has passed).
    cb.add_pending_order(9, "600000.SH", "buy", 10.5, 100);
    EXPECT_EQ(cb.pending_orders().count(9), 1u);
}

// A placement that ends without storing that order's entry (not its order, or the send failed) lets
// the waiting push go at once, as a push of an order the desk does not hold, and forgets the reply.
TEST(OrderReply, APlacementEndedWithoutTheEntryReleasesTheWaitingPushAndForgetsTheReply) {
    LogCapture cap(log::app());
    TradeCallback cb;
    cb.begin_placement();
    cb.on_order_stock_async_response(brovik::zotype::ZoOrderResponse("A1", 1001, "ManualTrade", "r", "", 9));
    auto push = std::async(std::launch::async, [&] { cb.on_stock_order(order_push(56, 1001, 100, 100)); });
    cb.end_placement();
    ASSERT_EQ(push.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_FALSE(cap.any_contains("订单全部成交"));
    cb.add_pending_order(9, "600000.SH", "buy", 10.5, 100);
    EXPECT_EQ(cb.pending_orders().count(9), 1u);
}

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
    add("order_status", 48);
    for (const char* filler : {"status_msg", "strategy_name", "order_remark", "direction", "offset_flag"})
        add(filler, "");
    add("total_volume", total);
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
    for (auto it = full.get_ref<const Value::object_t&>().rbegin();
         it != full.get_ref<const Value::object_t&>().rend(); ++it)
        reversed.get_ref<Value::object_t&>().emplace_back(it->first, it->second);
    reversed["m_nOrderStatus"] = 56;
    reversed["order_id"] = 13;
    Value without_terminal_status = Value::object();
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
    TradeCallback cb;
    Recorder r;
    cb.add_order_status_listener(r.listener);
    for (std::size_t i = 0; i < cases.size(); ++i) {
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
        if (std::exchange(pushed, true)) return;
        cb.on_stock_order(terminal_record(56, 22, "000001.SZ", 300, 300));
    }));
    cb.add_order_status_listener(
        make_order_status_listener("second", [&](const Value& info) { seen.push_back(info.dump()); }));
    cb.on_stock_order(terminal_record(50, 21, "600000.SH", 0, 100));
    cb.on_stock_order(terminal_record(55, 23, "600000.SH", 100, 200));
    const std::string outer =
        R"({"status_code":50,"status_name":"已报","stock_code":"600000.SH","order_id":21,"traded_volume":0,"total_volume":100,"is_success":null,"description":"委托已报送"})";
    const std::string inner =
        R"({"status_code":56,"status_name":"已成","stock_code":"000001.SZ","order_id":22,"traded_volume":300,"total_volume":300,"is_success":true,"description":"全部成交"})";
    const std::string next =
        R"({"status_code":55,"status_name":"部成","stock_code":"600000.SH","order_id":23,"traded_volume":100,"total_volume":200,"is_success":true,"description":"部分成交"})";
    EXPECT_EQ(seen, (std::vector<std::string>{outer, inner, inner, outer, next, next}));
}

TEST(OrderPush, ListenersChangedByAListenerTakeEffectFromTheNextPush) {
    TradeCallback cb;
    std::vector<std::string> calls;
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
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    calls.clear();
    cb.on_stock_order(order_push(50, 1));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(cb.order_status_listener_count(), 2u);
}

TEST(OrderPush, StatusesRetireOrKeepTheEntry) {
    struct Case {
        int status;
        bool retired;
        std::string line;
    };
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
        cb.add_pending_order(5, "000001.SZ", "buy", 9.5, 1000);
        LogCapture cap(log::app());
        cb.on_stock_order(order_push(status, 5, 300, 1000));
        EXPECT_EQ(cb.pending_orders().count(5), 1u) << status;
        EXPECT_FALSE(cap.any_contains("订单全部成交") || cap.any_contains("订单部分成交") ||
                     cap.any_contains("订单失败"))
            << status;
        // Its own reply still moves it, and its own pushes then find it.
        cb.on_order_stock_async_response(Value{{"order_id", 1001}, {"seq", 5}});
        cb.on_stock_order(order_push(status, 1001, 300, 1000));
        EXPECT_TRUE(cb.pending_orders().empty()) << status;
    }
}

TEST(OrderPush, AFailingListenerDoesNotStopTheOthers) {
    TradeCallback cb;
    auto bad =
        make_order_status_listener("bad", [](const Value&) { throw std::runtime_error("listener broke"); });
    Recorder good;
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
    cb.on_stock_order(order_push(55, 1001, "x", 1000));
    EXPECT_TRUE(cap.any_contains("委托回调处理异常: "));
    EXPECT_EQ(cb.pending_orders().size(), 1u);
}

TEST(CallbackWithoutDesk, PartialFillRetiresWithoutCancelAndTradesOnlyLog) {
    TradeCallback cb;
    add_order_entry(cb, 1001, "600000.SH", "buy", 10.5, 1000);
    LogCapture cap(log::app());
    cb.on_stock_order(order_push(55, 1001, 300, 1000));
    EXPECT_TRUE(cb.pending_orders().empty());
    EXPECT_FALSE(cap.any_contains("撤单剩余"));
    cap.clear();
    cb.on_stock_trade(Value{
        {"stock_code", "600000.SH"}, {"offset_flag", 48}, {"traded_price", 10.5}, {"traded_volume", 300}});
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{
                               "成交回调: 买入 600000.SH 价格: 10.5 数量: 300",
                               "⚠️ 无监听器或manager不存在: manager=None, has_attr=N/A"}));
    cap.clear();
    cb.on_disconnected();
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"交易连接断开"});
}

TEST(CancelReply, LogsTheOutcome) {
    TradeCallback cb;
    {
        LogCapture cap(log::app());
        cb.on_cancel_order_stock_async_response(
            brovik::zotype::ZoCancelOrderResponse("A1", 0, 1001, "S9", 4, ""));
        EXPECT_TRUE(cap.contains("📢 [异步撤单回调] 收到撤单结果"));
        EXPECT_TRUE(
            cap.contains("[撤单回调] 📋 提取结果: 订单ID=1001, 合同号=S9, cancel_result=0, 错误信息='无'"));
        EXPECT_TRUE(cap.contains("✅✅✅ [撤单回调] 撤单成功! 订单1001 撤单合同号=S9 (cancel_result=0)"));
        auto texts = cap.texts();
        EXPECT_EQ(texts.front(), std::string(60, '='));
        EXPECT_EQ(texts.back(), std::string(60, '='));
        EXPECT_THAT(texts[2], HasSubstr("[撤单回调] 对象所有属性: {'account_type': 2"));
    }
    {
        // No cancel_result counts as failed; the fall-back field names are read too.
        LogCapture cap(log::app());
        cb.on_cancel_order_stock_async_response(Value{{"m_nOrderID", 77}, {"m_strErrorMsg", "已成交"}});
        EXPECT_TRUE(
            cap.contains("[撤单回调] 📋 提取结果: 订单ID=77, 合同号=, cancel_result=-1, 错误信息='已成交'"));
        EXPECT_TRUE(cap.contains("❌ [撤单回调] 撤单请求失败! 订单77 cancel_result=-1 错误信息=已成交",
                                 spdlog::level::warn));
        EXPECT_FALSE(cap.any_contains("撤单回调诊断"));
    }
    {
        LogCapture cap(log::app());
        cb.on_cancel_order_stock_async_response(Value{{"cancel_result", -1}});
        EXPECT_TRUE(
            cap.contains("❌ [撤单回调] 撤单请求失败! 订单None cancel_result=-1 错误信息=(无详细错误信息)"));
    }
}

TEST(OtherPushes, OnlyLog) {
    TradeCallback cb;
    LogCapture cap(log::app());
    cb.on_order_error(Value{{"order_remark", "手动买入: 600000"}, {"error_msg", "资金不足"}});
    cb.on_cancel_error(Value{{"order_id", 1}});
    cb.on_account_status(brovik::zotype::ZoAccountStatus("A1", 2, 0));
    cb.on_order_error(Value::object());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "委托报错: 手动买入: 600000 资金不足");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[1].text, "⚠️ [on_cancel_error] 收到撤单失败回调 (可能是误报)");
    EXPECT_EQ(lines[1].level, spdlog::level::debug);
    EXPECT_EQ(lines[2].text, "账户状态更新回调");
    EXPECT_EQ(lines[3].text, "委托报错:  ");
}

// ---- with a desk over a scripted trading client

class DeskCallbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::use_fake_kit();
        clock = std::make_shared<FakeClock>();
        script = std::make_shared<FakeScript>();
        folder = std::filesystem::temp_directory_path().string();
        desk =
            std::make_unique<BrokerDesk>(folder, "A1", DeskOptions{clock, testsupport::fake_factory(script)});
        ASSERT_TRUE(desk->is_connected);
        cb = desk->callback();
    }
    void TearDown() override { desk.reset(); }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeScript> script;
    std::string folder;
    std::unique_ptr<BrokerDesk> desk;
    std::shared_ptr<TradeCallback> cb;
};

TEST_F(DeskCallbackTest, PartialFillCancelsTheRestOnceWithAsynchronousRequestsOnly) {
    script->cancel_async = {Answer::of(-1)};
    add_order_entry(*cb, 1001, "600000.SH", "buy", 10.5, 1000);
    LogCapture cap(log::app());
    cb->on_stock_order(order_push(55, 1001, 300, 1000));
    EXPECT_TRUE(cap.contains("撤单剩余: 1001, 剩余: 700"));
    EXPECT_EQ(script->calls_of("cancel_order_stock_async").size(), 1u);
    // The synchronous fall-back would wait behind this very handler.
    EXPECT_TRUE(script->calls_of("cancel_order_stock").empty());
    EXPECT_FALSE(cap.any_contains("尝试备选方案2"));
    EXPECT_TRUE(cb->pending_orders().empty());
    EXPECT_EQ(cb->last_cancel_time().at(1001), clock->wall_seconds());
}

TEST_F(DeskCallbackTest, PartialFillOfAnOrderIdEqualToAWaitingSeqSendsNoCancel) {
    cb->add_pending_order(1001, "600000.SH", "buy", 10.5, 1000);  // seq 1001, no reply yet
    cb->on_stock_order(order_push(55, 1001, 300, 1000));
    EXPECT_TRUE(script->calls_of("cancel_order_stock_async").empty());
    EXPECT_EQ(cb->pending_orders().count(1001), 1u);
}

// Orders that are not (or no longer) in the table: one placed past the desk, and one whose entry was
// removed before its reply came. Their partial fills are pushed like any other.
TEST_F(DeskCallbackTest, APartialFillOfAnOrderTheDeskDoesNotHoldSendsNoCancel) {
    cb->add_pending_order(7, "600000.SH", "buy", 10.5, 1000);
    cb->remove_pending_order(7);
    LogCapture cap(log::app());
    for (const auto& [seq, order_id] : {std::pair{7, 1001}, std::pair{8, 1002}}) {
        cb->on_order_stock_async_response(Value{{"order_remark", "r"}, {"order_id", order_id}, {"seq", seq}});
        cb->on_stock_order(order_push(55, order_id, 300, 1000));
    }
    EXPECT_FALSE(cap.any_contains("订单部分成交"));
    EXPECT_FALSE(cap.any_contains("撤单剩余"));
    EXPECT_FALSE(cap.any_contains("✅ 更新 pending_orders key"));
    EXPECT_TRUE(script->calls_of("cancel_order_stock_async").empty());
    EXPECT_TRUE(cb->pending_orders().empty());
    EXPECT_TRUE(cb->last_cancel_time().empty());
}

TEST_F(DeskCallbackTest, PartialFillWithoutTotalVolumeSendsNoCancel) {
    add_order_entry(*cb, 1001, "600000.SH", "buy", 10.5, 1000);
    Value push{
        {"stock_code", "600000.SH"}, {"order_id", 1001}, {"m_nOrderStatus", 55}, {"traded_volume", 300}};
    cb->on_stock_order(push);
    EXPECT_TRUE(script->calls_of("cancel_order_stock_async").empty());
    EXPECT_TRUE(cb->pending_orders().empty());
}

TEST_F(DeskCallbackTest, AutomaticCancelsOfOneOrderAreAtLeastPointThreeSecondsApart) {
    clock->advance(-clock->wall_seconds());  // wall time 0, so the 0.3 s boundary is exact
    auto partial = [&] {
        add_order_entry(*cb, 1001, "600000.SH", "buy", 10.5, 1000);
        cb->on_stock_order(order_push(55, 1001, 300, 1000));
        EXPECT_TRUE(cb->pending_orders().empty());
        return script->calls_of("cancel_order_stock_async").size();
    };
    EXPECT_EQ(partial(), 1u);
    clock->advance(0.25);
    EXPECT_EQ(partial(), 1u);  // 0.25 s after the last one: none
    EXPECT_EQ(cb->last_cancel_time().at(1001), 0.0);
    clock->advance(0.05);
    EXPECT_EQ(partial(), 2u);  // 0.3 s: sent
    EXPECT_DOUBLE_EQ(cb->last_cancel_time().at(1001), 0.3);
}

TEST_F(DeskCallbackTest, TradeListenersRegisteredTwiceAreCalledTwice) {
    std::vector<std::string> seen;
    auto listener = make_trade_listener("on_trade", [&](const std::string& code, const std::string& dir,
                                                        const Value& price, const Value& vol) {
        seen.push_back(code + "|" + dir + "|" + to_text(price) + "|" + to_text(vol));
    });
    auto broken = make_trade_listener("broken", [](const std::string&, const std::string&, const Value&,
                                                   const Value&) { throw std::runtime_error("ui gone"); });
    desk->add_trade_callback_listener(listener);
    desk->add_trade_callback_listener(broken);
    desk->add_trade_callback_listener(listener);
    desk->add_trade_callback_listener(nullptr);
    LogCapture cap(log::app());
    for (int flag : {48, 49, 50})
        cb->on_stock_trade(Value{{"stock_code", "600000.SH"},
                                 {"offset_flag", flag},
                                 {"traded_price", 10.5},
                                 {"traded_volume", 100}});
    EXPECT_THAT(seen,
                ElementsAre("600000.SH|买入|10.5|100", "600000.SH|买入|10.5|100", "600000.SH|卖出|10.5|100",
                            "600000.SH|卖出|10.5|100", "600000.SH|未知|10.5|100", "600000.SH|未知|10.5|100"));
    EXPECT_TRUE(cap.contains("🔔 通知 3 个成交回调监听器..."));
    EXPECT_TRUE(cap.contains("  调用监听器 #1: on_trade", spdlog::level::debug));
    EXPECT_TRUE(cap.contains("❌ 成交回调监听器 #2 执行异常: ui gone", spdlog::level::err));
    desk->remove_trade_callback_listener(listener);
    seen.clear();
    cb->on_stock_trade(Value{{"stock_code", "1"}, {"offset_flag", 48}});
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DeskCallbackTest, ATradeListenerThrowingSomethingElseIsLoggedAsUnknown) {
    auto odd = make_trade_listener(
        "odd", [](const std::string&, const std::string&, const Value&, const Value&) { throw 7; });
    desk->add_trade_callback_listener(odd);
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    cb->on_stock_trade(Value{{"stock_code", "600000.SH"}, {"offset_flag", 48}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cap.contains("❌ 成交回调监听器 #1 执行异常: unknown error", spdlog::level::err));
    EXPECT_THAT(err, HasSubstr("Traceback (most recent call last):\nunknown error"));
}

TEST_F(DeskCallbackTest, ATradeListenerWithoutANameIsLoggedWithItsTextForm) {
    auto unnamed =
        make_trade_listener("", [](const std::string&, const std::string&, const Value&, const Value&) {});
    LogCapture cap(log::app());
    desk->add_trade_callback_listener(unnamed);
    cb->on_stock_trade(Value{{"stock_code", "600000.SH"}, {"offset_flag", 48}});
    const std::string form = listener_text(*unnamed);
    EXPECT_THAT(form, ::testing::MatchesRegex("<function at 0x[0-9a-f]+>"));
    EXPECT_TRUE(cap.contains("已注册成交回调监听器: " + form, spdlog::level::debug));
    EXPECT_TRUE(cap.contains("  调用监听器 #1: " + form, spdlog::level::debug));
}

TEST_F(DeskCallbackTest, DisconnectMarksTheDeskAndCallsItsOwner) {
    int called = 0;
    desk->set_on_disconnected_callback([&] { ++called; });
    cb->on_disconnected();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_EQ(called, 1);
    desk->is_connected = true;
    desk->set_on_disconnected_callback([] { throw std::runtime_error("window closed"); });
    LogCapture cap(log::app());
    cb->on_disconnected();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(cap.contains("调用连接断开回调失败: window closed", spdlog::level::err));
    desk->set_on_disconnected_callback([] { throw 7; });
    cb->on_disconnected();
    EXPECT_TRUE(cap.contains("调用连接断开回调失败: unknown error", spdlog::level::err));
}

TEST_F(DeskCallbackTest, AFailedCancelIsLookedUpAmongTheOpenOrders) {
    Value open = Value::array({Value{{"m_nOrderStatus", 50},
                                     {"m_nOrderID", 1001},
                                     {"m_strStockCode", "600000.SH"},
                                     {"m_dPrice", 10.5},
                                     {"m_nVolumeTotal", 1000},
                                     {"m_nVolumeTraded", 300}}});
    script->orders = {Answer::of(open)};
    LogCapture cap(log::app());
    cb->on_cancel_order_stock_async_response(Value{{"order_id", 1001}, {"cancel_result", -1}});
    desk->drain_background();
    EXPECT_TRUE(cap.any_contains("[撤单回调诊断] 该订单当前仍在未成交列表中: {'order_id': 1001"));
    EXPECT_TRUE(cap.contains("[撤单回调诊断] 剩余数量=700 (如果为0可能导致撤单失败)", spdlog::level::warn));
    cap.clear();
    cb->on_cancel_order_stock_async_response(Value{{"order_id", 5}, {"cancel_result", -1}});
    desk->drain_background();
    EXPECT_TRUE(
        cap.contains("[撤单回调诊断] 未在未成交列表中找到该订单 (可能已成交/已撤销)", spdlog::level::warn));
}

TEST_F(DeskCallbackTest, AfterStopAFailedCancelIsNoLongerLookedUp) {
    desk->stop();
    LogCapture cap(log::app());
    cb->on_cancel_order_stock_async_response(Value{{"order_id", 5}, {"cancel_result", -1}});
    EXPECT_TRUE(cap.contains("[撤单回调诊断] 查询失败: 交易管理器已停止", spdlog::level::debug));
    EXPECT_TRUE(script->calls_of("query_stock_orders").empty());
}

TEST_F(DeskCallbackTest, AFailedCancelAfterStopAndReconnectIsLookedUpAgain) {
    desk->stop();
    desk->_init_trader(30, 1, 0);
    ASSERT_TRUE(desk->is_connected);
    auto fresh = desk->callback();
    LogCapture cap(log::app());
    fresh->on_cancel_order_stock_async_response(Value{{"order_id", 5}, {"cancel_result", -1}});
    desk->drain_background();
    EXPECT_EQ(script->calls_of("query_stock_orders").size(), 1u);
    EXPECT_TRUE(
        cap.contains("[撤单回调诊断] 未在未成交列表中找到该订单 (可能已成交/已撤销)", spdlog::level::warn));
    EXPECT_FALSE(cap.any_contains("交易管理器已停止"));
}

TEST_F(DeskCallbackTest, AReplacedCallbackNoLongerTouchesTheDesk) {
    auto old_cb = cb;
    desk->_init_trader(30, 1, 0);  // a new attempt with a new client and handler
    ASSERT_NE(desk->callback(), old_cb);
    EXPECT_EQ(old_cb->manager(), nullptr);
    EXPECT_GE(script->stopped, 1);  // the previous client was stopped before the new one was built
    desk->is_connected = true;
    old_cb->on_disconnected();
    EXPECT_TRUE(desk->is_connected);
}

}  // namespace
}  // namespace norvane::trade
