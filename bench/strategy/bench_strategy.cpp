// BM_Floor: the least a back-test pass over 100,000 daily bars costs: an empty hook called 100,000
// times from C++, plus the engine calls the runner makes (the report that opens the run,
// one "runbar" per bar, one "index" with every bar) made from C++ through the in-process simulated
// service, so the engine does for them what it does for a run's own reports.
// BM_BacktestRun: run_file of a script with an empty handlebar over the same 100,000 bars in
// back-test mode, the back-test end delay set to 0 (goal: <= 1.2x BM_Floor); BM_BacktestRatio times
// the two in turn and reports the ratio.
// BM_IndexReport/N: a back-test run over N bars whose handlebar paints one value per bar, so the
// closing "index" report carries N painted values (goal: /200000 <= 12x /20000, linear).
// BM_StrategyCommand/<handlebar>: norvane-strategy back-tests a two-week window of 1m bars (2,400)
// as a user runs it, a child process against a norvane-simdata process that holds one month of them
// (5,040); "empty" runs an empty handlebar, "market_data" one that calls
// C.get_market_data(["close"], count=20) on every bar. BM_StrategyCommandRatio times the two in turn:
// "per_call" is the cost of one read ((reading run - empty run) / bars) over the p50 of a raw
// loopback round trip of a command's frames measured in the same run (the bytes and the echo of
// bench_datacenter's BM_RawLoopbackPingPong; goal <= 2), "ratio" the reading run over the empty one.
// BM_CliBacktestRatio: per bar of a norvane-strategy back-test of 24,000 1m bars with an empty
// handlebar against norvane-simdata, less a one-bar run of the same set-up (start-up and the bar
// history left out), over per bar of the in-process BM_BacktestRun, timed in turn (goal <= 4).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brovik/plexotools/embed.hpp"
#include "brovik/plexotools/internal/py.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zodata_core/zodatacenter.hpp"
#include "common/paths.hpp"
#include "minute_bars.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/frame_wire.hpp"
#include "testing/process.hpp"
#include "testing/service_fixture.hpp"
#include "testing/terminal_folders.hpp"
#include "testing/waiting.hpp"

namespace {
namespace pt = brovik::plexotools;
namespace py = pybind11;
using norvane::Value;

constexpr int kBars = 100000;
constexpr std::int64_t kFirstBar = 631094400000;  // 1990-01-01 00:00 in UTC+8
constexpr std::int64_t kDay = 86400000;
// The form of a run's request id: the caller's id, "_", the run's guid.
const std::string kRequestId = "bench_6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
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
struct Service : norvane::testkit::ServiceFixture {
    explicit Service(Value fixture)
        : ServiceFixture(std::move(fixture),
                         [](datacenter::SimDataService&) { ::setenv("TZ", "Asia/Shanghai", 1); }) {
        pt::ensure_interpreter();
    }
};

// The floor's pass: the hook calls and the engine calls of one back-test over the fixture's bars.
class FloorPass {
  public:
    explicit FloorPass(Service& s) : _s(s), _times(bar_times(kBars)), _client(brovik::zodata::get_client()) {
        pt::Gil gil;
        py::dict ns = pt::script_namespace();
        py::exec("def handlebar(C):\n    pass\nC = ContextInfo()\n", ns);
        _hook = pt::PyRef(ns["handlebar"]);
        _context = pt::PyRef(ns["C"]);
        // The bar reports as the engine gets them, encoded before the clock runs.
        for (auto t : _times) _reports.push_back(Value::to_bson(Value{{"timelist", Value::array({t})}}));
        // The run the engine keeps for the bars reported: it marks the back-test account at every
        // bar, as it does for the runner's own reports (the report is the one the runner sends for
        // the benchmark's run).
        _open_run = Value::to_bson(Value{
            {"config", {{"request_id", kRequestId}, {"quote_mode", "history"}, {"trade_mode", "backtest"}}},
            {"quote",
             {{"stock_code", "600000.SH"},
              {"stockcode", "600000"},
              {"market", "SH"},
              {"period", "1d"},
              {"start_time", ""},
              {"end_time", ""},
              {"dividend_type", "none"}}},
            {"trade", Value::object()},
            {"backtest",
             {{"start_time", ""},
              {"end_time", ""},
              {"asset", 1000000.0},
              {"margin_ratio", 0.05},
              {"slippage_type", 2},
              {"slippage", 0.0},
              {"max_vol_rate", 0.0},
              {"comsisson_type", 0},
              {"open_tax", 0.0},
              {"close_tax", 0.0},
              {"min_commission", 0.0},
              {"open_commission", 0.0},
              {"close_commission", 0.0},
              {"close_today_commission", 0.0},
              {"benchmark", "000300.SH"}}}});
        (*this)();  // untimed, as the run's checked pass: memory first touched is not counted
    }
    ~FloorPass() {
        pt::Gil gil;
        _hook = pt::PyRef();
        _context = pt::PyRef();
    }
    FloorPass(const FloorPass&) = delete;
    FloorPass& operator=(const FloorPass&) = delete;

    void operator()() {
        _client->callFormula(kRequestId, "initcomplete", _open_run);
        {
            pt::Gil gil;
            PyObject* fn = _hook.get().ptr();
            PyObject* c = _context.get().ptr();
            for (int i = 0; i < kBars; ++i) {
                PyObject* r = PyObject_CallOneArg(fn, c);
                if (!r) throw py::error_already_set();
                Py_DECREF(r);
            }
        }
        Value all = Value::array();
        for (std::size_t i = 0; i < _times.size(); ++i) {
            benchmark::DoNotOptimize(_client->callFormula(kRequestId, "runbar", _reports[i]));
            all.push_back(_times[i]);
        }
        benchmark::DoNotOptimize(_client->callFormula(
            kRequestId, "index",
            Value::to_bson(Value{{"timelist", std::move(all)}, {"outputs", Value::object()}})));
        _s.svc->clear_calls();
    }

  private:
    Service& _s;
    std::vector<std::int64_t> _times;
    brovik::zodata::ClientPtr _client;
    pt::PyRef _hook, _context;
    std::vector<datacenter::Bson> _reports;
    datacenter::Bson _open_run;
};

void BM_Floor(benchmark::State& state) {
    Service s(bars_fixture(kBars));
    FloorPass pass(s);
    for (auto _ : state) pass();
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A script file in a folder of its own, and the run's parameters.
struct Script {
    norvane::testkit::TempDir dir{"norvane-bench-script"};
    std::string path;
    explicit Script(const std::string& source) : path((dir.path() / "bench_strategy.py").string()) {
        norvane::testkit::write_file(path, source);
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
BENCHMARK(BM_BacktestRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The run and the floor in turn within each iteration, so a machine's changing load weighs on both
// alike; the counter "ratio" is the run's time over the floor's (goal: <= 1.2).
void BM_BacktestRatio(benchmark::State& state) {
    Service s(bars_fixture(kBars));
    FloorPass floor(s);
    Script script("def init(C):\n    pass\n\ndef handlebar(C):\n    pass\n");
    pt::run_strategy_file(script.path, kParams);  // untimed, as the floor's first pass
    s.svc->clear_calls();
    double run_s = 0, floor_s = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        floor();
        const auto b = std::chrono::steady_clock::now();
        pt::run_strategy_file(script.path, kParams);
        s.svc->clear_calls();
        const auto c = std::chrono::steady_clock::now();
        floor_s += std::chrono::duration<double>(b - a).count();
        run_s += std::chrono::duration<double>(c - b).count();
    }
    state.counters["ratio"] = floor_s > 0 ? run_s / floor_s : 0.0;
}
BENCHMARK(BM_BacktestRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6);

void BM_IndexReport(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Service s(bars_fixture(n));
    Script script("def handlebar(C):\n    C.paint(\"close\", 10.5)\n");
    run_backtest(state, s, script, static_cast<std::size_t>(n), true);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_IndexReport)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the strategy command as a user runs it ----

// A norvane-simdata process announced under a profile of its own, serving `fixture`.
struct CommandService {
    norvane::testkit::TempDir dir{"norvane-bench-command"};
    std::filesystem::path profile = dir.path() / "profile";
    std::unique_ptr<norvane::testkit::Child> service;

    explicit CommandService(const Value& fixture) {
        std::filesystem::create_directories(profile);
        norvane::testkit::write_file(dir.path() / "fixture.json", fixture.dump());
        const auto bin = norvane::paths::executable_folder();
        service = std::make_unique<norvane::testkit::Child>(
            std::vector<std::string>{(bin / "norvane-simdata").string(), "--userprofile", profile.string(),
                                     "--instance", "bench", "--fixture",
                                     (dir.path() / "fixture.json").string()},
            norvane::testkit::ChildOptions{.out_file = dir.path() / "simdata.out",
                                           .err_file = dir.path() / "simdata.err"});
        const auto announced = profile / ".brovik" / "bench";
        auto is_announced = [&] {
            return std::filesystem::exists(announced / "running_status") &&
                   std::filesystem::exists(announced / "zodata.cfg");
        };
        if (service->started() && norvane::testkit::eventually(is_announced, std::chrono::seconds(10)))
            return;
        service.reset();
    }
};

const char* const kTwoWeeks =
    R"({"stock_code": "600000.SH", "period": "1m", "start_time": "20240108", "end_time": "20240119"})";

// Runs norvane-strategy with the script `handlebar_line` (the body of handlebar) with `param`;
// its wall time in seconds, or a negative number when it failed.
double command_run(const CommandService& s, const std::string& name, const std::string& handlebar_line,
                   const std::string& param = kTwoWeeks) {
    const auto script = s.dir.path() / (name + ".py");
    norvane::testkit::write_file(script, "def handlebar(C):\n    " + handlebar_line + "\n");
    const auto start = std::chrono::steady_clock::now();
    norvane::testkit::Child run({(norvane::paths::executable_folder() / "norvane-strategy").string(),
                                 script.string(), "--param", param},
                                {.env = {{"USERPROFILE", s.profile.string()}},
                                 .out_file = s.dir.path() / (name + ".out"),
                                 .err_file = s.dir.path() / (name + ".err")});
    if (run.wait(std::chrono::minutes(10)) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* const kMarketDataRead = "C.get_market_data([\"close\"], count=20)";

void BM_StrategyCommand(benchmark::State& state, const char* handlebar) {
    CommandService s(bench_strategy::minute_bars_fixture("600000.SH", 21));
    if (!s.service) {
        state.SkipWithError("norvane-simdata did not start");
        return;
    }
    for (auto _ : state)
        if (command_run(s, "strategy", handlebar) < 0) {
            state.SkipWithError("norvane-strategy failed (see its standard error)");
            break;
        }
    state.SetItemsProcessed(state.iterations() * 2400);
}
BENCHMARK_CAPTURE(BM_StrategyCommand, empty, "pass")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StrategyCommand, market_data, kMarketDataRead)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- a raw loopback round trip ----

// The bytes the wire sends for `frame`, as the client writes them.
std::vector<std::uint8_t> frame_bytes(const Value& frame) {
    std::vector<std::uint8_t> out;
    norvane::frame_wire::append_frame(out, frame);
    return out;
}

bool write_all(int fd, const std::vector<std::uint8_t>& b) {
    return norvane::frame_wire::send_all(fd, b.data(), b.size());
}

bool read_exact(int fd, std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::recv(fd, b.data() + off, b.size() - off, 0);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// The median of `rounds` round trips of a command's request and reply frames echoed between two
// threads over a loopback socket, in microseconds (negative on failure): the floor of one call.
double raw_round_trip_p50_us(int rounds) {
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
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(cfd);
        ::close(lfd);
        return -1;
    }
    int sfd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([&] {
        std::vector<std::uint8_t> in(request.size());
        while (read_exact(sfd, in) && write_all(sfd, reply)) {
        }
    });
    std::vector<std::uint8_t> in(reply.size());
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!write_all(cfd, request) || !read_exact(cfd, in)) break;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ::shutdown(cfd, SHUT_RDWR);
    echo.join();
    ::close(cfd);
    ::close(sfd);
    ::close(lfd);
    if (us.size() != static_cast<std::size_t>(rounds)) return -1;
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
    return us[us.size() / 2];
}

// The two runs in turn within each iteration, so a machine's changing load weighs on both alike,
// and a raw round trip's p50 measured meanwhile.
void BM_StrategyCommandRatio(benchmark::State& state) {
    CommandService s(bench_strategy::minute_bars_fixture("600000.SH", 21));
    if (!s.service) {
        state.SkipWithError("norvane-simdata did not start");
        return;
    }
    double empty = 0, reading = 0;
    std::vector<double> p50s;
    for (auto _ : state) {
        const double e = command_run(s, "empty", "pass"), r = command_run(s, "reading", kMarketDataRead);
        const double p50 = raw_round_trip_p50_us(20000);
        if (e < 0 || r < 0 || p50 <= 0) {
            state.SkipWithError("norvane-strategy or the loopback round trip failed");
            return;
        }
        empty += e;
        reading += r;
        p50s.push_back(p50);
    }
    std::sort(p50s.begin(), p50s.end());
    const double p50 = p50s[p50s.size() / 2];
    const double per_read_us = (reading - empty) / static_cast<double>(state.iterations()) / 2400 * 1e6;
    state.counters["ratio"] = empty > 0 ? reading / empty : 0.0;
    state.counters["per_read_us"] = per_read_us;
    state.counters["pingpong_p50_us"] = p50;
    state.counters["per_call"] = per_read_us / p50;
    state.counters["reads_bars_per_s"] = 2400 / (reading / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StrategyCommandRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr int kCliDays = 100;  // 24,000 1m bars

// The three runs in turn within each iteration: the whole back-test, the one-bar run and the
// in-process run of BM_BacktestRun.
void BM_CliBacktestRatio(benchmark::State& state) {
    CommandService cli(bench_strategy::minute_bars_fixture("600000.SH", kCliDays));
    if (!cli.service) {
        state.SkipWithError("norvane-simdata did not start");
        return;
    }
    const std::size_t bars = bench_strategy::bar_times(kCliDays).size();
    const std::string all = R"({"stock_code": "600000.SH", "period": "1m"})";
    // The first bar alone (2024-01-02 09:31): the same start-up and bar history, one handlebar.
    const std::string one = R"({"stock_code": "600000.SH", "period": "1m", "start_time": "20240102093100",
                                "end_time": "20240102093100"})";
    Service s(bars_fixture(kBars));
    Script script("def init(C):\n    pass\n\ndef handlebar(C):\n    pass\n");
    double whole = 0, single = 0, in_process = 0;
    try {
        pt::run_strategy_file(script.path, kParams);  // untimed, as BM_BacktestRun's checked run
        s.svc->clear_calls();
        for (auto _ : state) {
            const double w = command_run(cli, "whole", "pass", all), o = command_run(cli, "one", "pass", one);
            const auto a = std::chrono::steady_clock::now();
            pt::run_strategy_file(script.path, kParams);
            s.svc->clear_calls();
            const double r = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
            if (w < 0 || o < 0) {
                state.SkipWithError("norvane-strategy failed (see its standard error)");
                return;
            }
            whole += w;
            single += o;
            in_process += r;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double n = static_cast<double>(state.iterations());
    const double cli_bar = (whole - single) / n / static_cast<double>(bars);
    const double run_bar = in_process / n / kBars;
    state.counters["cli_bar_us"] = cli_bar * 1e6;
    state.counters["run_bar_us"] = run_bar * 1e6;
    state.counters["ratio"] = run_bar > 0 ? cli_bar / run_bar : 0.0;
    state.counters["bars_per_s"] = cli_bar > 0 ? 1.0 / cli_bar : 0.0;
}
BENCHMARK(BM_CliBacktestRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
