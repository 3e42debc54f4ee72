// Feeds arbitrary frames to the relay entry: it must answer every frame with a result record and never
// crash, leak or throw. A first byte 0xFF makes the rest a binary frame.
#include <spdlog/sinks/null_sink.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "signal_mill/database.hpp"
#include "signal_mill/signal_mill.hpp"

using norvane::Value;
using namespace norvane::signal_mill;

namespace {

std::unique_ptr<SignalMill> make_mill() {
    return std::make_unique<SignalMill>("/fuzz-unused", std::make_shared<DatabaseManager>(":memory:"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        // Every log line is still formatted, just not written anywhere.
        auto log = SignalMill::logger();
        log->sinks().clear();
        log->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        log->set_level(spdlog::level::trace);
        auto store_log = norvane::log::channel("signal_mill.database");
        store_log->sinks().clear();
        return true;
    }();
    (void)quiet;
    static std::unique_ptr<SignalMill> mill = make_mill();
    static unsigned runs = 0;
    if (++runs % 20000 == 0) mill = make_mill();  // keep the in-memory store small

    Value result;
    if (size > 0 && data[0] == 0xFF)
        result = mill->process_message(Bytes(data + 1, data + size));
    else
        result = mill->process_message(std::string(reinterpret_cast<const char*>(data), size));

    const bool well_formed = result.is_object() && (result.contains("error") || result.contains("status"));
    if (!well_formed) std::abort();
    (void)result.dump(-1, ' ', false, Value::error_handler_t::strict);  // results are valid UTF-8
    return 0;
}
