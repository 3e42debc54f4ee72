// One back-test over daily and one-minute bars under several machine zones: the bar labels, the
// window that start_time and end_time give, the current-bar reads and the fill are the same in
// every zone, since the kit's time texts are market time (UTC+8).
#include <memory>

#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"

namespace brovik::plexotools {
namespace {

using testkit::ScriptTest;

constexpr long long kDay = 86400000;
constexpr long long kMinute = 60000;
constexpr long long kT0 = 1704124800000;  // 2024-01-02 00:00 at UTC+8, a Tuesday

// Market days 2024-01-02 to 01-05 and 01-08 (the weekend left out).
constexpr long long kDays[] = {kT0, kT0 + kDay, kT0 + 2 * kDay, kT0 + 3 * kDay, kT0 + 6 * kDay};
// 09:31 to 09:35 of 2024-01-02.
constexpr long long kMinutes[] = {kT0 + 571 * kMinute, kT0 + 572 * kMinute, kT0 + 573 * kMinute,
                                  kT0 + 574 * kMinute, kT0 + 575 * kMinute};

Value bars(const long long (&times)[5]) {
    Value out = Value::array();
    for (int i = 0; i < 5; ++i) out.push_back(Value{{"time", times[i]}, {"close", 10.0 + 0.25 * i}});
    return out;
}

// Each hook call writes what the script saw into `log`.
const char* kScript = R"(
def handlebar(C):
    t = C.get_bar_timetag()
    label = timetag_to_datetime(t)
    close = C.get_market_data(["close"])
    frame = C.get_market_data_ex(["close"], [C.stock_code], end_time=label)[C.stock_code]
    log.append({"barpos": C.barpos, "time": t, "label": label, "close": close,
                "ex_last": [int(frame.index[-1]), float(frame["close"].iloc[-1])], "ex_rows": len(frame)})
    if C.barpos == buy_at:
        passorder(23, 1101, "acct", C.stock_code, 5, -1, 100, "mt", 1, "u", C)
def on_backtest_finished(C):
    log.append({"position": [[p.volume, p.avg_price] for p in get_trade_detail_data("acct", "STOCK", "position")]})
)";

class MarketTime : public ScriptTest, public ::testing::WithParamInterface<const char*> {
  protected:
    norvane::testkit::TempDir folder{"norvane-market-time"};

    void SetUp() override {
        _zone = std::make_unique<brovik::testkit::ScopedZone>(GetParam());
        ScriptTest::SetUp();
        Value fx = Value::object();
        fx["bars"]["600000.SH"]["1d"] = bars(kDays);
        fx["bars"]["600001.SH"]["1m"] = bars(kMinutes);
        fx["calendars"]["SH"]["trading_days"] =
            Value::array({kDays[0], kDays[1], kDays[2], kDays[3], kDays[4]});
        serve(fx);
        datacenter::sim::reset_account(*svc, 100000.0);
        norvane::testkit::write_file(folder.path() / "mt.py", kScript);
    }
    void TearDown() override {
        ScriptTest::TearDown();
        _zone.reset();
    }

    // A back-test of the script with these parameters; what it logged.
    Value backtest(const std::string& param, int buy_at) {
        return run("log = []\np = " + param +
                   "\np['user_args'] = {'log': log, 'buy_at': " + std::to_string(buy_at) + "}\nrun_file(" +
                   Value((folder.path() / "mt.py").string()).dump() + ", p)\nout = log");
    }

    // The back-test report's start and end (the engine's "initcomplete" document).
    Value report_times() {
        auto calls = svc->calls("callFormula", "initcomplete");
        if (calls.empty()) return Value();
        const Value& b = calls.back().args["param"]["backtest"];
        return Value::array({b["start_time"], b["end_time"]});
    }

  private:
    std::unique_ptr<brovik::testkit::ScopedZone> _zone;
};

TEST_P(MarketTime, DailyBarsKeepTheirDaysWindowsAndCloses) {
    Value log = backtest(R"({"stock_code": "600000.SH", "period": "1d", "start_time": "20240103",
                             "end_time": "20240105"})",
                         3);
    ASSERT_EQ(log.size(), 4u) << log.dump();
    // The window holds 3, 4 and 5 January, both bounds included; Friday's bar stays Friday.
    const char* labels[] = {"20240103", "20240104", "20240105"};
    for (int i = 0; i < 3; ++i) {
        const Value& bar = log[static_cast<std::size_t>(i)];
        SCOPED_TRACE(bar.dump());
        EXPECT_EQ(bar["barpos"], i + 1);
        EXPECT_EQ(bar["time"], kDays[i + 1]);
        EXPECT_EQ(bar["label"], labels[i]);
        EXPECT_EQ(bar["close"], 10.0 + 0.25 * (i + 1));  // this bar's close, not the one before
        // Up to and with the current bar (indexed by time tag).
        EXPECT_EQ(bar["ex_last"], Value::array({kDays[i + 1], 10.0 + 0.25 * (i + 1)}));
        EXPECT_EQ(bar["ex_rows"], i + 2);
    }
    // Bought at the close of 5 January, the close the script read.
    EXPECT_EQ(log[3]["position"], Value::parse("[[100, 10.75]]"));
    EXPECT_EQ(report_times(), Value::parse(R"(["2024-01-03 00:00:00", "2024-01-05 00:00:00"])"));
}

TEST_P(MarketTime, MinuteBarsKeepTheirTimesWindowsAndCloses) {
    Value log = backtest(R"({"stock_code": "600001.SH", "period": "1m", "start_time": "2024-01-02 09:32:00",
                             "end_time": "20240102093400"})",
                         3);
    ASSERT_EQ(log.size(), 4u) << log.dump();
    const char* labels[] = {"20240102093200", "20240102093300", "20240102093400"};
    for (int i = 0; i < 3; ++i) {
        const Value& bar = log[static_cast<std::size_t>(i)];
        SCOPED_TRACE(bar.dump());
        EXPECT_EQ(bar["barpos"], i + 1);
        EXPECT_EQ(bar["time"], kMinutes[i + 1]);
        EXPECT_EQ(bar["label"], labels[i]);
        EXPECT_EQ(bar["close"], 10.0 + 0.25 * (i + 1));
        EXPECT_EQ(bar["ex_last"], Value::array({kMinutes[i + 1], 10.0 + 0.25 * (i + 1)}));
        EXPECT_EQ(bar["ex_rows"], i + 2);
    }
    EXPECT_EQ(log[3]["position"], Value::parse("[[100, 10.75]]"));
    EXPECT_EQ(report_times(), Value::parse(R"(["2024-01-02 09:32:00", "2024-01-02 09:34:00"])"));
}

// A date-time without zone is market time too; one with a zone is that instant.
TEST_P(MarketTime, DateTimeBoundsOfTheDataModule) {
    Value out = run(R"(
from datetime import datetime, timedelta, timezone
def days(**kw):
    return [int(t) for t in zodata.get_market_data_ex(["close"], ["600000.SH"], "1d", **kw)["600000.SH"].index]
out = {"naive": days(start_time=datetime(2024, 1, 3), end_time=datetime(2024, 1, 5)),
       "aware": days(start_time=datetime(2024, 1, 2, 16, tzinfo=timezone.utc),
                     end_time=datetime(2024, 1, 4, 23, 59, tzinfo=timezone(timedelta(hours=8)))),
       "dates": zodata.get_trading_dates("SH", datetime(2024, 1, 3), datetime(2024, 1, 4))}
)");
    EXPECT_EQ(out["naive"], Value::array({kDays[1], kDays[2], kDays[3]}));
    EXPECT_EQ(out["aware"], Value::array({kDays[1], kDays[2]}));
    EXPECT_EQ(out["dates"], Value::array({kDays[1], kDays[2]}));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, MarketTime, ::testing::Values("Asia/Shanghai", "UTC", "America/New_York"), [](const auto& info) {
        return std::string(info.index == 0 ? "Shanghai" : info.index == 1 ? "UTC" : "NewYork");
    });

}  // namespace
}  // namespace brovik::plexotools
