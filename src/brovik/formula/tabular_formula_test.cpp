/*
 * Checks the documents built from batch formula results: the first is the head with the field
 * descriptors, the rest are one record per item and time. Most tests script the batch reply with
 * hand-made items, call get_tabular_formula and compare the decoded documents. One uses the
 * simulated evaluator instead, and one compares raw bytes, because records can be written by two
 * different routes that must agree. Field keys are numbers shared between head and records, so the
 * tests check them on both sides.
 */
#include <gtest/gtest.h>

#include "brovik/formula/formula.hpp"
#include "brovik/formula/test_support.hpp"

namespace {

using norvane::Value;
namespace zd = brovik::zodata;

class TabularFormulaTest : public brovik::testkit::FormulaTest {
  protected:
    // The batch service answers with these items.
    void batch_reply(Value items) {
        // The items sit under "result" in the reply, where the batch call looks for them.
        svc->script_reply("commonControl", "callformulabatch",
                          bson_reply(Value{{"result", std::move(items)}}));
    }
    // Builds one item as the batch service returns it; times and outputs are matched by position.
    static Value item(const std::string& stock, const std::string& formula, Value times, Value outputs) {
        return Value{{"stock", stock},
                     {"formula", formula},
                     {"result", {{"timelist", std::move(times)}, {"outputs", std::move(outputs)}}}};
    }
    // Keeps the order, so index 0 is the head and the records start at 1.
    std::vector<Value> decoded(const std::vector<std::vector<std::uint8_t>>& docs) {
        std::vector<Value> out;
        for (const auto& d : docs) out.push_back(decode(d));
        return out;
    }
};

TEST_F(TabularFormulaTest, FieldsAreNumberedAcrossFormulasAndTheBatchGetsFormulasInFirstSeenOrder) {
    batch_reply(Value::array());
    // Fields without a dot, without a formula or without an output are skipped and use up no
    // number. That leaves f1.a as 2, f2.c as 3, f1.b as 4 and f2.d.e, cut to d, as 5.
    auto docs = decoded(zd::get_tabular_formula({"600000.SH"},
                                                {"f1.a", "f2.c", "f1.b", "nodot", ".x", "f3.", "f2.d.e"},
                                                "1d", "20240101", "", 5, "front"));
    // With no items in the reply there is still a head.
    ASSERT_EQ(docs.size(), 1u);
    const Value& head = docs[0];
    EXPECT_EQ(head["modelName"], "");
    EXPECT_EQ(head["tableNameCn"], "");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : head["fields"]) fields.emplace_back(f["key"], f["modelName"]);
    // The descriptors are grouped by formula while the numbers follow the order of the request,
    // hence 2 and 4 before 3 and 5. Each group opens with its own code and time columns.
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"0", "stock"},
                                                                        {"1", "timetag"},
                                                                        {"2", "a"},
                                                                        {"4", "b"},
                                                                        {"0", "stock"},
                                                                        {"1", "timetag"},
                                                                        {"3", "c"},
                                                                        {"5", "d"}}));
    EXPECT_EQ(head["fields"][0], (Value{{"key", "0"},
                                        {"fieldNameCn", "股票代码"},
                                        {"modelName", "stock"},
                                        {"type", "string"},
                                        {"unit", ""}}));
    EXPECT_EQ(head["fields"][1], (Value{{"key", "1"},
                                        {"fieldNameCn", "时间戳"},
                                        {"modelName", "timetag"},
                                        {"type", "int"},
                                        {"unit", ""}}));
    EXPECT_EQ(head["fields"][2]["fieldNameCn"], "a");
    // The key is left out altogether, not sent as null or an empty string.
    EXPECT_FALSE(head["fields"][2].contains("type"));  // no value seen

    std::vector<std::string> formulas;
    const Value items = last_param("commonControl", "callformulabatch")["params"];
    for (const auto& i : items) formulas.push_back(i["formulaname"]);
    // f3 was named only by a field without an output, so it must not be requested.
    EXPECT_EQ(formulas, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(items[0]["starttime"], "20240101");
    EXPECT_EQ(items[0]["count"], 5);
    EXPECT_EQ(items[0]["dividendtype"], "front");
}

TEST_F(TabularFormulaTest, ThreeFieldsOfTwoFormulasGiveKeysZeroOneTwoThreeAndZeroOneFour) {
    // The two formulas have different numbers of times, so their records cannot be paired up by
    // position.
    batch_reply(Value::array({item("600000.SH", "f1", {1000, 2000}, {{"a", {1, 2}}, {"b", {1.5, 2.5}}}),
                              item("600000.SH", "f2", {1000}, {{"c", {"x"}}})}));
    auto docs = decoded(zd::get_tabular_formula({"600000.SH"}, {"f1.a", "f1.b", "f2.c"}, "1d"));
    // The head, two records for f1 and one for f2.
    ASSERT_EQ(docs.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& f : docs[0]["fields"]) keys.push_back(f["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "3", "0", "1", "4"}));
    EXPECT_EQ(docs[1], (Value{{"0", "600000.SH"}, {"1", 1000}, {"2", 1}, {"3", 1.5}}));
    EXPECT_EQ(docs[2], (Value{{"0", "600000.SH"}, {"1", 2000}, {"2", 2}, {"3", 2.5}}));
    // The value of f2.c goes under 4, the number its descriptor has, although it is the first
    // field of its formula.
    EXPECT_EQ(docs[3], (Value{{"0", "600000.SH"}, {"1", 1000}, {"4", "x"}}));
}

TEST_F(TabularFormulaTest, TypeComesFromTheFirstValue) {
    // The later values differ in type on purpose. In "i" the 7 makes the field an int, and neither
    // 8.5 nor "z" may change that; in "n" the null is passed over and the 3 decides.
    batch_reply(Value::array({item("600000.SH", "f", {1, 2, 3},
                                   {{"i", {7, 8.5, "z"}},
                                    {"d", {0.5, 1, 2}},
                                    {"s", {"up", 1, 2}},
                                    {"n", {nullptr, 3, 4}},
                                    {"none", Value::array()}})}));
    auto docs = decoded(zd::get_tabular_formula({"600000.SH"}, {"f.i", "f.d", "f.s", "f.n", "f.none"}, "1d"));
    const Value& fields = docs[0]["fields"];
    EXPECT_EQ(fields[2]["type"], "int");
    EXPECT_EQ(fields[3]["type"], "double");
    EXPECT_EQ(fields[4]["type"], "string");
    EXPECT_EQ(fields[5]["type"], "int");  // a null first value decides nothing
    EXPECT_FALSE(fields[6].contains("type"));
}

TEST_F(TabularFormulaTest, ShortOutputListLeavesTheKeyOutInsteadOfCarryingAValueOver) {
    // Output b has two values for three times, so the last time has nothing to match it.
    batch_reply(Value::array({item("000001.SZ", "f", {1, 2, 3}, {{"a", {1, 2, 3}}, {"b", {10, 20}}})}));
    auto docs = decoded(zd::get_tabular_formula({"000001.SZ"}, {"f.a", "f.b"}, "1d"));
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[2], (Value{{"0", "000001.SZ"}, {"1", 2}, {"2", 2}, {"3", 20}}));
    // Key "3" must be absent: a 20 here would be the value of the record before.
    EXPECT_EQ(docs[3], (Value{{"0", "000001.SZ"}, {"1", 3}, {"2", 3}}));
}

TEST_F(TabularFormulaTest, OutputsNamedLikeTheCodeOrTimeColumnsDoNotOverwriteThem) {
    // The outputs carry the model names of the two fixed columns, so building records by name
    // would make them collide.
    batch_reply(Value::array({item("600000.SH", "f", {5}, {{"stock", {"other"}}, {"timetag", {99}}})}));
    auto docs = decoded(zd::get_tabular_formula({"600000.SH"}, {"f.stock", "f.timetag"}, "1d"));
    ASSERT_EQ(docs.size(), 2u);
    // As the first two fields they get keys 2 and 3, which leaves 0 and 1 to the real code and
    // time.
    EXPECT_EQ(docs[1], (Value{{"0", "600000.SH"}, {"1", 5}, {"2", "other"}, {"3", 99}}));
    EXPECT_EQ(docs[0]["fields"][0]["type"], "string");
    EXPECT_EQ(docs[0]["fields"][1]["type"], "int");
}

TEST_F(TabularFormulaTest, MissingPartsOfAnItemCountAsEmpty) {
    // The first two items have no result and so no times, and the last is not a mapping at all;
    // none of them gives a record.
    batch_reply(Value::array({Value{{"formula", "f"}}, Value{{"stock", "600000.SH"}, {"formula", "f"}},
                              item("600000.SH", "unknown", {1}, {{"a", {1}}}), Value(3)}));
    auto docs = decoded(zd::get_tabular_formula({"600000.SH"}, {"f.a"}, "1d"));
    ASSERT_EQ(docs.size(), 2u);  // the unknown formula's time still gives a record of code and time
    EXPECT_EQ(docs[1], (Value{{"0", "600000.SH"}, {"1", 1}}));
}

TEST_F(TabularFormulaTest, RecordsOfTheSimulatedEvaluator) {
    // No reply is scripted here, so the simulated service evaluates the formulas itself.
    auto docs = decoded(
        zd::get_tabular_formula({"600000.SH", "000001.SZ"}, {"GAP.a", "GAP.b", "SIG.sig"}, "1d", "", "", 4));
    // Two formulas x two codes x four times, after the head.
    ASSERT_EQ(docs.size(), 17u);
    EXPECT_EQ(docs[0]["fields"][2]["type"], "double");
    // The GAP group takes indexes 0 to 3. The SIG group repeats the code and time columns at 4 and
    // 5, which puts sig at 6.
    EXPECT_EQ(docs[0]["fields"][6]["type"], "string");
    EXPECT_EQ(docs[1]["0"], "600000.SH");
    // Documents 1 to 4 are GAP for the first code. The third time still has a value for b, the
    // fourth does not.
    EXPECT_TRUE(docs[3].contains("3"));
    EXPECT_FALSE(docs[4].contains("3"));  // GAP's b is one shorter than its times
    // The last record belongs to SIG, whose single field has number 4.
    EXPECT_TRUE(docs[16].contains("4"));
}

TEST_F(TabularFormulaTest, RecordsAreTheSameBytesTheValueCodecWrites) {
    // Picked for the edges of the encoding: 2147483647 is the last 32-bit integer, and its
    // neighbour and -2147483649 need 64 bits. 9007199254740993 would be rounded if it passed
    // through a double. The list and the mapping make the direct writer refuse, and the closing 7
    // shows that it works normally again afterwards.
    const Value values = Value::array({1, -1, 2147483647, 2147483648LL, -2147483649LL, 9007199254740993LL,
                                       std::uint64_t{4000000000}, 0.1, -0.0, true, false, nullptr, "text", "",
                                       "中文", Value::array({1, 2}), Value{{"k", "v"}}, 7});
    Value times = Value::array();
    for (std::size_t i = 0; i < values.size(); ++i)
        times.push_back(1704124800000 + static_cast<std::int64_t>(i));
    // The same values serve both fields, so a refusal at a is followed by another value in the
    // same record, which must still get its key.
    batch_reply(Value::array({item("600000.SH", "f", times, {{"a", values}, {"b", values}})}));
    // Left undecoded, since the bytes themselves are compared.
    auto docs = zd::get_tabular_formula({"600000.SH"}, {"f.a", "f.b"}, "1d");
    ASSERT_EQ(docs.size(), values.size() + 1);
    for (std::size_t i = 1; i < docs.size(); ++i) {
        const Value record = decode(docs[i]);
        EXPECT_EQ(record["2"], values[i - 1]);
        EXPECT_EQ(record["3"], values[i - 1]);
        // Comparing values alone would miss differences in encoding: -0.0 equals 0.0, yet their
        // bytes differ.
        EXPECT_EQ(docs[i], brovik::zoutil::encode_document(record)) << values[i - 1].dump();
    }
}

TEST_F(TabularFormulaTest, BatchFailurePassesToTheCaller) {
    svc->script_error("commonControl", "callformulabatch", "engine stopped");
    // The whole text is compared, so the service's message must arrive with nothing added.
    EXPECT_EQ(error_of([] { zd::get_tabular_formula({"600000.SH"}, {"f.a"}, "1d"); }), "engine stopped");
}

}  // namespace
