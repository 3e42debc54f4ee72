// Settings fixed when the product is built and installed (CMake cache values).
#pragma once
#include <string>

namespace norvane::install {

// Host (optionally host:port) of the relay service; cache value NORVANE_RELAY_HOST.
std::string relay_host();

// "wss://<relay host>/client": the relay client's default WebSocket endpoint.
std::string relay_client_url();

}  // namespace norvane::install
