/*
 * Brackets a test with two module resets, dropping its own module reference before the second.
 */
#include "testing/build_modules.hpp"

#include "testing/build_dir.hpp"

namespace norvane::testkit {

BuildModules::BuildModules() {
    modules::testkit::reset();
    modules::set_search_path({build_lib()});
}

BuildModules::~BuildModules() {
    _loaded.reset();
    modules::testkit::reset();
}

}  // namespace norvane::testkit
