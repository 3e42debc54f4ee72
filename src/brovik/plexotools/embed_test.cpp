// The embedded interpreter: start, path, lock rules across threads, the holder of Python objects,
// script failures with their trace.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {
namespace {

class Embed : public ::testing::Test {
  protected:
    void SetUp() override { ensure_interpreter(); }
};

TEST_F(Embed, StartsOnceWithTheSystemInterpreterAndNoWorkingFolderOnThePath) {
    EXPECT_FALSE(interpreter_adopted());
    ensure_interpreter();  // again: nothing happens
    Gil gil;
    py::module_ sys = py::module_::import("sys");
    EXPECT_EQ(sys.attr("executable").cast<std::string>(), "/usr/bin/python3");
    std::string cwd = py::module_::import("os").attr("getcwd")().cast<std::string>();
    for (auto entry : sys.attr("path")) {
        std::string e = entry.cast<std::string>();
        EXPECT_NE(e, "");
        EXPECT_NE(e, ".");
        EXPECT_NE(e, cwd);
    }
    // the modules scripts see are installed
    for (const char* name : {"plexotools", "plexotools.functions", "plexotools.contextinfo", "zodata"})
        EXPECT_TRUE(py::dict(sys.attr("modules")).contains(name)) << name;
    // the data-frame facility loads
    EXPECT_NO_THROW(py::module_::import("pandas"));
}

TEST_F(Embed, ScriptFailureCarriesItsTypeMessageAndTrace) {
    const std::string script = "def inner():\n    raise ValueError('bad bar')\n\ninner()\n";
    try {
        run_script(script, "/strategies/demo.py");
        FAIL() << "no error";
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.type(), "ValueError");
        EXPECT_STREQ(e.what(), "ValueError: bad bar");
        EXPECT_NE(e.trace().find("/strategies/demo.py\", line 2, in inner"), std::string::npos) << e.trace();
        EXPECT_NE(e.trace().find("line 4"), std::string::npos) << e.trace();
    }
    // a compile error is a script error too
    EXPECT_THROW(run_script("def (:\n", "x.py"), ScriptError);
}

TEST_F(Embed, ScriptsAreCompiledWithAssertionsDropped) {
    EXPECT_NO_THROW(run_script("assert False, 'dropped at optimisation level 2'\n"));
}

TEST_F(Embed, EachScriptGetsAFreshNamespace) {
    run_script("leftover = 1\n");
    EXPECT_THROW(run_script("leftover\n"), ScriptError);
}

// Threads that call Python take the lock themselves; the starting thread holds nothing meanwhile.
TEST_F(Embed, LibraryThreadsTakeTheLockBeforeCallingPython) {
    PyRef counter;
    {
        Gil gil;
        py::dict ns;
        py::exec("box = [0]\ndef bump():\n    box[0] += 1\n", ns);
        counter = PyRef(ns);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Gil gil;
                py::dict(counter.get())["bump"]();
            }
        });
    for (auto& t : threads) t.join();
    Gil gil;
    EXPECT_EQ(py::list(py::dict(counter.get())["box"])[0].cast<int>(), 800);
}

// An object whose last holder goes away on a thread without the lock (for example while a client
// drops a receiver under its own mutex) is released later, with the lock held.
TEST_F(Embed, HolderReleasedWithoutTheLockWaitsForIt) {
    PyRef ref;
    py::object weak;
    {
        Gil gil;
        release_pending();
        py::dict ns;
        py::exec("class Receiver: pass\nr = Receiver()\nimport weakref\nw = weakref.ref(r)\n", ns);
        ref = PyRef(ns["r"]);
        weak = ns["w"];
        ns.clear();
        EXPECT_FALSE(weak().is_none());
    }
    std::mutex client_mutex;
    std::thread([&] {
        std::lock_guard lock(client_mutex);  // a C++ lock: the interpreter's lock must not be taken here
        PyRef gone = std::move(ref);
        gone = PyRef();
    }).join();
    EXPECT_EQ(pending_releases(), 1u);
    Gil gil;  // taking the lock releases what waited
    EXPECT_EQ(pending_releases(), 0u);
    EXPECT_TRUE(weak().is_none());
    weak = py::object();
}

TEST_F(Embed, HolderDroppedWithTheLockReleasesAtOnce) {
    Gil gil;
    py::dict ns;
    py::exec("class R: pass\nr = R()\nimport weakref\nw = weakref.ref(r)\n", ns);
    {
        PyRef ref(ns["r"]);
        ns.attr("pop")("r");
    }
    EXPECT_EQ(pending_releases(), 0u);
    EXPECT_TRUE(ns["w"]().is_none());
}

TEST_F(Embed, ValuesRoundTrip) {
    Gil gil;
    Value v =
        Value::parse(R"({"a": [1, 2.5, "x", null, true], "b": {"c": -7}, "big": 18446744073709551615})");
    v["bin"] = Value::binary({1, 2, 3});
    EXPECT_EQ(from_py(to_py(v)), v);
    EXPECT_THROW(from_py(py::module_::import("builtins").attr("object")()), py::type_error);
}

// Mappings keep their order; keys that read the same as text (1 and "1") make one entry, last
// value kept, at the place of the first.
TEST_F(Embed, MappingsKeepOrderAndOneEntryPerKeyText) {
    Gil gil;
    py::dict ns;
    py::exec("d = {'z': 0, 1: 'a', 'm': 2, '1': 'b'}\nbig = {str(i): i for i in range(3000, 0, -1)}\n", ns);
    Value d = from_py(ns["d"]);
    EXPECT_EQ(d.dump(), R"({"z":0,"1":"b","m":2})");
    Value big = from_py(ns["big"]);
    ASSERT_EQ(big.size(), 3000u);
    EXPECT_EQ(big.begin().key(), "3000");
    EXPECT_EQ(big["1"], 1);
}

}  // namespace
}  // namespace brovik::plexotools
