#include "platform/datacenter/datacenter.hpp"

#include <gtest/gtest.h>

#include "platform/datacenter/sim_service.hpp"

namespace datacenter {
namespace {

class LibraryTest : public ::testing::Test {
  protected:
    void TearDown() override { sim::reset_library(); }
};

TEST_F(LibraryTest, InProcessClientConnectsAndReadsTheSessionInformation) {
    auto svc = SimDataService::create(Value{{"folders", {{"data_dir", "/d/data"}, {"app_dir", "/d/app"}}},
                                            {"service", {{"downloadversion", 2}}}});
    auto client = svc->make_client();
    client->init();
    client->set_config_addr("127.0.0.1:58610");
    EXPECT_FALSE(client->is_connected());
    auto r = client->connect();
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->get_data_dir(), "/d/data");
    EXPECT_EQ(client->get_app_dir(), "/d/app");
    EXPECT_EQ(client->get_peer_addr(), "127.0.0.1:58610");
    EXPECT_EQ(from_bson(client->get_server_tag()).value("name", ""), "norvane-simdata");
    Value v = from_bson(client->commonControl("getapiversion", to_bson(Value::object())));
    EXPECT_EQ(v["downloadversion"], 2);
    client->shutdown();
    EXPECT_FALSE(client->is_connected());
    EXPECT_THROW(client->get_data_dir(), ConnectionLost);
}

}  // namespace
}  // namespace datacenter
