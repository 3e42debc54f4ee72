// Push callbacks as the data-service library receives them: the caller's callback wrapped so that a
// BSON push arrives decoded, and a failure inside the callback is printed to standard output and
// never reaches the library (the push still counts as handled).
#pragma once
#include <functional>
#include <iosfwd>

#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zodata {

using norvane::Value;

// The caller's side of a push: the decoded data (code -> records, code -> tick record, or a status
// mapping).
using QuoteCallback = std::function<void(const Value& data)>;

// Decode, call. Errors print "subscribe callback error: <callback>" and the trace.
datacenter::PushCallback subscribe_callback_wrapper(QuoteCallback callback);
// As above, with broker ids of broker-queue records turned into [id, name] pairs first.
datacenter::PushCallback subscribe_callback_wrapper_1820(QuoteCallback callback);
// As above, with every code's records translated through the field-name table of `metaid` (taken once,
// here); an empty table leaves the records as they came.
datacenter::PushCallback subscribe_callback_wrapper_convert(QuoteCallback callback, int metaid);

namespace testing {
// Where the error lines go (standard output when null). Not for use while pushes are arriving.
void set_callback_error_stream(std::ostream* out);
}  // namespace testing

}  // namespace brovik::zodata
