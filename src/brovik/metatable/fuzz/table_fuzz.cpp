// The readers of the terminal's column files over damaged files: the tabular reader (table and BSON
// forms, with time and code filters), the sector reader and read_feather. The first byte chooses the
// reader, the rest is the file. Every input ends in an error or a result, never in a crash, minutes of
// work or gigabytes.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "brovik/marketdata/marketdata.hpp"
#include "brovik/metatable/get_arrow.hpp"
#include "brovik/metatable/meta_config.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/zodata_core/fuzz/kit_fuzz_support.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/scratch_folder.hpp"

namespace {
namespace fs = std::filesystem;
using norvane::Value;

// Holds the scratch paths and the simulated service that the readers work against. The paths are
// fixed, and read_file writes the chosen file there before it reads it.
struct Setup : brovik::kitfuzz::KitScratch {
    fs::path data, tabular_file, sector_folder, feather_file;
    std::shared_ptr<datacenter::SimDataService> svc;

    Setup() : KitScratch("norvane-table-fuzz") {
        data = root / "data";
        tabular_file = brovik::metatable::tabular_file(data.string(), "bond_rating");
        sector_folder = data / "SectorData" / "latest";
        feather_file = root / "param.fe";
        // The folders are made once here because read_file only writes files into them.
        fs::create_directories(tabular_file.parent_path());
        fs::create_directories(sector_folder);
        std::ofstream(kit / "zodata.ini") << "[client_zodata]\ntimeout=5\n";
        std::ofstream(kit / "config" / "metaInfo.json") << "{}";

        // The one table declared is the one read_file asks for. Its keys G and S are read from the
        // file columns _time and _stock, and the other fields from columns named rating and score,
        // so an input with those column names gets past the column lookup.
        const Value tables =
            Value::parse(R"([{"I": 2002, "modelName": "bond_rating", "tableNameCn": "债券评级",
            "fields": {"G": {"modelName": "time", "type": "long"}, "S": {"modelName": "code", "type": "string"},
                       "0": {"modelName": "rating", "type": "string"}, "1": {"modelName": "score", "type": "int"}}}])");
        svc = datacenter::SimDataService::create(
            Value{{"folders", {{"data_dir", data.string()}}}, {"tables", tables}});
        datacenter::sim::install_service(svc);
        // The factory captures its own shared_ptr, so the service lives as long as the factory
        // does and does not depend on this struct.
        auto s = svc;
        datacenter::set_client_factory([s] { return s->make_client(); });
        brovik::zodata::set_enable_hello(false);
        // The factory has to be in place before this connect, so that the client comes from the
        // simulated service. The table maps are loaded last, over that connection.
        brovik::zodata::connect("", 41999);
        brovik::metatable::loaded_maps(true);
    }
};

using brovik::kitfuzz::quietly;
using norvane::testkit::write_bytes;

// The remainder by 3 picks the reader, so every byte value is valid: 7 gives 1, the sector reader,
// and 8 gives 2, the default branch.
void read_file(Setup& setup, uint8_t choice, const uint8_t* file, size_t file_size) {
    switch (choice % 3) {
        case 0:
            write_bytes(setup.tabular_file, file, file_size);
            // The three reads differ in their filters. This one has only an end limit and takes
            // every code; the next combines a code, a start limit and a count of 2; the last
            // builds one document per row.
            quietly([] {
                (void)brovik::metatable::get_tabular_fe_data({}, {"bond_rating"}, "", "", "20240102");
            });
            quietly([] {
                (void)brovik::metatable::get_tabular_fe_data({"110001.SH"}, {"bond_rating.rating"}, "",
                                                             "20240101", "", 2);
            });
            quietly([] {
                (void)brovik::metatable::get_tabular_fe_bson({}, {"bond_rating"}, "", "20240101", "");
            });
            break;
        case 1:
            write_bytes(setup.sector_folder / "S.fe", file, file_size);
            quietly([&] { (void)brovik::zodata::sector_info_in(setup.sector_folder.string(), "S"); });
            // The same folder is read again without naming a sector, which takes the other form of
            // the call over the same damaged file.
            quietly([&] { (void)brovik::zodata::sector_info_in(setup.sector_folder.string()); });
            break;
        default:
            write_bytes(setup.feather_file, file, file_size);
            quietly([&] { (void)brovik::zodata::read_feather(setup.feather_file.string()); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return brovik::kitfuzz::run_input<Setup>(data, size, read_file);
}
