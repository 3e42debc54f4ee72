#include "utils/self_refresh/self_refresh.hpp"

#include <QWidget>
#include <stdexcept>

namespace norvane::utils {

SelfRefresh::SelfRefresh(QWidget* parent) : QObject(parent) {}

void SelfRefresh::check_for_updates() {
#ifdef NORVANE_UPDATER_THROWS
    throw std::runtime_error("更新服务不可用");
#endif
}

}  // namespace norvane::utils

// A child of the window; the caller deletes it before the window (which then forgets it).
extern "C" norvane::front_shell::Updater* norvane_self_refresh_create(QWidget* parent) {
    return new norvane::utils::SelfRefresh(parent);
}
