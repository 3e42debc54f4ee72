// The reader of the terminal's extend-data folders over damaged files: the input is the config
// document, a zero byte, then the data file. Every read ends in data or an error.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "brovik/zoextend/zoextend.hpp"
#include "testing/scratch_folder.hpp"

namespace {
namespace fs = std::filesystem;

struct Setup {
    norvane::testkit::ScratchFolder scratch{"norvane-extend-fuzz"};
    fs::path root = scratch.path(), dir = root / "EP" / "f_Xdat";
    Setup() { fs::create_directories(dir); }
};

using norvane::testkit::write_bytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const uint8_t* split = std::find(data, data + size, 0);
    write_bytes(setup.dir / "config", data, static_cast<size_t>(split - data));
    const uint8_t* rest = split == data + size ? split : split + 1;
    write_bytes(setup.dir / "data", rest, static_cast<size_t>(data + size - rest));
    brovik::zoextend::WaitSettings wait;
    wait.limit = std::chrono::milliseconds(0);
    brovik::zoextend::Extender ext(setup.root, wait);
    for (const norvane::Value& times : {norvane::Value(), norvane::Value(-1), norvane::Value("20200102")}) {
        try {
            ext.show_extend_data("f", times);
        } catch (const std::exception&) {
            // a damaged folder is an error, which is what is wanted
        }
    }
    return 0;
}
