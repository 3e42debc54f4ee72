// The downloads against the simulated service: the documents sent, both routes of the history
// download with their progress reports from the service's thread, and every way a wait ends.
#include "brovik/subscribe/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "brovik/subscribe/test_support.hpp"
#include "platform/datacenter/sim_subscribe.hpp"

namespace brovik::zodata {
namespace {
using namespace std::chrono_literals;
using datacenter::sim::DownloadScript;
using testsupport::MarketDataTest;

// A steady clock that only moves when a wait sleeps; each sleep also yields a little real time so
// the service's thread gets to report.
struct FakeClock {
    std::atomic<std::int64_t> ms{0};
    std::atomic<int> sleeps{0};
    void install() {
        testing::set_download_clock(
            [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); },
            [this](std::chrono::milliseconds d) {
                ms += d.count();
                ++sleeps;
                std::this_thread::sleep_for(200us);
            });
    }
};

class Downloads : public MarketDataTest {
  protected:
    FakeClock clock;
    std::ostringstream out;

    void SetUp() override {
        MarketDataTest::SetUp();
        clock.install();
        testing::set_download_output(&out);
        set_download_settings(DownloadSettings{});
    }
    void TearDown() override {
        zodata::disconnect();
        testing::set_download_clock({}, {});
        testing::set_download_output(nullptr);
        set_download_settings(DownloadSettings{});
        MarketDataTest::TearDown();
    }
    // The service answers with a download version, so one-code downloads take the many-code road.
    void serve_versioned() { serve(Value{{"service", {{"downloadversion", 2}}}}); }

    Value last_command(const std::string& name) const {
        auto calls = svc->calls("commonControl", name);
        return calls.empty() ? Value() : calls.back().args["param"];
    }
};

TEST_F(Downloads, HolidayAndStHistoryCommands) {
    Value reply = download_holiday_data();
    EXPECT_EQ(last_command("downloadholidaydata"), (Value{{"incrementally", true}}));
    EXPECT_EQ(reply, (Value{{"done", true}}));
    download_holiday_data(false);
    EXPECT_EQ(last_command("downloadholidaydata"), (Value{{"incrementally", false}}));

    svc->script_error("commonControl", "downloadholidaydata", "holiday source unreachable");
    EXPECT_EQ(error_of([] { download_holiday_data(); }), "holiday source unreachable");

    EXPECT_EQ(download_his_st_data(), (Value{{"done", true}}));
    EXPECT_EQ(last_command("downloadhisstdata"), Value::object());
}

}  // namespace
}  // namespace brovik::zodata
