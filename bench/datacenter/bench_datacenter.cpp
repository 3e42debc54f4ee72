// BM_SharedClientCommand: get_client plus _BSON_call_common(commonControl, "getapiversion", {})
// against a norvane-simdata process on loopback. BM_RawLoopbackPingPong: the same request and reply
// frames, as bytes, echoed between two threads over a loopback socket: the floor of one round trip.
// Both report the latency percentiles p50_us and p99_us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "brovik/zodata_core/kit_folder.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zoutil.hpp"
#include "testing/build_dir.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/waiting.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvane::Value;

// Serves as the fixed iteration count of both benchmarks and as the reserved sample count, so
// push_back does not reallocate during a run.
constexpr int kIterations = 20000;

// Sorts the caller's samples in place and picks by a truncated index, without interpolation: with
// 20000 samples, p50 is index 9999 (from 9999.5) and p99 is index 19799 (from 19799.01). No
// samples give 0.
void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
}

// A norvane-simdata process announced in a temporary profile; killed at the end.
struct Service {
    // Must be declared before child: the command line needs its path, and members are destroyed in
    // reverse order, so the folder outlives the child object.
    norvane::testkit::TempDir root{"bench-datacenter"};
    // The benchmark's standard output carries its results (--benchmark_format=json): the service's
    // lines go to standard error.
    norvane::testkit::Child child{
        norvane::testkit::build_command("norvane-simdata",
                                        {"--userprofile", root.path().string(), "--instance", "bench"}),
        {.to_our_stderr = true}};
    // Stays 0 until the service has announced its port; callers take 0 as a failed start.
    int port = 0;

    Service() {
        norvane::testkit::write_file(root / "kit" / "zodata.ini", "[client_zodata]\n");
        fs::create_directories(root / "kit" / "config");
        const fs::path cfg = root / ".brovik" / "bench" / "zodata.cfg";
        norvane::testkit::eventually(
            [&] {
                try {
                    // An exception from reading or parsing counts as not ready yet, and the file
                    // is tried again.
                    port = norvane::parse_json(norvane::testkit::slurp(cfg)).value("port", 0);
                } catch (const std::exception&) {
                }
                // Also stops when the process has exited, so a failed start does not use up the
                // ten seconds.
                return port != 0 || !child.running();
            },
            std::chrono::seconds(10));
    }
    ~Service() {
        child.signal(SIGTERM);
        child.wait();
    }
};

// Starting the service and connecting happen before the loop and are not timed.
void BM_SharedClientCommand(benchmark::State& state) {
    Service service;
    if (service.port == 0) {
        state.SkipWithError("norvane-simdata did not start");
        return;
    }
    brovik::zodatacenter::testkit::set_kit_folder(service.root / "kit");
    brovik::zodata::set_enable_hello(false);
    brovik::zodata::connect("", service.port);
    const Value empty = Value::object();
    std::vector<double> us;
    us.reserve(kIterations);
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Inside the timed part on purpose: the latency covers getting the client as well as the
        // call.
        auto client = brovik::zodata::get_client();
        Value r =
            brovik::zodata::_BSON_call_common(brovik::zodata::common_control(client), "getapiversion", empty);
        benchmark::DoNotOptimize(r);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, us);
    // Comes before the local service is destroyed on return, so the client disconnects while the
    // process has not yet been told to stop.
    brovik::zodata::disconnect();
}

// Exactly the frames the client and the service exchange for that command.
std::vector<std::uint8_t> frame_bytes(const Value& frame) {
    std::vector<std::uint8_t> body = Value::to_cbor(frame);
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out(4 + body.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::memcpy(out.data() + 4, body.data(), body.size());
    return out;
}

// send may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a closed peer into a false result, where SIGPIPE would end the process.
bool write_all(int fd, const std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// The size of b on entry is the number of bytes to wait for. A peer that closes early makes recv
// return 0, which gives false.
bool read_exact(int fd, std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::recv(fd, b.data() + off, b.size() - off, 0);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void BM_RawLoopbackPingPong(benchmark::State& state) {
    // Parameters and results travel as BSON bytes inside a binary value of the CBOR frame. Both
    // frames are built once, before the loop, so encoding is not part of the floor.
    auto bson = [](const Value& v) { return Value::binary(Value::to_bson(v)); };
    const auto request = frame_bytes(Value{{"op", "call"},
                                           {"id", 1},
                                           {"iface", "commonControl"},
                                           {"name", "getapiversion"},
                                           {"args", {{"param", bson(Value::object())}}}});
    const auto reply =
        frame_bytes(Value{{"op", "reply"},
                          {"id", 1},
                          {"ok", true},
                          {"result", bson(Value{{"apiversion", "1"}, {"downloadversion", 2}})}});

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, so the kernel picks a free one at bind; getsockname then
    // writes it back here for connect to use.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd, 1);
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect and then accept, because the kernel completes the handshake from the
    // listen backlog.
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        state.SkipWithError("loopback connect failed");
        return;
    }
    int sfd = ::accept(lfd, nullptr, nullptr);
    // Switches off Nagle's algorithm on both ends, so small frames are sent without waiting for
    // acknowledgements.
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Counts bytes and does not parse them: each request.size() bytes received is answered with
    // the ready reply. The loop ends when a read or a write fails.
    std::thread echo([&] {
        std::vector<std::uint8_t> in(request.size());
        while (read_exact(sfd, in) && write_all(sfd, reply)) {
        }
    });
    std::vector<std::uint8_t> in(reply.size());
    std::vector<double> us;
    us.reserve(kIterations);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!write_all(cfd, request) || !read_exact(cfd, in)) {
            state.SkipWithError("echo failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(cfd, SHUT_RDWR);
    // The shutdown above ends the thread's blocked read; without it this join would not return.
    // The descriptors are closed only afterwards, when the thread no longer uses them.
    echo.join();
    ::close(cfd);
    ::close(sfd);
    ::close(lfd);
    report(state, us);
}

}  // namespace

// A fixed iteration count skips the trial runs that would search for one, each of which would
// start another service process.
BENCHMARK(BM_SharedClientCommand)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoopbackPingPong)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
