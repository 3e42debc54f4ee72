// A module for the loader's tests: reports which copy was loaded and how often its init ran.
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#ifndef PROBE_VALUE
#define PROBE_VALUE 0
#endif

namespace {
std::atomic<int> g_inits{0};
}

extern "C" void norvane_module_init() {
    if (std::getenv("NORVANE_PROBE_INIT_FAIL") != nullptr) throw std::runtime_error("probe init refused");
    ++g_inits;
}

extern "C" int probe_value() { return PROBE_VALUE; }
extern "C" int probe_inits() { return g_inits.load(); }

#ifdef PROBE_USES_DEP
extern "C" int probe_dep();
extern "C" int probe_with_dep() { return probe_dep(); }
#endif
