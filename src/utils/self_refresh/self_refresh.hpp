// Stand-in updater: no network; check_for_updates returns at once. A test variant throws from it.
#pragma once
#include <QObject>

#include "front_shell/updater_interface.hpp"

namespace norvane::utils {

class SelfRefresh : public QObject, public front_shell::Updater {
  public:
    explicit SelfRefresh(QWidget* parent);
    void check_for_updates() override;
};

}  // namespace norvane::utils
