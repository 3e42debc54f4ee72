// The files the kit reads at start: the client settings (zodata.ini), the field-name table
// (config/metaInfo.json) and the data-service instance records (<profile>/.brovik/*/zodata.cfg). The
// first byte chooses the file, the rest is its text. Each ends in a result or an error.
#include <filesystem>

#include "brovik/zodata_core/discovery.hpp"
#include "brovik/zodata_core/field_list.hpp"
#include "brovik/zodata_core/fuzz/kit_fuzz_support.hpp"
#include "brovik/zodata_core/kit_folder.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "testing/scratch_folder.hpp"

namespace {
namespace fs = std::filesystem;

struct Setup : brovik::kitfuzz::KitScratch {
    Setup() : KitScratch("norvane-kit-fuzz") { fs::create_directories(profile / ".brovik" / "one"); }
};

using norvane::testkit::write_bytes;

void read_file(Setup& setup, uint8_t choice, const uint8_t* text, size_t n) {
    brovik::kitfuzz::quietly([&] {
        switch (choice % 3) {
            case 0: {
                write_bytes(brovik::zodatacenter::client_settings_file(), text, n);
                auto client = datacenter::make_client();
                client->load_config(brovik::zodatacenter::client_settings_file().string(),
                                    brovik::zodatacenter::kClientSection);
                break;
            }
            case 1:
                write_bytes(brovik::zodatacenter::default_config_dir() / "metaInfo.json", text, n);
                brovik::zodata::testkit::reset_field_list();
                for (const char* metaid : {"1", "2002", "x"}) brovik::zodata::get_field_list(metaid);
                break;
            default:
                write_bytes(setup.profile / ".brovik" / "one" / brovik::zoconn::kInstanceFile, text, n);
                brovik::zoconn::scan_all_server_instance();
                break;
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return brovik::kitfuzz::run_input<Setup>(data, size, read_file);
}
