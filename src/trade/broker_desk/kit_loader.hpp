// Loads the broker kit's modules by name and remembers, for the whole process, whether the kit is there.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "common/module_loader.hpp"

namespace norvane::trade {

using KitModule = std::shared_ptr<const modules::Module>;

// The kit module "brovik." + module_name (file lib<module_name>.so), or nullptr when the kit is missing.
// The first failed load logs "brovik 模块未安装或导入失败" and makes every later load of the process fail.
KitModule _get_brovik_module(const std::string& module_name);

// BROVIK_AVAILABLE: undecided (nullopt) until the first load attempt.
std::optional<bool> brovik_available();

namespace testkit {
// Forgets the cache and the availability flag.
void reset_kit_state();
}  // namespace testkit

}  // namespace norvane::trade
