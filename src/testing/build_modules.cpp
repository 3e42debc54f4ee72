#include "testing/build_modules.hpp"

#include "testing/build_dir.hpp"

namespace norvane::testing {

BuildModules::BuildModules() {
    modules::testing::reset();
    modules::set_search_path({build_lib()});
}

BuildModules::~BuildModules() {
    _loaded.reset();
    modules::testing::reset();
}

}  // namespace norvane::testing
