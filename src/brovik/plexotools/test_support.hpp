// Scripts run through the embedding against the in-process simulated service, and strategy runs through
// run_file: the fixtures and fixture data the framework's tests share.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/plexotools/internal/py.hpp"
#include "testing/files.hpp"
#include "testing/waiting.hpp"

namespace brovik::plexotools::testkit {

using norvane::testkit::eventually;

class ScriptTest : public brovik::testkit::MarketDataTest {
  protected:
    void SetUp() override {
        MarketDataTest::SetUp();
        ensure_interpreter();
    }
    void TearDown() override {
        {
            Gil gil;
            _ns = PyRef();
        }
        MarketDataTest::TearDown();
    }

    // Runs `source` in one script namespace kept for the test; returns its `out` (null when unset).
    Value run(const std::string& source) {
        Gil gil;
        if (!_ns) _ns = PyRef(script_namespace());
        py::dict ns = _ns.get();
        try {
            py::object code =
                py::module_::import("builtins").attr("compile")(py::bytes(source), "<test>", "exec");
            py::module_::import("builtins").attr("exec")(code, ns);
        } catch (py::error_already_set& e) {
            throw script_error(e);
        }
        return ns.contains("out") ? from_py(ns["out"]) : Value();
    }
    // The text of the script's failure.
    std::string failure(const std::string& source) {
        try {
            run(source);
        } catch (const ScriptError& e) {
            return e.what();
        }
        return "<no error>";
    }

    // The decoded documents of one engine command, in order.
    std::vector<Value> engine_docs(const std::string& name) const {
        std::vector<Value> out;
        for (const auto& c : svc->calls("callFormula", name)) out.push_back(c.args["param"]);
        return out;
    }

  private:
    PyRef _ns;
};

// The process's standard output sent to a file while it lives, readable while writers go on (library
// threads print there). Restores the old output on destruction.
class StdoutFile {
  public:
    StdoutFile() {
        std::cout.flush();
        std::fflush(stdout);
        char name[] = "/tmp/norvane-stdout-XXXXXX";
        _fd = ::mkstemp(name);
        ::unlink(name);
        _saved = ::dup(1);
        ::dup2(_fd, 1);
    }
    ~StdoutFile() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(_saved, 1);
        ::close(_saved);
        ::close(_fd);
    }
    StdoutFile(const StdoutFile&) = delete;
    StdoutFile& operator=(const StdoutFile&) = delete;
    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(_fd, buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

  private:
    int _fd = -1;
    int _saved = -1;
};

// Keys of a mapping, in order.
inline std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

// Two codes' daily bars: 600000.SH on two days, 000001.SZ on the second (1704124800000 is 2024-01-02
// 00:00 at UTC+8).
inline Value two_codes() {
    return Value::parse(R"({"bars": {
        "600000.SH": {"1d": [
            {"time": 1704124800000, "open": 10.5, "close": 10.75, "volume": 1200},
            {"time": 1704211200000, "open": 10.75, "close": 11.0, "volume": 1300}]},
        "000001.SZ": {"1d": [
            {"time": 1704211200000, "open": 9.25, "close": 9.5, "volume": 700}]}}})");
}

// ---- strategy runs ----

inline constexpr long long kDay = 86400000;
inline constexpr long long kT0 = 1704124800000;  // 2024-01-02 00:00 at UTC+8

inline long long day(int i) { return kT0 + i * kDay; }

// `n` daily bars of 600000.SH from 2024-01-02.
inline Value daily_bars(int n) {
    Value bars = Value::array();
    for (int i = 0; i < n; ++i)
        bars.push_back(Value{{"time", day(i)}, {"open", 10.0 + i}, {"close", 10.5 + i}});
    Value fx = Value::object();
    fx["bars"]["600000.SH"]["1d"] = bars;
    return fx;
}

// A text as a Python literal.
inline std::string py_text(const std::string& s) { return Value(s).dump(); }

// Hooks that write what they see into the test's `log` (handed in through user_args).
inline constexpr const char* kLoggingHooks = R"(
import threading
def init(C):
    log.append(["init", C.stock_code, C.period, C.do_back_test])
def after_init(C):
    log.append(["after_init", len(C.timelist)])
def handlebar(C):
    log.append(["bar", C.barpos, C.get_bar_timetag(), C.is_new_bar(), C.is_last_bar(), threading.get_ident()])
    C.paint("close", C.barpos * 10, -1, 0)
def on_backtest_finished(C):
    log.append(["finished"])
def stop(C):
    log.append(["stop"])
)";

// run_file against the simulated service with short runner timings; scripts go into a folder of the test's.
class RunnerTest : public ScriptTest {
  protected:
    norvane::testkit::TempDir folder{"norvane-strategy"};

    void SetUp() override {
        ScriptTest::SetUp();
        _saved = runner_settings();
        set_runner_settings({std::chrono::milliseconds(1), std::chrono::milliseconds(10)});
        run("log = []");
    }
    void TearDown() override {
        set_runner_settings(_saved);
        ScriptTest::TearDown();
    }

    std::string script(const std::string& name, const std::string& source) {
        std::filesystem::path p = folder.path() / name;
        norvane::testkit::write_file(p, source);
        return p.string();
    }

    // run_file(path, param) with the test's log as user_args (unless the parameters give their
    // own): the result's type and request id.
    Value run_strategy(const std::string& path, const std::string& param) {
        return run("p = " + param + "\np.setdefault('user_args', {'log': log})\nr = run_file(" +
                   py_text(path) +
                   ", p)\nout = {'type': type(r).__name__, 'request_id': getattr(r, 'request_id', None)}");
    }
    Value log() { return run("out = log"); }
    // The hook names in the log, in order.
    std::vector<std::string> hooks() {
        std::vector<std::string> out;
        for (const auto& e : log()) out.push_back(e[0].get<std::string>());
        return out;
    }
    Value registration() {
        auto calls = svc->calls("RPCClient", "subscribeFormula");
        return calls.empty() ? Value() : calls.back().args;
    }

  private:
    RunnerSettings _saved;
};

}  // namespace brovik::plexotools::testkit
