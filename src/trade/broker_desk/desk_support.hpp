// Small pieces the desk and its callback share: text conversion, code normalisation, value helpers,
// the injectable clock.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/log.hpp"
#include "common/value.hpp"

namespace norvane::trade {

// The desk's log channel and the rule line between its log blocks.
inline const std::shared_ptr<spdlog::logger>& app() { return log::app(); }
inline const std::string kSeparator(60, '=');

// A log line from its pieces (texts, Values in their text form, integers), made in this thread's own
// buffer: the order road's lines cost no allocation and no format parsing. The result is valid until
// the next line made on this thread, so it goes straight to the logger.
template <class... Parts>
std::string_view line(const Parts&... parts) {
    thread_local std::string out;
    out.clear();
    auto put = [](const auto& part) {
        using T = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<T, Value>) {
            // Texts and integers, nearly every part of these lines, without a call.
            if (part.is_string()) {
                out += part.template get_ref<const std::string&>();
            } else if (part.is_number_integer() && !part.is_number_unsigned()) {
                const fmt::format_int digits(part.template get<std::int64_t>());
                out.append(digits.data(), digits.size());
            } else {
                append_text(part, out);
            }
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            const fmt::format_int digits(part);
            out.append(digits.data(), digits.size());
        } else {
            out += std::string_view(part);
        }
    };
    (put(parts), ...);
    return out;
}

// Text of an error or other value for log lines and messages; never fails for a value with a text form.
std::string _safe_str(std::string_view text, const std::string& encoding = "utf-8");
std::string _safe_str(const std::exception& error, const std::string& encoding = "utf-8");
std::string _safe_str(const Value& value, const std::string& encoding = "utf-8");

// Adds the market suffix a bare six-digit code lacks (6 -> SH, 0/3 -> SZ, 4/8 -> BJ).
std::string _normalize_stock_code(const std::string& ts_code);

// Name of a value's type as the log lines show it ("int", "str", "float", "NoneType", ...).
std::string type_name(const Value& v);

// Field access with defaults for absent keys only (a present null stays null).
const Value* field(const Value& record, std::string_view key) noexcept;
Value field_or(const Value& record, std::string_view key, Value fallback);
// Integer reading of a number field (bools and reals truncated); nullopt when it is no number.
std::optional<std::int64_t> as_int(const Value& v) noexcept;
// Numeric reading for arithmetic; nullopt for non-numbers.
std::optional<double> as_number(const Value& v) noexcept;

// Trace text of an exception: its type and message.
std::string trace_text(const std::exception& error);
std::string trace_text(std::exception_ptr error);
// Writes the trace to the process's error stream.
void print_trace(const std::exception& error);
void print_trace(std::exception_ptr error);

// A number of seconds that remembers whether it was given as a whole number, so the log shows
// it as the dynamic language prints its products: "2" for 2 × 1, "1.0" for 0.5 × 2.
class WaitSeconds {
  public:
    template <class T>
    requires std::is_arithmetic_v<T> WaitSeconds(T v)
        : _value(static_cast<double>(v)), _integral(std::is_integral_v<T>) {}  // NOLINT
    double value() const noexcept { return _value; }
    bool integral() const noexcept { return _integral; }
    // The product with a whole count and its text.
    WaitSeconds times(std::int64_t n) const noexcept;
    std::string text() const;

  private:
    WaitSeconds(double v, bool integral) : _value(v), _integral(integral) {}
    double _value;
    bool _integral;
};

// Clocks and sleeps of the desk, injectable so waits run in milliseconds under test.
class DeskClock {
  public:
    virtual ~DeskClock() = default;
    virtual double wall_seconds() = 0;       // Unix time: session numbers, cancel times
    virtual double monotonic_seconds() = 0;  // elapsed time of a connect attempt
    virtual void sleep_seconds(double seconds) = 0;
};
std::shared_ptr<DeskClock> system_desk_clock();

}  // namespace norvane::trade
