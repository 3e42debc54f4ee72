/*
 * Turns compressed buffers back into raw bytes and compresses raw ones, with LZ4 frames or zstd
 * chosen by a codec value. Decompression writes into memory the caller has already sized, and the
 * result must fill it exactly: too much, too little or damaged input throws ColumnarError. A
 * separate bound gives the largest output an input could expand to, so it has to be asked before
 * that memory is allocated. Compression reports failure by an empty result instead of throwing.
 */
#include "columnar/codec.hpp"

#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

namespace norvane::columnar::detail {

namespace {

// Owns one LZ4 decoder state, so it is freed on each way out of lz4_decompress, including its
// throws. Copying is off because two owners would free it twice.
struct Lz4Ctx {
    LZ4F_dctx* ctx = nullptr;
    Lz4Ctx() {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
            throw ColumnarError("cannot set up LZ4 decompression");
    }
    ~Lz4Ctx() { LZ4F_freeDecompressionContext(ctx); }
    Lz4Ctx(const Lz4Ctx&) = delete;
    Lz4Ctx& operator=(const Lz4Ctx&) = delete;
};

// Feeds the decoder in a loop, since one call may stop before all input is read or all output
// written. dst and src go in as space available and come back as bytes written and consumed.
void lz4_decompress(std::span<const uint8_t> in, uint8_t* out, size_t size) {
    Lz4Ctx c;
    size_t in_pos = 0, out_pos = 0;
    uint8_t spare = 0;  // catches output beyond the stated size
    for (;;) {
        // A full output does not prove the frame has ended, as its end mark may still be unread.
        // The decoder then gets one spare byte, and anything written there means the data is
        // longer than stated.
        bool full = out_pos == size;
        size_t dst = full ? 1 : size - out_pos;
        size_t src = in.size() - in_pos;
        size_t ret =
            LZ4F_decompress(c.ctx, full ? &spare : out + out_pos, &dst, in.data() + in_pos, &src, nullptr);
        if (LZ4F_isError(ret))
            throw ColumnarError(std::string("damaged LZ4 data: ") + LZ4F_getErrorName(ret));
        if (full && dst > 0) throw ColumnarError("LZ4 data decompresses to more than its stated size");
        out_pos += dst;
        in_pos += src;
        if (ret == 0) break;  // end of frame
        // The frame is unfinished here. The second test stops a decoder that neither reads nor
        // writes from looping forever.
        if (in_pos == in.size() || (src == 0 && dst == 0)) throw ColumnarError("truncated LZ4 data");
    }
    if (out_pos != size) throw ColumnarError("LZ4 data decompresses to less than its stated size");
}

void zstd_decompress(std::span<const uint8_t> in, uint8_t* out, size_t size) {
    size_t ret = ZSTD_decompress(out, size, in.data(), in.size());
    if (ZSTD_isError(ret)) {
        if (ZSTD_getErrorCode(ret) == ZSTD_error_dstSize_tooSmall)
            throw ColumnarError("zstd data decompresses to more than its stated size");
        throw ColumnarError(std::string("damaged zstd data: ") + ZSTD_getErrorName(ret));
    }
    if (ret != size) throw ColumnarError("zstd data decompresses to less than its stated size");
}

}  // namespace

// For 100 input bytes this gives 100 * 255 + 65536 = 91036 for LZ4 and (25 + 1) * 131072 = 3407872
// for zstd.
uint64_t decompressed_bound(Compression codec, std::span<const uint8_t> in) {
    const uint64_t n = in.size();
    switch (codec) {
        case Compression::Lz4Frame:
            // A match grows by at most 255 bytes per input byte; stored blocks by one.
            return n * 255 + 65536;
        case Compression::Zstd:
            // Every block takes at least 4 input bytes (header and one byte) and gives at most 128 KiB.
            return (n / 4 + 1) * 131072;
        default:
            return n;
    }
}

void decompress(Compression codec, std::span<const uint8_t> in, uint8_t* out, size_t size) {
    switch (codec) {
        case Compression::Lz4Frame:
            return lz4_decompress(in, out, size);
        case Compression::Zstd:
            return zstd_decompress(in, out, size);
        case Compression::None:
            break;
    }
    throw ColumnarError("no codec for a compressed buffer");
}

// Sizes the output for the worst case first, then trims it to the bytes written. None also returns
// an empty vector.
std::vector<uint8_t> compress(Compression codec, std::span<const uint8_t> in, int zstd_level) {
    std::vector<uint8_t> out;
    if (codec == Compression::Lz4Frame) {
        LZ4F_preferences_t prefs{};
        prefs.frameInfo.contentSize = in.size();
        out.resize(LZ4F_compressFrameBound(in.size(), &prefs));
        size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
        if (LZ4F_isError(n)) return {};
        out.resize(n);
    } else if (codec == Compression::Zstd) {
        out.resize(ZSTD_compressBound(in.size()));
        size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), zstd_level);
        if (ZSTD_isError(n)) return {};
        out.resize(n);
    }
    return out;
}

}  // namespace norvane::columnar::detail
