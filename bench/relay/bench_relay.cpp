// BM_RelayEndToEnd: 100,000 chat-robot frames from the loopback relay service, received, handed to
// the signal factory and stored in a real data.db. BM_FactoryAlone: the same messages straight into
// process_message. Both report messages per second; rss_growth_mb shows whether memory stays flat.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "network/relay_link.hpp"
#include "signal_mill/signal_mill.hpp"
#include "testing/files.hpp"
#include "testing/relay_server.hpp"

namespace {

namespace asio = boost::asio;
using norvane::Value;

// Both benchmarks handle this many messages per iteration, and the items-processed counts multiply
// by it, so their rates compare directly.
constexpr std::size_t kMessages = 100000;

// Builds the JSON text of message i: one plan header and two stock lines. The index ends the first
// stock line, so frame(7) carries "竞价 7" and no two messages have the same text.
std::string frame(std::size_t i) {
    Value msg = Value::object();
    msg["msgtype"] = "markdown";
    msg["markdown"]["title"] = "竞价选股";
    msg["markdown"]["text"] = "【Plan-A1: 首板】\n**600000** 示例甲 > 建仓信号 竞价 " + std::to_string(i) +
                              "\n**000001** 示例乙 > 观察";
    msg["timestamp"] = "2025-03-07T09:31:05";
    msg["mode"] = "relay";
    return msg.dump();
}

// Takes the second field of statm, the resident size in pages, and scales it by the page size:
// 25600 pages of 4096 bytes give 100 MB. If the file can't be read, resident stays 0 and so does
// the result.
double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

using norvane::testkit::TempDir;

void BM_RelayEndToEnd(benchmark::State& state) {
    const double rss_before = rss_mb();
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        norvane::testkit::RelayServer server({.lifetime = std::chrono::minutes(30)});
        server.set_ws_scripts(
            {{norvane::testkit::WsStep::many(kMessages, frame), norvane::testkit::WsStep::close()}});
        asio::io_context ctx;
        norvane::network::RelayLink link((dir.path() / "none.yaml").string(), server.ws_url(), {}, {}, {},
                                         (dir.path() / "store").string());
        state.ResumeTiming();
        // This only queues the coroutine; nothing connects until ctx.run() below, which returns
        // once no work is left. The detached token drops any exception the coroutine ends with, so
        // the session check after the run has to notice trouble.
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                if (co_await link.connect()) co_await link.receive_messages();
            },
            asio::detached);
        ctx.run();
        state.PauseTiming();
        // Exactly one connection and no recorded frames are expected; a second connection, for
        // example, would make the count 2 and mark the run as an error.
        if (server.frames().size() != 0 || server.connections() != 1)
            state.SkipWithError("unexpected session");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
    state.counters["rss_growth_mb"] = rss_mb() - rss_before;
}

void BM_FactoryAlone(benchmark::State& state) {
    std::vector<norvane::signal_mill::MessageData> messages;
    messages.reserve(kMessages);
    // The messages are built before the clock starts and before rss_before is read, so neither
    // their building time nor their memory counts in the results.
    for (std::size_t i = 0; i < kMessages; ++i) messages.emplace_back(frame(i));
    const double rss_before = rss_mb();
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        norvane::signal_mill::SignalMill mill(dir.path() / "store");
        state.ResumeTiming();
        for (const auto& m : messages) benchmark::DoNotOptimize(mill.process_message(m));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
    state.counters["rss_growth_mb"] = rss_mb() - rss_before;
}

// One iteration is already 100,000 messages, so the count is fixed at 1. Wall time is used because
// CPU time would leave out time spent waiting.
BENCHMARK(BM_RelayEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FactoryAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
