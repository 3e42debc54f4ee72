// Start-up cost: the whole product (launcher, shell, configuration, window, updater) against a bare
// Qt program, each iteration one child process from start to exit on the offscreen platform.
#include <benchmark/benchmark.h>

#include <chrono>

#include "testing/norvane_tree.hpp"

namespace {

using norvane::testkit::Child;
using norvane::testkit::Tree;

void run_child(benchmark::State& state, const std::filesystem::path& program,
               const norvane::testkit::EnvChanges& env, const std::filesystem::path& cwd) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Child child({program.string()}, {.env = env, .cwd = cwd});
        auto result = child.finish();
        auto stop = std::chrono::steady_clock::now();
        if (result.status != 0) {
            state.SkipWithError("child process failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}

void BM_NorvaneStartup(benchmark::State& state) {
    Tree tree;
    tree.drop_variant("primary_view_quitting", "primary_view");
    run_child(state, tree.bin / "norvane", tree.env(), tree.work);
}

void BM_BareQtStartup(benchmark::State& state) {
    Tree tree;  // same environment and folders as the product run
    run_child(state, std::filesystem::path(NORVANE_BARE_QT), tree.env(), tree.work);
}

// Both programs in turns, so a machine whose load changes during the run weighs on both alike;
// the counter "ratio" is the product's total time over the baseline's.
void BM_StartupRatio(benchmark::State& state) {
    Tree tree;
    tree.drop_variant("primary_view_quitting", "primary_view");
    const auto env = tree.env();
    double product = 0, bare = 0;
    auto time_one = [&](const std::filesystem::path& program) {
        auto start = std::chrono::steady_clock::now();
        Child child({program.string()}, {.env = env, .cwd = tree.work});
        bool ok = child.finish().status == 0;
        return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1.0;
    };
    for (auto _ : state) {
        double b = time_one(NORVANE_BARE_QT);
        double p = time_one(tree.bin / "norvane");
        if (b < 0 || p < 0) {
            state.SkipWithError("child process failed");
            return;
        }
        bare += b;
        product += p;
        state.SetIterationTime(b + p);
    }
    state.counters["ratio"] = bare > 0 ? product / bare : 0;
    state.counters["bare_ms"] = bare * 1000 / static_cast<double>(state.iterations());
    state.counters["norvane_ms"] = product * 1000 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_StartupRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_BareQtStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NorvaneStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
