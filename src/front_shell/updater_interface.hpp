// What the shell needs of an updater module: built with the main window as parent, asked once
// to check for updates before the event loop starts.
#pragma once

class QWidget;

namespace norvane::front_shell {

class Updater {
  public:
    virtual ~Updater() = default;
    virtual void check_for_updates() = 0;
};

}  // namespace norvane::front_shell

// The module's one entry (module "self_refresh").
extern "C" norvane::front_shell::Updater* norvane_self_refresh_create(QWidget* parent);
using NorvaneSelfRefreshCreate = norvane::front_shell::Updater* (*)(QWidget* parent);
