// The plug-in path points at a folder from which Qt really loads its offscreen platform.
#include "brovik/zotools/zotools.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <filesystem>

namespace brovik::zotools {
namespace {

TEST(Zotools, InitQtPluginPathPointsAtTheUsablePlatformsFolder) {
    ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    auto [ok, error] = init_qt_plugin_path();
    ASSERT_TRUE(ok) << error.value_or("");
    EXPECT_FALSE(error);
    const char* path = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    ASSERT_NE(path, nullptr);
    const std::filesystem::path folder(path);
    EXPECT_EQ(folder.filename(), "platforms");
    EXPECT_EQ(folder.parent_path().filename(), "plugins");
    EXPECT_TRUE(std::filesystem::exists(folder / "libqoffscreen.so")) << folder;

    // Only the path is left to find the platform: a wrong one would make the application abort.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "zotools_test";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
}

}  // namespace
}  // namespace brovik::zotools
