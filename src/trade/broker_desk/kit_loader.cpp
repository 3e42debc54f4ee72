/*
 * Keeps one process-wide cache of loaded modules and one availability flag behind a mutex: a load
 * attempt fills them, later calls answer from them, and a reset empties both.
 */
#include "trade/broker_desk/kit_loader.hpp"

#include <map>
#include <mutex>

#include "common/log.hpp"

namespace norvane::trade {

namespace {

struct KitState {
    std::mutex mutex;
    std::map<std::string, KitModule> modules;  // _brovik_modules
    std::optional<bool> available;             // BROVIK_AVAILABLE
};

KitState& state() {
    static KitState s;
    return s;
}

}  // namespace

KitModule _get_brovik_module(const std::string& module_name) {
    auto& s = state();
    // Held across the load itself, so two threads asking for the same name load it once.
    std::lock_guard<std::mutex> g(s.mutex);
    // An undecided flag is not equal to false, so the first call goes on to load. Tested before
    // the cache: after one missing module, even names loaded earlier give nullptr.
    if (s.available == false) return nullptr;
    auto it = s.modules.find(module_name);
    if (it != s.modules.end()) return it->second;
    try {
        // Any other failure of the module's start-up is not a missing kit and reaches the caller.
        auto module = modules::load(module_name);
        // Stored only after a successful load; any other exception leaves cache and flag
        // unchanged, so the next call tries again.
        s.modules[module_name] = module;
        s.available = true;
        return module;
    } catch (const modules::ModuleNotFound&) {
        s.available = false;
        log::app()->warn("brovik 模块未安装或导入失败");
        return nullptr;
    }
}

std::optional<bool> brovik_available() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.available;
}

namespace testkit {
void reset_kit_state() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.modules.clear();
    s.available.reset();
}
}  // namespace testkit

}  // namespace norvane::trade
