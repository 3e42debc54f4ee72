/*
 * Turns a caller's callback into the function that the data-service library calls for a push. A
 * push is decoded if it is BSON, passed through a transform that depends on the wrapper chosen,
 * and handed to the callback. These steps run inside one try block, so a failure in decoding or
 * translating is reported in the same way as one in the callback. Reports share one output stream
 * and one mutex.
 */
#include "brovik/subscribe/callback_wrapper.hpp"

#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/zodata_core/field_list.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "common/type_names.hpp"

namespace brovik::zodata {
namespace {

std::ostream* g_error_stream = nullptr;
std::mutex g_print_mutex;  // one push's lines stay together when several library threads fail at once

// A push holds either raw BSON bytes or an already decoded Value; both leave here as a Value.
Value decoded(const datacenter::PushData& data) {
    if (const auto* doc = std::get_if<datacenter::Bson>(&data))
        return zoutil::decode_document(std::span<const std::uint8_t>(doc->data(), doc->size()));
    return std::get<Value>(data);
}

// The callback's text form: the callable's type as the compiler names it.
std::string callback_text(const QuoteCallback& callback) {
    return callback ? norvane::demangled_name(callback.target_type()) : "None";
}

// The text is put together before the lock is taken, so the lock is held only while the stream is
// chosen and written. A missing final line break is added, so the next report starts on its own
// line.
void print_report(const std::string& callback_text, const std::string& trace) {
    std::string text = "subscribe callback error: " + callback_text + "\n" + trace;
    if (text.back() != '\n') text += '\n';
    std::lock_guard lock(g_print_mutex);
    std::ostream& out = g_error_stream ? *g_error_stream : std::cout;
    out << text << std::flush;
}

void report(const QuoteCallback& callback, const std::string& error) {
    print_report(callback_text(callback), "Traceback (most recent call last):\n" + error);
}

// The callback and the transform are moved into the returned function, which therefore does not
// depend on the caller's objects staying alive.
template <class Transform>
datacenter::PushCallback wrap(QuoteCallback callback, Transform transform) {
    return
        [callback = std::move(callback), transform = std::move(transform)](const datacenter::PushData& data) {
            try {
                // Decoding and transforming belong inside the try: an undecodable push then ends
                // in a report and the callback is not called.
                callback(transform(decoded(data)));
            } catch (const CallbackError& e) {
                print_report(e.callback_text(), e.trace());
            } catch (const std::exception& e) {
                report(callback, norvane::exception_type_name(e) + ": " + e.what());
            } catch (...) {
                report(callback, "unknown exception");
            }
        };
}

}  // namespace

void report_callback_error(const std::string& callback_text, const std::string& trace) {
    print_report(callback_text, trace);
}

datacenter::PushCallback subscribe_callback_wrapper(QuoteCallback callback) {
    return wrap(std::move(callback), [](Value v) { return v; });
}

datacenter::PushCallback subscribe_callback_wrapper_1820(QuoteCallback callback) {
    return wrap(std::move(callback), [](Value v) { return _covert_hk_broke_data(std::move(v)); });
}

// The table is fetched once and kept inside the returned function, so later changes to the field
// list do not affect this wrapper.
datacenter::PushCallback subscribe_callback_wrapper_convert(QuoteCallback callback, int metaid) {
    Value table = get_field_list(metaid);
    return wrap(std::move(callback), [table = std::move(table)](Value v) {
        // A status value that is no mapping, or a metaid without a table, passes through
        // untouched.
        if (table.empty() || !v.is_object()) return v;
        for (auto& [code, records] : v.items()) {
            // Entries that are no list of records stay as they are, while their neighbours are
            // still converted.
            if (!records.is_array()) continue;
            Value converted = Value::array();
            for (const auto& rec : records) converted.push_back(_convert_component_info(rec, table));
            records = std::move(converted);
        }
        return v;
    });
}

namespace testkit {
// Takes the print mutex, so the stream is not exchanged in the middle of a report.
void set_callback_error_stream(std::ostream* out) {
    std::lock_guard lock(g_print_mutex);
    g_error_stream = out;
}
}  // namespace testkit

}  // namespace brovik::zodata
