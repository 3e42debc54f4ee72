#include "gui/primary_view.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace norvane::gui {

PrimaryView::PrimaryView(const Value& config) {
#ifdef NORVANE_VIEW_THROWS
    (void)config;
    throw std::runtime_error("主窗口无法创建");
#elif defined(NORVANE_VIEW_QUITS)
    // Test and benchmark variant: the same plain window a bare Qt program shows, so the start-up
    // benchmark measures the shell and not the stand-in's widgets (fonts, text shaping).
    (void)config;
    setWindowTitle("Norvane");
    setObjectName("PrimaryView");
#else
    setWindowTitle("Norvane");
    setObjectName("PrimaryView");
    auto* tree = new QTreeWidget(this);
    tree->setColumnCount(2);
    tree->setHeaderLabels({"设置", "值"});
    fill(tree->invisibleRootItem(), config);
    tree->expandAll();
    // The setting names are short: show them whole, the values take the rest.
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setCentralWidget(tree);
    // Closing the window does not end the application; this does.
    menuBar()->addMenu("文件")->addAction("退出", qApp, &QCoreApplication::quit);
    resize(640, 480);
#endif
}

void PrimaryView::fill(QTreeWidgetItem* parent, const Value& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(it.key())});
            if (it.value().is_structured())
                fill(item, it.value());
            else
                item->setText(1, QString::fromStdString(to_text(it.value())));
        }
    } else if (value.is_array()) {
        int i = 0;
        for (const auto& v : value) {
            auto* item = new QTreeWidgetItem(parent, {QString::number(i++)});
            if (v.is_structured())
                fill(item, v);
            else
                item->setText(1, QString::fromStdString(to_text(v)));
        }
    } else {
        new QTreeWidgetItem(parent, {QString(), QString::fromStdString(to_text(value))});
    }
}

void PrimaryView::show() {
    QMainWindow::show();
#ifdef NORVANE_VIEW_QUITS
    // Test variant: close the window first (which must not end the application), then quit with
    // the code from NORVANE_TEST_QUIT_CODE.
    int code = 0;
    if (const char* c = std::getenv("NORVANE_TEST_QUIT_CODE")) code = std::atoi(c);
    QTimer::singleShot(0, this, [this, code] {
        close();
        QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
    });
#endif
}

std::string PrimaryView::text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<PrimaryView object at %p>", static_cast<const void*>(this));
    return buf;
}

}  // namespace norvane::gui

extern "C" norvane::front_shell::MainWindow* norvane_primary_view_create(const norvane::Value& config) {
    return new norvane::gui::PrimaryView(config);
}
