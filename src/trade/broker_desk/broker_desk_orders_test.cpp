// The desk's buy and sell over a scripted trading client.
#include <limits>

#include "trade/broker_desk/desk_test_support.hpp"

namespace norvane::trade {
namespace {

using namespace testkit;

using DeskOrders = DeskTest;

// Follows one order through the result text, the request, the pending entry and the log.
TEST_F(DeskOrders, BuySendsALimitOrderAndRecordsItPending) {
    auto desk = make_desk();
    LogCapture cap(log::app());
    auto [ok, msg] = desk->buy("600000", 10.5, 100);
    EXPECT_TRUE(ok);
    EXPECT_EQ(msg, "买入委托已提交\n股票: 600000.SH\n价格: 10.50\n数量: 100股\n金额: ¥1050.00");
    auto sent = script->calls_of("order_stock_async");
    ASSERT_EQ(sent.size(), 1u);
    // The code goes out with its suffix, while the remark keeps the bare one. 100.0 shows that the
    // volume is sent as a floating-point number.
    EXPECT_EQ(sent[0].dump(), R"(["A1","600000.SH",23,100.0,11,10.5,"ManualTrade","手动买入: 600000"])");
    // The entry is stored under the sequence number the client returned, here 1.
    EXPECT_EQ(desk->callback()->pending_orders().at(1), (PendingEntry{"600000.SH", "buy", 10.5, 100, 0}));
    EXPECT_TRUE(cap.contains("[手动买入] 600000.SH - 序列号: 1, 价格: 10.50, 数量: 100, 金额: 1050.00"));
    EXPECT_TRUE(cap.contains("📝 添加待成交订单: 1 (type=int), 600000.SH, buy"));
}

TEST_F(DeskOrders, BuyChecksItsInput) {
    auto desk = make_desk();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double price;
        std::int64_t volume;
        std::string message;
    };
    // The row with price 0 and volume 150 is wrong twice and pins that the volume is judged first.
    // NaN and infinity have rows of their own because each is caught by a different half of the
    // price check.
    const std::vector<Case> cases = {
        {10, 150, "买入数量必须是100的整数倍"},
        {10, 0, "买入数量必须是100的整数倍"},
        {10, -100, "买入数量必须是100的整数倍"},
        {0, 100, "买入价格无效"},
        {-1, 100, "买入价格无效"},
        {0, 150, "买入数量必须是100的整数倍"},
        {nan, 100, "买入价格无效"},
        {inf, 100, "买入价格无效"},
    };
    LogCapture cap(log::app());
    for (const auto& c : cases)
        EXPECT_EQ(desk->buy("600000", c.price, c.volume), (OrderResult{false, c.message}));
    // A refused order leaves no trace: nothing is sent, stored or logged.
    EXPECT_TRUE(script->calls_of("order_stock_async").empty());
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(DeskOrders, OrdersNeedAConnectedDesk) {
    // The connect attempt fails, yet the desk keeps its trader object, so it is the is_connected
    // flag that must refuse the orders.
    script->connect_codes = {-1};
    auto desk = make_desk();
    ASSERT_NE(desk->trader(), nullptr);
    // Price and volume are invalid as well, which shows that the connection is checked before
    // either.
    EXPECT_EQ(desk->buy("600000", 0, 150), (OrderResult{false, "交易客户端未连接"}));
    EXPECT_EQ(desk->sell("600000", 0, 0), (OrderResult{false, "交易客户端未连接"}));
}

// The refusals come first and must send nothing, so the one sell that follows is the only request
// on record.
TEST_F(DeskOrders, SellChecksItsInput) {
    script->positions = {
        Answer::of(Value::array({Value{{"stock_code", "600000.SH"}, {"m_nCanUseVolume", 300}},
                                 Value{{"stock_code", "000001.SZ"}, {"m_nCanUseVolume", 150}}}))};
    auto desk = make_desk();
    EXPECT_EQ(desk->sell("600000.SH", 0, 0), (OrderResult{false, "卖出价格无效"}));
    // The bad price was refused before the volume of 0 could trigger a position query.
    EXPECT_TRUE(script->calls_of("query_stock_positions").empty());
    // Volume 0 takes the 150 available shares, which are not a multiple of 100.
    EXPECT_EQ(desk->sell("000001.SZ", 10, 0), (OrderResult{false, "卖出数量必须是100的整数倍"}));
    EXPECT_EQ(desk->sell("600000", 10, 0), (OrderResult{false, "无 600000 持仓可卖"}));
    EXPECT_EQ(desk->sell("600000.SH", 10, 250), (OrderResult{false, "卖出数量必须是100的整数倍"}));
    // -100 is divisible by 100, so only the check for a negative volume can refuse it.
    EXPECT_EQ(desk->sell("600000.SH", 10, -100), (OrderResult{false, "卖出数量无效"}));
    EXPECT_EQ(desk->sell("600000.SH", std::numeric_limits<double>::quiet_NaN(), 100),
              (OrderResult{false, "卖出价格无效"}));
    EXPECT_TRUE(script->calls_of("order_stock_async").empty());

    auto [ok, msg] = desk->sell("600000.SH", 12.0, 0);
    EXPECT_TRUE(ok);
    // Volume 0 became the 300 available shares, and 300 at 12.00 make 3600.00.
    EXPECT_EQ(msg, "卖出委托已提交\n股票: 600000.SH\n价格: 12.00\n数量: 300股\n金额: ¥3600.00");
    auto sent = script->calls_of("order_stock_async");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"(["A1","600000.SH",24,300.0,11,12.0,"ManualTrade","手动卖出: 600000"])");
    EXPECT_EQ(desk->callback()->pending_orders().begin()->second.trade_type, "sell");
}

// The request returned normally, so the order is reported as sent and its entry is stored under -1
// like under any other number.
TEST_F(DeskOrders, ASeqOfMinusOneStillCountsAsSubmitted) {
    script->order_async = {Answer::of(-1)};
    auto desk = make_desk();
    EXPECT_TRUE(desk->buy("600000", 10, 100).first);
    EXPECT_EQ(desk->callback()->pending_orders().count(-1), 1u);
}

TEST_F(DeskOrders, AFailedOrderRequestIsReported) {
    // One scripted answer serves both the buy and the sell below.
    script->order_async = {Answer::error("链路中断")};
    auto desk = make_desk();
    LogCapture cap(log::app());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(desk->buy("600000", 10, 100), (OrderResult{false, "买入失败: 链路中断"}));
    EXPECT_EQ(desk->sell("000001", 10, 100), (OrderResult{false, "卖出失败: 链路中断"}));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The log names the normalised code although the order gave the bare one, because normalising
    // had succeeded before the request failed.
    EXPECT_TRUE(cap.contains("[手动买入异常] 600000.SH: 链路中断", spdlog::level::err));
    EXPECT_TRUE(cap.contains("[手动卖出异常] 000001.SZ: 链路中断", spdlog::level::err));
    EXPECT_THAT(err, HasSubstr("链路中断"));
    // The request threw before the step that stores the entry.
    EXPECT_TRUE(desk->callback()->pending_orders().empty());
}

TEST_F(DeskOrders, AvailableVolumeComesFromTheFirstPositionWithThatExactCode) {
    // The first record has no code, the next two share one, and the last has no volume. They stand
    // for the default code, the first match and the default volume.
    script->positions = {Answer::of(Value::array(
        {Value{{"m_nCanUseVolume", 900}}, Value{{"stock_code", "600000.SH"}, {"m_nCanUseVolume", 400.9}},
         Value{{"stock_code", "600000.SH"}, {"m_nCanUseVolume", 100}}, Value{{"stock_code", "000001.SZ"}}}))};
    auto desk = make_desk();
    EXPECT_EQ(desk->get_available_volume("600000.SH"), 400);
    // The comparison is case-sensitive, so the lower-case suffix finds nothing.
    EXPECT_EQ(desk->get_available_volume("600000.sh"), 0);
    EXPECT_EQ(desk->get_available_volume("000001.SZ"), 0);
    // An empty code matches the record whose code is missing, hence its 900.
    EXPECT_EQ(desk->get_available_volume(""), 900);
    script->positions = {Answer::error("断开")};
    LogCapture cap(log::app());
    EXPECT_EQ(desk->get_available_volume("600000.SH"), 0);
    // A failed query gives 0 and exactly one log line.
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"查询持仓失败 600000.SH: 断开"});
}

}  // namespace
}  // namespace norvane::trade
