// The stand-in main window on the offscreen platform.
#include "gui/primary_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>

namespace norvane::gui {
namespace {

// Takes the width the longest name needs from the tree's own font and indentation, then compares
// the laid-out column with it.
TEST(PrimaryView, SettingColumnShowsEveryNameWhole) {
    static char arg0[] = "primary_view_test";
    static char* argv[] = {arg0, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    Value config =
        Value::parse(R"({"communication": {"websocket": {"presets": {"default": "wss://a/client"}}},
        "notification": {"duration": 30}, "ui": {"language": "中文"}})");
    PrimaryView view(config);
    view.show();
    auto* tree = view.findChild<QTreeWidget*>();
    ASSERT_NE(tree, nullptr);
    // The layout work queued by show() runs here; column sizes read earlier might still be the
    // defaults.
    QApplication::processEvents();
    // Width the longest name needs at its depth (indentation included).
    int needed = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        int depth = 0;
        for (auto* p = (*it)->parent(); p; p = p->parent()) ++depth;
        const int text = tree->fontMetrics().horizontalAdvance((*it)->text(0));
        // Top-level items are indented by one step too, hence the + 1: "default" sits three levels
        // below "communication" and needs its text width plus four indentations.
        needed = std::max(needed, text + (depth + 1) * tree->indentation());
    }
    EXPECT_GE(tree->header()->sectionSize(0), needed);
    EXPECT_EQ(tree->header()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    // Nothing is cut: every item's text fits its column.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        // The item's rectangle already starts after its indentation, so adding the text width
        // gives the right edge of the text.
        const QRect r = tree->visualItemRect(*it);
        const int right = r.left() + tree->fontMetrics().horizontalAdvance((*it)->text(0));
        EXPECT_LE(right, tree->header()->sectionSize(0)) << (*it)->text(0).toStdString();
    }
}

}  // namespace
}  // namespace norvane::gui
