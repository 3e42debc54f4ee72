/*
 * Exposes the relay host compiled in through a macro, and stops the build when that macro is
 * undefined.
 */
#include "common/install_settings.hpp"

#ifndef NORVANE_RELAY_HOST
#error "NORVANE_RELAY_HOST comes from the build (src/common/CMakeLists.txt)"
#endif

namespace norvane::install {

std::string relay_host() { return NORVANE_RELAY_HOST; }

std::string relay_client_url() { return "wss://" + relay_host() + "/client"; }

}  // namespace norvane::install
