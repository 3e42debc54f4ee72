// The desk's three-way cancel over a scripted trading client.
#include <utility>

#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

using DeskCancel = DeskTest;

// Text ids are read the way Python's int() reads them: blanks around the number, a sign and
// underscores between digits are accepted. So " 123 " is sent as 123, "-5" passes, and "1_000" is
// sent as 1000.
TEST_F(DeskCancel, CancelTakesIntegerIdsOrTextHoldingOne) {
    auto desk = make_desk();
    {
        LogCapture cap(log::app());
        EXPECT_TRUE(desk->cancel_order(" 123 "));
        EXPECT_TRUE(cap.contains("[撤单] 订单ID类型转换 ' 123 ' -> 123"));
        EXPECT_EQ(script->calls_of("cancel_order_stock_async").back().dump(), R"(["A1",123])");
        EXPECT_TRUE(cap.contains("[撤单] 原始 order_id:  123  (type=str)"));
        EXPECT_TRUE(cap.contains("✅ [撤单成功] 撤单请求已发送给 Plexo! 请求序号=1, 订单ID=123"));
    }
    // Two kinds of refusal with different wording: text that does not parse, which includes the
    // empty string, and values of another type. The type decides and not the value, so 12.0 is
    // refused although it is a whole number.
    const std::vector<std::pair<Value, std::string>> bad = {
        {"12a", "❌ [撤单失败] 订单ID '12a' 无法转换为整数"},
        {"", "❌ [撤单失败] 订单ID '' 无法转换为整数"},
        {12.0, "❌ [撤单失败] 订单ID类型异常: float (value=12.0, type=<class 'float'>)"},
        {Value(), "❌ [撤单失败] 订单ID类型异常: NoneType (value=None, type=<class 'NoneType'>)"},
    };
    for (const auto& [id, line] : bad) {
        LogCapture cap(log::app());
        // The call count before and after must match: a bad id is refused before the client is
        // called.
        auto before = script->calls.size();
        EXPECT_FALSE(desk->cancel_order(id));
        EXPECT_TRUE(cap.contains(line, spdlog::level::err)) << id.dump();
        EXPECT_EQ(script->calls.size(), before);
    }
    EXPECT_TRUE(desk->cancel_order("-5"));
    EXPECT_TRUE(desk->cancel_order("1_000"));
    EXPECT_EQ(script->calls_of("cancel_order_stock_async").back().dump(), R"(["A1",1000])");
}

// Method 1 cancels by order id asynchronously, method 2 does so synchronously when method 1 gives
// no positive number, and method 3 goes by contract number whenever one is given, even after
// method 1 succeeded. In "contract number too" the answers are 17 and 18, method 2 is not called,
// and the reported code stays 17. In "contract number wins" the answers are -1, -1 and 18, so the
// code is 18.
TEST_F(DeskCancel, CancelFallsBackThroughItsThreeMethods) {
    struct Case {
        std::string what;
        std::deque<Answer> m1, m2, m3;
        // Null, 0 and the empty string all count as no contract number, so method 3 is not called
        // for them.
        Value sysid;
        bool ok;
        // The expected code in the result line, where a positive number means success. Method 2
        // answers 0 for success, so that 0 has to be reported as 1.
        std::string verdict;
        std::size_t m2_calls, m3_calls;
    };
    const std::vector<Case> cases = {
        {"method 1",
         {Answer::of(17)},
         {Answer::of(0)},
         {Answer::of(18)},
         Value(),
         true,
         "异步返回码=17",
         0,
         0},
        {"sync fallback",
         {Answer::of(-1)},
         {Answer::of(0)},
         {Answer::of(18)},
         Value(),
         true,
         "异步返回码=1",
         1,
         0},
        {"both fail",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(18)},
         Value(),
         false,
         "异步返回码=-1",
         1,
         0},
        {"method 1 raises",
         {Answer::error("x")},
         {Answer::error("y")},
         {Answer::of(18)},
         Value(),
         false,
         "异步返回码=-1",
         1,
         0},
        {"contract number too",
         {Answer::of(17)},
         {Answer::of(0)},
         {Answer::of(18)},
         "S77",
         true,
         "异步返回码=17",
         0,
         1},
        {"contract number wins",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(18)},
         "S77",
         true,
         "异步返回码=18",
         1,
         1},
        {"contract number refused",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(-1)},
         "S77",
         false,
         "异步返回码=-1",
         1,
         1},
        {"contract number raises",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::error("z")},
         "S77",
         false,
         "异步返回码=-1",
         1,
         1},
        {"sysid 0", {Answer::of(-1)}, {Answer::of(-1)}, {Answer::of(18)}, 0, false, "异步返回码=-1", 1, 0},
        {"sysid empty",
         {Answer::of(-1)},
         {Answer::of(-1)},
         {Answer::of(18)},
         "",
         false,
         "异步返回码=-1",
         1,
         0},
    };
    auto desk = make_desk();
    for (const auto& c : cases) {
        script->cancel_async = c.m1;
        script->cancel_sync = c.m2;
        script->cancel_sysid_async = c.m3;
        // One desk and one script serve all the cases, so calls left over from the case before
        // would spoil the counts below.
        script->calls.clear();
        LogCapture cap(log::app());
        EXPECT_EQ(desk->cancel_order(1001, c.sysid), c.ok) << c.what;
        EXPECT_TRUE(cap.contains("[撤单结果] 订单1001, " + c.verdict + " (>0=成功, -1=失败)")) << c.what;
        EXPECT_EQ(script->calls_of("cancel_order_stock").size(), c.m2_calls) << c.what;
        EXPECT_EQ(script->calls_of("cancel_order_stock_sysid_async").size(), c.m3_calls) << c.what;
    }
}

TEST_F(DeskCancel, CancelLogsEachMethod) {
    // An exception in method 1 does not end the cancel: method 2 is still tried, and its 0 makes
    // the whole cancel succeed with request number 1.
    script->cancel_async = {Answer::error("boom")};
    script->cancel_sync = {Answer::of(0)};
    auto desk = make_desk();
    LogCapture cap(log::app());
    EXPECT_TRUE(desk->cancel_order(1001));
    EXPECT_TRUE(cap.any_contains("❌ [撤单API异常-方式1] cancel_order_stock_async抛出异常: boom"));
    EXPECT_TRUE(cap.contains("[撤单] 方式2 (同步) 返回: 0 (0=成功)"));
    EXPECT_TRUE(cap.contains("✅ [撤单] 方式2 同步撤单成功!"));
    EXPECT_TRUE(cap.contains("✅ [撤单成功] 撤单请求已发送给 Plexo! 请求序号=1, 订单ID=1001"));
    EXPECT_TRUE(cap.contains("[撤单] 账户ID: A1"));
    EXPECT_TRUE(
        cap.contains("[撤单] 📋 参数详情: account_type=StockAccount, account=StockAccount(account_id='A1', "
                     "account_type=2), order_id=1001 (type=int)"));
    // Now both methods fail, one by its return code and one by throwing. The final refusal is
    // logged as a warning, while an unusable order id is logged as an error.
    script->cancel_async = {Answer::of(-1)};
    script->cancel_sync = {Answer::error("timeout")};
    cap.clear();
    EXPECT_FALSE(desk->cancel_order(1001));
    EXPECT_TRUE(cap.contains("⚠️ [撤单] 方式1 失败 (返回-1)，将尝试备选方案...",
                             spdlog::level::warn));
    EXPECT_TRUE(cap.contains("⚠️ [撤单] 方式2 也异常: timeout", spdlog::level::warn));
    EXPECT_TRUE(cap.contains("❌ [撤单失败] Plexo拒绝撤单请求 (订单1001, 返回码=-1)", spdlog::level::warn));
}

TEST_F(DeskCancel, CancelByContractNumberUsesTheOrdersMarket) {
    auto desk = make_desk();
    auto market_of_cancel = [&](Value id) {
        script->calls.clear();
        desk->cancel_order(id, "S1");
        // Argument 0 is the account and argument 1 the market. Clearing the calls first makes
        // entry 0 belong to this cancel, and at(0) throws if method 3 was not called.
        return script->calls_of("cancel_order_stock_sysid_async").at(0)[1];
    };
    // With no stock code known from anywhere, the market falls back to 0.
    EXPECT_EQ(market_of_cancel(5), 0);
    desk->set_last_cancel_stock_code("000001.SZ");
    EXPECT_EQ(market_of_cancel(5), 1);
    desk->set_last_cancel_stock_code("600000.SH");
    EXPECT_EQ(market_of_cancel(5), 0);
    // An order this desk placed is cancelled in its own market.
    testkit::add_order_entry(*desk->callback(), 1001, "000002.SZ", "buy", 10, 100);
    // The last cancel code is still 600000.SH, which would give 0, so the 1 can only come from the
    // order's own entry.
    EXPECT_EQ(market_of_cancel(1001), 1);
    testkit::add_order_entry(*desk->callback(), 1002, "830000.BJ", "buy", 10, 100);
    EXPECT_EQ(market_of_cancel(1002), 0);
    // A seq still waiting for its order reply is no order id: its order's market is not taken.
    desk->callback()->add_pending_order(7, "000002.SZ", "buy", 10, 100);
    // The pending order is a .SZ one and would give 1. The 0 shows that the last cancel code was
    // used instead.
    EXPECT_EQ(market_of_cancel(7), 0);
}

// Losing the connection clears the flag, but cancel_order does not refuse because of it and still
// hands the request to the client.
TEST_F(DeskCancel, CancelStillSendsAfterTheConnectionWasLost) {
    auto desk = make_desk();
    desk->callback()->on_disconnected();
    EXPECT_FALSE(desk->is_connected);
    EXPECT_TRUE(desk->cancel_order(1001));
}

}  // namespace
}  // namespace norvane::trade
