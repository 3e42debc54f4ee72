// Resident memory through a trading day: the desk places filled orders on the loopback terminal
// (norvane-simterm, a child process), and the growth of both processes' resident memory is measured
// over the orders, after a warm-up that brings every pool and table to its working size.
//   bench_desk_memory [ORDERS]   (default 40000; 2000 more are the warm-up)
// Run twice: paced (at most 64 orders unfilled at a time) and unpaced (every order sent at once).
// Goals: the terminal grows by at most 600 bytes per filled order either way; the desk by what its
// never-shrinking sets hold (some 50 bytes per order). Exit code 1 when the terminal misses its goal.
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "platform/zoclient/wire.hpp"
#include "testing/process.hpp"
#include "trade/broker_desk/broker_desk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VmRSS of a process, in bytes (0 when it cannot be read).
std::size_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::size_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        in.ignore(1 << 10, '\n');
    }
    return 0;
}

// Places `n` buys of one lot, at most `window` unfilled at a time, and waits for every fill.
bool place_filled_orders(norvane::trade::BrokerDesk& desk, const std::atomic<std::int64_t>& filled,
                         std::int64_t n, std::int64_t window = 64) {
    const std::int64_t start = filled.load();
    for (std::int64_t i = 0; i < n; ++i) {
        while (i - (filled.load(std::memory_order_acquire) - start) >= window) std::this_thread::yield();
        if (!desk.buy("600000", 10.0, 100).first) return false;
    }
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (filled.load() - start < n) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(1ms);
    }
    // Let the last pushes' work (trade, position and asset pushes after the fill) settle.
    std::this_thread::sleep_for(200ms);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Under scripts/bench (Google Benchmark's flags) a short run answers with one JSON document.
    bool json = false, brief = false;
    std::int64_t orders = 40000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--benchmark_format=json") {
            json = true;
        } else if (arg.rfind("--benchmark_min_time", 0) == 0) {
            brief = true;
        } else if (arg.rfind("--benchmark_", 0) != 0) {
            orders = std::atoll(arg.c_str());
        }
    }
    if (brief) orders = 2000;
    if (orders <= 0) {
        std::fprintf(stderr, "usage: bench_desk_memory [ORDERS > 0]\n");
        return 2;
    }
    const std::int64_t warmup = 2000;
    ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
    auto lg = norvane::log::app();
    lg->sinks().clear();
    lg->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_st>());
    lg->set_level(spdlog::level::info);
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    norvane::modules::set_search_path({bin.parent_path() / "lib"});

    const fs::path dir = fs::temp_directory_path() / ("norvane-bench-memory-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string exe = (bin / "norvane-simterm").string();
    norvane::testkit::Child term({exe, "--user-data", dir.string(), "--account", "8800001:2:1e15"},
                                 {.out_file = "/dev/null", .keep_stderr = true});
    if (!term.started()) {
        std::fprintf(stderr, "cannot start %s\n", exe.c_str());
        return 2;
    }
    for (int i = 0; i < 500 && !zoclient::wire::read_port(dir.string()); ++i)
        std::this_thread::sleep_for(10ms);

    int rc = 0;
    {
        norvane::trade::BrokerDesk desk(dir.string(), "8800001");
        if (!desk.is_connected) {
            std::fprintf(stderr, "desk not connected: %s\n", desk.error_message().c_str());
            return 2;
        }
        std::atomic<std::int64_t> filled{0};
        desk.callback()->add_order_status_listener(
            norvane::trade::make_order_status_listener("filled", [&](const norvane::Value& info) {
                if (info["status_code"] == 56) filled.fetch_add(1, std::memory_order_release);
            }));
        if (!place_filled_orders(desk, filled, warmup)) {
            std::fprintf(stderr, "warm-up orders were not filled\n");
            return 2;
        }
        // Paced (at most 64 unfilled at a time), then as fast as the desk sends: a burst must not make
        // the terminal keep more.
        std::vector<std::string> results;
        for (const auto& [name, window] : {std::pair<const char*, std::int64_t>{"DeskMemory", 64},
                                           {"DeskMemoryUnpaced", std::numeric_limits<std::int64_t>::max()}}) {
            const std::size_t term0 = resident_bytes(term.pid()), desk0 = resident_bytes(::getpid());
            const auto t0 = std::chrono::steady_clock::now();
            if (!place_filled_orders(desk, filled, orders, window)) {
                std::fprintf(stderr, "orders were not filled (%s)\n", name);
                return 2;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const std::size_t term1 = resident_bytes(term.pid()), desk1 = resident_bytes(::getpid());
            auto per_order = [&](std::size_t a, std::size_t b) {
                return (static_cast<double>(b) - static_cast<double>(a)) / static_cast<double>(orders);
            };
            const double term_per = per_order(term0, term1), desk_per = per_order(desk0, desk1);
            char line[512];
            if (json) {
                std::snprintf(line, sizeof line,
                              "{\"name\": \"%s/%lld\", \"real_time\": %.3f, \"time_unit\": \"s\", "
                              "\"simterm_bytes_per_order\": %.1f, \"desk_bytes_per_order\": %.1f}",
                              name, static_cast<long long>(orders), seconds, term_per, desk_per);
                results.emplace_back(line);
            } else {
                std::printf("%s: filled orders: %lld in %.1f s (after %lld warm-up orders)\n", name,
                            static_cast<long long>(orders), seconds, static_cast<long long>(warmup));
                std::printf(
                    "norvane-simterm resident: %.1f MB -> %.1f MB, %.0f bytes per filled order (goal <= "
                    "600)\n",
                    static_cast<double>(term0) / 1e6, static_cast<double>(term1) / 1e6, term_per);
                std::printf("desk resident:            %.1f MB -> %.1f MB, %.0f bytes per filled order\n",
                            static_cast<double>(desk0) / 1e6, static_cast<double>(desk1) / 1e6, desk_per);
            }
            if (!brief && term_per > 600) rc = 1;  // a brief run is too short to judge the goal
        }
        if (json) {
            std::printf("{\"benchmarks\": [");
            for (std::size_t i = 0; i < results.size(); ++i)
                std::printf("%s%s", i ? ", " : "", results[i].c_str());
            std::printf("]}\n");
        }
        desk.stop();
    }
    term.signal(SIGTERM);
    term.wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
