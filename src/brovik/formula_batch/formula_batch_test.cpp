/*
 * Checks the batch request and its reply handling against the simulated service. The tests call
 * call_formula_batch, then look at the arguments the simulation recorded or at what the call
 * returned or threw. Two tests script the service's answer, one with a reply that lacks a result
 * and one with an error.
 */
#include "brovik/formula_batch/formula_batch.hpp"

#include <gtest/gtest.h>

#include "brovik/zodata_core/test_support.hpp"

namespace {

using brovik::plexotools::call_formula_batch;
using norvane::Value;

class FormulaBatchTest : public brovik::testkit::ZodataTest {
  protected:
    // Reads the item list of the latest batch command, or gives null when none was recorded, so a
    // test that sent nothing fails on its comparison rather than on back() of an empty list.
    Value sent_params() const {
        auto calls = svc->calls("commonControl", "callformulabatch");
        return calls.empty() ? Value() : calls.back().args["param"]["params"];
    }
};

TEST_F(FormulaBatchTest, ItemsGoFormulaByFormulaCodeByCodeParameterByParameter) {
    const std::vector<Value> extend = {Value{{"n", 5}}, Value{{"n", 10}}};
    call_formula_batch({"MA", "VOL"}, {"600000.SH", "000001.SZ", "300750.SZ"}, "1d", "20240101",
                       1704556800000, 3, "front", extend);
    const Value items = sent_params();
    // 2 formulas, 3 codes and 2 parameters give 12 items. The parameter changes fastest, so
    // items[7] is VOL, 600000.SH, n = 10.
    ASSERT_EQ(items.size(), 12u);
    std::size_t i = 0;
    for (const char* formula : {"MA", "VOL"})
        for (const char* code : {"600000.SH", "000001.SZ", "300750.SZ"})
            for (const auto& p : extend) {
                const Value& item = items[i++];
                EXPECT_EQ(item["formulaname"], formula);
                EXPECT_EQ(item["stockcode"], code);
                EXPECT_EQ(item["extendparam"], p);
            }
    // Keys in the service's order, times and count as given.
    const Value& first = items[0];
    std::vector<std::string> keys;
    // Walking the mapping gives its keys in stored order, which comparing single fields would not
    // check.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"formulaname", "stockcode", "period", "starttime", "endtime", "count",
                                        "dividendtype", "extendparam", "create", "datademand"}));
    EXPECT_EQ(first["period"], "1d");
    EXPECT_EQ(first["starttime"], "20240101");
    EXPECT_EQ(first["endtime"], 1704556800000);
    EXPECT_EQ(first["count"], 3);
    EXPECT_EQ(first["dividendtype"], "front");
    EXPECT_EQ(first["create"], true);
    EXPECT_EQ(first["datademand"], 0);
}

TEST_F(FormulaBatchTest, WithoutExtendParametersOneItemWithAnEmptyMapping) {
    call_formula_batch({"MA"}, {"600000.SH", "000001.SZ"}, "1d");
    const Value items = sent_params();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["extendparam"], Value::object());
    EXPECT_EQ(items[0]["starttime"], "");
    EXPECT_EQ(items[0]["count"], -1);
    EXPECT_EQ(items[0]["dividendtype"], "none");
}

TEST_F(FormulaBatchTest, NoFormulasOrNoCodesSendAnEmptyList) {
    for (const auto& [formulas, codes] :
         std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
             {{}, {"600000.SH"}}, {{"MA"}, {}}, {{}, {}}}) {
        // Clearing the record each round makes the count of 1 below belong to this pair alone: an
        // empty list is still sent, not skipped.
        svc->clear_calls();
        Value result = call_formula_batch(formulas, codes, "1d");
        ASSERT_EQ(svc->calls("commonControl", "callformulabatch").size(), 1u);
        EXPECT_EQ(sent_params(), Value::array());
        EXPECT_EQ(result, Value::array());
    }
}

TEST_F(FormulaBatchTest, ResultIsTheServicesListOfComputedRequests) {
    // Four items go out, two per formula, and the count of 2 gives the first result two times and
    // two values.
    Value result = call_formula_batch({"MA", "NOSUCH"}, {"600000.SH", "000001.SZ"}, "1d", "", "", 2);
    ASSERT_EQ(result.size(), 2u);  // nothing computed for the unknown formula
    EXPECT_EQ(result[0]["stock"], "600000.SH");
    EXPECT_EQ(result[0]["formula"], "MA");
    EXPECT_EQ(result[0]["result"]["timelist"].size(), 2u);
    EXPECT_EQ(result[0]["result"]["outputs"]["ma"].size(), 2u);
    EXPECT_EQ(result[1]["stock"], "000001.SZ");
}

TEST_F(FormulaBatchTest, ReplyWithoutResultGivesAnEmptyMapping) {
    // A valid document that lacks the result key takes the it == reply.end() branch.
    svc->script_reply("commonControl", "callformulabatch",
                      Value::binary(datacenter::to_bson(Value{{"x", 1}})));
    EXPECT_EQ(call_formula_batch({"MA"}, {"600000.SH"}, "1d"), Value::object());
}

TEST_F(FormulaBatchTest, ServiceErrorsPassUnchanged) {
    svc->script_error("commonControl", "callformulabatch", "engine busy");
    EXPECT_EQ(error_of([] { call_formula_batch({"MA"}, {"600000.SH"}, "1d"); }), "engine busy");
}

TEST_F(FormulaBatchTest, ExtendParameterThatIsNotAMappingIsRefusedBeforeSending) {
    // The first parameter is valid and the second is not, so this would fail if items were sent as
    // they were checked.
    EXPECT_THROW(
        call_formula_batch({"MA"}, {"600000.SH"}, "1d", "", "", -1, "none", {Value{{"n", 1}}, Value(3)}),
        std::invalid_argument);
    EXPECT_TRUE(svc->calls("commonControl", "callformulabatch").empty());
}

}  // namespace
