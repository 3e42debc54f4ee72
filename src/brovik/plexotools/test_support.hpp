// Scripts run through the embedding against the in-process simulated service.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/plexotools/py.hpp"
#include "testing/waiting.hpp"

namespace brovik::plexotools::testing {

using norvane::testing::eventually;

class ScriptTest : public testsupport::MarketDataTest {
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

}  // namespace brovik::plexotools::testing
