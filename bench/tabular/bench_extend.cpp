// One date of extend data (5,000 instruments x 2,500 dates) against its floor, the system work every
// read under the terminal's lock needs (BM_LockedPread: open and lock the lock file, open the data,
// pread the block, close, unlock), and the bare read of that date's block on a file already open.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "brovik/zoextend/extend_builder.hpp"
#include "brovik/zoextend/zoextend.hpp"
#include "testing/terminal_folders.hpp"

namespace {

constexpr std::size_t kStocks = 5000;
constexpr std::size_t kDates = 2500;
// Zero-based, so its block starts after 1,234 whole date blocks.
constexpr std::size_t kDate = 1234;  // the date read

// Members are built in declaration order, so the temporary folder and the layout exist before the
// constructor body writes the data and keeps the resulting path in dir.
struct ExtendFolder {
    norvane::testkit::TempDir base{"norvane-bench-extend"};
    brovik::zoextend::testkit::ExtendLayout layout =
        brovik::zoextend::testkit::generated_spec(kStocks, kDates);
    std::filesystem::path dir;
    ExtendFolder() {
        dir = brovik::zoextend::testkit::write_extend_folder(
            base.path(), "bench", layout, [](std::size_t t, std::size_t i) {
                // The remainder keeps the second value below 5000, well inside int16_t: t = 1234
                // and i = 4000 give 5234 % 5000 = 234.
                return std::pair<float, std::int16_t>{static_cast<float>(t * 0.001 + i * 0.25),
                                                      static_cast<std::int16_t>((t + i) % 5000)};
            });
    }
};

// Built on the first call and then shared. Each benchmark calls it before its loop, so writing the
// files is never timed.
const ExtendFolder& folder() {
    static const ExtendFolder f;
    return f;
}

void BM_ExtendData(benchmark::State& state) {
    const auto& f = folder();
    brovik::zoextend::Extender ext(f.base.path());
    // The same index gives the date here and the byte offset in the two pread benchmarks, so all
    // three read the same date.
    const norvane::Value when = f.layout.dates[kDate];
    for (auto _ : state) {
        auto r = ext.show_extend_data("bench", when);
        benchmark::DoNotOptimize(r);
        if (std::get<brovik::zoextend::ExtendData>(r).data.size() != 1) state.SkipWithError("date not read");
    }
    // Each stock takes 6 bytes, a 4-byte float and a 2-byte integer, so one iteration counts 5,000
    // * 6 = 30,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStocks * 6));
}
BENCHMARK(BM_ExtendData)->Unit(benchmark::kMicrosecond);

void BM_PreadBlock(benchmark::State& state) {
    const auto& f = folder();
    const int fd = ::open((f.dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> block(kStocks * 6);
    // Blocks lie one after another by date from the start of the file: 30,000 * 1,234 = byte
    // 37,020,000.
    const off_t offset = static_cast<off_t>(kStocks * 6 * kDate);
    for (auto _ : state) {
        // pread takes its own offset and leaves the file position alone, so each iteration reads
        // the same range without a seek.
        ssize_t r = ::pread(fd, block.data(), block.size(), offset);
        benchmark::DoNotOptimize(block.data());
        if (r != static_cast<ssize_t>(block.size())) state.SkipWithError("short read");
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStocks * 6));
}
BENCHMARK(BM_PreadBlock)->Unit(benchmark::kMicrosecond);

void BM_LockedPread(benchmark::State& state) {
    const auto& f = folder();
    const std::string lock_path = (f.dir / "filelock").string();
    const std::string data_path = (f.dir / "data").string();
    std::vector<std::uint8_t> block(kStocks * 6);
    const off_t offset = static_cast<off_t>(kStocks * 6 * kDate);
    for (auto _ : state) {
        // Opened for writing as well, because a write lock needs a writable descriptor.
        const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        // Zeroed fields matter: with SEEK_SET, start 0 and length 0 cover the whole file, and open
        // file description locks require l_pid to be 0.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_OFD_SETLK does not wait: a conflicting lock elsewhere makes it fail at once.
        if (lock < 0 || ::fcntl(lock, F_OFD_SETLK, &fl) != 0) state.SkipWithError("lock failed");
        const int fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        ssize_t r = ::pread(fd, block.data(), block.size(), offset);
        benchmark::DoNotOptimize(block.data());
        ::close(fd);
        ::close(lock);  // the lock goes with its descriptor
        if (r != static_cast<ssize_t>(block.size())) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStocks * 6));
}
BENCHMARK(BM_LockedPread)->Unit(benchmark::kMicrosecond);

}  // namespace
