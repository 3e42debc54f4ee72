// Shared by the kit's file fuzzers: a scratch kit folder and user profile made the process's own, and
// the layout of an input (its first byte chooses the reader, the rest is the file). libFuzzer runs
// the inputs one at a time on one thread; the scratch folder lives until the process ends.
#pragma once
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "brovik/zodata_core/kit_folder.hpp"
#include "testing/scratch_folder.hpp"

namespace brovik::kitfuzz {

// A scratch folder holding kit/ (with config/) and profile/: the kit folder and USERPROFILE from now on.
struct KitScratch {
    explicit KitScratch(const std::string& prefix) : scratch(prefix) {
        std::filesystem::create_directories(kit / "config");
        std::filesystem::create_directories(profile);
        ::setenv("USERPROFILE", profile.c_str(), 1);
        brovik::zodatacenter::testkit::set_kit_folder(kit);
    }
    norvane::testkit::ScratchFolder scratch;
    std::filesystem::path root = scratch.path(), kit = root / "kit", profile = root / "profile";
};

// One input: its first byte is the reader's choice, the rest the file; an empty input chooses nothing.
// `read(setup, choice, file, size)` gets the process's one Setup, made at the first input.
template <class Setup, class Read>
int run_input(const std::uint8_t* data, std::size_t size, Read&& read) {
    static Setup setup;
    if (size == 0) return 0;
    read(setup, data[0], data + 1, size - 1);
    return 0;
}

// A damaged file ends in an error, which is what is wanted.
template <class F>
void quietly(F&& read) {
    try {
        read();
    } catch (const std::exception&) {
        // the error is the expected end
    }
}

}  // namespace brovik::kitfuzz
