/*
 * Asks Qt for its plug-in folder and exports the platforms folder below it to the environment;
 * built without NORVANE_HAVE_QT it only reports failure.
 */
#include "brovik/zotools/zotools.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef NORVANE_HAVE_QT
#include <QLibraryInfo>
#include <QString>
#endif

namespace brovik::zotools {

std::pair<bool, std::optional<std::string>> init_qt_plugin_path() {
#ifdef NORVANE_HAVE_QT
    const std::string plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
    // Unchecked, an empty path would yield "/platforms" at the file system root.
    if (plugins.empty()) return {false, std::string("the Qt installation names no plug-in folder")};
    const std::string folder = plugins + "/platforms";
    // The 1 makes setenv replace a value inherited from the environment.
    if (::setenv("QT_QPA_PLATFORM_PLUGIN_PATH", folder.c_str(), 1) != 0)
        return {false, std::string("cannot set QT_QPA_PLATFORM_PLUGIN_PATH: ") + std::strerror(errno)};
    return {true, std::nullopt};
#else
    return {false, std::string("no Qt installed for this process")};
#endif
}

}  // namespace brovik::zotools
