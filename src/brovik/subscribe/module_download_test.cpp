// The desk's history download through the loaded module "zodata", on both of its roads.
#include <gtest/gtest.h>

#include "brovik/subscribe/download.hpp"
#include "brovik/subscribe/test_support.hpp"
#include "brovik/zodata/module_test_support.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::MarketDataTest;

// Calls go through the module's api object, while svc records what reached the service and scripts
// its answers.
class ModuleDownload : public brovik::testkit::ModuleTest<MarketDataTest> {
  protected:
    // Disconnects while the module and the service of the base fixture still exist.
    void TearDown() override {
        zodata::disconnect();
        ModuleTest::TearDown();
    }
};

// With no downloadversion served, the download is a single supply_history_data request that
// carries the four arguments as given and returns null. An error text from the service reaches the
// caller unchanged.
TEST_F(ModuleDownload, WithoutDownloadVersionOneBlockingCall) {
    EXPECT_EQ(api->download_history_data("600000.SH", "1d", "", "", std::nullopt), nullptr);
    auto calls = svc->calls("RPCClient", "supply_history_data");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args,
              Value::parse(R"({"code": "600000.SH", "period": "1d", "start": "", "end": ""})"));
    svc->script_error("RPCClient", "supply_history_data", "no such code");
    EXPECT_EQ(error_of([&] { api->download_history_data("600000.SH", "1d", "", "", std::nullopt); }),
              "no such code");
}

TEST_F(ModuleDownload, WithDownloadVersionOneCodeIncrementalAndItsFailures) {
    // Serving downloadversion 1 is what moves the same api call over to supply_history_data2.
    serve(Value{{"service", {{"downloadversion", 1}}}});
    Value r = api->download_history_data("600000.SH", "1d", "", "", std::nullopt);
    EXPECT_EQ(r["600000.SH"]["start_time"], "2024-01-02 00:00:00");
    // The caller left the incremental choice open (nullopt) and gave an empty start; the request
    // then carries true.
    EXPECT_EQ(svc->calls("RPCClient", "supply_history_data2").back().args["param"],
              (Value{{"incrementally", true}}));

    // A negative total marks a failed download: its message "x" is appended to the fixed failure
    // prefix.
    datacenter::sim::script_download(*svc,
                                     {{Value::parse(R"({"finished": 0, "total": -1, "message": "x"})")}});
    EXPECT_EQ(error_of([&] { api->download_history_data("600000.SH", "1d", "", "", std::nullopt); }),
              "下载数据失败：x");
    // Here the connection drops at 0 of 1, before the download is complete, and the error is the
    // connection-lost text, not the failure prefix.
    datacenter::sim::script_download(*svc, {{Value::parse(R"({"finished": 0, "total": 1})")}, false, true});
    EXPECT_EQ(error_of([&] { api->download_history_data("600000.SH", "1d", "", "", std::nullopt); }),
              "行情服务连接断开");
}

}  // namespace
}  // namespace brovik::zodata
