// Any text either fails to load with yaml::Error or loads to a tree that dump() writes and load()
// reads back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    norvane::Value v;
    try {
        v = norvane::yaml::load(text);
    } catch (const norvane::yaml::Error&) {
        return 0;
    }
    std::string written = norvane::yaml::dump(v);
    norvane::Value back = norvane::yaml::load(written);
    // Key order differs (the writer sorts); NaN compares unequal, so compare sorted JSON texts.
    if (nlohmann::json::parse(back.dump()) != nlohmann::json::parse(v.dump())) std::abort();
    return 0;
}
