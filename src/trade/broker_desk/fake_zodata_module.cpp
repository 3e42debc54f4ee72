// A zodata module for tests: each of the five functions answers from a script the test sets
// (a value, empty, or a raised error) and every call is recorded.
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "brovik/zodata/zodata_api.hpp"

namespace {

using norvane::Value;

std::mutex g_mutex;
Value g_script = Value::object();
Value g_calls = Value::array();

// Script of one function: {"value": ...} answers with the value, {"raise": "text"} throws;
// a missing entry answers null.
Value answer(const std::string& fn, Value args) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_calls.push_back(Value{{"fn", fn}, {"args", std::move(args)}});
    const Value* s = norvane::find_key(g_script, fn);
    if (!s) return Value();
    if (const Value* r = norvane::find_key(*s, "raise")) throw std::runtime_error(r->get<std::string>());
    if (const Value* v = norvane::find_key(*s, "value")) return *v;
    return Value();
}

class FakeZodata final : public brovik::zodata::ZodataApi {
  public:
    Value get_instrument_detail(const std::string& stock_code, bool iscomplete) override {
        return answer("get_instrument_detail", Value::array({stock_code, iscomplete}));
    }
    Value download_history_data(const std::string& stock_code, const Value& period,
                                const std::string& start_time, const std::string& end_time,
                                std::optional<bool> incrementally) override {
        return answer("download_history_data",
                      Value::array({stock_code, period, start_time, end_time,
                                    incrementally ? Value(*incrementally) : Value()}));
    }
    Value get_full_tick(const std::vector<std::string>& code_list) override {
        return answer("get_full_tick", Value::array({Value(code_list)}));
    }
    Value get_l2_quote(const std::vector<std::string>& field_list, const std::string& stock_code,
                       const std::string& start_time, const std::string& end_time, int count) override {
        return answer("get_l2_quote",
                      Value::array({Value(field_list), stock_code, start_time, end_time, count}));
    }
    Value get_market_data_ex(const std::vector<std::string>& field_list,
                             const std::vector<std::string>& stock_list, const Value& period,
                             const std::string& start_time, const std::string& end_time, int count,
                             const std::string& dividend_type, bool fill_data) override {
        return answer("get_market_data_ex",
                      Value::array({Value(field_list), Value(stock_list), period, start_time, end_time, count,
                                    dividend_type, fill_data}));
    }
};

}  // namespace

extern "C" {

// The data-service library's initialisation; failing makes the load fail.
__attribute__((visibility("default"))) void norvane_module_init() {
    if (std::getenv("FAKE_ZODATA_INIT_FAIL"))
        throw std::runtime_error("data-service library initialisation failed");
}

__attribute__((visibility("default"))) brovik::zodata::ZodataApi* brovik_zodata_entry() {
    static FakeZodata api;
    return &api;
}

// Test controls, reached through dlsym by the test.
__attribute__((visibility("default"))) void fake_zodata_set_script(const char* json) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_script = Value::parse(json);
    g_calls = Value::array();
}

// The calls so far as JSON text; the buffer stays valid until the next call of this function.
__attribute__((visibility("default"))) const char* fake_zodata_calls() {
    static std::string text;
    std::lock_guard<std::mutex> g(g_mutex);
    text = g_calls.dump();
    return text.c_str();
}
}
