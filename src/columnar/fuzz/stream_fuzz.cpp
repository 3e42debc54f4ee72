/*
 * Feeds arbitrary bytes to the stream reader; only ColumnarError may escape it, and a loaded frame
 * must round-trip.
 */
#include "read_fuzz.hpp"

using namespace norvane::columnar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Frame f;
    try {
        f = read_stream(std::span<const uint8_t>(data, size), fuzz::fuzz_options());
    } catch (const ColumnarError&) {
        return 0;
    }
    fuzz::check_round_trip(f);
    return 0;
}
