/*
 * Runs the formula calls against a simulated service and checks both what they return and what
 * they sent. The service records its calls, so a test can count them and compare the parameters of
 * the last one. Malformed or failing replies are scripted per command, while set_formula_checks
 * keeps a formula unfinished for a given number of checks. Waiting goes through the fixture's
 * clock, which lets the tests assert the exact number and length of sleeps. Errors are compared by
 * their text, in full or in part.
 */
#include "brovik/formula/formula.hpp"

#include <gtest/gtest.h>

#include "brovik/formula/test_support.hpp"
#include "testing/terminal_folders.hpp"

namespace {

using norvane::Value;
namespace zd = brovik::zodata;
namespace sim = datacenter::sim;

// Adds one shorthand to the shared fixture; the service, the clock and the call lookups used below
// come from the base class.
class FormulaServiceTest : public brovik::testkit::FormulaTest {
  protected:
    // A request the service runs, subscribed without a callback.
    static std::int64_t subscribed(const std::string& formula, const std::string& code) {
        return zd::subscribe_formula(formula, code, "1d");
    }
};

// ---- request ids ----

TEST_F(FormulaServiceTest, RequestIdsComeFromTheService) {
    // The test fixes only the step between two ids, not the number they start from.
    const auto a = zd::create_request_id();
    const auto b = zd::create_request_id();
    EXPECT_EQ(b, a + 1);
    // The command takes no arguments but still carries a document, an empty one.
    EXPECT_EQ(last_param("commonControl", "createrequestid"), Value::object());
}

TEST_F(FormulaServiceTest, RequestIdReplyWithoutAnIntegerResultIsAnErrorCarryingTheReply) {
    // Three ways to lack a usable id: no result at all, a result of the wrong type, and an error
    // in its place.
    for (const Value& reply : {Value::object(), Value{{"result", "x"}}, Value{{"error", "busy"}}}) {
        svc->script_reply("commonControl", "createrequestid", bson_reply(reply));
        try {
            zd::create_request_id();
            // Records the failure without leaving the loop, so the remaining replies are still
            // tried.
            ADD_FAILURE() << "no error for " << reply.dump();
        } catch (const zd::FormulaError& e) {
            // The error must hold the complete reply, so the caller can see what the service said,
            // and its message must name the command that failed.
            EXPECT_EQ(e.detail(), reply);
            EXPECT_NE(std::string(e.what()).find("createrequestid"), std::string::npos);
        }
    }
}

// ---- request parameters ----

TEST_F(FormulaServiceTest, DividendTypeNoneOrEmptySendsNone) {
    // An absent value and an empty string are both sent as the word "none"; anything else, here
    // "front", goes through unchanged.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "none"}, {"", "none"}, {"front", "front"}};
    for (const auto& [given, sent] : cases) {
        Value p = zd::formula_request_params("MA", "600000.SH", "1d", "", "", -1, given, Value::object(),
                                             false, false);
        EXPECT_EQ(p["dividendtype"], sent);
    }
}

TEST_F(FormulaServiceTest, BarmodeBecomesAnIntegerAndExtendParamStaysAsGiven) {
    // Text is parsed with surrounding spaces allowed, a float is accepted when it is whole, and
    // true counts as 1.
    const std::vector<std::pair<Value, std::int64_t>> cases = {{Value("1"), 1},  {Value(2), 2},
                                                               {Value(3.0), 3},  {Value(" 4 "), 4},
                                                               {Value(true), 1}, {Value("-2"), -2}};
    for (const auto& [mode, want] : cases) {
        const Value extend{{"barmode", mode}, {"n", 5}};
        Value p = zd::formula_request_params("MA", "600000.SH", "1d", "", "", -1, std::nullopt, extend, true,
                                             false);
        EXPECT_EQ(p["barmode"], want) << mode.dump();
        // The conversion applies to the separate barmode key only: for "1" the service gets
        // barmode 1, while extendparam still holds the text "1".
        EXPECT_EQ(p["extendparam"], extend);
    }
    Value p = zd::formula_request_params("MA", "600000.SH", "1d", "", "", -1, std::nullopt, Value::object(),
                                         true, false);
    // Without a barmode in extend_param the key is still present, as 0.
    EXPECT_EQ(p["barmode"], 0);
}

TEST_F(FormulaServiceTest, BadExtendParamOrBarmodeIsRefusedBeforeARequestIdIsTaken) {
    // The first two are not mappings. The others hold a barmode that has no exact integer: 1.5 is
    // refused although 3.0 is accepted above, and "1x" is refused rather than read as 1.
    const std::vector<Value> bad = {Value("x"),
                                    Value::array({1}),
                                    Value{{"barmode", "abc"}},
                                    Value{{"barmode", 1.5}},
                                    Value{{"barmode", nullptr}},
                                    Value{{"barmode", Value::array()}},
                                    Value{{"barmode", "1x"}}};
    for (const auto& extend : bad) {
        EXPECT_THROW(zd::formula_request_params("MA", "600000.SH", "1d", "", "", -1, std::nullopt, extend,
                                                true, false),
                     std::invalid_argument)
            << extend.dump();
    }
    // call_formula checks the same way, and takes no request id for a refused call.
    EXPECT_THROW(zd::call_formula("MA", "600000.SH", "1d", "", "", -1, std::nullopt, Value(7)),
                 std::invalid_argument);
    // Covers all the refused calls above: an id taken before the check would show up in this
    // count.
    EXPECT_EQ(count_calls("commonControl", "createrequestid"), 0u);
}

// ---- running once ----

TEST_F(FormulaServiceTest, CallFormulaSendsTheRequestWithoutCallbackKeysAndReturnsTheResult) {
    // The empty dividend type and the barmode given as text are chosen to show what a one-off call
    // does with them.
    Value r = zd::call_formula("MA", "600000.SH", "1d", "20240103", "", 3, "", Value{{"barmode", "1"}});
    const Value sent = last_args("RPCClient", "subscribeFormulaSync");
    // The first id of a fresh service, sent as text.
    EXPECT_EQ(sent["request_id"], "1");
    const Value& p = sent["param"];
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    // The keys are not in alphabetical order, so this fixes their order in the document as well as
    // their presence. There is no barmode key, although extend_param has one.
    EXPECT_EQ(keys, (std::vector<std::string>{"formulaname", "stockcode", "period", "starttime", "endtime",
                                              "count", "dividendtype", "extendparam", "create"}));
    EXPECT_EQ(p["dividendtype"], "none");
    EXPECT_EQ(p["extendparam"], (Value{{"barmode", "1"}}));
    // The count of 3 limits both the time list and the output, which must stay equally long here.
    EXPECT_EQ(r["timelist"].size(), 3u);
    EXPECT_EQ(r["outputs"]["ma"].size(), 3u);
}

TEST_F(FormulaServiceTest, CallFormulaPassesTheServicesFailure) {
    // Only a part of the message is matched, so the wording around the service's own text is free
    // to change.
    EXPECT_NE(error_of([] { zd::call_formula("NOSUCH", "600000.SH", "1d"); }).find("formula not found"),
              std::string::npos);
}

// ---- waiting for a result ----

TEST_F(FormulaServiceTest, UnknownRequestRaisesAtTheFirstCheck) {
    // Nothing was subscribed under 999, so the first check already settles it and no polling
    // follows.
    EXPECT_EQ(error_of([] { zd::get_formula_result(999); }), "not find formula 999");
    EXPECT_EQ(count_calls("commonControl", "checkformulafinished"), 1u);
    // The id goes as a number here, whereas subscribeFormula takes it as text.
    EXPECT_EQ(last_param("commonControl", "checkformulafinished"), (Value{{"requestid", 999}}));
}

TEST_F(FormulaServiceTest, CheckReplyWithoutResultCountsAsUnknown) {
    // An empty reply must not be read as "not finished yet", or the call would go on polling for a
    // request the service does not know.
    svc->script_reply("commonControl", "checkformulafinished", bson_reply(Value::object()));
    EXPECT_EQ(error_of([] { zd::get_formula_result(5); }), "not find formula 5");
}

TEST_F(FormulaServiceTest, LimitZeroFetchesAtOnceFinishedOrNot) {
    // Far more unfinished checks than the test makes, so the result is certainly fetched before
    // the formula counts as finished.
    sim::set_formula_checks(*svc, 100);
    const auto id = subscribed("MA", "600000.SH");
    Value r = zd::get_formula_result(id, "20240103", "20240105", 2, 0);
    // A limit of 0 skips the waiting but not the check, which is still needed to detect an unknown
    // request.
    EXPECT_EQ(count_calls("commonControl", "checkformulafinished"), 1u);
    EXPECT_EQ(clock->sleeps, 0);
    EXPECT_EQ(last_param("commonControl", "getformularesult"),
              (Value{{"requestid", id}, {"starttime", "20240103"}, {"endtime", "20240105"}, {"count", 2}}));
    // The range spans three dates, 3 to 5 January, and the count of 2 cuts it down.
    EXPECT_EQ(r["timelist"].size(), 2u);
}

TEST_F(FormulaServiceTest, NoLimitPollsEveryHalfSecondUntilFinished) {
    // Three checks answer unfinished and the fourth finished. A sleep lies between two checks,
    // which gives three sleeps of 500 ms, 1500 ms in all.
    sim::set_formula_checks(*svc, 3);
    const auto id = subscribed("VOL", "600000.SH");
    Value r = zd::get_formula_result(id, "", "20240110", -1);
    EXPECT_EQ(count_calls("commonControl", "checkformulafinished"), 4u);
    EXPECT_EQ(clock->sleeps, 3);
    EXPECT_EQ(clock->slept, ms(1500));
    EXPECT_EQ(last_param("commonControl", "getformularesult")["endtime"], "20240110");
    EXPECT_EQ(r["outputs"]["vol"].size(), 9u);  // 2 to 10 January
}

TEST_F(FormulaServiceTest, PositiveLimitRaisesOnceMoreThanTheLimitHasPassed) {
    sim::set_formula_checks(*svc, 1000);
    const auto id = subscribed("MA", "600000.SH");
    EXPECT_EQ(error_of([&] { zd::get_formula_result(id, "", "", -1, 1.2); }),
              "wait formula " + std::to_string(id) + " result timeout");
    // Checks at 0, 0.5, 1.0 and 1.5 s; the last is past the limit.
    EXPECT_EQ(count_calls("commonControl", "checkformulafinished"), 4u);
    // After a timeout the unfinished result is not fetched, unlike with a limit of 0.
    EXPECT_EQ(count_calls("commonControl", "getformularesult"), 0u);
}

TEST_F(FormulaServiceTest, WaitWithoutLimitEndsAtItsBoundWhenOneIsSet) {
    zd::FormulaWaits w;
    // Only the bound is set; the poll interval keeps its default of half a second.
    w.result_bound = ms(2000);
    set_waits(w);
    sim::set_formula_checks(*svc, 1000);
    const auto id = subscribed("MA", "600000.SH");
    // The checks at 0, 0.5, 1.0, 1.5 and 2.0 s all let the wait go on, since 2.0 is not more than
    // the bound. The fifth sleep brings it to 2.5 s, where it ends.
    EXPECT_EQ(error_of([&] { zd::get_formula_result(id); }),
              "wait formula " + std::to_string(id) + " result timeout");
    EXPECT_EQ(clock->slept, ms(2500));  // more than the bound
}

TEST_F(FormulaServiceTest, WaitEndsWhenTheConnectionIsLost) {
    sim::set_formula_checks(*svc, 1000);
    const auto id = subscribed("MA", "600000.SH");
    // The hook receives the number of the sleep, so the connection drops during the second one, in
    // the middle of the wait.
    clock->on_sleep = [this](int n) {
        if (n == 2) svc->drop_clients();
    };
    EXPECT_EQ(error_of([&] { zd::get_formula_result(id); }), zd::kConnectionLostError);
    // The loss is noticed right after the sleep in which it happened, without a third one.
    EXPECT_EQ(clock->sleeps, 2);
}

TEST_F(FormulaServiceTest, UnsubscribedRequestIsNoLongerKnown) {
    const auto id = subscribed("MA", "600000.SH");
    // Shows that the id was known beforehand, so the error at the end can come only from
    // unsubscribing.
    EXPECT_NO_THROW(zd::get_formula_result(id));
    zd::unsubscribe_formula(id);
    EXPECT_EQ(last_args("RPCClient", "unsubscribeFormula")["request_id"], std::to_string(id));
    EXPECT_EQ(error_of([&] { zd::get_formula_result(id); }), "not find formula " + std::to_string(id));
}

// ---- stored formulas ----

TEST_F(FormulaServiceTest, StoredFormulasAreCreatedImportedListedAndDeleted) {
    norvane::testkit::TempDir dir("norvane-fmlx");
    const auto file = dir.path() / "trend.fmlx";
    norvane::testkit::write_file(file, "TREND:=MA(C,5);");

    // The extra parameters are merged last: their content "K:=2;" replaces the "K:=1;" given as an
    // argument, and the unknown key owner is passed along.
    zd::create_formula("KDJ", "K:=1;", Value{{"content", "K:=2;"}, {"owner", "desk"}});
    EXPECT_EQ(last_param("commonControl", "createformula"),
              (Value{{"formula_name", "KDJ"}, {"content", "K:=2;"}, {"owner", "desk"}}));
    zd::import_formula("TREND", file.string());
    // The path is sent, not the text of the file, so the service does the reading.
    EXPECT_EQ(last_param("commonControl", "importformula"),
              (Value{{"formula_name", "TREND"}, {"file_path", file.string()}}));
    EXPECT_EQ(zd::get_formulas()["result"], (Value::array({"KDJ", "TREND"})));
    EXPECT_EQ(last_param("commonControl", "getformulas"), Value::object());

    zd::del_formula("KDJ");
    EXPECT_EQ(last_param("commonControl", "delformula"), (Value{{"formula_name", "KDJ"}}));
    // Deleting one formula leaves the imported one in place.
    EXPECT_EQ(zd::get_formulas()["result"], (Value::array({"TREND"})));
}

TEST_F(FormulaServiceTest, StoredFormulaFailuresComeBackAsErrors) {
    EXPECT_NE(error_of([] { zd::del_formula("NOSUCH"); }).find("formula not found"), std::string::npos);
    EXPECT_NE(error_of([] { zd::import_formula("X", "/nonexistent/x.fmlx"); }).find("cannot read"),
              std::string::npos);
    // A parameter that is not a mapping raises invalid_argument, a different error type from a
    // failure reported by the service.
    EXPECT_THROW(zd::create_formula("X", "", Value(3)), std::invalid_argument);
}

// ---- custom market data ----

TEST_F(FormulaServiceTest, TradingDayListChangeRunsCreateAddFinishAndTheCalendarAnswersIt) {
    // Millisecond stamps exactly one day apart, each at midnight in UTC+8.
    const Value days = Value::array({1704211200000, 1704297600000, 1704384000000});
    zd::reset_market_trading_day_list("SH", days);
    std::vector<std::string> order;
    // Filtered by interface, so that other calls to the service do not disturb the order being
    // compared.
    for (const auto& c : svc->calls())
        if (c.interface == "custom_data_control") order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"createmarketchange", "addtradingdaytochange",
                                               "finishmarketchange"}));
    EXPECT_EQ(last_param("custom_data_control", "createmarketchange"), (Value{{"market", "SH"}}));
    // The id is read back from the add step, and the finish step must carry the same one, or the
    // days would belong to a change that is not being finished.
    const Value cid = last_param("custom_data_control", "addtradingdaytochange")["cid"];
    EXPECT_EQ(last_param("custom_data_control", "addtradingdaytochange"),
              (Value{{"cid", cid}, {"datas", days}, {"coverall", true}}));
    EXPECT_EQ(last_param("custom_data_control", "finishmarketchange"),
              (Value{{"cid", cid}, {"notifyupdate", true}}));

    auto client = zd::get_client();
    EXPECT_EQ(client->get_trading_dates_by_market("SH", "", "", -1), days);
    // The last stamp is the start of 5 January in UTC+8, so a start date of 20240105 keeps just
    // that one.
    EXPECT_EQ(client->get_trading_dates_by_market("SH", "20240105", "", -1), (Value::array({1704384000000})));
    // The count takes days from the end of the list: 2 drops the oldest of the three.
    EXPECT_EQ(client->get_trading_dates_by_market("SH", "", "", 2),
              (Value::array({1704297600000, 1704384000000})));
}

TEST_F(FormulaServiceTest, StockListChangeUsesItsOwnAddCommand) {
    zd::reset_market_stock_list("BJ", Value::array({"830799.BJ", "430047.BJ"}));
    // Both resets share the create and finish steps, so the add command is what tells them apart.
    EXPECT_EQ(count_calls("custom_data_control", "addtradingdaytochange"), 0u);
    EXPECT_EQ(last_param("custom_data_control", "addstocktochange")["datas"],
              (Value::array({"830799.BJ", "430047.BJ"})));
    // The codes are deliberately not in ascending order: the list must be stored as given.
    EXPECT_EQ(sim::market_change(*svc, "BJ"), (Value{{"stocks", Value::array({"830799.BJ", "430047.BJ"})}}));
}

TEST_F(FormulaServiceTest, ChangeReplyWithoutCidIsAnErrorAndNothingFollows) {
    // Without a cid there is nothing the later steps could refer to, so the first reply must end
    // the sequence.
    svc->script_reply("custom_data_control", "createmarketchange", bson_reply(Value{{"error", "no rights"}}));
    try {
        zd::reset_market_trading_day_list("SH", Value::array());
        ADD_FAILURE() << "no error";
    } catch (const zd::FormulaError& e) {
        EXPECT_EQ(e.detail(), (Value{{"error", "no rights"}}));
    }
    // Neither later step may run, since a change that was not created must be neither filled nor
    // finished.
    EXPECT_EQ(count_calls("custom_data_control", "addtradingdaytochange"), 0u);
    EXPECT_EQ(count_calls("custom_data_control", "finishmarketchange"), 0u);
}

TEST_F(FormulaServiceTest, CustomDataGoesAsGiven) {
    const Value meta{{"metaid", 3001}, {"period", "1d"}};
    const Value datas = Value::array({Value{{"code", "600000.SH"}, {"close", 10.5}}});
    zd::push_custom_data(meta, datas);
    // Without the third argument coverall is sent as false rather than left out.
    EXPECT_EQ(last_param("custom_data_control", "pushcustomdata"),
              (Value{{"meta", meta}, {"datas", datas}, {"coverall", false}}));
    zd::push_custom_data(meta, datas, true);
    // Both pushes are kept by the simulated service, so index 1 is the second one, with coverall
    // set.
    EXPECT_EQ(sim::custom_data(*svc).size(), 2u);
    EXPECT_EQ(sim::custom_data(*svc)[1]["coverall"], true);
}

}  // namespace
