// BM_InstrumentDetail: one code's short instrument record through the in-process simulated service,
// against BM_RawDetailCall (the client's call for the same record's bytes) plus BM_BsonDecode (the
// same bytes decoded); goal: InstrumentDetail <= 1.3x their sum.
// BM_SectorInfoListing: get_sector_info over 2,000 sector files, against BM_FooterReads (open each
// of the same files, read its tail and footer, close); goal: <= 1.5x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "brovik/refdata/refdata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "columnar/ipc.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/service_fixture.hpp"
#include "testing/terminal_folders.hpp"

namespace {
namespace fs = std::filesystem;
namespace col = norvane::columnar;
namespace zd = brovik::zodata;
using norvane::Value;
using norvane::columnar::Frame;

// Measures an instrument lookup and a sector listing, each next to the lower-level work it cannot
// avoid. The lookup benchmarks share one record: it is served through the in-process service for
// the full call and the raw client call, and encoded locally for the decode. The listing
// benchmarks each write the same set of small sector files into the fixture's data folder, then
// either list them through the library or read their footers with plain system calls. All of this
// setup happens before the timed loops.
constexpr int kSectorFiles = 2000;

const Value kRecord = Value::parse(R"({
    "ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": "浦发银行", "ProductID": "",
    "ProductName": "", "ProductType": "stock", "ExchangeCode": "600000", "UniCode": "600000",
    "CreateDate": 0, "OpenDate": 19991110, "ExpireDate": 99999999, "TradingDay": 20240102,
    "PreClose": 7.12, "SettlementPrice": 0.0, "UpStopPrice": 7.83, "DownStopPrice": 6.41,
    "FloatVolume": 2.9352e10, "TotalVolume": 2.9352e10, "LongMarginRatio": 1.0, "ShortMarginRatio": 1.0,
    "PriceTick": 0.01, "VolumeMultiple": 1, "MainContract": 0, "LastVolume": 0, "InstrumentStatus": 0,
    "IsTrading": true, "IsRecent": false,
    "ExtendInfo": {"OptionType": -1, "ProductTradeQuota": 0, "ContractTradeQuota": 0,
                   "ProductOpenInterestQuota": 0, "ContractOpenInterestQuota": 0, "OptUnit": 0}})");

// One kit folder and one in-process service per benchmark; the shared client connects to it.
struct Service : norvane::testkit::ServiceFixture {
    explicit Service(Value fixture)
        : ServiceFixture(std::move(fixture),
                         [](datacenter::SimDataService& svc) { svc.set_record_limit(64); }) {}
};

// The key has to equal the code that the lookup benchmarks request.
Value instruments() { return Value{{"instruments", {{"600000.SH", kRecord}}}}; }

void BM_InstrumentDetail(benchmark::State& state) {
    Service s(instruments());
    for (auto _ : state) {
        Value d = zd::get_instrument_detail("600000.SH");
        // 31 is the entry count expected of the returned record, not that of kRecord, which has 28
        // top-level keys with ExtendInfo counted as one. Adding a key to the fixture does not by
        // itself tell what this number should be.
        if (d.size() != 31) state.SkipWithError("short record");
        benchmark::DoNotOptimize(d);
    }
}
// Wall time also counts waiting and work done on other threads, which the default CPU time of the
// benchmark thread would leave out.
BENCHMARK(BM_InstrumentDetail)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawDetailCall(benchmark::State& state) {
    Service s(instruments());
    // Fetched once, after the service is up, so the loop times only the request and not the client
    // lookup.
    auto client = zd::get_client();
    for (auto _ : state) {
        datacenter::Bson b = client->get_instrument_detail("600000.SH");
        if (b.empty()) state.SkipWithError("no record");
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_RawDetailCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BsonDecode(benchmark::State& state) {
    // Encoded here directly from kRecord, so this benchmark needs no service. One document goes
    // in, hence the check for exactly one coming out.
    const std::vector<std::uint8_t> bytes = brovik::zoutil::encode_document(kRecord);
    for (auto _ : state) {
        auto docs = brovik::zoutil::read_from_bson_buffer(bytes);
        if (docs.size() != 1) state.SkipWithError("bad decode");
        benchmark::DoNotOptimize(docs);
    }
}
BENCHMARK(BM_BsonDecode)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 2,000 sector files as the terminal keeps them: a small table, the description in the metadata.
struct SectorFolder {
    // service must be declared before folder, whose initialiser takes the data path from it; the
    // constructor body then fills files.
    Service service{Value::object()};
    fs::path folder = service.data.path() / "SectorData" / "latest";
    std::vector<fs::path> files;

    SectorFolder() {
        fs::create_directories(folder);
        for (int i = 0; i < kSectorFiles; ++i) {
            Frame f;
            f.set_column("code", col::Column::texts({"600000.SH", "000001.SZ", "600519.SH", "300750.SZ"}));
            f.set_metadata(
                {{"original_name", "板块" + std::to_string(i)}, {"category", i % 4 ? "行业" : "概念"}});
            // The paths are kept so that BM_FooterReads can open the files by name without a
            // directory scan in its timing.
            files.push_back(folder / ("sector" + std::to_string(i) + ".fe"));
            col::write_file(files.back(), f);
        }
    }
};

void BM_SectorInfoListing(benchmark::State& state) {
    SectorFolder sf;
    for (auto _ : state) {
        Frame info = zd::get_sector_info();
        if (info.num_rows() != kSectorFiles) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations() * kSectorFiles);
}
BENCHMARK(BM_SectorInfoListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FooterReads(benchmark::State& state) {
    SectorFolder sf;
    // Lives outside the loops so that resize reuses its capacity; once it has held the largest
    // footer, no further allocation is timed.
    std::vector<std::uint8_t> footer;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& path : sf.files) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            std::uint8_t tail[10];
            // The checks run in order: fstat needs a valid descriptor, and the pread offset needs
            // the size from fstat. For a file shorter than 10 bytes the offset is negative, so
            // pread fails and the run is marked as an error.
            if (fd < 0 || ::fstat(fd, &st) != 0 || ::pread(fd, tail, 10, st.st_size - 10) != 10) {
                state.SkipWithError("cannot read");
                break;
            }
            std::int32_t len;
            // The tail starts with the footer length in 4 bytes. Copying them avoids reading an
            // integer through a byte pointer that may not be aligned for it.
            std::memcpy(&len, tail, 4);
            footer.resize(static_cast<std::size_t>(len));
            // The footer ends where the 10-byte tail begins: in a 2,000-byte file with a 300-byte
            // footer, it is read from offset 1,690.
            if (::pread(fd, footer.data(), footer.size(), st.st_size - 10 - len) != len)
                state.SkipWithError("short");
            total += footer.size();
            ::close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
    // Counts files, as BM_SectorInfoListing does, so the two items-per-second figures compare
    // directly.
    state.SetItemsProcessed(state.iterations() * kSectorFiles);
}
BENCHMARK(BM_FooterReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
