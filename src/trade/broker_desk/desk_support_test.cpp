/*
 * Pins down the text helpers of the desk: market suffixes, repair of undecodable text and type
 * names. Warnings are checked by capturing the application log, so the exact message is part of
 * what is tested.
 */
#include "trade/broker_desk/desk_support.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/log.hpp"
#include "testing/log_capture.hpp"

namespace norvane::trade {
namespace {

using testkit::LogCapture;

TEST(NormalizeStockCode, AddsTheMarketSuffixByFirstDigit) {
    struct Case {
        std::string in, out;
    };
    // Beyond the plain prefixes, the cases cover left padding, trimming of ordinary and
    // ideographic spaces (U+3000), upper-casing of an existing suffix, and a seven-digit code that
    // keeps its length.
    const std::vector<Case> cases = {
        {"600000", "600000.SH"},
        {"000001", "000001.SZ"},
        {"300001", "300001.SZ"},
        {"810495", "810495.BJ"},
        {"430047", "430047.BJ"},
        {"1", "000001.SZ"},
        {" 600000 ", "600000.SH"},
        {"abc", "000abc.SZ"},
        {"600000.sh", "600000.SH"},
        {"000001.Sz", "000001.SZ"},
        {"", ""},
        {"6000001", "6000001.SH"},
        {"\u3000600000\t", "600000.SH"},
    };
    for (const auto& c : cases) EXPECT_EQ(_normalize_stock_code(c.in), c.out) << "input '" << c.in << "'";
}

TEST(NormalizeStockCode, UnknownMarketKeepsTheTextAndWarns) {
    LogCapture cap(log::app());
    for (std::string code : {"sh600000", "900000", " 900000"}) {
        // Cleared for each code, so the comparison below demands exactly one warning per call.
        cap.clear();
        EXPECT_EQ(_normalize_stock_code(code), code);
        EXPECT_EQ(cap.texts(spdlog::level::warn),
                  std::vector<std::string>{"无法识别股票代码的市场: " + code + "，将使用原格式"});
    }
    // A recognised code must log nothing at any level.
    cap.clear();
    _normalize_stock_code("600000");
    EXPECT_TRUE(cap.lines().empty());
}

TEST(SafeStr, PassesValidTextAndEmptiesNone) {
    EXPECT_EQ(_safe_str(Value()), "");
    EXPECT_EQ(_safe_str(std::runtime_error("连接失败")), "连接失败");
    EXPECT_EQ(_safe_str(std::string_view("plain ascii")), "plain ascii");
    EXPECT_EQ(_safe_str(Value(12)), "12");
    EXPECT_EQ(_safe_str(Value("订单")), "订单");
}

TEST(SafeStr, BytesThatAreNoUtf8BecomeReadableText) {
    // An undecodable byte stands for an unpaired surrogate: it becomes "?", ASCII stays, and
    // text that GBK represents comes back through GBK as replacement characters.
    std::string broken = std::string("err ") + "\xff" + " x";
    // 0xFF can start no UTF-8 sequence, so it alone turns into "?".
    EXPECT_EQ(_safe_str(std::string_view(broken)), "err ? x");
    // 中 becomes D6 D0 and the stray byte "?", so the result is two U+FFFD followed by "?".
    std::string mixed = std::string("中") + "\xfe";
    std::string out = _safe_str(std::string_view(mixed));
    EXPECT_EQ(out.find('?') != std::string::npos, true);
    EXPECT_TRUE(out.find("\xEF\xBF\xBD") != std::string::npos);  // U+FFFD from the GBK bytes of 中
}

TEST(TypeName, NamesValuesAsTheLogsShowThem) {
    EXPECT_EQ(type_name(Value()), "NoneType");
    EXPECT_EQ(type_name(Value(1)), "int");
    EXPECT_EQ(type_name(Value(1.5)), "float");
    EXPECT_EQ(type_name(Value("x")), "str");
    EXPECT_EQ(type_name(Value::array()), "list");
    EXPECT_EQ(type_name(Value::object()), "dict");
    // Booleans must not be reported as "int".
    EXPECT_EQ(type_name(Value(true)), "bool");
}

}  // namespace
}  // namespace norvane::trade
