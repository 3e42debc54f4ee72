// The kit's data client against a service that answers its hello and then sends the input as its
// byte stream (replies, pushes, anything). Every call ends, with a result or an error, and so does
// the client's shutdown.
#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/frame_wire.hpp"
#include "platform/wire_fuzz/frame_mutator.hpp"
#include "platform/wire_fuzz/loopback_peer.hpp"

namespace {

struct Setup {
    int listener = -1, port = 0;
    Setup() {
        // Each bad connection is logged: quiet here, where nearly every input is one.
        norvane::log::channel("datacenter.client")->set_level(spdlog::level::off);
        datacenter::WireSettings ws;
        ws.connect_timeout_ms = 1000;
        ws.handshake_timeout_ms = 1000;
        ws.keepalive_ms = 100;
        ws.max_frame = 1 << 20;
        datacenter::set_wire_settings(ws);
        listener = norvane::fuzzing::listen_loopback(port);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    namespace fw = norvane::frame_wire;
    std::thread peer([&] {
        int fd = ::accept4(setup.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) std::abort();
        norvane::testkit::bound_receive(fd, norvane::fuzzing::kHeldSeconds);
        if (fw::read_frame(fd)) {
            fw::write_frame(fd, norvane::Value{{"op", "hello"},
                                               {"magic", datacenter::wire::kMagic},
                                               {"version", datacenter::wire::kVersion}});
            norvane::fuzzing::exchange(fd, data, size);
        }
        ::close(fd);
    });
    auto client = datacenter::make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(setup.port));
    static std::atomic<int> pushes{0};  // queued pushes may run until the client is gone
    client->registerCommonControlCallback("watchbrovikstatus", [](const datacenter::PushData&) { ++pushes; });
    if (client->connect().code == 0) {
        try {
            client->get_server_tag();
        } catch (const std::exception&) {
        }
        try {
            client->get_peer_addr();  // after a lost connection: fails at once
        } catch (const std::exception&) {
        }
    }
    client->shutdown();
    peer.join();
    return 0;
}

// Numbers inside the frames are what the client's checks are about: reached through the frames.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return norvane::fuzzing::mutate_frames(data, size, max_size, seed, norvane::fuzzing::kDataWire);
}
