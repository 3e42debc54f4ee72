// Tests of the module "zodata" as the desk loads it: the module found by name in the build's lib/, its
// entry's function table, over a fixture `Base` that serves the data. The module cache is forgotten
// before and after each test.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include "brovik/zodata/zodata_api.hpp"
#include "testing/build_modules.hpp"

namespace brovik::testkit {

template <class Base>
class ModuleTest : public Base {
  protected:
    zodata::ZodataApi* api = nullptr;
    std::optional<norvane::testkit::BuildModules> modules;

    void SetUp() override {
        Base::SetUp();
        modules.emplace();
        api = modules->entry<zodata::EntryFn>(zodata::kModuleName, zodata::kEntrySymbol);
        ASSERT_NE(api, nullptr);
    }
    void TearDown() override {
        modules.reset();
        Base::TearDown();
    }
};

}  // namespace brovik::testkit
