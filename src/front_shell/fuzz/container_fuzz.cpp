// Any container text decrypts or fails with ConfigSecurityError; nothing else escapes.
#include <cstdint>
#include <string_view>

#include "common/config_security.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const norvane::ConfigSecurity security(std::string("fuzz-key"));
    try {
        (void)security.decrypt(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const norvane::ConfigSecurityError&) {
    }
    return 0;
}
