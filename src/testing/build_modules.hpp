// Module loading from the build's own lib/ alone, for tests that load the product's modules by name.
// The loaded-module cache is forgotten when the object is made and when it goes.
#pragma once
#include <memory>
#include <string>

#include "common/module_loader.hpp"

namespace norvane::testkit {

class BuildModules {
  public:
    BuildModules();
    ~BuildModules();
    BuildModules(const BuildModules&) = delete;
    BuildModules& operator=(const BuildModules&) = delete;

    // The module's entry: `symbol` called once.
    template <class Entry>
    auto entry(const std::string& module, const char* symbol) {
        _loaded = modules::load(module);
        return _loaded->entry<Entry>(symbol)();
    }
    // Lets the last module go (before the cache is forgotten).
    void release() { _loaded.reset(); }

  private:
    std::shared_ptr<const modules::Module> _loaded;
};

}  // namespace norvane::testkit
