/*
 * Pins the frame text form byte for byte, since the expected values are complete strings and not
 * parsed JSON. A fixed instant replaces the clock, which makes the envelopes reproducible as long
 * as the process runs in the zone the expected times assume. The remaining tests cover the escapes
 * and number forms, the ASCII range of a whole frame, and the values that must throw.
 */
#include "network/client_frame.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace norvane::network {
namespace {

// 2025-03-07 09:31:05 in the tests' zone (Asia/Shanghai).
timeutil::SystemClock::time_point at(long micros = 0) {
    // from_time_t gives a whole second, so the default argument yields a time without a fraction
    // and at(250) one ending in .000250.
    return timeutil::SystemClock::from_time_t(1741311065) + std::chrono::microseconds(micros);
}

// The inner timestamp uses a whole second and the outer one 250 microseconds, so one text shows
// both time forms.
TEST(ClientFrame, PingEnvelopeIsExactText) {
    Value data = Value::object();
    data["timestamp"] = timeutil::iso_local(at());
    EXPECT_EQ(
        client_frame("ping", data, at(250)),
        R"({"type": "ping", "data": {"timestamp": "2025-03-07T09:31:05"}, "timestamp": "2025-03-07T09:31:05.000250"})");
}

// "date" before "client_id" is not alphabetical, so an object type that sorts its members would
// fail here.
TEST(ClientFrame, HistoryRequestKeepsTheCallersMemberOrder) {
    Value data = Value::object();
    data["date"] = "2025-03-07";
    data["client_id"] = "client_42";
    EXPECT_EQ(client_frame("request_history_data", data, at()),
              R"({"type": "request_history_data", "data": {"date": "2025-03-07", "client_id": "client_42"}, )"
              R"("timestamp": "2025-03-07T09:31:05"})");
}

// The expected texts are raw literals: a backslash in them is a real character of the output.
TEST(ClientFrame, TextFormOfValues) {
    struct Case {
        Value value;
        std::string text;
    };
    const Case cases[] = {
        {Value("中文"), R"("\u4e2d\u6587")"},
        {Value("a\"b\\c/d"), R"("a\"b\\c/d")"},
        {Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        {Value(std::string("\x01\x1f\x7f", 3)), R"("\u0001\u001f\u007f")"},
        {Value("é"), R"("\u00e9")"},
        {Value("😀"), R"("\ud83d\ude00")"},
        {Value(" ~"), R"(" ~")"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(nullptr), "null"},
        {Value(-12), "-12"},
        {Value(18446744073709551615ull), "18446744073709551615"},
        {Value(1.5), "1.5"},
        {Value(2.0), "2.0"},
        {Value(1e16), "1e+16"},
        {Value::array(), "[]"},
        {Value::object(), "{}"},
        {Value::parse(R"({"b": [1, {"c": null}], "a": "x"})"), R"({"b": [1, {"c": null}], "a": "x"})"},
    };
    // The nlohmann-style dump() in the message is evaluated only when a comparison fails, and
    // tells which case it was.
    for (const auto& c : cases) EXPECT_EQ(frame_json(c.value), c.text) << c.value.dump();
}

TEST(ClientFrame, FrameIsPureAscii) {
    Value data = Value::object();
    data["text"] = "建仓信号 ✓ \u3000 😀";
    std::string frame = client_frame("custom", data, at());
    // The lower bound also rules out a newline, so the frame stays on one line.
    for (unsigned char c : frame) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
}

TEST(ClientFrame, RefusesWhatJsonCannotCarry) {
    EXPECT_THROW(frame_json(Value::binary({1, 2, 3})), std::invalid_argument);
    EXPECT_THROW(frame_json(Value(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
    EXPECT_THROW(frame_json(Value(std::numeric_limits<double>::infinity())), std::invalid_argument);
    EXPECT_THROW(frame_json(Value(std::string("\xff\xfe", 2))), std::invalid_argument);
    Value nested = Value::object();
    // The binary value sits in an array inside an object, so the exception has to pass through
    // both levels and the envelope.
    nested["x"] = Value::array({1, Value::binary({9})});
    EXPECT_THROW(client_frame("ping", nested, at()), std::invalid_argument);
}

}  // namespace
}  // namespace norvane::network
