// Helpers shared by the factory's source files (not part of the public interface).
#pragma once
#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace norvane::signal_mill {

// Builds the text only when the line will be written: message texts can be large.
template <class Fn>
void log_info(const std::shared_ptr<spdlog::logger>& log, Fn&& make_text) {
    if (log->should_log(spdlog::level::info)) log->info(make_text());
}

// "<exception type>: <what()>", the form of the "错误堆栈: " lines.
std::string failure_trace(const std::exception& e);
// Valid UTF-8 unchanged; otherwise each bad byte becomes U+FFFD (for log lines).
std::string printable(std::string_view s);
// A failure's text made safe for log lines and result records (parser texts can quote partial characters).
inline std::string describe(const std::exception& e) { return printable(e.what()); }
// Python-style len(): texts in code points, lists and mappings by their elements; anything else throws
// std::invalid_argument.
std::size_t sized_length(const Value& v);
// {"status": "success", "message": text}
Value process_result(std::string_view status_message);
// {"error": text}
Value error_result(std::string_view text);
class SignalMill;

// The fields of a chat-robot message with their defaults (an absent key takes the default, a present
// null stays null); the intake and the tree-mode road read them alike. Throws std::invalid_argument when
// the message or its markdown is not a mapping. The references point into `message` or at constants.
struct DingtalkFields {
    const Value& msgtype;
    const Value& title;
    const Value& text;
    Value timestamp;  // the message's, else the current local time in ISO form
    const Value& mode;
};
DingtalkFields read_dingtalk_fields(const Value& message, const SignalMill& mill);
// The part of a truthy timestamp before its first "T", else today's local date. Throws
// std::invalid_argument for a truthy timestamp that is not text.
std::string message_date(const Value& timestamp, const SignalMill& mill);

// Logs a chat-robot message that the dispatch answers as done although it was not stored.
void warn_unstored(const std::shared_ptr<spdlog::logger>& log, const Value& result);

}  // namespace norvane::signal_mill
