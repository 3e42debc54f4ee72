// Every text of the main window, built from the loaded configuration as the shell builds it, has a
// drawable glyph for each character in the application's fonts (offscreen platform, the machine's
// font configuration): no empty boxes for the Chinese texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QTextLayout>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "common/module_loader.hpp"
#include "front_shell/config.hpp"
#include "front_shell/main_window_interface.hpp"
#include "testing/build_dir.hpp"

namespace norvane::front_shell {
namespace {

namespace fs = std::filesystem;

// The glyphs Qt draws for `text` in `font`, fallback fonts included; glyph 0 is the empty box.
std::vector<quint32> glyphs_of(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    std::vector<quint32> out;
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 g : run.glyphIndexes()) out.push_back(g);
    return out;
}

TEST(WindowFonts, EveryWindowTextHasGlyphs) {
    const fs::path home = fs::temp_directory_path() / ("shellfont-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static char arg0[] = "norvane";
    static char* argv[] = {arg0, nullptr};
    int argc = 1;
    QApplication app(argc, argv);

    EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        << "no font for Chinese text is installed";

    modules::set_search_path({norvane::testkit::build_lib()});
    auto create =
        modules::load("primary_view")->entry<NorvanePrimaryViewCreate>("norvane_primary_view_create");
    std::unique_ptr<MainWindow> window(create(load_config()));
    window->show();
    QWidget* top = window->widget();

    std::vector<std::pair<QString, QFont>> texts = {{top->windowTitle(), top->font()}};
    for (QAction* action : top->findChildren<QAction*>()) texts.emplace_back(action->text(), top->font());
    for (QTreeWidget* tree : top->findChildren<QTreeWidget*>()) {
        for (int c = 0; c < tree->columnCount(); ++c)
            texts.emplace_back(tree->headerItem()->text(c), tree->font());
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            for (int c = 0; c < tree->columnCount(); ++c) texts.emplace_back((*it)->text(c), tree->font());
    }
    std::set<QString> seen;
    for (const auto& t : texts) seen.insert(t.first);
    // The texts the user reads first are among them.
    for (const char* expected : {"文件", "退出", "设置", "值", "中文", "默认", "右下角"})
        EXPECT_TRUE(seen.count(QString::fromUtf8(expected))) << expected;

    std::string with_boxes;
    for (const auto& [text, font] : texts) {
        if (text.isEmpty()) continue;
        const auto glyphs = glyphs_of(text, font);
        if (glyphs.empty() || std::count(glyphs.begin(), glyphs.end(), 0u) > 0)
            with_boxes += " \"" + text.toStdString() + "\"";
    }
    EXPECT_EQ(with_boxes, "") << "texts drawn with empty boxes";
    window.reset();
    fs::remove_all(home);
}

}  // namespace
}  // namespace norvane::front_shell
