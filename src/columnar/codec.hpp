// Whole-buffer compression of record-batch bodies: one LZ4 frame or one zstd frame per buffer.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "columnar/ipc.hpp"

namespace norvane::columnar::detail {

// Decompresses exactly `size` bytes into `out`; throws ColumnarError when the data is damaged or its
// decompressed size differs from `size`.
void decompress(Compression codec, std::span<const uint8_t> in, uint8_t* out, size_t size);
// The most that `in` can decompress to under `codec`, so a stated size beyond it is refused before its
// buffer is allocated.
uint64_t decompressed_bound(Compression codec, std::span<const uint8_t> in);

// Compressed bytes of `in` (empty when compression fails).
std::vector<uint8_t> compress(Compression codec, std::span<const uint8_t> in, int zstd_level);

// The compressed body buffers of a file (without their 8-byte length prefix) and their stated sizes;
// buffers stored raw are left out. For benchmarks of raw decompression.
struct BodyBuffer {
    std::span<const uint8_t> data;
    size_t decompressed_size;
};
std::vector<BodyBuffer> compressed_buffers(const BytesPtr& file, Compression* codec);

}  // namespace norvane::columnar::detail
