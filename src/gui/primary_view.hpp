// Stand-in main window: a tree view of the configuration it was given. Test variants built from the
// same source throw in the constructor or quit the event loop once shown.
#pragma once
#include <QMainWindow>

#include "front_shell/main_window_interface.hpp"

class QTreeWidgetItem;

namespace norvane::gui {

class PrimaryView : public QMainWindow, public front_shell::MainWindow {
  public:
    explicit PrimaryView(const Value& config);
    void show() override;
    QWidget* widget() override { return this; }
    std::string text() const override;

  private:
    static void fill(QTreeWidgetItem* parent, const Value& value);
};

}  // namespace norvane::gui
