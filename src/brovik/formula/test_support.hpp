// Set-up shared by the formula service's tests: the core's test state with the simulated service, and
// waits on a clock of the test's own that a sleep moves forward (with a hook at each sleep).
#pragma once
#include <chrono>
#include <functional>
#include <sstream>

#include "brovik/formula/formula.hpp"
#include "brovik/zodata_core/test_support.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "platform/datacenter_sim/sim_formula.hpp"

namespace brovik::testkit {

class FormulaTest : public ZodataTest {
  protected:
    using ms = std::chrono::milliseconds;
    // The test's clock; each sleep advances it by the time slept and then runs `on_sleep`.
    struct Clock {
        std::chrono::steady_clock::time_point t{};
        int sleeps = 0;
        ms slept{0};
        std::function<void(int sleeps)> on_sleep;
    };
    std::shared_ptr<Clock> clock = std::make_shared<Clock>();
    std::ostringstream out;

    void SetUp() override {
        ZodataTest::SetUp();
        zodata::testkit::reset_formula();
        set_waits({});
    }
    void TearDown() override {
        zodata::testkit::reset_formula();
        ZodataTest::TearDown();
    }

    // Installs `w` with the test's clock, sleep and notice stream.
    void set_waits(zodata::FormulaWaits w) {
        auto c = clock;
        w.now = [c] { return c->t; };
        w.sleep = [c](ms d) {
            c->t += d;
            c->slept += d;
            ++c->sleeps;
            if (c->on_sleep) c->on_sleep(c->sleeps);
        };
        w.out = &out;
        zodata::set_formula_waits(std::move(w));
    }

    std::size_t count_calls(const std::string& interface, const std::string& name) const {
        return svc->calls(interface, name).size();
    }
    Value last_args(const std::string& interface, const std::string& name) const {
        auto calls = svc->calls(interface, name);
        return calls.empty() ? Value() : calls.back().args;
    }
    // The decoded parameters of the last command `name`.
    Value last_param(const std::string& interface, const std::string& name) const {
        return last_args(interface, name)["param"];
    }

    static Value decode(const std::vector<std::uint8_t>& doc) {
        return zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size()));
    }
    static Value bson_reply(const Value& mapping) { return Value::binary(datacenter::to_bson(mapping)); }
};

}  // namespace brovik::testkit
