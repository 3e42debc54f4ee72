// What the shell needs of the updater module: built with the main window as parent, asked once
// to check for updates before the event loop starts.
#pragma once

class QWidget;

namespace norvane::utils {

class Updater {
  public:
    virtual ~Updater() = default;
    virtual void check_for_updates() = 0;
};

}  // namespace norvane::utils

// The module's one entry (module "self_refresh").
extern "C" norvane::utils::Updater* norvane_self_refresh_create(QWidget* parent);
using NorvaneSelfRefreshCreate = norvane::utils::Updater* (*)(QWidget* parent);
