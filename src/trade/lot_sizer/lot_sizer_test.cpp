/*
 * Checks how a position setting (a mode plus a text value) becomes a share count, a message and a
 * record of fields. The tests build a small configuration mapping, hand it to a LotSizer,
 * sometimes with a scripted account desk, and compare the returned success flag and record with
 * hand-worked figures. Amount and volume modes run without a desk, while ratio mode asks it for
 * total assets at each calculation. The remaining tests cover validation, display text, the free
 * function, the decimal parser and the console demo. A sizer can refer to the caller's mapping and
 * desk, so both must outlive it.
 */
#include "trade/lot_sizer/lot_sizer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/build_dir.hpp"
#include "testing/process.hpp"

namespace norvane::trade {
namespace {

// Both parameters are Value rather than text, so a case can pass null or a bare number where the
// configuration normally holds a string, and the same helper reaches the null and unquoted-number
// paths.
Value trade_config(const Value& mode, const Value& value) {
    return Value{{"trade", {{"position_mode", mode}, {"position_value", value}}}};
}

// A scripted account source: a test sets the connection flag, the reply or a failure, then reads
// how often it was queried. The fields are public and read at each call, so a change made between
// two calculations shows up in the second one.
class FakeDesk : public AccountInfoProvider {
  public:
    bool is_connected = true;
    // Total assets differ from cash on purpose as far as results go: 20% gives 20000 from the
    // total but would give 10000 from the cash, so the ratio cases show which figure is the base.
    Value info = Value{{"total_asset", 100000.0}, {"available_cash", 50000.0}, {"market_value", 50000.0}};
    bool throws = false;
    int calls = 0;
    Value get_account_info() override {
        // Counted before the throw, so a query that fails still counts as one; the desk-state test
        // expects exactly that for its throwing row.
        ++calls;
        if (throws) throw std::runtime_error("terminal gone");
        return info;
    }
    bool connected() const override { return is_connected; }
};

// Each row fixes the complete success record for one mode, value and price, so adding, dropping or
// retyping a field fails here even when the share count stays right.
TEST(LotSizerModes, WorkedExamplesOfEachMode) {
    FakeDesk desk;
    struct Case {
        const char* mode;
        const char* value;
        double price;
        Value expected;
    };
    // Amounts are in units of 10000 yuan and lots hold 100 shares: "1" at 20.00 is 10000 / 20 =
    // 500 shares. In the second row 12750 yuan is 1.275 units, yet amount_wan is 1.27, because the
    // double nearest 1.275 lies slightly below it and rounds down at two decimals.
    const Case cases[] = {
        {"金额", "1", 20.0,
         Value{{"mode", "金额"},
               {"mode_label", "金额"},
               {"original_value", 1.0},
               {"original_unit", "万/只"},
               {"price", 20.0},
               {"volume", 500},
               {"amount", 10000.0},
               {"amount_wan", 1.0},
               {"message", "按金额 1.0万 买入，单价 20.00 元，可买 500 股 (5 手)，总金额 10000.00 元"}}},
        {"数量", "5", 25.5,
         Value{{"mode", "数量"},
               {"mode_label", "数量"},
               {"original_value", 5},
               {"original_unit", "手/只"},
               {"price", 25.5},
               {"volume", 500},
               {"amount", 12750.0},
               {"amount_wan", 1.27},
               {"message", "按数量 5手 买入，单价 25.50 元，共 500 股，总金额 12750.00 元"}}},
        {"比例", "20", 20.0,
         Value{
             {"mode", "比例"},
             {"mode_label", "比例"},
             {"original_value", 20.0},
             {"original_unit", "%/只"},
             {"price", 20.0},
             {"volume", 1000},
             {"amount", 20000.0},
             {"amount_wan", 2.0},
             {"total_asset", 100000.0},
             {"ratio_amount", 20000.0},
             {"message", "按比例 20.0% 买入，总资产 100000.00 元，可用 20000.00 元，可买 1000 股 (10 手)"}}},
        // The fraction of a lot is dropped; the stored value is the whole part.
        {"数量", "2.7", 10.0,
         Value{{"mode", "数量"},
               {"mode_label", "数量"},
               {"original_value", 2},
               {"original_unit", "手/只"},
               {"price", 10.0},
               {"volume", 200},
               {"amount", 2000.0},
               {"amount_wan", 0.2},
               {"message", "按数量 2手 买入，单价 10.00 元，共 200 股，总金额 2000.00 元"}}},
        // Below one lot in volume mode is a success with nothing to buy.
        {"数量", "0.5", 10.0,
         Value{{"mode", "数量"},
               {"mode_label", "数量"},
               {"original_value", 0},
               {"original_unit", "手/只"},
               {"price", 10.0},
               {"volume", 0},
               {"amount", 0.0},
               {"amount_wan", 0.0},
               {"message", "按数量 0手 买入，单价 10.00 元，共 0 股，总金额 0.00 元"}}},
        // A ratio above 100 is not refused by the calculation.
        {"比例", "150", 100.0,
         Value{{"mode", "比例"},
               {"mode_label", "比例"},
               {"original_value", 150.0},
               {"original_unit", "%/只"},
               {"price", 100.0},
               {"volume", 1500},
               {"amount", 150000.0},
               {"amount_wan", 15.0},
               {"total_asset", 100000.0},
               {"ratio_amount", 150000.0},
               {"message",
                "按比例 150.0% 买入，总资产 100000.00 元，可用 150000.00 元，可买 1500 股 (15 手)"}}},
        // Surrounding blanks (ASCII and ideographic) are stripped before parsing.
        {"金额", " \t1\u3000", 20.0,
         Value{{"mode", "金额"},
               {"mode_label", "金额"},
               {"original_value", 1.0},
               {"original_unit", "万/只"},
               {"price", 20.0},
               {"volume", 500},
               {"amount", 10000.0},
               {"amount_wan", 1.0},
               {"message", "按金额 1.0万 买入，单价 20.00 元，可买 500 股 (5 手)，总金额 10000.00 元"}}},
    };
    for (const auto& c : cases) {
        Value config = trade_config(c.mode, c.value);
        LotSizer sizer(config, &desk);
        // The security code is an optional second argument. No expected record has a field for it,
        // and the other tests leave it out.
        auto [ok, record] = sizer.calculate_buy_params(c.price, "600000.SH");
        EXPECT_TRUE(ok) << c.mode << " " << c.value;
        // Comparing the dumped text keeps number kinds apart: 5 and 5.0 print differently, while a
        // plain numeric comparison of the two would accept either.
        EXPECT_EQ(record.dump(), c.expected.dump()) << c.mode << " " << c.value;
    }
}

// Volume mode stores its value as a whole number of lots, amount mode as a float. The display text
// depends on this, since it prints "5" for lots but "20.0" for a ratio.
TEST(LotSizerModes, TypesOfRecordFieldsFollowTheMode) {
    Value config = trade_config("数量", "3");
    auto [ok, record] = LotSizer(config).calculate_buy_params(10.0);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(record["original_value"].is_number_integer());
    EXPECT_TRUE(record["volume"].is_number_integer());
    EXPECT_TRUE(record["amount"].is_number_float());
    config = trade_config("金额", "3");
    auto [ok2, record2] = LotSizer(config).calculate_buy_params(10.0);
    ASSERT_TRUE(ok2);
    EXPECT_TRUE(record2["original_value"].is_number_float());
}

// The calculation has to forgive the tiny error of a binary division without forgiving a real
// shortage. Truncating 9.999999999999998 lots directly would give 9 lots, 900 shares, one lot
// fewer than the money buys.
TEST(LotSizerModes, ExactLotBoundariesSurviveRoundingOfTheDivision) {
    // 0.11万 = 1,100 yuan at 1.10 is exactly 1,000 shares; the quotient comes out as 9.999999999999998.
    Value config = trade_config("金额", "0.11");
    auto [ok, record] = LotSizer(config).calculate_buy_params(1.10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(record["volume"], 1000);

    // The same boundary reached through ratio mode: 10% of 11000 is 1100 yuan, again exactly ten
    // lots at 1.10, so the tolerance must hold on this path too.
    FakeDesk desk;
    desk.info = Value{{"total_asset", 11000.0}};
    Value ratio = trade_config("比例", "10");
    auto [rok, rrecord] = LotSizer(ratio, &desk).calculate_buy_params(1.10);
    ASSERT_TRUE(rok);
    EXPECT_EQ(rrecord["volume"], 1000);

    // A real shortfall still truncates: 1,099 yuan at 1.10 is 999.09 shares.
    Value short_config = trade_config("金额", "0.1099");
    auto [sok, srecord] = LotSizer(short_config).calculate_buy_params(1.10);
    ASSERT_TRUE(sok);
    // Here the quotient is about 9.9909 lots. Any tolerance must therefore stay well under 0.009
    // of a lot, or this case would be rounded up to shares the amount cannot pay for.
    EXPECT_EQ(srecord["volume"], 900);
}

// Several rows are wrong in more than one way, and the error they expect shows which check comes
// first: value present, value parsed, value above zero, price valid, mode known, and then the
// checks of the mode itself.
TEST(LotSizerFailures, ErrorsComeInTheOrderOfTheChecks) {
    struct Case {
        Value mode;
        Value value;
        double price;
        const char* error;
    };
    // NaN makes every ordered comparison false, so a test such as "price <= 0" alone would let it
    // through; the price check needs to reject non-finite numbers as well.
    const double nan = std::nan("");
    // An unknown mode with "abc" and price 0.0 reports the value, with "5" and price 0.0 it
    // reports the price, and only with a good price does it report the mode. Text that cannot be
    // parsed is echoed after trimming, as in "1e400", whereas a number that parses but is too
    // large is printed back from the double, so "1e300" appears as "1e+300".
    const Case cases[] = {
        {"金额", "", 10.0, "未设置仓位配置"},
        {"金额", "   ", 10.0, "未设置仓位配置"},
        {"金额", nullptr, 10.0, "未设置仓位配置"},
        {"未知", "abc", 0.0, "仓位配置值无效: abc"},
        {"金额", " abc ", 10.0, "仓位配置值无效: abc"},
        {"金额", "inf", 10.0, "仓位配置值无效: inf"},
        {"金额", "nan", 10.0, "仓位配置值无效: nan"},
        {"金额", "1e400", 10.0, "仓位配置值无效: 1e400"},
        {"金额", "0x10", 10.0, "仓位配置值无效: 0x10"},
        {"金额", "1,5", 10.0, "仓位配置值无效: 1,5"},
        {"未知", "0", 0.0, "仓位配置值必须大于0: 0.0"},
        {"金额", "-5", 10.0, "仓位配置值必须大于0: -5.0"},
        {"未知", "5", 0.0, "股票价格无效: 0.0"},
        {"金额", "5", -1.5, "股票价格无效: -1.5"},
        {"金额", "5", nan, "股票价格无效: nan"},
        {"金额", "5", HUGE_VAL, "股票价格无效: inf"},
        {"未知", "5", 10.0, "不支持的仓位模式: 未知"},
        {nullptr, "5", 10.0, "不支持的仓位模式: None"},
        {"金额", "0.1", 25.5, "金额 0.1万 不足以购买1手(100股)"},
        // Amounts whose volume would not fit a 64-bit integer are refused, not wrapped.
        {"金额", "1e300", 1.0, "仓位配置值无效: 1e+300"},
        {"数量", "1e20", 1.0, "仓位配置值无效: 1e+20"},
        {"比例", "5", 10.0, "交易客户端未连接，无法获取账户资产"},
    };
    for (const auto& c : cases) {
        Value config = trade_config(c.mode, c.value);
        // No desk is passed, which is harmless for amount and volume modes and is exactly what
        // makes the final ratio row fail with the not-connected error.
        auto [ok, record] = LotSizer(config).calculate_buy_params(c.price);
        EXPECT_FALSE(ok) << c.error;
        EXPECT_EQ(record["error"], c.error) << record.dump();
    }
}

// One lot at 25.50 costs 2550 yuan, so the record carries min_amount 0.255 in units of 10000 yuan.
// The configured 0.1 is 1000 yuan, enough for 39 shares but not for a lot.
TEST(LotSizerFailures, AmountShortOfOneLotReportsTheLotPrice) {
    Value config = trade_config("金额", "0.1");
    auto [ok, record] = LotSizer(config).calculate_buy_params(25.5);
    EXPECT_FALSE(ok);
    EXPECT_EQ(record.dump(),
              Value({{"error", "金额 0.1万 不足以购买1手(100股)"}, {"min_amount", 0.255}}).dump());
}

// Through calculate_buy_params a zero or negative value is stopped earlier with a different
// message, so this guard can only be observed by calling the step itself. The default-constructed
// sizer suffices because the count and the price arrive as arguments.
TEST(LotSizerFailures, VolumeStepRefusesNonPositiveCountsWhenCalledDirectly) {
    LotSizer sizer;
    auto [ok, record] = sizer._calculate_by_volume(-2.0, 10.0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(record["error"], "数量必须大于0: -2.0");
    auto [ok0, record0] = sizer._calculate_by_volume(0.0, 10.0);
    EXPECT_FALSE(ok0);
    EXPECT_EQ(record0["error"], "数量必须大于0: 0.0");
}

// Ratio mode can fail at four stages: no usable connection, no account data, an invalid total, or
// a total too small for one lot. Each stage has its own suggestion, and the complete record is
// compared so the two texts stay paired.
TEST(LotSizerRatio, DeskStatesGiveTheirRecords) {
    struct Case {
        bool have_desk;
        bool connected;
        Value info;
        bool throws;
        Value expected;
    };
    // A missing total reads as the integer 0 and prints "0", while a stored 0.0 prints "0.0"; text
    // and booleans are refused rather than converted. In the last row 1% of 2000 is 20 yuan
    // against a lot price of 2550, so the smallest workable ratio is 2550 / 2000 = 127.5%.
    const Case cases[] = {
        {false, true, nullptr, false,
         Value{{"error", "交易客户端未连接，无法获取账户资产"},
               {"suggestion", "请先连接Plexo或使用其他模式"}}},
        {true, false, Value{{"total_asset", 100000.0}}, false,
         Value{{"error", "交易客户端未连接，无法获取账户资产"},
               {"suggestion", "请先连接Plexo或使用其他模式"}}},
        {true, true, nullptr, false,
         Value{{"error", "无法获取账户资产信息"}, {"suggestion", "请检查Plexo连接状态"}}},
        {true, true, Value::object(), false,
         Value{{"error", "无法获取账户资产信息"}, {"suggestion", "请检查Plexo连接状态"}}},
        {true, true, Value{{"total_asset", 1.0}}, true,
         Value{{"error", "无法获取账户资产信息"}, {"suggestion", "请检查Plexo连接状态"}}},
        {true, true, Value{{"available_cash", 5.0}}, false,
         Value{{"error", "账户总资产无效: 0"}, {"suggestion", "请检查账户余额"}}},
        {true, true, Value{{"total_asset", 0.0}}, false,
         Value{{"error", "账户总资产无效: 0.0"}, {"suggestion", "请检查账户余额"}}},
        {true, true, Value{{"total_asset", -3}}, false,
         Value{{"error", "账户总资产无效: -3"}, {"suggestion", "请检查账户余额"}}},
        {true, true, Value{{"total_asset", "lots"}}, false,
         Value{{"error", "账户总资产无效: lots"}, {"suggestion", "请检查账户余额"}}},
        {true, true, Value{{"total_asset", true}}, false,
         Value{{"error", "账户总资产无效: True"}, {"suggestion", "请检查账户余额"}}},
        {true, true, Value{{"total_asset", 2000.0}}, false,
         Value{{"error", "比例 1.0% 对应的金额不足以购买1手(100股)"},
               {"total_asset", 2000.0},
               {"available_amount", 20.0},
               {"min_ratio", 127.5},
               {"suggestion", "当前总资产 2000.00 元，最小比例需 127.50%"}}},
    };
    for (const auto& c : cases) {
        // A new desk for each row starts the call counter at zero, which the exact count at the
        // end of the loop relies on.
        FakeDesk desk;
        desk.is_connected = c.connected;
        desk.info = c.info;
        desk.throws = c.throws;
        Value config = trade_config("比例", "1");
        // Without a desk the sizer gets a null pointer. The row's connected flag then has no
        // effect, and the unused desk must still show zero calls.
        LotSizer sizer(config, c.have_desk ? &desk : nullptr);
        auto [ok, record] = sizer.calculate_buy_params(25.5);
        EXPECT_FALSE(ok);
        EXPECT_EQ(record.dump(), c.expected.dump());
        // The desk is asked only when it says it is connected.
        EXPECT_EQ(desk.calls, c.have_desk && c.connected ? 1 : 0);
    }
}

// The total goes into the record with the number kind the desk supplied, on success and on failure
// alike, instead of being turned into a float for the calculation and stored that way.
TEST(LotSizerRatio, IntegerTotalAssetsStayIntegers) {
    FakeDesk desk;
    desk.info = Value{{"total_asset", 100000}};
    Value config = trade_config("比例", "20");
    auto [ok, record] = LotSizer(config, &desk).calculate_buy_params(20.0);
    ASSERT_TRUE(ok);
    // The kind is checked separately because comparing the value with 100000 would also succeed
    // for 100000.0.
    EXPECT_TRUE(record["total_asset"].is_number_integer());
    EXPECT_EQ(record["total_asset"], 100000);
    EXPECT_EQ(record["volume"], 1000);

    desk.info = Value{{"total_asset", 2000}};
    Value small = trade_config("比例", "1");
    auto [sok, srecord] = LotSizer(small, &desk).calculate_buy_params(25.5);
    EXPECT_FALSE(sok);
    EXPECT_TRUE(srecord["total_asset"].is_number_integer());
}

// Nothing about the account is kept between calls. At 10% and a price of 10.00, total assets of
// 100000 give 1000 shares, and after the drop to 50000 the same sizer gives 500.
TEST(LotSizerRatio, DeskIsAskedAgainAtEveryCall) {
    FakeDesk desk;
    Value config = trade_config("比例", "10");
    LotSizer sizer(config, &desk);
    EXPECT_EQ(sizer.calculate_buy_params(10.0).second["volume"], 1000);
    desk.info = Value{{"total_asset", 50000.0}};
    EXPECT_EQ(sizer.calculate_buy_params(10.0).second["volume"], 500);
    desk.is_connected = false;
    EXPECT_FALSE(sizer.calculate_buy_params(10.0).first);
    // Still two after three calculations: the third stopped at the connection check and never
    // requested account data.
    EXPECT_EQ(desk.calls, 2);
}

TEST(LotSizerConfig, DefaultsAndLiveReads) {
    // The mapping must hold something, here an unrelated section. An empty one would not be kept
    // by reference, and the live reads further down would not see the later change.
    Value config = Value{{"ui", {{"theme", "dark"}}}};
    LotSizer sizer(config);
    EXPECT_EQ(sizer.get_position_mode(), std::string("金额"));
    EXPECT_EQ(sizer.get_position_value(), std::string(""));
    EXPECT_EQ(sizer.calculate_buy_params(10.0).second["error"], "未设置仓位配置");

    // The mapping is held by reference: an in-place change counts at the next call.
    config["trade"] = {{"position_mode", "数量"}, {"position_value", "3"}};
    EXPECT_EQ(sizer.get_position_mode(), std::string("数量"));
    EXPECT_EQ(sizer.calculate_buy_params(10.0).second["volume"], 300);
    config["trade"]["position_value"] = "7";
    EXPECT_EQ(sizer.calculate_buy_params(10.0).second["volume"], 700);

    // A mode that is present but null reads as "no mode", not as the default 金额. The default
    // applies when the key or its section is missing.
    config["trade"]["position_mode"] = nullptr;
    EXPECT_EQ(sizer.get_position_mode(), std::nullopt);
    EXPECT_EQ(sizer.validate_config().second, "未选择仓位模式");
}

// An empty mapping is replaced by one of the sizer's own, so filling the caller's mapping
// afterwards has no effect. This is the opposite of the live reads a non-empty mapping gives.
TEST(LotSizerConfig, EmptyOrMissingConfigurationIsAPrivateEmptyMapping) {
    Value config = Value::object();
    LotSizer sizer(config);
    config["trade"] = {{"position_mode", "数量"}, {"position_value", "3"}};
    EXPECT_EQ(sizer.get_position_mode(), std::string("金额"));
    EXPECT_EQ(sizer.get_position_value(), std::string(""));

    // The constructor accepts null as "no configuration" and holds an empty mapping instead, so
    // later reads get the defaults and the calculation reports an unset value rather than
    // throwing.
    LotSizer none(Value(nullptr));
    EXPECT_TRUE(none.config().is_object());
    EXPECT_EQ(none.calculate_buy_params(10.0).second["error"], "未设置仓位配置");
    LotSizer bare;
    EXPECT_EQ(bare.validate_config().second, "未设置仓位值");

    // A temporary is taken over, so the sizer never refers to a destroyed mapping.
    LotSizer owned(trade_config("数量", "2"));
    EXPECT_EQ(owned.calculate_buy_params(10.0).second["volume"], 200);
}

// A bare 4 counts as the text "4", giving 4 lots or 400 shares, and get_position_value still
// returns text when the file holds 1.5 as a number.
TEST(LotSizerConfig, UnquotedNumbersInTheFileStillCount) {
    Value config = trade_config("数量", 4);
    EXPECT_EQ(LotSizer(config).calculate_buy_params(10.0).second["volume"], 400);
    config = trade_config("金额", 1.5);
    EXPECT_EQ(LotSizer(config).get_position_value(), std::string("1.5"));
}

TEST(LotSizerConfig, NonMappingConfigurationsAreRefused) {
    Value list = Value::array({1, 2});
    // Braces matter here: written as LotSizer(list), the statement would declare a new variable
    // named list and default-construct it, so the constructor under test would never run.
    EXPECT_THROW(LotSizer{list}, std::invalid_argument);
    EXPECT_THROW(LotSizer(Value("text")), std::invalid_argument);
    // The free function is stricter than the constructor: null is refused here, although LotSizer
    // itself takes it as an empty configuration.
    EXPECT_THROW(calculate_buy_volume(Value(nullptr), 10.0), std::invalid_argument);
    EXPECT_THROW(calculate_buy_volume(Value(3), 10.0), std::invalid_argument);
    // A trade section that is not a mapping reads as absent.
    Value odd = Value{{"trade", nullptr}};
    EXPECT_EQ(LotSizer(odd).get_position_mode(), std::string("金额"));
}

// Validation and calculation judge some values differently, and these rows fix validation's side.
// It refuses a ratio above 100 and a fractional lot count, both of which the calculation accepts.
TEST(LotSizerValidate, MessagesOfEachCheck) {
    struct Case {
        Value mode;
        Value value;
        bool valid;
        const char* message;
    };
    // Blanks alone are not treated as unset here: they fail as a format error and are echoed
    // untrimmed, while the calculation reports the same text as unset. Accepted values are printed
    // from the parsed number, so "2.5e1" becomes 25.0 and " 5 " becomes 5.0.
    const Case cases[] = {
        {"", "5", false, "未选择仓位模式"},
        {nullptr, "5", false, "未选择仓位模式"},
        {"金额", "", false, "未设置仓位值"},
        {"金额", nullptr, false, "未设置仓位值"},
        {"金额", "   ", false, "仓位值格式错误:    "},
        {"金额", "abc", false, "仓位值格式错误: abc"},
        {"金额", "inf", false, "仓位值格式错误: inf"},
        {"金额", "0", false, "仓位值必须大于0: 0.0"},
        {"金额", "-1.5", false, "仓位值必须大于0: -1.5"},
        {"比例", "150", false, "比例不能超过100%: 150.0"},
        {"比例", "100", true, "仓位配置有效: 模式=比例, 值=100.0"},
        {"数量", "2.7", false, "数量必须为整数: 2.7"},
        {"数量", "5", true, "仓位配置有效: 模式=数量, 值=5.0"},
        {"数量", " 5 ", true, "仓位配置有效: 模式=数量, 值=5.0"},
        {"金额", "10", true, "仓位配置有效: 模式=金额, 值=10.0"},
        {"金额", "2.5e1", true, "仓位配置有效: 模式=金额, 值=25.0"},
        {"金额", "+.5", true, "仓位配置有效: 模式=金额, 值=0.5"},
        // An unknown mode passes here and fails in the calculation.
        {"别的", "5", true, "仓位配置有效: 模式=别的, 值=5.0"},
    };
    for (const auto& c : cases) {
        Value config = trade_config(c.mode, c.value);
        auto [valid, message] = LotSizer(config).validate_config();
        EXPECT_EQ(valid, c.valid) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

// The text is built from the record alone, so format_display is called without a sizer. Ratio
// records get one extra line with the total assets after the message.
TEST(LotSizerDisplay, SuccessFailureAndRatioTexts) {
    Value volume_config = trade_config("数量", "5");
    auto [ok, record] = LotSizer(volume_config).calculate_buy_params(25.5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(LotSizer::format_display(record),
              "📊 仓位模式: 数量\n"
              "💰 配置值: 5 手/只\n"
              "📈 股票价格: 25.50 元\n"
              "📦 买入数量: 500 股 (5 手)\n"
              "💵 总金额: 12750.00 元\n"
              "\n"
              "按数量 5手 买入，单价 25.50 元，共 500 股，总金额 12750.00 元");

    FakeDesk desk;
    Value ratio_config = trade_config("比例", "20");
    auto [rok, rrecord] = LotSizer(ratio_config, &desk).calculate_buy_params(20.0);
    ASSERT_TRUE(rok);
    EXPECT_EQ(LotSizer::format_display(rrecord),
              "📊 仓位模式: 比例\n"
              "💰 配置值: 20.0 %/只\n"
              "📈 股票价格: 20.00 元\n"
              "📦 买入数量: 1000 股 (10 手)\n"
              "💵 总金额: 20000.00 元\n"
              "\n"
              "按比例 20.0% 买入，总资产 100000.00 元，可用 20000.00 元，可买 1000 股 (10 手)\n"
              "💼 总资产: 100000.00 元");

    EXPECT_EQ(LotSizer::format_display(
                  Value{{"error", "无法获取账户资产信息"}, {"suggestion", "请检查Plexo连接状态"}}),
              "❌ 计算失败\n无法获取账户资产信息\n请检查Plexo连接状态");
    // With no suggestion in the record the text ends after the error, leaving neither an empty
    // line nor a trailing newline.
    EXPECT_EQ(LotSizer::format_display(Value{{"error", "未设置仓位配置"}}), "❌ 计算失败\n未设置仓位配置");

    // Missing keys read with their defaults.
    EXPECT_EQ(
        LotSizer::format_display(Value::object()),
        "📊 仓位模式: \n💰 配置值:  \n📈 股票价格: 0.00 元\n📦 买入数量: 0 股 (0 手)\n💵 总金额: 0.00 元\n\n");
}

// The exception type is part of the contract: EXPECT_THROW fails on any other type, so a wrong
// kind has to surface as std::invalid_argument.
TEST(LotSizerDisplay, WrongKindsAreRefused) {
    EXPECT_THROW(LotSizer::format_display(Value::array()), std::invalid_argument);
    EXPECT_THROW(LotSizer::format_display(Value{{"price", "high"}}), std::invalid_argument);
}

// The pair holds the share count and the message on success, or 0 and the error text on failure.
// Extra record fields such as the suggestion are not returned.
TEST(LotSizerFreeFunction, VolumeAndMessageOrError) {
    Value config = trade_config("金额", "1");
    EXPECT_EQ(calculate_buy_volume(config, 20.0),
              std::make_pair(
                  std::int64_t{500},
                  std::string("按金额 1.0万 买入，单价 20.00 元，可买 500 股 (5 手)，总金额 10000.00 元")));
    Value bad = trade_config("金额", "abc");
    EXPECT_EQ(calculate_buy_volume(bad, 20.0),
              std::make_pair(std::int64_t{0}, std::string("仓位配置值无效: abc")));
    FakeDesk desk;
    Value ratio = trade_config("比例", "20");
    EXPECT_EQ(calculate_buy_volume(ratio, 20.0, &desk, "600000.SH").first, 1000);
    EXPECT_EQ(calculate_buy_volume(ratio, 20.0).second, "交易客户端未连接，无法获取账户资产");
}

TEST(LotSizerParse, DecimalForms) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // The complete text has to form one finite number. Blanks around it are fine, but "1.2.3", "5
    // 5" and "1e" leave something over or unfinished, and "1e999" gives no value instead of
    // infinity.
    const Case cases[] = {
        {"10", 10.0},
        {"-5", -5.0},
        {"+2.5", 2.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {" 7 ", 7.0},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
        {"abc", std::nullopt},
        {"5 5", std::nullopt},
        {"--5", std::nullopt},
    };
    // Exact equality is sound for these doubles because every expected value has an exact binary
    // form.
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

TEST(LotSizerDemo, PrintsTheThreeSamples) {
    const auto demo = norvane::testkit::build_program("lot_sizer_demo");
    ASSERT_TRUE(std::filesystem::exists(demo)) << demo;
    norvane::testkit::Child child({demo.string()});
    ASSERT_TRUE(child.started());
    const std::string out = child.finish().out;
    // Parentheses select the constructor taking a count and a character. With braces, 60 would
    // itself be taken as a character and the string would be two characters long.
    const std::string r60(60, '='), r40(40, '-');
    const std::string expected =
        r60 + "\n仓位管理模块测试\n" + r60 + "\n" + "\n测试 1: 金额 模式\n" + r40 + "\n" +
        "配置验证: ✅ 仓位配置有效: 模式=金额, 值=10.0\n"
        "📊 仓位模式: 金额\n"
        "💰 配置值: 10.0 万/只\n"
        "📈 股票价格: 25.50 元\n"
        "📦 买入数量: 3900 股 (39 手)\n"
        "💵 总金额: 99450.00 元\n"
        "\n"
        "按金额 10.0万 买入，单价 25.50 元，可买 3900 股 (39 手)，总金额 99450.00 元\n" +
        "\n测试 2: 数量 模式\n" + r40 + "\n" +
        "配置验证: ✅ 仓位配置有效: 模式=数量, 值=5.0\n"
        "📊 仓位模式: 数量\n"
        "💰 配置值: 5 手/只\n"
        "📈 股票价格: 25.50 元\n"
        "📦 买入数量: 500 股 (5 手)\n"
        "💵 总金额: 12750.00 元\n"
        "\n"
        "按数量 5手 买入，单价 25.50 元，共 500 股，总金额 12750.00 元\n" +
        "\n测试 3: 比例 模式\n" + r40 + "\n" +
        "配置验证: ✅ 仓位配置有效: 模式=比例, 值=20.0\n"
        "计算失败: {'error': '交易客户端未连接，无法获取账户资产', 'suggestion': "
        "'请先连接Plexo或使用其他模式'}\n" +
        "\n" + r60 + "\n测试完成\n" + r60 + "\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace norvane::trade
