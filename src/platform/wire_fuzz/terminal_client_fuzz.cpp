// The trading library's socket client against a terminal that takes its hello and then sends the
// input as its byte stream (connect answers, replies, records, events, anything). Every handler sees
// what a frame carries, connect ends, and so does stop.
#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "platform/frame_wire.hpp"
#include "platform/wire_fuzz/frame_mutator.hpp"
#include "platform/wire_fuzz/loopback_peer.hpp"
#include "platform/zoclient/remote_client.hpp"

namespace {

struct Setup {
    int listener = -1, port = 0;
    Setup() {
        // Each bad connection is logged: quiet here, where nearly every input is one.
        norvane::log::channel("zoclient.remote")->set_level(spdlog::level::off);
        listener = norvane::fuzzing::listen_loopback(port);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    std::thread peer([&] {
        int fd = ::accept4(setup.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) std::abort();
        norvane::testkit::bound_receive(fd, norvane::fuzzing::kHeldSeconds);
        if (norvane::frame_wire::read_frame(fd)) norvane::fuzzing::exchange(fd, data, size);
        ::close(fd);
    });
    static std::atomic<std::size_t> seen{0};  // handlers run on the client's reader thread
    zoclient::remote::RemoteClient client(setup.port, 7);
    for (int i = 0; i < zoclient::kSlotCount; ++i) {
        auto slot = static_cast<zoclient::Slot>(i);
        switch (zoclient::slot_kind(slot)) {
            case zoclient::SlotKind::SeqReply:
                client.bind(slot, zoclient::SeqReplyHandler([](zoclient::Seq, const norvane::Value& v) {
                                seen += v.dump().size();
                            }));
                break;
            case zoclient::SlotKind::Record:
                client.bind(
                    slot, zoclient::RecordHandler([](const norvane::Value& v) { seen += v.dump().size(); }));
                break;
            case zoclient::SlotKind::Event:
                client.bind(slot, zoclient::EventHandler([] { ++seen; }));
                break;
        }
    }
    client.setTimeout(0.5);
    client.start();
    client.connect();
    client.stop();  // the terminal's side reads until the client is gone
    peer.join();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return norvane::fuzzing::mutate_frames(data, size, max_size, seed, norvane::fuzzing::kTerminalWire);
}
