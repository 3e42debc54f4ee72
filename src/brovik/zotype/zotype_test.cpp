// The account handle and the trading records.
#include "brovik/zotype/zotype.hpp"

#include <gtest/gtest.h>

using namespace brovik::zotype;

namespace {

// Each name is looked up without regard to case, so "stock" and "STOCK" both give 2. The id is
// kept exactly as passed, and leaving the type out falls back to "STOCK", again code 2.
TEST(StockAccountTest, TypeNamesInAnyCaseMapToTheirCodes) {
    struct Case {
        const char* name;
        int code;
    };
    for (auto c :
         {Case{"STOCK", 2}, Case{"stock", 2}, Case{"credit", 3}, Case{"Future", 1}, Case{"FUTURE_OPTION", 5},
          Case{"stock_option", 6}, Case{"HUGANGTONG", 7}, Case{"SHENGANGTONG", 11}, Case{"new3board", 10},
          Case{"INCOME_SWAP", 8}, Case{"OFFSITEBANKING", 13}, Case{"OUTTER_FUTURE", 1001}, Case{"ib", 1002},
          Case{"NS_TRUSTBANK", 15001}, Case{"INTERBANK", 15002}, Case{"bank", 15003}, Case{"OTC", 15005}}) {
        StockAccount a("8800001", c.name);
        EXPECT_EQ(a.account_type, c.code) << c.name;
        EXPECT_EQ(a.account_id, "8800001");
    }
    StockAccount d("x");
    EXPECT_EQ(d.account_type, 2);
}

// The message carries the upper-cased name, not the caller's spelling: "fund" is reported as FUND.
// FAIL() catches a constructor that returns normally.
TEST(StockAccountTest, UnknownTypeNameFailsWithTheUpperCasedName) {
    try {
        StockAccount a("1", "fund");
        FAIL() << "no error";
    } catch (const AccountTypeError& e) {
        EXPECT_STREQ(e.what(), "不支持的账号类型：FUND！");
    }
}

// A non-text id is reported through the string alternative of the variant and not by an exception.
// The integer 8800001 is refused although its digits would make a usable id, so make does not
// convert.
TEST(StockAccountTest, NonTextIdNeverBecomesAnAccount) {
    for (const Value& id : {Value(8800001), Value(1.5), Value(), Value::array({"1"}), Value(true)}) {
        auto r = StockAccount::make(id);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << id.dump();
        EXPECT_EQ(std::get<std::string>(r), "资金账号必须为字符串类型");
    }
    auto ok = StockAccount::make(Value("8800001"), "CREDIT");
    ASSERT_TRUE(std::holds_alternative<StockAccount>(ok));
    EXPECT_EQ(std::get<StockAccount>(ok).account_type, 3);
    // The id check comes first: a bad type with a non-text id gives the text, not the error.
    EXPECT_TRUE(std::holds_alternative<std::string>(StockAccount::make(Value(1), "FUND")));
    // With a text id the type check is reached, and its failure leaves make as an exception
    // instead of the failure text.
    EXPECT_THROW(StockAccount::make(Value("1"), "FUND"), AccountTypeError);
}

// The records set their own account type: 2 for the ordinary ones, 3 for the credit deal, while
// the status takes it as an argument. Comparing dump() text instead of values pins the order of
// the keys too.
TEST(ZoRecords, FixedAccountTypesAndFieldOrder) {
    ZoOrderResponse r("A1", 7, "s", "memo", "", 3);
    EXPECT_EQ(r.account_type, 2);
    EXPECT_EQ(
        r.to_value().dump(),
        R"({"account_type":2,"account_id":"A1","order_id":7,"strategy_name":"s","order_remark":"memo","error_msg":"","seq":3})");
    ZoCancelOrderResponse c("A1", -1, 7, "S1", 4, "late");
    EXPECT_EQ(
        c.to_value().dump(),
        R"({"account_type":2,"account_id":"A1","cancel_result":-1,"order_id":7,"order_sysid":"S1","seq":4,"error_msg":"late"})");
    ZoAccountStatus s("A1", 3, 9);
    EXPECT_EQ(s.account_type, 3);
    // Fields left out of the constructor stay in the document as null instead of disappearing.
    ZoOrderError e("A1", 7);
    EXPECT_EQ(
        e.to_value().dump(),
        R"({"account_type":2,"account_id":"A1","order_id":7,"error_id":null,"error_msg":null,"strategy_name":null,"order_remark":null})");
    ZoCancelError ce("A1", 7, 1, "S1");
    EXPECT_FALSE(ce.error_id.has_value());
    EXPECT_EQ(ZoAsset("A1", 1, 2, 3, 6, 1).account_type, 2);
    EXPECT_EQ(ZoCreditDeal("A1", "c", "t", "tt", 1, 2, 3, "k", "c1").account_type, 3);
    EXPECT_EQ(ZoSmtAppointmentResponse(5, true, "ok", "P1").to_value().dump(),
              R"({"seq":5,"success":true,"msg":"ok","apply_id":"P1"})");
    EXPECT_EQ(ZoBankTransferResponse(6, false, "no").to_value().dump(),
              R"({"seq":6,"success":false,"msg":"no"})");
}

// Read through its ZoOrder base, a credit order still has account type 3. Its unset optional
// fields are dropped from the document, unlike those of ZoOrderError, which are written as null.
TEST(ZoRecords, CreditOrderIsAnOrderWithoutTheUnsetFields) {
    ZoCreditOrder o("C1", "600000.SH", 9, "093000", 27, 100, 11, 10.0, 0, 0.0, 50, "", "memo", "K1",
                    "600000.SH");
    const ZoOrder& base = o;
    EXPECT_EQ(base.account_type, 3);
    EXPECT_FALSE(base.offset_flag.has_value());
    EXPECT_FALSE(base.order_sysid.has_value());
    Value v = o.to_value();
    EXPECT_FALSE(v.contains("offset_flag"));
    EXPECT_FALSE(v.contains("instrument_name"));
    EXPECT_EQ(v["contract_no"], "K1");
    // The same field does appear once it has a value: offset_flag 48 is passed here and comes back
    // from to_value.
    ZoOrder full("A1", "600000.SH", 1, "S", "093000", 23, 100, 11, 10.0, 0, 0.0, 50, "", "st", "r", 48, 48,
                 "sh", "浦发银行");
    EXPECT_EQ(full.to_value()["offset_flag"], 48);
    EXPECT_EQ(full.account_type, 2);
}

}  // namespace
