/*
 * Exercises the loader against real probe libraries laid out in several folders, where the value a
 * probe returns tells which folder it came from. Cases set their own lookup order and then load,
 * since the cache and the order are shared by the whole process. The fixture therefore resets both
 * before and after each case. Failures are checked by exception type and, where it matters, by the
 * path named in the message.
 */
#include "common/module_loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/paths.hpp"

namespace norvane::modules {
namespace {

namespace fs = std::filesystem;

fs::path probe_dir(const char* which) { return fs::path(NORVANE_TEST_MODULES_DIR) / which; }

class ModuleLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override { testkit::reset(); }
    void TearDown() override {
        // Done here as well as in the test that sets it, so an exception or an early exit there
        // cannot make later loads fail.
        unsetenv("NORVANE_PROBE_INIT_FAIL");
        testkit::reset();
    }
    // The function type given to entry must match the probe's real signature; the cast checks
    // nothing.
    static int value_of(const std::shared_ptr<const Module>& m) {
        return m->entry<int (*)()>("probe_value")();
    }
};

TEST_F(ModuleLoaderTest, FirstFolderOfTheLookupOrderWins) {
    set_search_path({probe_dir("first"), probe_dir("second")});
    auto m = load("loader_probe");
    EXPECT_EQ(value_of(m), 1);
    // The path is compared as well as the value, to show which file was opened.
    EXPECT_EQ(m->path(), probe_dir("first") / "libloader_probe.so");
    EXPECT_TRUE(m->path().is_absolute());
}

TEST_F(ModuleLoaderTest, FallsBackToLaterFoldersAndPrependReorders) {
    set_search_path({probe_dir("empty"), probe_dir("second")});
    // The first folder holds no probe, so the search goes on and the copy in "second" answers with
    // 2.
    EXPECT_EQ(value_of(load("loader_probe")), 2);
    testkit::reset();
    set_search_path({probe_dir("second"), probe_dir("first")});
    // The folder is already listed last; it must move to the front and not appear twice.
    prepend_search_folder(probe_dir("first"));
    EXPECT_EQ(search_path(), (std::vector<fs::path>{probe_dir("first"), probe_dir("second")}));
}

TEST_F(ModuleLoaderTest, CachesAndRunsInitOnce) {
    set_search_path({probe_dir("first")});
    auto a = load("loader_probe");
    auto b = load("loader_probe");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(find_loaded("loader_probe").get(), a.get());
    // The count comes from inside the library, so it would expose a second init even if both loads
    // returned the same object.
    EXPECT_EQ(a->entry<int (*)()>("probe_inits")(), 1);
}

TEST_F(ModuleLoaderTest, MissingModuleNamesEveryCandidate) {
    set_search_path({probe_dir("empty"), probe_dir("first")});
    try {
        load("no_such_module");
        // Reached only if load returned. FAIL leaves the test at once.
        FAIL();
    } catch (const ModuleNotFound& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("No module named 'no_such_module'"), std::string::npos) << msg;
        EXPECT_NE(msg.find((probe_dir("empty") / "libno_such_module.so").string()), std::string::npos) << msg;
    }
    EXPECT_EQ(find_loaded("no_such_module"), nullptr);
}

TEST_F(ModuleLoaderTest, FailingInitReadsAsMissingAndIsNotCached) {
    set_search_path({probe_dir("second")});
    setenv("NORVANE_PROBE_INIT_FAIL", "1", 1);
    // The variable makes the probe's init fail. The lookup after it shows that nothing was cached,
    // and the last load shows that the same name works once the variable is gone.
    EXPECT_THROW(load("loader_probe"), ModuleNotFound);
    EXPECT_EQ(find_loaded("loader_probe"), nullptr);
    unsetenv("NORVANE_PROBE_INIT_FAIL");
    EXPECT_EQ(value_of(load("loader_probe")), 2);
}

TEST_F(ModuleLoaderTest, MissingDependencyReadsAsMissing) {
    set_search_path({probe_dir("needs_dep")});
    try {
        load("loader_probe");
        FAIL();
    } catch (const ModuleNotFound& e) {
        // The library itself exists but needs another one that cannot be found. The name of that
        // dependency comes from the dynamic linker's error text, which load appends to its
        // reasons.
        EXPECT_NE(std::string(e.what()).find("libloader_dep.so"), std::string::npos) << e.what();
    }
}

TEST_F(ModuleLoaderTest, MissingEntryIsItsOwnError) {
    set_search_path({probe_dir("first")});
    auto m = load("loader_probe");
    // The module is loaded by now, so a missing entry must not be reported as a missing module.
    EXPECT_THROW(m->symbol("no_such_entry"), SymbolNotFound);
}

TEST_F(ModuleLoaderTest, RefusesNamesThatAreNotPlainNames) {
    set_search_path({probe_dir("first")});
    // One name for each kind of refusal: empty, climbing out of the folder, absolute, nested, and
    // with a dot. They are rejected before any folder is looked at.
    for (const char* name : {"", "../first/loader_probe", "/tmp/x", "a/b", "a.so"})
        EXPECT_THROW(load(name), ModuleNotFound) << name;
}

TEST_F(ModuleLoaderTest, DefaultOrderIsExecutableFolderThenModuleFolder) {
    auto order = default_search_path();
    // One folder is enough: when the executable and bundle folders coincide, front and back are
    // the same element.
    ASSERT_GE(order.size(), 1u);
    EXPECT_EQ(order.front(), paths::executable_folder());
    EXPECT_EQ(order.back(), paths::bundle_folder());
    EXPECT_TRUE(fs::exists(paths::library_folder() / "libnorvane_common.so"));
}

TEST_F(ModuleLoaderTest, ConcurrentLoadsShareOneModule) {
    set_search_path({probe_dir("first")});
    std::vector<std::shared_ptr<const Module>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] {
            // Threads 0, 2, 4 and 6 also rewrite the order while others load, so the list and the
            // cache are used at the same time. The order stays the same in content, which keeps
            // the expected module fixed.
            if (i % 2 == 0) prepend_search_folder(probe_dir("first"));
            got[i] = load("loader_probe");
        });
    // Each thread writes only its own slot, and joining makes those writes visible before they are
    // compared.
    for (auto& t : threads) t.join();
    for (const auto& m : got) EXPECT_EQ(m.get(), got.front().get());
    EXPECT_EQ(got.front()->entry<int (*)()>("probe_inits")(), 1);
}

}  // namespace
}  // namespace norvane::modules
