// Shared body of the two reader fuzzers: any input either fails with ColumnarError or gives a frame whose
// first rows survive our writer and reader unchanged.
#pragma once
#include <cstdlib>
#include <span>

#include "columnar/ipc.hpp"

namespace norvane::columnar::fuzz {

inline Value head(const Frame& f) {
    size_t n = std::min<size_t>(f.num_rows(), 32);
    Value rows = Value::array();
    for (size_t r = 0; r < n; ++r) {
        Value row = Value::array();
        for (const auto& e : f.entries()) row.push_back(e.column.value(r));
        rows.push_back(std::move(row));
    }
    return rows;
}

inline void check_round_trip(const Frame& f) {
    for (const auto& e : f.entries()) (void)e.column.null_count();
    // Small batches, but not millions of them for a frame of null columns that claims 2^31 rows.
    size_t batch = f.num_rows() > 70000 ? 0 : 7;
    Frame back = read_stream(write_stream_bytes(f, {Compression::Lz4Frame, batch}));
    if (back.num_rows() != f.num_rows() || back.column_names() != f.column_names()) std::abort();
    if (head(back).dump() != head(f).dump()) std::abort();
    if (back.metadata() != f.metadata()) std::abort();
}

inline ReadOptions fuzz_options() {
    ReadOptions o;
    o.max_decompressed_bytes = uint64_t(8) << 20;  // keeps each run quick; the cap itself is what is tested
    return o;
}

}  // namespace norvane::columnar::fuzz
