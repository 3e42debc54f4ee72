// Pointing Qt to its platform plug-ins: QT_QPA_PLATFORM_PLUGIN_PATH set to the plugins/platforms folder
// of the Qt installation this process uses. setenv is not safe beside other threads reading the
// environment, so call it at start-up, before the Qt application exists.
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace brovik::zotools {

// (true, none), or (false, the error) when there is no Qt in this process or its folder is unknown.
std::pair<bool, std::optional<std::string>> init_qt_plugin_path();

}  // namespace brovik::zotools
