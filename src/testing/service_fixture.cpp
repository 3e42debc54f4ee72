/*
 * Connects the process-wide client to a simulated service and disconnects it on destruction; the
 * environment, folders, service and client factory are set up before connect().
 */
#include "testing/service_fixture.hpp"

#include <cstdlib>

#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace norvane::testkit {

ServiceFixture::ServiceFixture(Value fixture,
                               std::function<void(datacenter::SimDataService&)> before_connect) {
    ::setenv("USERPROFILE", profile.path().c_str(), 1);
    brovik::zodatacenter::testkit::set_kit_folder(kit.path());
    kit.write_ini();
    brovik::zodata::set_enable_hello(false);
    fixture["folders"]["data_dir"] = data.path().string();
    svc = datacenter::SimDataService::create(fixture);
    if (before_connect) before_connect(*svc);
    datacenter::sim::install_service(svc);
    // The factory captures its own shared_ptr, so the service lives as long as that lambda, even
    // past this fixture.
    auto s = svc;
    datacenter::set_client_factory([s] { return s->make_client(); });
    brovik::zodata::connect("", 58610);
}

ServiceFixture::~ServiceFixture() { brovik::zodata::disconnect(); }

}  // namespace norvane::testkit
