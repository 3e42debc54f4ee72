// The terminal stand-in's server: the input is everything one connection sends (a library client's
// hello and requests, a control connection's commands, or anything else). Each connection ends, and
// the server serves the next.
#include "platform/simterm/simterm_server.hpp"
#include "platform/wire_fuzz/loopback_peer.hpp"
#include "testing/scratch_folder.hpp"

namespace {

struct Setup {
    norvane::testkit::ScratchFolder dir{"norvane-simterm-fuzz"};
    std::unique_ptr<norvane::simterm::SimTermServer> server;
    int served = 0;
    Setup() { renew(); }
    // The terminal keeps every order it was sent: a fresh one now and then bounds the memory.
    void renew() {
        server.reset();
        auto terminal = zoclient::sim::SimTerminal::create(zoclient::sim::Mode::Behavioural);
        terminal->add_account("A1", 2, 100000.0);
        terminal->set_position("A1", "600000.SH", 1000, 1000, 10.0);
        server = std::make_unique<norvane::simterm::SimTermServer>(terminal, dir.path().string());
    }
    ~Setup() { server.reset(); }  // before its folder goes
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (++setup.served % 256 == 0) setup.renew();
    norvane::fuzzing::connection_to(setup.server->port(), data, size);
    return 0;
}
