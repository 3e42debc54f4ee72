// The terminal stand-in's server: the input is everything one connection sends (a library client's
// hello and requests, a control connection's commands, or anything else). Each connection ends, and
// the server serves the next. A library client's requests are handled by the terminal after they are
// read, and those still queued when the connection ends are dropped: so that an input's requests are
// all handled every time it runs, a request of our own follows them and its answer is awaited first.
#include "platform/frame_wire.hpp"
#include "platform/simterm/simterm_server.hpp"
#include "platform/wire_fuzz/frame_mutator.hpp"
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

constexpr std::int64_t kLastSeq = std::int64_t{1} << 62;

// Whether the input is whole frames, one of them a library client's hello: a request after them is
// then answered unless the terminal ends the connection.
bool whole_frames_with_hello(const uint8_t* data, size_t size) {
    bool hello = false;
    for (size_t pos = 0; pos < size;) {
        if (size - pos < 4) return false;
        const size_t n = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) |
                         (size_t{data[pos + 2]} << 8) | size_t{data[pos + 3]};
        if (n > size - pos - 4) return false;
        const norvane::Value v = norvane::decode_cbor(data + pos + 4, data + pos + 4 + n);
        const norvane::Value* op = norvane::find_key(v, "op");
        const norvane::Value* role = norvane::find_key(v, "role");
        if (op && op->is_string() && *op == "hello" && (!role || (role->is_string() && *role != "control")))
            hello = true;
        pos += 4 + n;
    }
    return hello;
}

// The input, then (for a library client's whole frames) a query whose answer says the terminal has
// handled every request before it; then the usual end of the exchange.
void exchange_in_full(int port, const uint8_t* data, size_t size) {
    if (!whole_frames_with_hello(data, size)) {
        norvane::fuzzing::connection_to(port, data, size);
        return;
    }
    const int threads = norvane::fuzzing::thread_count();
    int fd = norvane::testkit::dial_loopback(port);
    if (fd < 0) std::abort();
    norvane::testkit::send_all(fd, {data, size});
    const norvane::Value last{{"op", "request"},
                              {"sender", "queryStockAssetWithSeq"},
                              {"class", "StockAssetReq"},
                              {"seq", kLastSeq},
                              {"fields", {{"m_strAccountID", "A1"}}}};
    norvane::testkit::send_all(fd, norvane::testkit::length_prefixed(norvane::Value::to_cbor(last)));
    // Bounded: a control command in the input may have ended the terminal's clients.
    norvane::testkit::bound_receive(fd, 3);
    while (auto frame = norvane::frame_wire::read_frame(fd)) {
        const norvane::Value* seq = norvane::find_key(*frame, "seq");
        if (seq && seq->is_number_integer() && *seq == kLastSeq) break;
    }
    norvane::fuzzing::exchange(fd, nullptr, 0);
    ::close(fd);
    for (int i = 0; i < 2000 && norvane::fuzzing::thread_count() > threads; ++i) ::usleep(1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (++setup.served % 256 == 0) setup.renew();
    exchange_in_full(setup.server->port(), data, size);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return norvane::fuzzing::mutate_frames(data, size, max_size, seed, norvane::fuzzing::kTerminalWire);
}
