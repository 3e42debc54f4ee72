// Reading a 2-million-row bar file (int64 time, dictionary code over 50 values, two float64, one int32),
// plain, LZ4 and zstd, beside the floors: copying the file's bytes and decompressing its buffers raw.
// Goals: plain read >= 1/1.5 of the copy; compressed reads >= 1/1.2 of raw decompression.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "columnar/codec.hpp"
#include "columnar/ipc.hpp"
#include "testing/files.hpp"

using namespace norvane::columnar;
namespace fs = std::filesystem;

namespace {

// Sizes the generated columns and is also the row count each read is checked against, so the data
// and the check change together.
constexpr size_t kRows = 2'000'000;

// The seed is fixed, so every run builds the same rows and the compressed sizes can be compared
// between runs.
Frame bars() {
    std::vector<int64_t> time(kRows);
    std::vector<int32_t> code(kRows), volume(kRows);
    std::vector<double> open(kRows), close(kRows);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kRows; ++i) {
        // One xorshift step per row; the columns below take different parts of the same x. The
        // state must start non-zero, since zero would stay zero for every row.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        time[i] = 1734300000000 + int64_t(i) * 60000;
        // Codes run from 0 to 49 and index the names made below, so this modulus and the count of
        // names must agree.
        code[i] = int32_t(x % 50);
        open[i] = 10.0 + double(x % 10000) / 100.0;
        // Keeps close between 1.00 below open and 0.99 above it: a remainder of 0 gives -1.0, and
        // 199 gives 1.99 - 1.0 = 0.99.
        close[i] = open[i] + double((x >> 20) % 200) / 100.0 - 1.0;
        volume[i] = int32_t((x >> 32) % 100000);
    }
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) names.push_back(std::to_string(600000 + i) + ".SH");
    Frame f;
    f.set_column("time", Column::of<int64_t>(DataType::Int64, std::move(time)));
    f.set_column("code", Column::dictionary(std::move(code), Column::texts(names)));
    f.set_column("open", Column::of<double>(DataType::Float64, std::move(open)));
    f.set_column("close", Column::of<double>(DataType::Float64, std::move(close)));
    f.set_column("volume", Column::of<int32_t>(DataType::Int32, std::move(volume)));
    return f;
}

// One file per codec, written once per run in the temporary folder; read once so the page cache is warm.
const fs::path& file_for(Compression c) {
    // The returned reference points into this map; later inserts leave it valid, because std::map
    // does not move its elements.
    static std::map<Compression, fs::path> files;
    auto it = files.find(c);
    if (it != files.end()) return it->second;
    // Built on the first call that has to write a file, then shared, so all codecs store the same
    // rows.
    static Frame frame = bars();
    // The process id keeps concurrent runs apart and the codec number keeps the files apart.
    // Cleanup rebuilds this name by itself, so both places must change together.
    fs::path p = fs::temp_directory_path() /
                 ("bench_columnar_" + std::to_string(::getpid()) + "_" + std::to_string(int(c)) + ".arrow");
    WriteOptions o;
    o.compression = c;
    write_file(p, frame, o);
    (void)read_file(p);
    // The entry is added only after the write and the warming read, so an exception in either
    // leaves no entry and the next call tries again.
    return files[c] = p;
}

using norvane::testkit::slurp_bytes;

// Its destructor runs at normal exit, when the function-local map in file_for has already been
// destroyed, so it rebuilds the paths. The error code keeps a codec that was never written from
// raising an exception.
struct Cleanup {
    ~Cleanup() {
        for (auto c : {Compression::None, Compression::Lz4Frame, Compression::Zstd}) {
            fs::path p = fs::temp_directory_path() / ("bench_columnar_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(int(c)) + ".arrow");
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
} cleanup;

// Compressed reads are rated by the bytes they produce, as raw_bench is, so the two rates can be
// divided directly.
uint64_t decompressed_bytes(Compression c) {
    auto file = make_bytes(slurp_bytes(file_for(c)));
    Compression seen{};
    uint64_t total = 0;
    for (const auto& b : detail::compressed_buffers(file, &seen)) total += b.decompressed_size;
    return total;
}

void read_bench(benchmark::State& state, Compression c) {
    const fs::path& p = file_for(c);
    uint64_t bytes = c == Compression::None ? fs::file_size(p) : decompressed_bytes(c);
    for (auto _ : state) {
        // The frame lives for one iteration, so releasing it is timed along with the read.
        Frame f = read_file(p);
        benchmark::DoNotOptimize(f.column(0).values<int64_t>().data());
        if (f.num_rows() != kRows) state.SkipWithError("wrong row count");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["file_MB"] = double(fs::file_size(p)) / 1e6;
}

void BM_FeatherRead_Plain(benchmark::State& state) { read_bench(state, Compression::None); }
void BM_FeatherRead_Lz4(benchmark::State& state) { read_bench(state, Compression::Lz4Frame); }
void BM_FeatherRead_Zstd(benchmark::State& state) { read_bench(state, Compression::Zstd); }

void BM_MemcpyFile(benchmark::State& state) {
    auto src = slurp_bytes(file_for(Compression::None));
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

void raw_bench(benchmark::State& state, Compression c) {
    auto file = make_bytes(slurp_bytes(file_for(c)));
    Compression seen{};
    auto bufs = detail::compressed_buffers(file, &seen);
    std::vector<std::vector<uint8_t>> out;
    uint64_t total = 0;
    // Output buffers are allocated once and reused, which keeps allocation out of the timed loop.
    for (const auto& b : bufs) out.emplace_back(b.decompressed_size), total += b.decompressed_size;
    for (auto _ : state) {
        for (size_t i = 0; i < bufs.size(); ++i)
            detail::decompress(c, bufs[i].data, out[i].data(), bufs[i].decompressed_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_Lz4Raw(benchmark::State& state) { raw_bench(state, Compression::Lz4Frame); }
void BM_ZstdRaw(benchmark::State& state) { raw_bench(state, Compression::Zstd); }

}  // namespace

// Benchmarks run in the order of registration, which puts each floor just before the read measured
// against it.
BENCHMARK(BM_MemcpyFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatherRead_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatherRead_Lz4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatherRead_Zstd)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
