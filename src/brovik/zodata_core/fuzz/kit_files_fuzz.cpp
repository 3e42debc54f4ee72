// The files the kit reads at start: the client settings (zodata.ini), the field-name table
// (config/metaInfo.json) and the data-service instance records (<profile>/.brovik/*/zodata.cfg). The
// first byte chooses the file, the rest is its text. Each ends in a result or an error.
#include <stdlib.h>

#include <filesystem>

#include "brovik/zodata_core/discovery.hpp"
#include "brovik/zodata_core/field_list.hpp"
#include "brovik/zodata_core/kit_folder.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "testing/scratch_folder.hpp"

namespace {
namespace fs = std::filesystem;

struct Setup {
    norvane::testkit::ScratchFolder scratch{"norvane-kit-fuzz"};
    fs::path root = scratch.path();
    Setup() {
        fs::create_directories(root / "kit" / "config");
        fs::create_directories(root / "profile" / ".brovik" / "one");
        ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
        brovik::zodatacenter::testing::set_kit_folder(root / "kit");
    }
};

using norvane::testkit::write_bytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    const uint8_t* text = data + 1;
    const size_t n = size - 1;
    try {
        switch (data[0] % 3) {
            case 0: {
                write_bytes(brovik::zodatacenter::client_settings_file(), text, n);
                auto client = datacenter::make_client();
                client->load_config(brovik::zodatacenter::client_settings_file().string(),
                                    brovik::zodatacenter::kClientSection);
                break;
            }
            case 1:
                write_bytes(brovik::zodatacenter::default_config_dir() / "metaInfo.json", text, n);
                brovik::zodata::testing::reset_field_list();
                for (const char* metaid : {"1", "2002", "x"}) brovik::zodata::get_field_list(metaid);
                break;
            default:
                write_bytes(setup.root / "profile" / ".brovik" / "one" / brovik::zoconn::kInstanceFile, text,
                            n);
                brovik::zoconn::scan_all_server_instance();
                break;
        }
    } catch (const std::exception&) {
        // a damaged file is an error, which is what is wanted
    }
    return 0;
}
