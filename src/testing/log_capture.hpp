// Records what a logger writes while the capture lives, for exact-text assertions.
// Namespace testkit, not testing: it must not clash with GoogleTest's ::testing under using-directives.
#pragma once
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testkit {

struct LogLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
    std::chrono::steady_clock::time_point at{};  // when the line was written
};

class LogCapture {
  public:
    // Attaches to `logger`; when `level` is given the logger is set to it for the capture's life.
    explicit LogCapture(std::shared_ptr<spdlog::logger> logger,
                        std::optional<spdlog::level::level_enum> level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts(std::optional<spdlog::level::level_enum> level = std::nullopt) const;
    bool contains(const std::string& text,
                  std::optional<spdlog::level::level_enum> level = std::nullopt) const;
    // True when some line holds `part` as a substring.
    bool any_contains(const std::string& part) const;
    void clear();

  private:
    class Sink;
    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<Sink> _sink;
    spdlog::level::level_enum _old_level;
};

}  // namespace norvane::testkit
