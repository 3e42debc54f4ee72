// Shared set-up of the market-data core's tests: a kit folder with its client settings, a user profile
// for discovery, an in-process simulated data service behind the client factory, and a clean
// process-wide state before and after each test.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brovik/zodata_core/discovery.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/terminal_folders.hpp"

namespace brovik::testkit {

using norvane::Value;

class ZodataTest : public ::testing::Test {
  protected:
    norvane::testkit::KitFolder kit;
    norvane::testkit::UserProfile profile;
    norvane::testkit::ScopedEnv env{"USERPROFILE", profile.path().string()};
    std::shared_ptr<datacenter::SimDataService> svc;

    // The fallback port of connect's scan list: never the fixed one, nothing listens here.
    static constexpr int kFallbackPort = 1;

    void SetUp() override {
        datacenter::sim::reset_library();
        zodatacenter::testkit::reset();
        zodata::testkit::reset();
        zodatacenter::testkit::set_kit_folder(kit.path());
        zoconn::testkit::set_program_path("/opt/plexo/bin/norvane");
        kit.write_ini();
        zodata::testkit::set_fallback_port(kFallbackPort);
        zodata::set_enable_hello(false);
        use_service(Value::object());
    }

    void TearDown() override {
        zodata::testkit::reset();
        zodatacenter::testkit::reset();
        datacenter::sim::reset_library();
        zodatacenter::testkit::set_kit_folder(std::nullopt);
        zoconn::testkit::set_program_path(std::nullopt);
    }

    // A service from `fixture` that both the library's module functions and every new client use.
    void use_service(const Value& fixture) {
        svc = datacenter::SimDataService::create(fixture);
        datacenter::sim::install_service(svc);
        auto s = svc;
        datacenter::set_client_factory([s] { return s->make_client(); });
    }

    // Addresses the clients tried to connect to, in order.
    std::vector<std::string> connect_attempts() const {
        std::vector<std::string> out;
        for (const auto& c : svc->calls("RPCClient", "connect")) out.push_back(c.args.value("addr", ""));
        return out;
    }

    std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
};

}  // namespace brovik::testkit
