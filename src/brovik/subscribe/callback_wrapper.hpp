// Push callbacks as the data-service library receives them: the caller's callback wrapped so that a
// BSON push arrives decoded, and a failure inside the callback is printed to standard output and
// never reaches the library (the push still counts as handled).
#pragma once
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zodata {

using norvane::Value;

// The caller's side of a push: the decoded data (code -> records, code -> tick record, or a status
// mapping).
using QuoteCallback = std::function<void(const Value& data)>;

// A callback's failure that brings its own report: the callback's text form (a script callable's
// repr) and the error trace as the callback's language writes it. Any other error is reported
// with the callable's C++ type and the error's type and text.
class CallbackError : public std::runtime_error {
  public:
    CallbackError(std::string callback_text, std::string trace)
        : std::runtime_error(trace), _callback_text(std::move(callback_text)), _trace(std::move(trace)) {}
    const std::string& callback_text() const noexcept { return _callback_text; }
    const std::string& trace() const noexcept { return _trace; }

  private:
    std::string _callback_text;
    std::string _trace;
};

// Prints one failed callback's report: "subscribe callback error: <callback text>", then the trace,
// the lines of one report kept together.
void report_callback_error(const std::string& callback_text, const std::string& trace);

// Decode, call. Errors print "subscribe callback error: <callback>" and the trace.
datacenter::PushCallback subscribe_callback_wrapper(QuoteCallback callback);
// As above, with broker ids of broker-queue records turned into [id, name] pairs first.
datacenter::PushCallback subscribe_callback_wrapper_1820(QuoteCallback callback);
// As above, with every code's records translated through the field-name table of `metaid` (taken once,
// here); an empty table leaves the records as they came.
datacenter::PushCallback subscribe_callback_wrapper_convert(QuoteCallback callback, int metaid);

namespace testkit {
// Where the error lines go (standard output when null). Not for use while pushes are arriving.
void set_callback_error_stream(std::ostream* out);
}  // namespace testkit

}  // namespace brovik::zodata
