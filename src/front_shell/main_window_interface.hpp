// What the shell needs of a main window module: built from the configuration tree, shown once,
// handed to the updater as its parent, printed in a start-up line.
#pragma once
#include <string>

#include "common/value.hpp"

class QWidget;

namespace norvane::front_shell {

class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual QWidget* widget() = 0;
    // Text form of the window object, as the start-up line prints it.
    virtual std::string text() const = 0;
};

}  // namespace norvane::front_shell

// The module's one entry (module "primary_view"); throws when the window cannot be built.
extern "C" norvane::front_shell::MainWindow* norvane_primary_view_create(const norvane::Value& config);
using NorvanePrimaryViewCreate = norvane::front_shell::MainWindow* (*)(const norvane::Value& config);
