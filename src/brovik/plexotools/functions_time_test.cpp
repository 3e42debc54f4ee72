// The function library's time conversions from scripts: texts read by their length, values that cannot be
// converted.
#include "brovik/plexotools/test_support.hpp"

namespace brovik::plexotools {
namespace {

using testkit::ScriptTest;

class TimeConversions : public ScriptTest {};

// The bad texts cover each way to miss the three lengths: punctuation without a format, 7 digits,
// 11 digits, and 8 characters that are not digits.
TEST_F(TimeConversions, TimeConversionsReadTextsByTheirLength) {
    Value out = run(R"(
out = {"day": datetime_to_timetag("20230101"), "minute": datetime_to_timetag("202301010930"),
       "second": datetime_to_timetag("20230101093015"),
       "pattern": datetime_to_timetag("2023-01-01 09:30", "%Y-%m-%d %H:%M"),
       "midnight": timetag_to_datetime(1672502400000), "other": timetag_to_datetime(1672536615000),
       "pattern_out": timetag_to_datetime(1672536615000, "%H:%M")}
bad = []
for text in ["2023-01-01 09:30", "2023010", "20230101093", "abcdefgh"]:
    try:
        datetime_to_timetag(text); bad.append("read")
    except ValueError:
        bad.append("ValueError")
out["bad"] = bad
)");
    EXPECT_EQ(out["day"], 1672502400000.0);
    EXPECT_EQ(out["minute"], 1672536600000.0);  // 09:30, not 09:03
    EXPECT_EQ(out["second"], 1672536615000.0);
    EXPECT_EQ(out["pattern"], 1672536600000.0);
    // 1672502400000 leaves 57600000 after whole days, which is market midnight, so the text has no
    // time part.
    EXPECT_EQ(out["midnight"], "20230101");
    // This tag is 34215000 ms after that midnight, which is 9 h 30 min 15 s, so the 14-digit form
    // is chosen.
    EXPECT_EQ(out["other"], "20230101093015");
    EXPECT_EQ(out["pattern_out"], "09:30");
    EXPECT_EQ(out["bad"], Value::parse(R"(["ValueError", "ValueError", "ValueError", "ValueError"])"));
}

// A value that cannot be converted gives None, not an error.
TEST_F(TimeConversions, TimeTextOfAValueThatCannotBeConvertedIsNone) {
    Value out = run(R"(
out = [timetag_to_datetime(v) for v in (None, "abc", b"1", [1], 10**400, 1e300, float("nan"), float("-inf"))]
out += [timetag_to_datetime(1672536615000.0, "%H:%M"), timetag_to_datetime(True, "%Y")]
)");
    // 1e300 is a finite double, so the finiteness check alone does not stop it, unlike nan and
    // -inf. True counts as the number 1, one millisecond after the epoch, hence "1970".
    EXPECT_EQ(out, Value::parse(R"([null, null, null, null, null, null, null, null, "09:30", "1970"])"));
}

}  // namespace
}  // namespace brovik::plexotools
