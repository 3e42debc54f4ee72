// The push-callback wrappers against the simulated service: pushes come from the service's thread
// through the client's callback thread, as BSON or as decoded mappings.
#include "brovik/subscribe/callback_wrapper.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "brovik/subscribe/test_support.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::Inbox;
using brovik::testkit::MarketDataTest;

datacenter::Bson bson(const Value& v) { return zoutil::encode_document(v); }

// Sends the error reports into a string that the tests can read, and offers a real subscription so
// that pushes take the same way as in use.
class Wrappers : public MarketDataTest {
  protected:
    std::ostringstream errors;

    void SetUp() override {
        MarketDataTest::SetUp();
        testkit::set_callback_error_stream(&errors);
    }
    // The connection is closed first: a late push could otherwise write to the string stream while
    // the fixture is being taken down.
    void TearDown() override {
        zodata::disconnect();  // no push runs past the test
        testkit::set_callback_error_stream(nullptr);
        MarketDataTest::TearDown();
    }

    // A subscription on the shared client whose pushes reach `cb`.
    std::int64_t subscribe(datacenter::PushCallback cb) {
        auto client = get_client();
        Value empty = Value::object();
        // The returned number is what the tests give to push_subscription to address this
        // callback.
        return client->subscribe_quote(bson(Value{{"stockCode", "600000.SH"}}), bson(empty),
                                       bson(Value{{"needCallback", true}}), std::move(cb));
    }
};

TEST_F(Wrappers, BsonAndDecodedPushesArriveAsMappings) {
    Inbox inbox;
    auto n = subscribe(subscribe_callback_wrapper(inbox.callback()));
    Value bar{{"600000.SH", Value::array({Value{{"time", 1704159000000}, {"close", 10.5}}})}};
    // The same bar is pushed twice, as BSON bytes and as a mapping, to cover both forms a push can
    // have.
    svc->push_subscription(n, bson(bar));
    svc->push_subscription(n, bar);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.items()[0], bar);
    EXPECT_EQ(inbox.items()[1], bar);
    EXPECT_EQ(errors.str(), "");
}

TEST_F(Wrappers, FailingCallbackPrintsOneErrorAndTheNextPushStillArrives) {
    Inbox inbox;
    int calls = 0;  // only the client's callback thread touches it
    auto n = subscribe(subscribe_callback_wrapper([&](const Value& v) {
        // The first push fails before anything is stored, so only the second can reach the inbox.
        if (++calls == 1) throw std::runtime_error("bad bar");
        inbox.add(v);
    }));
    svc->push_subscription(n, bson(Value{{"first", 1}}));
    svc->push_subscription(n, bson(Value{{"second", 2}}));
    // Both pushes are handled on one thread in order, so once the second has arrived the report
    // about the first is complete and can be read.
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.items()[0], (Value{{"second", 2}}));
    const std::string text = errors.str();
    EXPECT_TRUE(text.starts_with("subscribe callback error: ")) << text;
    EXPECT_NE(text.find("std::runtime_error: bad bar\n"), std::string::npos) << text;
    // The first and the last occurrence are the same one, so exactly one report was printed.
    EXPECT_EQ(text.find("subscribe callback error:"), text.rfind("subscribe callback error:"));
}

// Calls the wrappers directly on the test's own thread, so an escaping error would be seen here
// and no waiting is needed.
TEST_F(Wrappers, UndecodablePushIsReportedNotRaised) {
    Inbox inbox;
    auto wrapped = subscribe_callback_wrapper(inbox.callback());
    // A truncated document and a non-exception throw: both end in the error line, nothing escapes.
    EXPECT_NO_THROW(wrapped(datacenter::Bson{9, 0, 0, 0, 1}));
    // An int is no std::exception and has neither type name nor text to print, so the last catch
    // branch supplies a fixed wording.
    auto throwing = subscribe_callback_wrapper([](const Value&) { throw 42; });
    EXPECT_NO_THROW(throwing(Value::object()));
    // The truncated document announces 9 bytes but has 5; decoding fails, so the callback is not
    // reached.
    EXPECT_TRUE(inbox.items().empty());
    const std::string text = errors.str();
    EXPECT_NE(text.find("unknown exception"), std::string::npos) << text;
    EXPECT_EQ(text.find("subscribe callback error:"), 0u);
    EXPECT_NE(text.rfind("subscribe callback error:"), 0u);  // two reports
}

TEST_F(Wrappers, BrokerQueueWrapperNamesTheBrokers) {
    // The local record ties the name 高盛 to the id 1001. The push below also carries 7, which has
    // no entry.
    write_local(2038, 86401000, "XXXXXX.HK", {Value{{"G", 1}, {"0", "高盛"}, {"1", Value::array({1001})}}});
    Inbox inbox;
    auto n = subscribe(subscribe_callback_wrapper_1820(inbox.callback()));
    svc->push_subscription(
        n, bson(Value::parse(
               R"({"00700.HK": [{"bidbrokerqueues": [{"price": 300.0, "brokers": [1001, 7]}]}]})")));
    ASSERT_TRUE(inbox.wait_for(1));
    // An id without a name still becomes a pair, with an empty name, so readers find the same
    // shape for each broker.
    EXPECT_EQ(inbox.items()[0]["00700.HK"][0]["bidbrokerqueues"][0]["brokers"],
              Value::parse(R"([[1001, "高盛"], [7, ""]])"))
        << inbox.items()[0].dump();
}

TEST_F(Wrappers, ConvertWrapperTranslatesNumericKeysWithTheTableTakenAtWrapTime) {
    // The table has to be written before the wrapper is made, because that is when it is read.
    kit.write_meta_info(Value::parse(R"({"4011": {"fields": {"1": {"desc": "iopv"}}}})"));
    Inbox inbox;
    auto n = subscribe(subscribe_callback_wrapper_convert(inbox.callback(), 4011));
    // A later change of the kit's table does not reach a wrapper already made.
    testkit::reset_field_list();
    kit.write_meta_info(Value::parse(R"({"4011": {"fields": {"1": {"desc": "other"}}}})"));
    // "G" comes out as "time" and "1" as "iopv" from the first table, while "9" has no entry and
    // keeps its key.
    svc->push_subscription(n, bson(Value::parse(R"({"510300.SH": [{"G": 5, "1": 3.9, "9": 1}]})")));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.items()[0], Value::parse(R"({"510300.SH": [{"time": 5, "iopv": 3.9, "9": 1}]})"));

    // A metaid the table lacks: records pass unchanged.
    Inbox plain;
    // With no table for this metaid the wrapper returns the push early, so even "1" keeps its
    // numeric key.
    auto m = subscribe(subscribe_callback_wrapper_convert(plain.callback(), 4999));
    Value raw = Value::parse(R"({"510300.SH": [{"1": 3.9}]})");
    svc->push_subscription(m, bson(raw));
    ASSERT_TRUE(plain.wait_for(1));
    EXPECT_EQ(plain.items()[0], raw);
}

}  // namespace
}  // namespace brovik::zodata
