// Set-up shared by the market-data read tests: the core's test state, a data folder the simulated
// service reports, the array factory registered, and helpers to read the recorded calls.
#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/zodata_core/test_support.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "platform/datacenter_sim/sim_marketdata.hpp"

namespace brovik::testkit {

class MarketDataTest : public ZodataTest {
  protected:
    norvane::testkit::TempDir data{"norvane-data"};

    void SetUp() override {
        ZodataTest::SetUp();
        zodata::testkit::reset_broker_cache();
        zodata::testkit::reset_field_list();
        datacenter::register_create_nparray(zodata::create_array);
        // The kit's field-name table; tests that need names of their own write another first.
        kit.write_meta_info(Value::parse(R"({"1": {"fields": {}}})"));
        serve(Value::object());
    }
    void TearDown() override {
        zodata::testkit::reset_broker_cache();
        zodata::testkit::reset_field_list();
        ZodataTest::TearDown();
    }

    // The service answers from `fixture`, with the data folder filled in. A client of the service
    // replaced is dropped, so the next read connects to this one.
    void serve(Value fixture) {
        zodata::disconnect();
        fixture["folders"]["data_dir"] = data.path().string();
        use_service(fixture);
    }

    // The arguments of the last get_market_data3 call.
    Value last_market_call() const {
        auto calls = svc->calls("RPCClient", "get_market_data3");
        return calls.empty() ? Value() : calls.back().args;
    }

    // Local records of one code of a table period, where the service finds them.
    void write_local(int metaid, long long period_ms, const std::string& code,
                     const std::vector<Value>& records) {
        const std::string path =
            datacenter::sim::local_data_path(data.path().string(), metaid, period_ms, code);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        auto bytes = zoutil::write_to_bson_buffer(records);
        norvane::testkit::write_file(path, std::string(bytes.begin(), bytes.end()));
    }
};

// Sets TZ for the object's life (the machine's zone, which the kit's time texts must not depend on).
class ScopedZone {
  public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) _old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (_old)
            ::setenv("TZ", _old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> _old;
};

}  // namespace brovik::testkit
