// The shared client against norvane-simdata processes found through discovery: a killed service is a
// real lost connection, and the next get_client finds its successor.
#include <chrono>

#include "brovik/zodata_core/test_support.hpp"
#include "testing/build_dir.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/waiting.hpp"

namespace brovik::zodata {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brovik::testkit::ZodataTest;

using norvane::testkit::eventually;

class Simdata {
  public:
    Simdata(const fs::path& profile, const std::string& instance)
        : _child(norvane::testkit::build_command("norvane-simdata",
                                                 {"--userprofile", profile.string(), "--instance", instance,
                                                  "--data-dir", "/srv/simdata/data"}),
                 {.to_our_stderr = true}),
          _cfg(profile / ".brovik" / instance / "zodata.cfg") {}
    void kill() { _child.kill(); }
    // The port it announced, once its marker and zodata.cfg are in place (0 when not in time).
    int wait_announced(int not_port = 0) {
        int port = 0;
        eventually([&] {
            if (!fs::exists(_cfg.parent_path() / "running_status")) return false;
            try {
                port = norvane::parse_json(norvane::testkit::slurp(_cfg)).value("port", 0);
            } catch (const std::exception&) {
                return false;
            }
            return port != 0 && port != not_port;
        });
        return port;
    }

  private:
    norvane::testkit::Child _child;
    fs::path _cfg;
};

class OverSimdata : public ZodataTest {
  protected:
    void SetUp() override {
        ZodataTest::SetUp();
        datacenter::set_client_factory(nullptr);  // the loopback wire
        auto ws = datacenter::wire_settings();
        ws.connect_timeout_ms = 1000;
        ws.handshake_timeout_ms = 1000;
        ws.keepalive_ms = 100;
        datacenter::set_wire_settings(ws);
    }
};

TEST_F(OverSimdata, ReconnectsAfterTheServiceIsKilled) {
    auto first = std::make_unique<Simdata>(profile.path(), "plexo");
    const int port1 = first->wait_announced();
    ASSERT_NE(port1, 0);

    auto client = connect();  // found by the scan: its marker is held by the other process
    EXPECT_EQ(client->get_peer_addr(), "127.0.0.1:" + std::to_string(port1));
    EXPECT_EQ(get_data_dir(), "/srv/simdata/data");
    EXPECT_TRUE(fs::exists(profile.marker("plexo")));

    first->kill();
    ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
    EXPECT_THROW(_BSON_call_common(common_control(client), "getapiversion", Value::object()), std::exception);
    // Nothing to reach now; the dead terminal's marker is stale and goes.
    EXPECT_EQ(error_of([] { get_client(); }), kNoServiceError);
    EXPECT_FALSE(fs::exists(profile.marker("plexo")));

    Simdata second(profile.path(), "plexo");
    const int port2 = second.wait_announced(port1);
    ASSERT_NE(port2, 0);
    auto again = get_client();
    EXPECT_NE(again, client);
    EXPECT_EQ(again->get_peer_addr(), "127.0.0.1:" + std::to_string(port2));
    Value v = _BSON_call_common(common_control(again), "getapiversion", Value::object());
    EXPECT_TRUE(v.is_object());
}

TEST_F(OverSimdata, CallsFailOnceTheServiceDies) {
    auto svc_proc = std::make_unique<Simdata>(profile.path(), "plexo");
    const int port = svc_proc->wait_announced();
    ASSERT_NE(port, 0);
    auto client = connect("", port);
    std::thread killer([&] {
        std::this_thread::sleep_for(50ms);
        svc_proc->kill();
    });
    // Calls keep going out while the process dies under them: the one cut off ends with an error, none
    // hangs.
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) {
        try {
            _BSON_call_common(common_control(client), "getapiversion", Value::object());
        } catch (const std::exception&) {
            failed = true;
        }
    }
    killer.join();
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace brovik::zodata
