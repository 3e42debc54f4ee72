/*
 * Creates loggers that write to stderr in one layout and finds them again by name in spdlog's
 * registry. app() and channel() both search and create under one mutex, and differ in the starting
 * level, info against warn.
 */
#include "common/log.hpp"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace norvane::log {

namespace {

// Prints the names from level_name in place of spdlog's own lower-case ones.
class LevelNameFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view n = level_name(msg.level);
        dest.append(n.data(), n.data() + n.size());
    }
    // spdlog clones a formatter together with its custom flags, so each copy needs its own
    // instance.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::mutex& creation_mutex() {
    static std::mutex m;
    return m;
}

// Call with creation_mutex held: register_logger throws on a name already taken, so the search and
// the registration must be one step.
std::shared_ptr<spdlog::logger> make(const std::string& name, spdlog::level::level_enum lvl) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_formatter());
    auto lg = std::make_shared<spdlog::logger>(name, sink);
    lg->set_level(lvl);
    // Trace is the lowest level, so every line written is flushed at once.
    lg->flush_on(spdlog::level::trace);
    spdlog::register_logger(lg);
    return lg;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before set_pattern, which compiles the pattern and looks up '*' then.
    f->add_flag<LevelNameFlag>('*');
    f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return f;
}

const std::shared_ptr<spdlog::logger>& app() {
    // Later calls return this cached pointer without touching the mutex or the registry.
    static const std::shared_ptr<spdlog::logger> lg = [] {
        std::lock_guard<std::mutex> g(creation_mutex());
        // If channel("norvane") ran first, its logger is used and keeps the level it has.
        if (auto existing = spdlog::get("norvane")) return existing;
        return make("norvane", spdlog::level::info);
    }();
    return lg;
}

std::shared_ptr<spdlog::logger> channel(const std::string& name) {
    std::lock_guard<std::mutex> g(creation_mutex());
    if (auto existing = spdlog::get(name)) return existing;
    return make(name, spdlog::level::warn);
}

std::optional<spdlog::level::level_enum> level_from_name(const std::string& name) {
    if (name == "DEBUG") return spdlog::level::debug;
    if (name == "INFO") return spdlog::level::info;
    if (name == "WARNING") return spdlog::level::warn;
    if (name == "ERROR") return spdlog::level::err;
    if (name == "CRITICAL") return spdlog::level::critical;
    return std::nullopt;
}

// Not a full inverse of level_from_name: "TRACE" and "NOTSET" are not accepted there.
const char* level_name(spdlog::level::level_enum lvl) {
    switch (lvl) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

}  // namespace norvane::log
