// The data service's side of the loopback wire: the input is everything one client connection sends
// (hello, calls, pings or anything else). Each connection ends, and the service serves the next.
#include <memory>

#include "common/log.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/wire_fuzz/frame_mutator.hpp"
#include "platform/wire_fuzz/loopback_peer.hpp"

namespace {

struct Setup {
    std::shared_ptr<datacenter::SimDataService> svc;
    std::unique_ptr<datacenter::LoopbackServer> server;
    Setup() {
        // Each bad connection is logged: quiet here, where nearly every input is one.
        norvane::log::channel("datacenter.server")->set_level(spdlog::level::off);
        datacenter::WireSettings ws;
        ws.handshake_timeout_ms = 200;
        ws.keepalive_ms = 100;
        ws.max_frame = 1 << 20;
        datacenter::set_wire_settings(ws);
        svc = datacenter::SimDataService::create(
            norvane::Value{{"generator", {{"count", 50}}}, {"sectors", {{"沪深A股", {"600000.SH"}}}}});
        svc->set_record_limit(16);  // every call is recorded: bounded, as for a long-running service
        server = datacenter::LoopbackServer::open(svc, "127.0.0.1", 0, 0);
        if (!server) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    norvane::fuzzing::connection_to(setup.server->port(), data, size);
    return 0;
}

// Numbers inside the frames are what the service's checks are about: reached through the frames.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return norvane::fuzzing::mutate_frames(data, size, max_size, seed, norvane::fuzzing::kDataWire);
}
