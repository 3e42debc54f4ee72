// The in-process simulated data service behind the shared market-data client, for benchmarks and
// programs outside a test fixture: a kit folder with its client settings, a user profile, a data
// folder, the service installed for the library's module functions and every new client, and the
// shared client connected to it. One at a time per process; the client is disconnected when it goes.
#pragma once
#include <functional>
#include <memory>

#include "common/value.hpp"
#include "testing/terminal_folders.hpp"

namespace datacenter {
class SimDataService;
}

namespace norvane::testkit {

class ServiceFixture {
  public:
    // `fixture` is the service's data (its "folders"."data_dir" is set to the fixture's own folder);
    // `before_connect` scripts the service before the client connects.
    explicit ServiceFixture(Value fixture = Value::object(),
                            std::function<void(datacenter::SimDataService&)> before_connect = {});
    ~ServiceFixture();
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    KitFolder kit;
    UserProfile profile;
    TempDir data{"norvane-bench-data"};
    std::shared_ptr<datacenter::SimDataService> svc;
};

}  // namespace norvane::testkit
