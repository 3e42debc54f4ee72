/*
 * Hooks an extra sink into a spdlog logger and answers queries from the lines it collected. The
 * logger writes into Sink under the sink's mutex; each query works on a copy taken under the same
 * mutex, so other threads may log meanwhile. The logger's list of sinks has no such lock, so a
 * capture must begin and end while no other thread uses the logger.
 */
#include "testing/log_capture.hpp"

#include <algorithm>

namespace norvane::testkit {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogLine> snapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    void reset() {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink already holds mutex_ here, so locking again would deadlock. The name and
        // payload are views that last only for this call, hence the copies.
        lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size()),
                          std::chrono::steady_clock::now()});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger, std::optional<spdlog::level::level_enum> level)
    : _logger(std::move(logger)), _sink(std::make_shared<Sink>()), _old_level(_logger->level()) {
    _logger->sinks().push_back(_sink);
    if (level) _logger->set_level(*level);
}

LogCapture::~LogCapture() {
    auto& sinks = _logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
    // Restored even when no level was given, which also undoes a level the test set itself.
    _logger->set_level(_old_level);
}

std::vector<LogLine> LogCapture::lines() const { return _sink->snapshot(); }

std::vector<std::string> LogCapture::texts(std::optional<spdlog::level::level_enum> level) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (!level || l.level == *level) out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const std::string& text, std::optional<spdlog::level::level_enum> level) const {
    for (auto& l : lines())
        if (l.text == text && (!level || l.level == *level)) return true;
    return false;
}

bool LogCapture::any_contains(const std::string& part) const {
    for (auto& l : lines())
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() { _sink->reset(); }

}  // namespace norvane::testkit
