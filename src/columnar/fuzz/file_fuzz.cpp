/*
 * Feeds arbitrary bytes to the schema-only read and then the full file read; a frame that loads
 * must survive the round trip.
 */
#include "read_fuzz.hpp"

using namespace norvane::columnar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = make_bytes({data, size});
    try {
        (void)read_file_schema(bytes);
    } catch (const ColumnarError&) {
    }
    Frame f;
    try {
        f = read_file(bytes, fuzz::fuzz_options());
    } catch (const ColumnarError&) {
        return 0;
    }
    fuzz::check_round_trip(f);
    return 0;
}
