// BM_Floor: the least a back-test pass over 100,000 daily bars costs: a bare Python loop calling an
// empty hook 100,000 times, plus the engine calls the runner makes (one "runbar" per bar, one
// "index" with every bar) made from C++ through the in-process simulated service.
// BM_BacktestRun: run_file of a script with an empty handlebar over the same 100,000 bars in
// back-test mode, the back-test end delay set to 0 (goal: <= 1.2x BM_Floor).
// BM_IndexReport/N: a back-test run over N bars whose handlebar paints one value per bar, so the
// closing "index" report carries N painted values (goal: /200000 <= 12x /20000, linear).
// BM_StrategyCommand/<handlebar>: norvane-strategy back-tests a two-week window of 1m bars (2,400)
// as a user runs it, a child process against a norvane-simdata process that holds one month of them
// (5,040); "empty" runs an empty handlebar, "market_data" one that calls
// C.get_market_data(["close"], count=20) on every bar (goal: market_data <= 2x empty).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brovik/plexotools/embed.hpp"
#include "brovik/plexotools/py.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "common/paths.hpp"
#include "minute_bars.hpp"
#include "platform/datacenter/sim_service.hpp"
#include "testing/terminal_folders.hpp"

extern char** environ;

namespace {
namespace pt = brovik::plexotools;
namespace py = pybind11;
using norvane::Value;

constexpr int kBars = 100000;
constexpr std::int64_t kFirstBar = 631094400000;  // 1990-01-01 00:00 in UTC+8
constexpr std::int64_t kDay = 86400000;
const std::string kRequestId = "_bench";
constexpr std::size_t kRecordLimit = 100000;  // the records the service keeps unless told otherwise

std::vector<std::int64_t> bar_times(int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(kFirstBar + i * kDay);
    return out;
}

// `n` daily bars of one code.
Value bars_fixture(int n) {
    Value list = Value::array();
    for (auto t : bar_times(n)) {
        list.push_back(bench_strategy::bar_record(t, 10.0 + static_cast<double>(t / kDay % 97) * 0.01));
    }
    return Value{{"bars", {{"600000.SH", {{"1d", std::move(list)}}}}}};
}

// One kit folder and one in-process service per benchmark; the shared client connects to it.
struct Service {
    norvane::testing::KitFolder kit;
    norvane::testing::UserProfile profile;
    norvane::testing::TempDir data{"norvane-bench-data"};
    std::shared_ptr<datacenter::SimDataService> svc;

    explicit Service(Value fixture) {
        ::setenv("USERPROFILE", profile.path().c_str(), 1);
        ::setenv("TZ", "Asia/Shanghai", 1);
        brovik::zodatacenter::testing::set_kit_folder(kit.path());
        kit.write_ini();
        brovik::zodata::set_enable_hello(false);
        fixture["folders"]["data_dir"] = data.path().string();
        svc = datacenter::SimDataService::create(fixture);
        datacenter::sim::install_service(svc);
        auto s = svc;
        datacenter::set_client_factory([s] { return s->make_client(); });
        brovik::zodata::connect("", 58610);
        pt::ensure_interpreter();
    }
    ~Service() { brovik::zodata::disconnect(); }
};

void BM_Floor(benchmark::State& state) {
    Service s(bars_fixture(kBars));
    const auto times = bar_times(kBars);
    auto client = brovik::zodata::get_client();
    pt::PyRef loop, context;
    {
        pt::Gil gil;
        py::dict ns = pt::script_namespace();
        py::exec(R"(
def handlebar(C):
    pass
def loop(C, n):
    for i in range(n):
        handlebar(C)
C = ContextInfo()
)",
                 ns);
        loop = pt::PyRef(ns["loop"]);
        context = pt::PyRef(ns["C"]);
    }
    for (auto _ : state) {
        {
            pt::Gil gil;
            loop.get()(context.get(), kBars);
        }
        Value all = Value::array();
        for (auto t : times) {
            benchmark::DoNotOptimize(client->callFormula(
                kRequestId, "runbar", Value::to_bson(Value{{"timelist", Value::array({t})}})));
            all.push_back(t);
        }
        benchmark::DoNotOptimize(client->callFormula(
            kRequestId, "index",
            Value::to_bson(Value{{"timelist", std::move(all)}, {"outputs", Value::object()}})));
        s.svc->clear_calls();
    }
    pt::Gil gil;
    loop = pt::PyRef();
    context = pt::PyRef();
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// A script file in a folder of its own, and the run's parameters.
struct Script {
    norvane::testing::TempDir dir{"norvane-bench-script"};
    std::string path;
    explicit Script(const std::string& source) : path((dir.path() / "bench_strategy.py").string()) {
        norvane::testing::write_file(path, source);
        auto settings = pt::runner_settings();
        settings.backtest_end_delay = std::chrono::milliseconds(0);
        pt::set_runner_settings(settings);
    }
};
const char* const kParams =
    R"({"stock_code": "600000.SH", "period": "1d", "requestid": "bench", "quote_mode": "history",
        "trade_mode": "backtest"})";

// One run checked first (every bar walked, and painted when `painted`), then the timed runs.
void run_backtest(benchmark::State& state, Service& s, const Script& script, std::size_t bars, bool painted) {
    try {
        s.svc->set_record_limit(bars + 1000);  // every call of the checked run stays
        pt::run_strategy_file(script.path, kParams);
        const auto index = s.svc->calls("callFormula", "index");
        if (index.size() != 1 || index[0].args["param"]["timelist"].size() != bars ||
            (painted && index[0].args["param"]["outputs"].value("close", Value::object()).size() != bars) ||
            s.svc->calls("callFormula", "runbar").size() != bars) {
            state.SkipWithError("the run did not walk every bar");
            return;
        }
        s.svc->clear_calls();
        s.svc->set_record_limit(kRecordLimit);
        for (auto _ : state) {
            auto outcome = pt::run_strategy_file(script.path, kParams);
            if (!outcome.backtest) state.SkipWithError("no back-test result");
            s.svc->clear_calls();
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_BacktestRun(benchmark::State& state) {
    Service s(bars_fixture(kBars));
    Script script("def init(C):\n    pass\n\ndef handlebar(C):\n    pass\n");
    run_backtest(state, s, script, kBars, false);
}
BENCHMARK(BM_BacktestRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexReport(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Service s(bars_fixture(n));
    Script script("def handlebar(C):\n    C.paint(\"close\", 10.5)\n");
    run_backtest(state, s, script, static_cast<std::size_t>(n), true);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IndexReport)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the strategy command as a user runs it ----

// A child process with its standard streams sent to files (input empty); killed if still running.
class Child {
  public:
    Child(std::vector<std::string> args, const std::string& out, const std::string& err) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return _pid > 0; }
    // The exit status; -1 when it died of a signal.
    int wait() {
        int status = 0;
        if (_pid <= 0 || ::waitpid(_pid, &status, 0) != _pid) return -1;
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t _pid = -1;
};

// A norvane-simdata process announced under a profile of its own, serving `fixture`.
struct CommandService {
    norvane::testing::TempDir dir{"norvane-bench-command"};
    std::filesystem::path profile = dir.path() / "profile";
    std::unique_ptr<Child> service;

    explicit CommandService(const Value& fixture) {
        std::filesystem::create_directories(profile);
        norvane::testing::write_file(dir.path() / "fixture.json", fixture.dump());
        const auto bin = norvane::paths::executable_folder();
        service = std::make_unique<Child>(
            std::vector<std::string>{(bin / "norvane-simdata").string(), "--userprofile", profile.string(),
                                     "--instance", "bench", "--fixture",
                                     (dir.path() / "fixture.json").string()},
            (dir.path() / "simdata.out").string(), (dir.path() / "simdata.err").string());
        const auto announced = profile / ".brovik" / "bench";
        for (int i = 0; i < 5000 && service->started(); ++i) {
            if (std::filesystem::exists(announced / "running_status") &&
                std::filesystem::exists(announced / "zodata.cfg"))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        service.reset();
    }
};

void BM_StrategyCommand(benchmark::State& state, const char* handlebar) {
    CommandService s(bench_strategy::minute_bars_fixture("600000.SH", 21));
    if (!s.service) {
        state.SkipWithError("norvane-simdata did not start");
        return;
    }
    const auto script = s.dir.path() / "strategy.py";
    norvane::testing::write_file(script, std::string("def handlebar(C):\n    ") + handlebar + "\n");
    const std::string param =
        R"({"stock_code": "600000.SH", "period": "1m", "start_time": "20240108", "end_time": "20240119"})";
    const std::string out = (s.dir.path() / "run.out").string(), err = (s.dir.path() / "run.err").string();
    ::setenv("USERPROFILE", s.profile.c_str(), 1);
    for (auto _ : state) {
        Child run({(norvane::paths::executable_folder() / "norvane-strategy").string(), script.string(),
                   "--param", param},
                  out, err);
        if (run.wait() != 0) {
            state.SkipWithError("norvane-strategy failed (see its standard error)");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2400);
}
BENCHMARK_CAPTURE(BM_StrategyCommand, empty, "pass")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StrategyCommand, market_data, "C.get_market_data([\"close\"], count=20)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
