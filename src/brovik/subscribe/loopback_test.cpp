// Pushes, download progress and the status watch over the loopback wire: a real socket between the
// client and the simulated service.
#include <gtest/gtest.h>

#include "brovik/subscribe/download.hpp"
#include "brovik/subscribe/subscribe.hpp"
#include "brovik/subscribe/test_support.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::Inbox;
using brovik::testkit::MarketDataTest;

// Each test gets its own simulated service behind a listening server and talks to it with the
// socket client. The base SetUp runs first because the server is opened on the svc it leaves
// behind.
class Loopback : public MarketDataTest {
  protected:
    std::unique_ptr<datacenter::LoopbackServer> server;

    void SetUp() override {
        MarketDataTest::SetUp();
        // No fixed port is used; the test reads the one in use from server->port().
        server = datacenter::LoopbackServer::open(svc, "127.0.0.1", 0, 0);
        ASSERT_NE(server, nullptr);
        // An empty factory selects the socket client, without which the calls would not cross the
        // wire.
        datacenter::set_client_factory({});  // the socket client
    }
    // Runs even when SetUp stopped at its assertion, hence the null check on server. The status
    // watch outlives a connection, so it is cleared here to keep it out of later tests, and the
    // client disconnects before the server stops.
    void TearDown() override {
        watch_brovik_status({});
        zodata::disconnect();
        if (server) server->stop();
        MarketDataTest::TearDown();
    }
};

TEST_F(Loopback, PushesProgressAndTheDropArriveOverTheSocket) {
    Inbox status, bars;
    // Set before connect, because the watch applies to new connections; otherwise "connected"
    // would be missed.
    watch_brovik_status(status.callback());
    connect("127.0.0.1", server->port());
    subscribe_quote("600000.SH", "1m", "", "", 0, bars.callback());
    Value bar = Value::parse(R"([{"time": 1704159060000, "close": 10.5}])");
    EXPECT_EQ(datacenter::sim::push_quote(*svc, "600000.SH", "1m", bar), 1u);
    // The push arrives on another thread, so the test waits for it before reading the inbox.
    ASSERT_TRUE(bars.wait_for(1));
    EXPECT_EQ(bars.items()[0], (Value{{"600000.SH", bar}}));

    // Two progress documents: 1 of 2, then 2 of 2 carrying the result. The start_time
    // 1704124800000 ms is 16:00 UTC on 1 January 2024, which is midnight of 2 January at UTC+8,
    // the text expected below.
    datacenter::sim::script_download(
        *svc, {{Value::parse(R"({"finished": 1, "total": 2})"), Value::parse(R"({"finished": 2, "total": 2,
                                                 "result": {"600000.SH": {"start_time": 1704124800000}}})")}});
    Value r = download_history_data2("600000.SH", "1d");
    EXPECT_EQ(r["600000.SH"]["start_time"], "2024-01-02 00:00:00");

    // This script stops at 0 of 2 and then drops the connection, so the download must end with an
    // error instead of waiting on, and the watch must report the drop.
    datacenter::sim::script_download(*svc, {{Value::parse(R"({"finished": 0, "total": 2})")}, false, true});
    EXPECT_EQ(error_of([] { download_history_data2("600000.SH", "1d"); }), kConnectionLostError);
    ASSERT_TRUE(status.wait_for(2));
    EXPECT_EQ(status.items()[0]["status"], "connected");
    EXPECT_EQ(status.items().back()["status"], "disconnected");
}

}  // namespace
}  // namespace brovik::zodata
